#!/usr/bin/env bash
# The real qrb in xfce4-panel, a StatusNotifierItem host under X11: the item registers over
# D-Bus with its icon at 1x and 2x; the exported menu is current before any AboutToShow, idle and
# while a request waits; its items work through the dbusmenu event "clicked".
# Usage: xfce_e2e.sh QRB_BINARY MATCHMAKER_BINARY [SCREENSHOT_DIR]
qrb=$1 matchmaker=$2 shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
need Xvfb xfce4-panel dbus-daemon xdotool
/usr/bin/python3 -c 'import dbus' 2>/dev/null || skip "python3-dbus is not installed"
sni() { /usr/bin/python3 "$here/sni.py" "$@"; }

start_xvfb
start_bus
start_matchmaker # no demo bot: the request stays pending
write_profile "E2E Xfce"

# The panel runs on a configuration folder of its own, with its stock panel and tray.
export NO_AT_BRIDGE=1
XDG_CONFIG_HOME=$work/panel-config xfce4-panel >"$work/panel.log" 2>&1 &
pids+=($!)
wait_for 30 "xfce4-panel's StatusNotifierItem host" sni host
echo "xfce4-panel hosts StatusNotifierItems"

QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="qt.qpa.tray*=true" "$qrb" >"$work/qrb.log" 2>&1 &
qrb_pid=$!
pids+=($qrb_pid)
wait_for 15 "the item to register" sni items
# QRB's own item, under its own name, not Qt's.
sni items | grep -q "^org.kde.StatusNotifierItem-$qrb_pid-" || fail "not our item: $(sni items)"
# Each size a host may draw, as drawn for it (Qt sends none above 64 px).
sizes=" $(sni icon-sizes) "
for size in 16 22 24 32 44 48 64; do
    [[ "$sizes" == *" ${size}x${size} "* ]] || fail "no ${size} px image in:$sizes"
done
echo "item registered, icon at 16, 22, 24, 32, 44, 48 and 64 px"

expect_layout() {
    local want=$1 got
    got=$(sni layout)
    [[ "$got" =~ ^$want$ ]]
}
# The matchmaker's lobby above the commands: its one table, free, once the first answer is in.
idle='Table 1: free\|False\|True
---\|True\|True
Preferences\|True\|True
Request a Match!\|True\|True
[^|]*\|False\|False
---\|True\|True
Quit\|True\|True'
wait_for 15 "the idle layout with the lobby" expect_layout "$idle"
echo "idle layout current, with the lobby"

sni click "Preferences"
wait_for 10 "the preferences window" has_window_named "QRB Preferences"
sni click "Request a Match!"
wait_for 10 "the match request window" has_window_named "Request a Match"
echo "menu items work through dbusmenu"

# The window is prefilled with the last request's options: Return sends it.
press_in 10 "Request a Match" Return "the request to reach the matchmaker" log_has "created: E2E Xfce"

# Nobody has opened the menu: the layout that the host would show is already current.
pending='Table 1: free\|False\|True
(E2E Xfce, [a-z]+ \(yours\): waiting [0-9]+ mins?\|False\|True
)?---\|True\|True
Preferences\|True\|True
Awaiting match...\|False\|True
 *Request alive for ~[0-9]+ more min\(s\)\|False\|True
---\|True\|True
Quit\|True\|True'
wait_for 5 "the pending layout" expect_layout "$pending"
echo "pending layout current before AboutToShow: $(sni layout | grep 'Request alive' | sed 's/|.*//;s/^ *//')"

if [ -n "$shots" ]; then
    # The menu as xfce4-panel draws it: right click on the icon, found in the panel's picture.
    import -window root -crop 1024x40+0+0 "$work/panel.png"
    convert "$resources/images/tray-badge.png" -background '#3c3c3c' -flatten "$work/icon.png"
    spot=$(compare -metric RMSE -subimage-search "$work/panel.png" "$work/icon.png" null: 2>&1 |
        sed -n 's/.* @ \([0-9]*\),\([0-9]*\).*/\1 \2/p' || true)
    read -r x y <<<"$spot"
    xdotool mousemove $((x + 11)) $((y + 11)) click 3
    sleep 1.5
    import -window root "$work/menu.png"
    convert "$work/menu.png" -crop 420x220+$((x - 300))+0 +repage "$shots/menu-xfce.png"
    xdotool key Escape
fi

sni click "Quit"
ended_cleanly $qrb_pid "qrb after Quit"
echo "1 passed, 0 failed"
