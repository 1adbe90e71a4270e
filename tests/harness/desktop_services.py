#!/usr/bin/python3
"""Desktop services for the headless test desktop, on the session bus.

--notify FILE  org.freedesktop.Notifications: every Notify call is appended
               to FILE as one JSON object per line. The capabilities it
               announces are QUINDRA_NOTIFY_CAPS (comma-separated; "body"
               when unset), e.g. "body,body-markup" like GNOME Shell or dunst.
--tray FILE    org.kde.StatusNotifierWatcher with a registered host, so Qt
               shows its tray icon as a StatusNotifierItem; registrations are
               appended to FILE as JSON lines.
--ready FILE   created once every requested name is owned.
"""
import argparse
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def append(path, obj):
    obj["time"] = time.time()
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(obj, ensure_ascii=False) + "\n")
        f.flush()


class Notifications(dbus.service.Object):
    def __init__(self, bus, path):
        self.log = path
        self.next_id = 1
        self.capability_queries = 0
        self.name = dbus.service.BusName("org.freedesktop.Notifications", bus)
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        nid = self.next_id
        self.next_id += 1
        append(self.log, {"id": nid, "app_name": str(app_name), "app_icon": str(app_icon),
                          "summary": str(summary), "body": str(body),
                          "hints": {str(k): str(v) for k, v in hints.items()
                                    if isinstance(v, (str, dbus.String))},
                          "timeout": int(timeout)})
        return dbus.UInt32(nid)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        self.capability_queries += 1
        append(self.log + ".caps", {"query": self.capability_queries})
        caps = os.environ.get("QUINDRA_NOTIFY_CAPS", "body")
        return [c for c in caps.split(",") if c]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("quindra-test-notifications", "quindra", "1.0", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, nid):
        pass

    @dbus.service.signal("org.freedesktop.Notifications", signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="data" direction="out" type="s"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="out" type="v"/></method>
    <method name="GetAll"><arg direction="in" type="s"/><arg direction="out" type="a{sv}"/></method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus, path):
        self.bus = bus
        self.log = path
        self.items = []  # "service/path"
        self.name = dbus.service.BusName(WATCHER_IFACE, bus)
        # We are the host as well.
        self.host_name = dbus.service.BusName("org.kde.StatusNotifierHost-%d" % os.getpid(), bus)
        super().__init__(bus, "/StatusNotifierWatcher")
        bus.add_signal_receiver(self._owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus")

    def _owner_changed(self, name, old, new):
        if new:
            return
        gone = [i for i in self.items if i.split("/", 1)[0] in (name, old)]
        for item in gone:
            self.items.remove(item)
            append(self.log, {"event": "unregistered", "item": item})
            self.StatusNotifierItemUnregistered(item)

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return WATCHER_XML

    @dbus.service.method(WATCHER_IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            item = "%s%s" % (sender, service)
        else:
            item = "%s/StatusNotifierItem" % service
        if item not in self.items:
            self.items.append(item)
            append(self.log, {"event": "registered", "item": item, "sender": str(sender)})
            self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER_IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER_IFACE)
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        props = self._props()
        if prop not in props:
            raise dbus.exceptions.DBusException("no such property " + prop,
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[prop]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self._props()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--notify")
    ap.add_argument("--tray")
    ap.add_argument("--ready", required=True)
    a = ap.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if a.notify:
        keep.append(Notifications(bus, a.notify))
    if a.tray:
        keep.append(Watcher(bus, a.tray))
    open(a.ready, "w").close()
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
