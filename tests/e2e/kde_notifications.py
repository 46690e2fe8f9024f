#!/usr/bin/python3
"""Watches what Plasma's own notification server (plasmashell) shows: registers as its
org.kde.NotificationWatcher and prints one line per notification,
"Notify<TAB>id<TAB>app name<TAB>app icon<TAB>summary<TAB>body<TAB>desktop-entry"."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.NotificationWatcher", in_signature="ususssasa{sv}i",
                         out_signature="")
    def Notify(self, nid, app, replaces, icon, summary, body, actions, hints, timeout):
        entry = str(hints.get("desktop-entry", ""))
        print("\t".join(["Notify", str(int(nid)), str(app), str(icon), str(summary), str(body),
                         entry]))
        sys.stdout.flush()

    @dbus.service.method("org.kde.NotificationWatcher", in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


Watcher(bus, "/NotificationWatcher")
bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications").RegisterWatcher(
    dbus_interface="org.kde.NotificationManager")
print("Ready")
sys.stdout.flush()
GLib.MainLoop().run()
