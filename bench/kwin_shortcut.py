#!/usr/bin/python3
"""Desktop-shortcut benchmark on KDE Plasma's Wayland session: how long a key
pressed at KWin takes to reach a program through the desktop portal's
GlobalShortcuts (Activated on the press, Deactivated on the release), which
is what Quindra's hold-to-talk waits for. Run inside the KWin desktop:

    tests/harness/desktop --kwin --kwin-as-root /usr/bin/python3 bench/kwin_shortcut.py build/tools/kwin_key [--runs N]

Opens a portal session with one shortcut (F9), then presses and releases F9
N times through fake input (the kwin_key tool, as a keyboard would) and
times each from the moment KWin has handled the key to the signal's arrival.
"""
import argparse
import os
import statistics
import subprocess
import threading
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kwin_key")
    ap.add_argument("--runs", type=int, default=40)
    a = ap.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    arrived = {}
    got = threading.Condition()

    def on_signal(session, shortcut, timestamp, options, member=None):
        with got:
            arrived[member] = time.monotonic()
            got.notify_all()

    for member in ("Activated", "Deactivated"):
        bus.add_signal_receiver(lambda *args, m=member: on_signal(*args, member=m), signal_name=member,
                                dbus_interface="org.freedesktop.portal.GlobalShortcuts")
    sender = bus.get_unique_name()[1:].replace(".", "_")
    response = {}
    bus.add_signal_receiver(lambda code, results: response.update(code=code, results=results),
                            signal_name="Response", dbus_interface="org.freedesktop.portal.Request",
                            path="/org/freedesktop/portal/desktop/request/%s/bench" % sender)
    portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
    shortcuts = dbus.Array([dbus.Struct(("dictate", {"description": "Dictate", "preferred_trigger": "F9"}))],
                           signature="(sa{sv})")
    portal.CreateSession({"handle_token": "bench", "session_handle_token": "bench", "shortcuts": shortcuts},
                         dbus_interface="org.freedesktop.portal.GlobalShortcuts")
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    end = time.time() + 10
    while "code" not in response and time.time() < end:
        time.sleep(0.01)
    assert response.get("code") == 0, response

    apps = os.environ["QUINDRA_KWIN_APPS"]
    with open(os.path.join(apps, "bench-kwin-key.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=kwin_key\nNoDisplay=true\nExec=%s\n"
                "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n" % os.path.realpath(a.kwin_key))
    end = time.time() + 15
    while subprocess.run([a.kwin_key], input="", capture_output=True, text=True).returncode != 0:
        assert time.time() < end, "KWin did not grant the key tool fake input"
        time.sleep(0.2)
    keys = subprocess.Popen([a.kwin_key], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert keys.stdout.readline().strip() == "ready"

    def key(verb, member):
        with got:
            arrived.pop(member, None)
        keys.stdin.write(verb + " F9\n")
        keys.stdin.flush()
        assert keys.stdout.readline().strip() == "ok"
        handled = time.monotonic()
        with got:
            got.wait_for(lambda: member in arrived, timeout=5)
            assert member in arrived, member + " did not come"
            return (arrived[member] - handled) * 1000

    press, release = [], []
    for _ in range(a.runs):
        press.append(key("down", "Activated"))
        release.append(key("up", "Deactivated"))
    keys.stdin.close()
    keys.wait(10)

    def line(name, v):
        v = sorted(v)
        print("%-28s median %6.2f ms   90%% %6.2f ms   max %6.2f ms   (%d runs)" %
              (name, statistics.median(v), v[int(len(v) * 0.9) - 1], v[-1], len(v)))

    line("press -> Activated", press)
    line("release -> Deactivated", release)


if __name__ == "__main__":
    main()
