#!/usr/bin/env python3
"""A native Wayland GTK window with one text field, for the Wayland tests:
starts with START selected, writes the field's text to OUT whenever it
changes (and once at start), OUT.ready when it has the focus, "in" or "out"
to OUT.focus at every change of its focus, and a line "X Y" to OUT.clicks for
every mouse button pressed in it. SIGUSR1 copies the field's text to the
clipboard (then OUT.copied holds it); SIGUSR2 selects it all again, as a
user's drag does (GTK claims the primary selection only for a selection made
while it has the focus)."""
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"
os.environ["NO_AT_BRIDGE"] = "1"  # no accessibility bus here
import gi  # noqa: E402


gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

out, start = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""


def save(*_):
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(entry.get_text())
    os.replace(tmp, out)


def write(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def focused(*_):
    with open(out + ".ready", "w") as f:
        f.write(str(os.getpid()))
    write(out + ".focus", "in")
    return False


def unfocused(*_):
    write(out + ".focus", "out")
    return False


def copy():
    text = entry.get_text()
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
    write(out + ".copied", text)
    return True


# A still picture: screenshots compare pixels.
Gtk.Settings.get_default().set_property("gtk-cursor-blink", False)
win = Gtk.Window(title="quindra-gtk-field")
win.set_default_size(500, 80)
entry = Gtk.Entry()
entry.set_text(start)
entry.connect("changed", save)
win.add(entry)
win.connect("destroy", Gtk.main_quit)
win.connect("focus-in-event", focused)
win.connect("focus-out-event", unfocused)


def clicked(_widget, event):
    with open(out + ".clicks", "a") as f:
        f.write("%d %d\n" % (event.x_root, event.y_root))
    return False


# The field fills the window and takes every press itself.
entry.connect("button-press-event", clicked)
win.show_all()
entry.grab_focus()
entry.select_region(0, -1)
save()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 10, copy)  # SIGUSR1
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 12, lambda: entry.select_region(0, -1) or True)  # SIGUSR2
Gtk.main()
