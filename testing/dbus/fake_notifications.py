#!/usr/bin/python3
# The desktop's notification service for tests: owns org.freedesktop.Notifications on the
# session bus and appends every notification it is asked to show to the file given as the
# first argument, one JSON object a line: {"app", "summary", "body"}.
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
IFACE = "org.freedesktop.Notifications"
out_path = sys.argv[1]
count = 0


class Notifications(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "vellmar tests", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        global count
        count += 1
        with open(out_path, "a") as f:
            f.write(json.dumps({"app": str(app), "summary": str(summary), "body": str(body)}) + "\n")
        return dbus.UInt32(count)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def on_stdin(source, condition):
    if not sys.stdin.readline():
        loop.quit()
        return False
    return True


name = dbus.service.BusName(IFACE, bus)
service = Notifications(bus, "/org/freedesktop/Notifications")
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
print("ready", flush=True)
loop = GLib.MainLoop()
loop.run()
