#!/usr/bin/python3
# The desktop's settings portal for tests: owns org.freedesktop.portal.Desktop on the
# session bus and answers org.freedesktop.portal.Settings for the appearance's
# "color-scheme" (0 no preference, 1 dark, 2 light). Its first argument is the starting
# value; each line on stdin with a new value changes it and sends SettingChanged.
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
SETTINGS = "org.freedesktop.portal.Settings"
NS, KEY = "org.freedesktop.appearance", "color-scheme"
scheme = int(sys.argv[1]) if len(sys.argv) > 1 else 0


class Portal(dbus.service.Object):
    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != (NS, KEY):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        # The older interface answers the value inside one more variant.
        return dbus.UInt32(scheme, variant_level=1)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        if (namespace, key) != (NS, KEY):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(scheme)

    @dbus.service.method(SETTINGS, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        return {NS: {KEY: dbus.UInt32(scheme)}}

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


# Every line that waits is taken at each wake-up: a line left in a reader's buffer would wait
# for the next one to arrive.
STDIN = sys.stdin.fileno()
os.set_blocking(STDIN, False)
partial = b""


def on_stdin(fd, condition):
    global scheme, partial
    while True:
        try:
            data = os.read(STDIN, 4096)
        except BlockingIOError:
            return True
        if not data:
            loop.quit()
            return False
        *lines, partial = (partial + data).split(b"\n")
        for line in lines:
            scheme = int(line.strip())
            portal.SettingChanged(NS, KEY, dbus.UInt32(scheme))


name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
portal = Portal(bus, "/org/freedesktop/portal/desktop")
GLib.io_add_watch(STDIN, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
print("ready", flush=True)
loop = GLib.MainLoop()
loop.run()
