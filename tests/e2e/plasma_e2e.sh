#!/usr/bin/env bash
# The real qrb on KDE Plasma 5.27 or 6, Wayland (kwin_wayland drawing into an Xvfb window) or X11
# (kwin_x11 on Xvfb): the item registers with kded's watcher and plasmashell draws it, its menu
# works through dbusmenu, a request goes through to a proposed match while another window is
# being typed into, the notification reaches plasmashell's own server, and the keyboard stays
# where it was. Plasma wants an unprivileged user, as sway does. x11proxy is X11 in a login's
# order: kded's watcher and xembedsniproxy's XEmbed tray are up before QRB, plasmashell's host
# comes after it, and the item must still be QRB's own, not the proxy's copy of an XEmbed icon.
# Usage: plasma_e2e.sh QRB_BINARY MATCHMAKER_BINARY [wayland|x11|x11proxy] [SCREENSHOT_DIR]
qrb=$1 matchmaker=$2 mode=${3:-wayland} shots=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
need plasmashell dbus-daemon dbus-update-activation-environment Xvfb xdotool import compare
# Plasma 5.27 (Debian 12) or 6 (Debian 13): their kded runs the tray's watcher, and KWin's
# scripts and the panel differ between them.
if command -v kded6 >/dev/null; then
    plasma=6
elif command -v kded5 >/dev/null; then
    plasma=5
else
    skip "neither kded6 nor kded5 is installed"
fi
if [ "$mode" = wayland ]; then need kwin_wayland; else need kwin_x11; fi
[ "$mode" != x11proxy ] || need xembedsniproxy
/usr/bin/python3 -c 'import dbus' 2>/dev/null || skip "python3-dbus is not installed"
/usr/bin/python3 -c 'import gi; gi.require_version("Gtk", "3.0")' 2>/dev/null ||
    skip "python3-gi with gir1.2-gtk-3.0 is not installed"
[ -z "${ASAN_OPTIONS:-}" ] || export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0

as_unprivileged "$0" "$qrb" "$matchmaker" "$mode" "${shots:+$work/shots}"
source "$here/kwin.sh"
sni() { /usr/bin/python3 "$here/sni.py" "$@"; }

desktop_home
dbus-daemon --session --nofork --address="unix:path=$work/system_bus" >"$work/sysbus.log" 2>&1 &
pids+=($!)
wait_for 10 "the system bus" test -S "$work/system_bus"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus
buses+=("$DBUS_SYSTEM_BUS_ADDRESS")
start_bus
start_xvfb 1280x800x24 # the geometry Plasma's panel and tray sizes were measured at
export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=$plasma
# Plasma 6's KService reads the applications through the menu that startplasma names; without
# it no desktop entry is known, and the notification server finds neither QRB's name nor icon.
[ "$plasma" = 6 ] && export XDG_MENU_PREFIX=plasma-
export QT_LOGGING_RULES="kwin_scripting=true"
if [ "$mode" = wayland ]; then
    export XDG_SESSION_TYPE=wayland
    # The installed binary carries a file capability, which a container's bounding set may
    # refuse at exec; a plain copy has none.
    cp "$(command -v kwin_wayland)" "$work/kwin_wayland"
    "$work/kwin_wayland" --x11-display "$DISPLAY" --width 1280 --height 800 --socket kde-test \
        --no-lockscreen >"$work/kwin.log" 2>&1 &
    pids+=($!)
    wait_for 15 "kwin_wayland's socket" test -S "$XDG_RUNTIME_DIR/kde-test"
    export WAYLAND_DISPLAY=kde-test QT_QPA_PLATFORM=wayland GDK_BACKEND=wayland
else
    export XDG_SESSION_TYPE=x11 QT_QPA_PLATFORM=xcb GDK_BACKEND=x11
    kwin_x11 --replace >"$work/kwin.log" 2>&1 &
    pids+=($!)
fi
kwin_answers() { [ -n "$(kwin_eval '"up"')" ]; }
wait_for 20 "KWin's scripting" kwin_answers
dbus-update-activation-environment DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_SESSION_TYPE \
    XDG_CURRENT_DESKTOP KDE_FULL_SESSION KDE_SESSION_VERSION QT_LOGGING_RULES ${XDG_MENU_PREFIX:+XDG_MENU_PREFIX} \
    2>/dev/null || true
