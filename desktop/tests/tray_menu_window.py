#!/usr/bin/python3
# Draws a menu as a notification area would pop it up, for a picture: the labels come from
# the tray watcher's dump (lines "label <text>"), items after the information lines are the
# clickable ones. Stays until stdin closes.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

labels = [line[len("label "):] for line in open(sys.argv[1]).read().splitlines() if line.startswith("label ")]
# The information lines are greyed; the actions begin with the viewer's item.
first_action = labels.index("kavro", 4) if "kavro" in labels[4:] else len(labels)

window = Gtk.Window(title="tray menu")
window.move(40, 40)
window.set_default_size(280, -1)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
menu = Gtk.MenuBar()
menu.set_pack_direction(Gtk.PackDirection.TTB)
for i, text in enumerate(labels):
    if i == first_action:
        menu.append(Gtk.SeparatorMenuItem())
    item = Gtk.MenuItem(label=text)
    item.set_sensitive(i >= first_action)
    menu.append(item)
box.add(menu)
window.add(box)
window.show_all()
GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *a: Gtk.main_quit())
print("shown", flush=True)
Gtk.main()
