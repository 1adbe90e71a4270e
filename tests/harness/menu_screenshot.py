#!/usr/bin/python3
"""Opens the real program's tray menu with a left click (StatusNotifierItem
Activate), walks to Settings > Translate To with one language chosen, and
saves a picture of the open menus. Run inside tests/harness/desktop (with its
tray host):

  menu_screenshot.py QUINDRA_BIN OUT.png
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import dbus  # noqa: E402

import tray  # noqa: E402
from desk import prepare_storage  # noqa: E402
from groqserver import FakeGroq  # noqa: E402


def visible(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True).stdout
    return out.split()


def geometry(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    val = {}
    for line in info.splitlines():
        k, _, v = line.strip().partition(":")
        val[k] = v.strip()
    return (int(val["Absolute upper-left X"]), int(val["Absolute upper-left Y"]),
            int(val["Width"]), int(val["Height"]))


def main(binary, out):
    with FakeGroq() as g, tempfile.TemporaryDirectory() as tmp:
        prepare_storage(tmp)
        env = dict(os.environ)
        env.update(g.clean_env())
        env["APPDATA"] = tmp
        env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
        env = {k: v for k, v in env.items() if v is not None}
        p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            item = tray.wait_item(15, pid=p.pid)
            time.sleep(1)
            tray.click(["Settings", "Translate To", "German"], item=item)
            time.sleep(0.5)
            service, path = item.split("/", 1)
            obj = dbus.SessionBus().get_object(service, "/" + path)
            subprocess.run(["xdotool", "mousemove", "200", "150"], check=True)
            obj.Activate(dbus.Int32(200), dbus.Int32(150), dbus_interface="org.kde.StatusNotifierItem")
            end = time.time() + 5
            while not visible(p.pid) and time.time() < end:
                time.sleep(0.05)
            # Settings is the sixth entry; Translate To the first of its own.
            for key in ["Down"] * 5 + ["Right", "Right"]:
                subprocess.run(["xdotool", "key", key], check=True)
                time.sleep(0.25)
            time.sleep(0.5)
            boxes = [geometry(w) for w in visible(p.pid)]
            x0 = min(b[0] for b in boxes) - 8
            y0 = min(b[1] for b in boxes) - 8
            x1 = max(b[0] + b[2] for b in boxes) + 8
            y1 = max(b[1] + b[3] for b in boxes) + 8
            subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (x1 - x0, y1 - y0, x0, y0),
                            "+repage", "-strip", out], check=True)
        finally:
            p.terminate()
            p.wait(10)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
