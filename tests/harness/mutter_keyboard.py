#!/usr/bin/env python3
"""Gives the headless mutter of tests/harness/desktop --mutter a keyboard for
as long as it runs, as a real desktop has one: a seat without a keyboard
gives no window the keyboard focus, so a window made before the first
virtual key (the portal's, say) would never hear of its focus. The keyboard
is one of mutter's own RemoteDesktop API (org.gnome.Mutter.RemoteDesktop);
a Shift tap makes it appear. Writes READY once it is there."""
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
rd = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                    "org.gnome.Mutter.RemoteDesktop")
session = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", rd.CreateSession()),
                         "org.gnome.Mutter.RemoteDesktop.Session")
session.Start()
for down in (True, False):
    session.NotifyKeyboardKeysym(dbus.UInt32(0xffe1), down)
with open(sys.argv[1], "w") as f:
    f.write("ready\n")
GLib.MainLoop().run()