start_qrb() {
    start_matchmaker --demo
    write_profile "E2E Plasma"
    export XDG_CONFIG_HOME=$work/config
    local xdisplay=$DISPLAY
    [ "$mode" = wayland ] && unset DISPLAY
    QT_LOGGING_RULES="qt.qpa.tray*=true" "$qrb" >"$work/qrb.log" 2>&1 &
    qrb_pid=$!
    pids+=($qrb_pid)
    export DISPLAY=$xdisplay SNI_PID=$qrb_pid
}
# The owner of the XEmbed tray selection, asked of the X server.
xembed_tray_owned() {
    /usr/bin/python3 -c 'import ctypes as c; x = c.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = c.c_void_p; x.XInternAtom.argtypes = [c.c_void_p, c.c_char_p, c.c_int]
x.XGetSelectionOwner.argtypes = [c.c_void_p, c.c_ulong]; d = x.XOpenDisplay(None)
raise SystemExit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_SYSTEM_TRAY_S0", 0)) else 1)'
}
# A login starts kded with its watcher and xembedsniproxy before the autostart entries. The
# watcher then already answers that a host is registered, before plasmashell's is.
if [ "$mode" = x11proxy ]; then
    "kded$plasma" >"$work/kded.log" 2>&1 &
    pids+=($!)
    kded_answers() {
        dbus-send --session --print-reply --dest="org.kde.kded$plasma" /kded \
            "org.kde.kded$plasma.loadModule" string:statusnotifierwatcher
    }
    wait_for 20 "kded's watcher" kded_answers
    xembedsniproxy >"$work/xembedsniproxy.log" 2>&1 &
    pids+=($!)
    wait_for 10 "xembedsniproxy's XEmbed tray" xembed_tray_owned
fi
# On X11, QRB starts before plasmashell, as an autostart entry may at login: Qt must not settle
# on XEmbed then, or plasmashell never shows the icon (or, through xembedsniproxy, a copy).
if [ "$mode" != wayland ]; then
    start_qrb
    wait_for 10 "qrb to be on the session bus" sni connected $qrb_pid
    sleep 1
fi
QT_LOGGING_RULES= plasmashell --no-respawn >"$work/plasma.log" 2>&1 &
pids+=($!)
wait_for 20 "plasmashell's tray host" sni host
notifications_owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetNameOwner string:org.freedesktop.Notifications
}
wait_for 15 "plasmashell's notification server" notifications_owned
/usr/bin/python3 "$here/kde_notifications.py" >"$work/notifications.log" 2>&1 &
pids+=($!)
wait_for 10 "the notification watcher" grep -q '^Ready' "$work/notifications.log"

[ "$mode" != wayland ] || start_qrb
wait_for 15 "the item to register" sni items
# QRB's own item, under its own name, not Qt's.
sni items | grep -q "^org.kde.StatusNotifierItem-$qrb_pid-" || fail "not our item: $(sni items)"
# plasmashell draws it: the 22 px image, laid on the panel's colour, appears in a picture of
# the panel as drawn. Plasma 5's panel is opaque, 44 px at the bottom: RMSE about 0.002 where it
# is drawn. Plasma 6's floats, 40 px high 8 px above the bottom, and lets the wallpaper show
# through: about 0.03. The 16 and 24 px images score above 0.2 on both.
if [ "$plasma" = 6 ]; then
    panel=1280x40+0+752 tray=320x40+952+752 background_at=640,19 drawn_below=0.06
else
    panel=1280x44+0+756 tray=320x44+960+756 background_at=640,3 drawn_below=0.02
