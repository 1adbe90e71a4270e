#!/usr/bin/python3
"""Client of the tray host: lists a StatusNotifierItem's menu and clicks its
entries through com.canonical.dbusmenu, as a desktop panel would.

  tray.py wait [SECONDS]          wait until an item is registered, print it
  tray.py layout                  print the menu tree as JSON
  tray.py click "Label" ["Sub"]   click the entry at that label path
"""
import json
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"


def bus():
    return dbus.SessionBus()


def items(b=None):
    b = b or bus()
    try:
        w = b.get_object(WATCHER, "/StatusNotifierWatcher")
        return [str(i) for i in w.Get(WATCHER, "RegisteredStatusNotifierItems",
                                      dbus_interface="org.freedesktop.DBus.Properties")]
    except dbus.exceptions.DBusException:
        return []


def owner_pid(item, b=None):
    b = b or bus()
    service = item.split("/", 1)[0]
    dbus_obj = b.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    try:
        return int(dbus_obj.GetConnectionUnixProcessID(service, dbus_interface="org.freedesktop.DBus"))
    except dbus.exceptions.DBusException:
        return None


def wait_item(timeout=10.0, pid=None):
    """The newest registered item, or the one owned by process `pid`."""
    end = time.time() + timeout
    while time.time() < end:
        found = items()
        if pid is not None:
            found = [i for i in found if owner_pid(i) == pid]
        if found:
            return found[-1]
        time.sleep(0.05)
    raise TimeoutError("no tray item registered within %.1f s" % timeout)


def _menu(item, b):
    service, path = item.split("/", 1)
    obj = b.get_object(service, "/" + path)
    menu_path = obj.Get("org.kde.StatusNotifierItem", "Menu",
                        dbus_interface="org.freedesktop.DBus.Properties")
    return b.get_object(service, menu_path)


def _retrying(fn, timeout=10.0):
    """Runs fn until it gets through: right after the item registers, its
    menu object may not be exported yet, and while the program replaces its
    menu the old object goes away under a call."""
    end = time.time() + timeout
    while True:
        try:
            return fn()
        except dbus.exceptions.DBusException:
            if time.time() > end:
                raise
            time.sleep(0.05)


def _convert(node):
    nid, props, children = node
    out = {"id": int(nid)}
    for k, v in props.items():
        if isinstance(v, dbus.Array) and v.signature == "y":
            out[str(k)] = bytes(v)  # icon data: PNG bytes
            continue
        out[str(k)] = _plain(v)
    out["children"] = [_convert(c) for c in children]
    return out


def _plain(v):
    if isinstance(v, (dbus.Boolean,)):
        return bool(v)
    if isinstance(v, (dbus.Int32, dbus.Int64, dbus.UInt32, dbus.Byte)):
        return int(v)
    if isinstance(v, dbus.String):
        return str(v)
    if isinstance(v, dbus.Array):
        return [_plain(x) for x in v]
    return v


def layout(item=None, b=None):
    """The menu tree: dicts with id, label, enabled, visible, type,
    toggle-type, toggle-state, children-display, children. Sends
    AboutToShow first for every submenu, as a panel does before opening it.
    Waits for the menu object to exist and reads again when it is replaced
    while being read."""
    b = b or bus()
    item = item or wait_item()
    return _retrying(lambda: _layout_once(item, b))


def _layout_once(item, b):
    menu = _menu(item, b)
    iface = "com.canonical.dbusmenu"
    menu.AboutToShow(dbus.Int32(0), dbus_interface=iface)
    _, tree = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                             dbus_interface=iface)
    root = _convert(tree)

    def visit(n):
        for c in n["children"]:
            if c.get("children-display") == "submenu":
                menu.AboutToShow(dbus.Int32(c["id"]), dbus_interface=iface)
            visit(c)
    visit(root)
    _, tree = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                             dbus_interface=iface)
    return _convert(tree)


def label_of(node):
    """The text a panel shows: dbusmenu marks a mnemonic with "_" and writes
    a literal underscore as "__"."""
    out, label, i = [], node.get("label", ""), 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def find(tree, path):
    node = tree
    for want in path:
        for c in node["children"]:
            if label_of(c) == want:
                node = c
                break
        else:
            raise KeyError("no menu entry %r under %r; have %r" %
                           (want, label_of(node), [label_of(c) for c in node["children"]]))
    return node


def click(path, item=None, timeout=10.0):
    """Clicks the entry at `path`. The entry's id is read from a layout
    taken twice, a moment apart: when the program replaced its menu in
    between (the old ids then point at nothing, and a click on them is
    silently lost), it reads again, so the click lands on the menu in use."""
    b = bus()
    item = item or wait_item()
    end = time.time() + timeout
    while True:
        node = find(layout(item, b), path)
        time.sleep(0.1)
        again = layout(item, b)
        try:
            same = find(again, path)["id"] == node["id"]
        except KeyError:
            same = False
        if same or time.time() > end:
            break
    menu = _menu(item, b)
    menu.Event(dbus.Int32(node["id"]), "clicked", dbus.Int32(0, variant_level=1),
               dbus.UInt32(int(time.time())), dbus_interface="com.canonical.dbusmenu")
    return node


def icon(item, b=None):
    """The item's largest icon image as the host draws it: (width, height,
    ARGB32 bytes in network order)."""
    b = b or bus()
    service, path = item.split("/", 1)

    def read():
        obj = b.get_object(service, "/" + path)
        return obj.Get("org.kde.StatusNotifierItem", "IconPixmap",
                       dbus_interface="org.freedesktop.DBus.Properties")
    images = _retrying(read)
    w, h, data = max(images, key=lambda im: int(im[0]) * int(im[1]))
    return int(w), int(h), bytes(data)


def simple(tree):
    """Labels only: a nested list that is easy to compare in tests."""
    out = []
    for c in tree["children"]:
        if c.get("type") == "separator":
            out.append("---")
            continue
        entry = {"label": label_of(c)}
        if c.get("enabled") is False:
            entry["enabled"] = False
        if c.get("toggle-type"):
            entry["checked"] = c.get("toggle-state") == 1
        if c["children"]:
            entry["children"] = simple(c)
        out.append(entry)
    return out


def main(argv):
    cmd = argv[1] if len(argv) > 1 else "layout"
    if cmd == "wait":
        print(wait_item(float(argv[2]) if len(argv) > 2 else 10.0))
    elif cmd == "layout":
        print(json.dumps(simple(layout()), indent=1, ensure_ascii=False))
    elif cmd == "click":
        click(argv[2:])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
