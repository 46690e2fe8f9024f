#!/usr/bin/python3
"""GNOME Shell 43 or 45 to 48, read and driven over org.gnome.Shell.Eval (the shell is in unsafe
mode). The code runs inside the shell's own D-Bus module, which has Main in scope.

  gnome.py eval JS        prints the JSON of JS's last value; fails when the shell refuses
  gnome.py ready          succeeds once the shell has started up
  gnome.py windows        one line per window: "title|pid|focused|width|height"
  gnome.py focus          the title of the focused window
  gnome.py activate TITLE activates the window with that title
  gnome.py maximize TITLE asks mutter to maximize the window, as its frame's button does
  gnome.py maximized TITLE  succeeds when that window is maximized
  gnome.py notifications  one line per notification at the shell: "app|title|body"
  gnome.py open-notification APP  chooses the first notification of APP, as a click does
  gnome.py keyboard       makes a virtual keyboard (it works after one turn of the shell's loop)
  gnome.py key NAME       presses and releases the key Clutter.KEY_NAME on it
  gnome.py indicator      the AppIndicator extension's panel icons: "key|visible"
  gnome.py indicator-status  the status that the extension holds for each of its items
  gnome.py indicator-box  where each panel icon is drawn on the screen: "x y width height"
  gnome.py indicator-menu open|close|box|items  the first panel icon's menu, opened as a click
                          does; box: where it is drawn, "x y width height"; items: its items as
                          the extension draws them, "label|visible|sensitive" ("-" for no label)
"""
import json
import sys

import dbus

shell = dbus.SessionBus().get_object("org.gnome.Shell", "/org/gnome/Shell")


def ev(script):
    ok, result = shell.Eval(script, dbus_interface="org.gnome.Shell")
    if not ok:
        sys.exit("eval failed: " + str(result))
    return json.loads(str(result)) if str(result) else None


command, args = sys.argv[1], sys.argv[2:]
if command == "eval":
    print(json.dumps(ev(args[0])))
elif command == "ready":
    sys.exit(0 if ev("Main.layoutManager._startingUp") is False else 1)
elif command == "windows":
    for line in ev("""global.get_window_actors().map(a => a.meta_window).map(w =>
            [w.get_title(), w.get_pid(), w.has_focus(), w.get_frame_rect().width,
             w.get_frame_rect().height].join('|'))"""):
        print(line)
elif command == "focus":
    print(ev("global.display.focus_window ? global.display.focus_window.get_title() : ''"))
elif command == "activate":
    ev("""global.get_window_actors().map(a => a.meta_window)
            .filter(w => w.get_title() == %s).forEach(w => w.activate(global.get_current_time()));
          true""" % json.dumps(args[0]))
elif command == "maximize":
    ev("""const Meta = imports.gi.Meta;
          global.get_window_actors().map(a => a.meta_window).filter(w => w.get_title() == %s)
            .forEach(w => w.maximize(Meta.MaximizeFlags.BOTH)); true""" % json.dumps(args[0]))
elif command == "maximized":
    sys.exit(0 if ev("""global.get_window_actors().map(a => a.meta_window)
            .filter(w => w.get_title() == %s).some(w => w.get_maximized() != 0)"""
                     % json.dumps(args[0])) else 1)
elif command == "notifications":
    for line in ev("""[].concat(...Main.messageTray.getSources().map(s =>
            s.notifications.map(n => [s.title, n.title, n.body ?? n.bannerBodyText].join('|'))))"""):
        print(line)
elif command == "open-notification":
    ev("""Main.messageTray.getSources().filter(s => s.title == %s)
            .forEach(s => s.notifications.slice(0, 1).forEach(n => n.activate())); true"""
       % json.dumps(args[0]))
elif command == "keyboard":
    # GNOME 43 reaches the seat through Clutter's default backend, 45 and later through the
    # stage's context.
    ev("""const Clutter = imports.gi.Clutter;
          const backend = global.stage.context ? global.stage.context.get_backend()
              : Clutter.get_default_backend();
          global._e2eKeys = global._e2eKeys || backend.get_default_seat()
              .create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE); true""")
elif command == "key":
    ev("""const Clutter = imports.gi.Clutter, GLib = imports.gi.GLib;
          global._e2eKeys.notify_keyval(GLib.get_monotonic_time(), Clutter.KEY_%s, Clutter.KeyState.PRESSED);
          global._e2eKeys.notify_keyval(GLib.get_monotonic_time(), Clutter.KEY_%s, Clutter.KeyState.RELEASED);
          true""" % (args[0], args[0]))
elif command == "indicator":
    for line in ev("""Object.keys(Main.panel.statusArea).filter(k => k.startsWith('appindicator-'))
            .map(k => [k, Main.panel.statusArea[k].visible].join('|'))"""):
        print(line)
elif command == "indicator-status":
    for line in ev("""Object.keys(Main.panel.statusArea).filter(k => k.startsWith('appindicator-'))
            .map(k => Main.panel.statusArea[k]._indicator.status)"""):
        print(line)
elif command == "indicator-box":
    for line in ev("""Object.keys(Main.panel.statusArea).filter(k => k.startsWith('appindicator-'))
            .map(k => Main.panel.statusArea[k]._icon).map(i => [...i.get_transformed_position(),
                ...i.get_transformed_size()].map(Math.round).join(' '))"""):
        print(line)
elif command == "indicator-menu":
    menu = """Main.panel.statusArea[Object.keys(Main.panel.statusArea)
            .filter(k => k.startsWith('appindicator-'))[0]].menu"""
    if args[0] == "box":
        print(" ".join(str(v) for v in ev("""[...%s.actor.get_transformed_position(),
                ...%s.actor.get_transformed_size()].map(Math.round)""" % (menu, menu))))
    elif args[0] == "items":
        for line in ev("""%s._getMenuItems().map(i => [i.label ? i.label.text : '-', i.visible,
                i.sensitive].join('|'))""" % menu):
            print(line)
    else:
        ev("%s.%s(); true" % (menu, "open" if args[0] == "open" else "close"))
else:
    sys.exit("unknown command " + command)
