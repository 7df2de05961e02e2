#!/usr/bin/python3
# A notification-area host for tests: owns org.kde.StatusNotifierWatcher on the session
# bus, accepts item registrations and writes each registered item's owner and menu (labels
# as a notification area shows them) to the file given as the first argument whenever asked
# on stdin (an empty line); a line "click <label>" clicks the first menu item with that
# label, as a notification-area host does. It lists items as the desktops' watchers do: an
# item registered by its path under its owner's unique name followed by that path, each
# once, until its owner leaves the bus.
#
# Every call the host makes on a program is bounded by one time (its own, or "--call-s S"),
# menu reads as well as clicks: a program that leaves a call unanswered holds the host that
# long and no longer. Reads asked while the host waited on a program are answered by one
# read, so that a test asking again each time it looks cannot line up reads ahead of a click.
#
# Further arguments make a host that misbehaves: "--refuse N" answers the first N
# registrations with an error; "--unlisted" takes every registration and lists none.
import collections
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
out_path = sys.argv[1]
refuse = int(sys.argv[sys.argv.index("--refuse") + 1]) if "--refuse" in sys.argv else 0
unlisted = "--unlisted" in sys.argv
items = []

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        global refuse
        if refuse > 0:
            refuse -= 1
            raise dbus.exceptions.DBusException("not now", name="org.kde.StatusNotifierWatcher.Error.Refused")
        entry = sender + service if service.startswith("/") else service
        if unlisted:
            print("took " + entry, file=sys.stderr, flush=True)
            return
        if entry in items:
            return
        items.append(entry)
        self.StatusNotifierItemRegistered(entry)
        dump()

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


# A sanitized program on a loaded machine answers a bus call late, not never.
CALL_S = int(sys.argv[sys.argv.index("--call-s") + 1]) if "--call-s" in sys.argv else 120

# What a menu laid out anew answers for the one read before it: its object gone from the
# path, or an item id it no longer has (the menu library's own words).
STALE_NAMES = ("org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownMethod",
               "org.freedesktop.DBus.Error.UnknownInterface")
STALE_WORDS = "does not refer to a menu item"
UNANSWERED_NAMES = ("org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
                    "org.freedesktop.DBus.Error.TimedOut")


def shown(label):
    """The text a notification area shows for an exported label: "_" marks the access key
    and is not shown, "__" shows one underscore."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
            else:
                i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def labels(layout):
    _, props, children = layout
    found = []
    if "label" in props:
        found.append(shown(str(props["label"])))
    for child in children:
        found.extend(labels(child))
    return found


def owner_and_path(entry):
    owner, slash, path = entry.partition("/")
    return owner, "/" + path if slash else "/StatusNotifierItem"


def gone(name, old, new):
    if new == "":
        items[:] = [e for e in items if owner_and_path(e)[0] != name]


class CallError(Exception):
    """A call of the host that failed, with the call it was, the bus's error and, for a call
    left unanswered, how long the host really waited for it (measured, not the bound it was
    given: a bound that did not hold shows here)."""

    def __init__(self, what, error, waited):
        self.name = error.get_dbus_name() or ""
        self.words = error.get_dbus_message() or ""
        self.unanswered = self.name in UNANSWERED_NAMES
        super().__init__(what + (" (no answer in the %.1f s the host waited): " % waited if self.unanswered else ": ") +
                         str(error))


def call(owner, path, iface, method, signature, args, what):
    # No proxy object: its introspection would be one more call, under the bus's default bound.
    started = time.monotonic()
    try:
        return bus.call_blocking(owner, path, iface, method, signature, args, timeout=CALL_S)
    except dbus.exceptions.DBusException as e:
        raise CallError("%s of %s%s" % (what, owner, path), e, time.monotonic() - started) from e


def menu_of(entry):
    """The item's menu: its owner, its path and its layout."""
    owner, path = owner_and_path(entry)
    menu_path = call(owner, path, dbus.PROPERTIES_IFACE, "Get", "ss", ("org.kde.StatusNotifierItem", "Menu"),
                     "Get Menu")
    _, layout = call(owner, menu_path, "com.canonical.dbusmenu", "GetLayout", "iias", (0, -1, []), "GetLayout")
    return owner, menu_path, layout


def dump():
    lines = []
    for entry in items:
        try:
            owner, _, layout = menu_of(entry)
            lines.append("item " + owner)
            lines.extend("label " + l for l in labels(layout))
        except Exception as e:  # noqa: BLE001 - the test reads what went wrong
            lines.append("error " + str(e))
    with open(out_path + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out_path + ".tmp", out_path)


def find_id(layout, label):
    item_id, props, children = layout
    if shown(str(props.get("label", ""))) == label:
        return int(item_id)
    for child in children:
        found = find_id(child, label)
        if found is not None:
            return found
    return None


def click(label):
    # Says how the click went in a file beside the menu's: "clicked"; "stale: ..." where the
    # menu was laid out anew between the read and the click (the test clicks again then);
    # "unanswered: <call> ..." where the program let a call run out, and "failed: ..." for
    # anything else (the test fails on either: a program that hangs must not pass by
    # recovering later).
    outcome = "stale: no item " + label + " in the menu"
    for entry in items:
        try:
            owner, menu_path, layout = menu_of(entry)
            item_id = find_id(layout, label)
            if item_id is not None:
                call(owner, menu_path, "com.canonical.dbusmenu", "Event", "isvu",
                     (item_id, "clicked", dbus.Int32(0), dbus.UInt32(0)), "Event clicked on " + label)
                outcome = "clicked"
                break
        except CallError as e:
            print("click failed: " + str(e), file=sys.stderr, flush=True)
            if e.unanswered:
                outcome = "unanswered: " + str(e)
                break
            if e.name in STALE_NAMES or STALE_WORDS in e.words:
                outcome = "stale: " + str(e)
            else:
                outcome = "failed: " + str(e)
                break
        except Exception as e:  # noqa: BLE001 - the test reads the log
            print("click failed: " + str(e), file=sys.stderr, flush=True)
            outcome = "failed: " + str(e)
            break
    with open(out_path + ".click.tmp", "w") as f:
        f.write(outcome + "\n")
    os.replace(out_path + ".click.tmp", out_path + ".click")


# The lines asked on stdin, read as they come (all that wait, not one a wake-up: a line left
# in a reader's buffer would wait for the next one to arrive).
STDIN = sys.stdin.fileno()
os.set_blocking(STDIN, False)
partial = b""
asked = collections.deque()
ended = False


def take_asked():
    global partial, ended
    while not ended:
        try:
            data = os.read(STDIN, 4096)
        except BlockingIOError:
            return
        if not data:
            ended = True
            return
        *lines, partial = (partial + data).split(b"\n")
        asked.extend(line.decode() for line in lines)


def on_stdin(fd, condition):
    take_asked()
    while asked:
        line = asked.popleft()
        if line.startswith("click "):
            click(line[len("click "):])
        else:
            # One read answers every read asked before it starts.
            take_asked()
            while asked and not asked[0].startswith("click "):
                asked.popleft()
            dump()
        take_asked()
    if ended:
        loop.quit()
        return False
    return True


bus.add_signal_receiver(gone, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus",
                        bus_name="org.freedesktop.DBus", path="/org/freedesktop/DBus")
name = dbus.service.BusName(WATCHER, bus)
watcher = Watcher(bus, "/StatusNotifierWatcher")
GLib.io_add_watch(STDIN, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
print("ready", flush=True)
loop = GLib.MainLoop()
loop.run()
