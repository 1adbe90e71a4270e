#!/usr/bin/env python3
"""Answers xdg-desktop-portal-gnome's remote desktop question on the headless
mutter of tests/harness/desktop --mutter, as a user at the keyboard would:
through mutter's own RemoteDesktop API (org.gnome.Mutter.RemoteDesktop, which
asks nobody), keys go to the dialog that has the focus.

    answer_portal.py share    switch on "Allow remote interaction", then Share
    answer_portal.py cancel   Escape

The dialog (GTK 4) opens with nothing focused: Tab reaches the switch's row,
space turns it on (which makes Share sensitive), two more Tabs reach Share
past Cancel, Return presses it. mutter drops the first keys of a new virtual
keyboard, so a lone Shift tap goes first."""
import sys
import time

import dbus

KEYSYMS = {"Shift_L": 0xffe1, "Tab": 0xff09, "space": 0x20, "Return": 0xff0d, "Escape": 0xff1b}
ANSWERS = {"share": ["Shift_L", "Tab", "space", "Tab", "Tab", "Return"], "cancel": ["Shift_L", "Escape"]}


def main():
    keys = ANSWERS[sys.argv[1]]
    bus = dbus.SessionBus()
    rd = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop"),
                        "org.gnome.Mutter.RemoteDesktop")
    path = rd.CreateSession()
    session = dbus.Interface(bus.get_object("org.gnome.Mutter.RemoteDesktop", path),
                             "org.gnome.Mutter.RemoteDesktop.Session")
    session.Start()
    try:
        for name in keys:
            for down in (True, False):
                session.NotifyKeyboardKeysym(dbus.UInt32(KEYSYMS[name]), down)
            # GTK takes each key in turn: a switch's toggle makes Share
            # sensitive only after its own frame.
            time.sleep(0.25)
    finally:
        session.Stop()


if __name__ == "__main__":
    main()
