#!/usr/bin/python3
"""What a StatusNotifierItem host sees of qrb, read over the session bus.

  sni.py connected PID         succeeds when process PID is on the bus
  sni.py host                  succeeds when a host is registered with the watcher
  sni.py items                 the registered items, one per line
  sni.py icon-sizes            the sizes in IconPixmap, e.g. "22x22 44x44"
  sni.py status                the item's Status: Active, or NeedsAttention
  sni.py tooltip               the tooltip's title and text, one line each
  sni.py layout                the dbusmenu layout: one line per item, "label|enabled|visible"
  sni.py click LABEL           sends the dbusmenu Event "clicked" to the item with that label
  sni.py activate              calls Activate(0, 0), as a left click does

With SNI_PID set, only the items of that process count: Plasma 6 registers items of its own.
"""
import os
import sys

import dbus

bus = dbus.SessionBus()


def split(entry):
    # KDE's watcher lists "service/path", GNOME's AppIndicator extension "service@path".
    entry = str(entry)
    if "@" in entry.split("/", 1)[0]:
        service, _, path = entry.partition("@")
        return service, path or "/StatusNotifierItem"
    service, _, path = entry.partition("/")
    return service, "/" + path if path else "/StatusNotifierItem"


def owner_pid(service):
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    try:
        return int(daemon.GetConnectionUnixProcessID(service, dbus_interface="org.freedesktop.DBus"))
    except dbus.DBusException:
        return None


def registered():
    """The watcher's items (of SNI_PID's process alone, when it is set)."""
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                        dbus_interface="org.freedesktop.DBus.Properties")
    wanted = os.environ.get("SNI_PID")
    if wanted:
        items = [entry for entry in items if owner_pid(split(entry)[0]) == int(wanted)]
    return items


def item():
    items = registered()
    if not items:
        sys.exit("no item registered")
    return split(items[0])


def prop(name):
    service, path = item()
    obj = bus.get_object(service, path)
    return obj.Get("org.kde.StatusNotifierItem", name,
                   dbus_interface="org.freedesktop.DBus.Properties")


def menu():
    service, _ = item()
    return bus.get_object(service, str(prop("Menu")))


def flatten(layout, out):
    _, props, children = layout
    for child in children:
        cid, cprops, grandchildren = child
        if cprops.get("type", "") == "separator":
            out.append((int(cid), "---", True, bool(cprops.get("visible", True))))
        else:
            out.append((int(cid), str(cprops.get("label", "")), bool(cprops.get("enabled", True)),
                        bool(cprops.get("visible", True))))
        flatten(child, out)
    return out


def layout():
    _, root = menu().GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
    return flatten(root, [])


command = sys.argv[1]
if command == "connected":
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in daemon.ListNames(dbus_interface="org.freedesktop.DBus"):
        try:
            if int(daemon.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")) == int(sys.argv[2]):
                sys.exit(0)
        except dbus.DBusException:
            pass
    sys.exit(1)
elif command == "host":
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    if not watcher.Get("org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                       dbus_interface="org.freedesktop.DBus.Properties"):
        sys.exit(1)
elif command == "items":
    items = registered()
    for entry in items:
        print(entry)
    if not items:
        sys.exit(1)
elif command == "icon-sizes":
    print(" ".join("%dx%d" % (int(w), int(h)) for w, h, _ in prop("IconPixmap")))
elif command == "status":
    print(prop("Status"))
elif command == "tooltip":
    _, _, title, text = prop("ToolTip")
    print(title)
    print(text)
elif command == "layout":
    for _, label, enabled, visible in layout():
        print("%s|%s|%s" % (label.replace("&", ""), enabled, visible))
elif command == "click":
    wanted = sys.argv[2]
    for cid, label, _, _ in layout():
        if label.replace("&", "") == wanted:
            menu().Event(cid, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                         dbus_interface="com.canonical.dbusmenu")
            break
    else:
        sys.exit("no item " + wanted)
elif command == "activate":
    service, path = item()
    bus.get_object(service, path).Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
else:
    sys.exit(__doc__)