fi
drawn() {
    import -display "$DISPLAY" -window root "$work/screen.png" 2>/dev/null
    convert "$work/screen.png" -crop $panel +repage "$work/panel.png"
    local background score
    background=$(convert "$work/panel.png" -format "%[pixel:p{$background_at}]" info:-)
    convert "$resources/images/tray-badge.png" -background "$background" -flatten "$work/badge.png"
    score=$(compare -dissimilarity-threshold 1 -metric RMSE -subimage-search "$work/panel.png" \
        "$work/badge.png" null: 2>&1 | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p' | head -n 1)
    awk "BEGIN { exit !(${score:-1} < $drawn_below) }"
}
wait_for 15 "the icon in plasmashell's tray" drawn
icon="shown (22 px in the panel)"
[ -z "$shots" ] || convert "$work/screen.png" -crop $tray +repage "$shots/plasma-tray-$mode.png"
sni layout | grep -q '^Request a Match!|True|True' || fail "menu: $(sni layout | tr '\n' ' ')"
menu="dbusmenu"
sleep 10.5 # past the no-tray delay: with an icon shown, no QRB window
! kwin_has_window QRB || fail "the QRB window opened though the icon is shown"
nowindow="none (icon shown)"

if [ -n "$shots" ]; then
    # plasmashell's menu, the lobby's table above the commands: a right click
    # on the icon, where the picture of the panel finds it (a left click activates the item).
    drawn || true # the picture of the panel, before the menu opens
    spot=$(compare -dissimilarity-threshold 1 -metric RMSE -subimage-search "$work/panel.png" \
        "$work/badge.png" null: 2>&1 | sed -n 's/.* @ \([0-9]*\),\([0-9]*\).*/\1 \2/p' | head -n 1 || true)
    read -r x y <<<"$spot"
    IFS='x+' read -r _ _ _ panel_y <<<"$panel"
    open_menu() {
        xdotool mousemove $((x + 11)) $((panel_y + y + 11)) click 3
        sleep 1.5
        import -display "$DISPLAY" -window root "$1" 2>/dev/null
        xdotool key Escape
        sleep 0.5
    }
    # Each opening asks the server for the lobby, and plasmashell shows the menu once
    # AboutToShow is answered: it opens laid out as it stays, and a second opening shows the
    # same. Compared above the panel, whose clock may turn meanwhile.
    open_menu "$work/menu.png"
    open_menu "$work/again.png"
    above_panel=700x$((panel_y - 400))+580+400
    convert "$work/menu.png" -crop $above_panel +repage "$work/menu-area.png"
    convert "$work/again.png" -crop $above_panel +repage "$work/again-area.png"
    differs=$(compare -metric AE "$work/menu-area.png" "$work/again-area.png" null: 2>&1 || true)
    [ "$differs" = 0 ] || fail "the second opening of the menu differs from the first in $differs pixels"
    import -display "$DISPLAY" -window root "$work/screen.png" 2>/dev/null # without the menu
    # The menu opens above the tray, at the screen's right end; the panel below is left out.
    crop_to_change "$work/screen.png" "$work/menu.png" "$shots/menu-lobby-plasma-$mode.png" $above_panel
fi
sni click "Request a Match!"
wait_for 10 "the match request window" kwin_has_window "Request a Match"
kwin_activate "Request a Match"
sleep 0.3
xdotool key Return
wait_for 10 "the request to reach the matchmaker" log_has "created: E2E Plasma"
if [ -n "$shots" ]; then
    # The first opening after the request, whose lobby has the user's own line, the longest.
    sleep 0.3 # the request window has gone
    import -display "$DISPLAY" -window root "$work/screen.png" 2>/dev/null
    open_menu "$work/menu.png"
    crop_to_change "$work/screen.png" "$work/menu.png" "$shots/menu-lobby-plasma-pending-$mode.png" $above_panel
fi

# Meanwhile the user types into another application.
/usr/bin/python3 "$here/typing_window.py" >"$work/typing.log" 2>&1 &
pids+=($!)
wait_for 10 "the typing window" kwin_has_window Typing
kwin_activate Typing
typing_active() { [ "$(kwin_active)" = Typing ]; }
wait_for 5 "the typing window to have the focus" typing_active
wait_for 30 "the notification at plasmashell" grep -q 'A match has been proposed at: ' "$work/notifications.log"
line=$(grep -P '^Notify\t' "$work/notifications.log" | grep 'A match has been proposed' | head -n 1)
field() { printf '%s\n' "$line" | cut -f"$1"; }
nid=$(field 2) appicon=$(field 4) summary=$(field 5) body=$(field 6) entry=$(field 7)
[ "$entry" = qrb ] && [ "$appicon" = qrb ] ||
    fail "the notification names the desktop entry \"$entry\" and the icon \"$appicon\""
seen="notification at plasmashell ($summary | $body)"
# Until the user answers, the item asks for attention and its tooltip says where.
[ "$(sni status)" = NeedsAttention ] || fail "the item's status is $(sni status)"
sni tooltip | grep -q '^A match has been proposed at: ' || fail "tooltip: $(sni tooltip | tr '\n' ' ')"
if [ -n "$shots" ]; then
    sleep 1 # plasmashell redraws the item
    import -display "$DISPLAY" -window root "$work/screen.png" 2>/dev/null
    convert "$work/screen.png" -crop 320x44+960+756 +repage "$shots/plasma-attention-$mode.png"
fi
sleep 1.5 # time for a window to map and take the focus, were it to
active=$(kwin_active)
[ "$active" = Typing ] || fail "the focus went to \"$active\""
xdotool type --delay 20 abc
wait_for 5 "the keys to reach the typing window" grep -q '^text abc$' "$work/typing.log"
if [ "$mode" = wayland ]; then
    ! kwin_has_window "Match Found" || fail "the match window mapped by itself"
    # The user chooses the notification: now the match window comes.
    dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
        org.kde.NotificationManager.InvokeAction uint32:"$nid" string:default >/dev/null
    wait_for 10 "the match found window" kwin_has_window "Match Found"
    seen+="; window after the click"
else
    wait_for 10 "the match found window" kwin_has_window "Match Found"
    [ "$(kwin_active)" = Typing ] || fail "the match window took the focus"
    seen+="; window at once"
fi
kept="kept (Typing)"
# A fixed window: KWin, which draws the frame, offers no maximize.
maximizable=$(kwin_eval "$kwin_list.filter(c => c.caption == \"Match Found\").map(c => c.maximizable).join()")
[ "$maximizable" = false ] || fail "the match window is maximizable: $maximizable"
kill $qrb_pid
ended_cleanly $qrb_pid "qrb after SIGTERM"
printf 'Plasma %s | icon: %s | menu: %s | match: %s | focus: %s | QRB window: %s\n' \
    "$mode" "$icon" "$menu" "$seen" "$kept" "$nowindow"
echo "1 passed, 0 failed"
