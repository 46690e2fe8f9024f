#!/usr/bin/env bash
# The real qrb on Wayland: headless sway with waybar as the tray, started after qrb. Qt must not
# settle its tray question before waybar's host exists; the item then registers; a left click
# (Activate) makes no large top-level window; a proposal reaches a notification service.
# sway refuses to run as root, so as root the test runs itself as the unprivileged user qrb-e2e.
# Usage: wayland_e2e.sh QRB_BINARY MATCHMAKER_BINARY [SCREENSHOT_DIR]
# QRB_FAKE_NOTIFICATIONS names the fake notification service (built with the tests).
qrb=$1 matchmaker=$2 shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
need sway swaymsg waybar dbus-daemon wtype
/usr/bin/python3 -c 'import dbus' 2>/dev/null || skip "python3-dbus is not installed"
fake_notifications=${QRB_FAKE_NOTIFICATIONS:-}
[ -x "$fake_notifications" ] || skip "QRB_FAKE_NOTIFICATIONS does not name the fake service"

# Under the sanitizers, leaks are not looked for here: Qt's Wayland plugins leave a block behind
# in a library that is unloaded by then, which no suppression can name. The same code is
# leak-checked on xfce4-panel.
[ -z "${ASAN_OPTIONS:-}" ] || export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0

as_unprivileged "$0" "$qrb" "$matchmaker" "${shots:+$work/shots}"
sni() { /usr/bin/python3 "$here/sni.py" "$@"; }

mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
export HOME=$work XDG_RUNTIME_DIR=$work/runtime
start_bus
# The match window waits on Wayland until the notification is chosen: this one is, at once.
"$fake_notifications" --click >"$work/notifications.log" 2>&1 &
pids+=($!)
wait_for 10 "the notification service" grep -q '^Ready' "$work/notifications.log"

cat >"$work/sway.conf" <<'SWAY'
xwayland disable
output * resolution 1024x640
default_border normal
SWAY
if [ -n "$shots" ]; then
    # A headless sway has no pointer, and waybar opens its menu only for one: for the pictures,
    # sway runs in a window of an X server instead, where xdotool has a pointer.
    need Xvfb xdotool grim import
    start_xvfb
    WLR_BACKENDS=x11 WLR_RENDERER=pixman sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
else
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
fi
pids+=($!)
wayland_socket() { ls "$XDG_RUNTIME_DIR" | grep -E '^wayland-[0-9]+$' | head -n 1; }
has_wayland_socket() { [ -n "$(wayland_socket)" ]; }
wait_for 15 "sway" has_wayland_socket
export WAYLAND_DISPLAY
WAYLAND_DISPLAY=$(wayland_socket)
wait_for 10 "sway's IPC socket" bash -c "ls '$XDG_RUNTIME_DIR'/sway-ipc.*.sock"
export SWAYSOCK
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n 1)

start_matchmaker --demo
write_profile "E2E Wayland"
xdisplay=${DISPLAY:-}
unset DISPLAY # qrb has Wayland alone
QT_QPA_PLATFORM=wayland QT_LOGGING_RULES="qt.qpa.tray*=true" "$qrb" >"$work/qrb.log" 2>&1 &
qrb_pid=$!
pids+=($qrb_pid)

# qrb windows as sway has them: "title|floating or tiled|width|height".
qrb_windows() {
    swaymsg -t get_tree | /usr/bin/python3 -c '
import json, sys
def walk(node, floating):
    if node.get("app_id") == "qrb":
        rect = node["rect"]
        print("%s|%s|%d|%d" % (node.get("name"), "floating" if floating else "tiled",
                               rect["width"], rect["height"]))
    for child in node.get("nodes", []):
        walk(child, floating)
    for child in node.get("floating_nodes", []):
        walk(child, True)
walk(json.load(sys.stdin), False)'
}
has_qrb_window() { qrb_windows | grep -q "^$1|"; }
# click_in TITLE DX DY: a click with sway's own cursor, DX/DY from the window's bottom right.
click_in() {
    local spot
    spot=$(swaymsg -t get_tree | /usr/bin/python3 -c '
import json, sys
def walk(node):
    if node.get("app_id") == "qrb" and node.get("name") == sys.argv[1]:
        r, w = node["rect"], node["window_rect"]
        print(r["x"] + w["x"] + w["width"] - int(sys.argv[2]), r["y"] + w["y"] + w["height"] - int(sys.argv[3]))
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))' "$1" "$2" "$3" | head -n 1)
    [ -n "$spot" ] || return 1
    swaymsg "seat - cursor set $spot" >/dev/null
    swaymsg "seat - cursor press button1" >/dev/null
    swaymsg "seat - cursor release button1" >/dev/null
}

# Until a tray host exists, nothing may have made Qt settle its tray question.
wait_for 10 "qrb to be on the session bus" sni connected $qrb_pid
sleep 1 # time enough to show a wrong decision; the host comes only after it
! log_has "D-Bus tray available" qrb || fail "Qt settled its tray question before any tray existed"
cat >"$work/waybar.json" <<'BAR'
{ "layer": "top", "position": "top", "height": 30, "modules-right": ["tray"],
  "tray": { "icon-size": 22, "spacing": 8 } }
BAR
waybar -c "$work/waybar.json" >"$work/waybar.log" 2>&1 &
pids+=($!)
started=$(date +%s.%N)
wait_for 15 "the item to register with waybar" sni items
docked=$(date +%s.%N)
# QRB's own item, under its own name: Qt's tray code is never asked.
sni items | grep -q "^org.kde.StatusNotifierItem-$qrb_pid-" || fail "not our item: $(sni items)"
! log_has "D-Bus tray available" qrb || fail "Qt made a tray icon of its own"
echo "item registered $(awk "BEGIN { printf \"%.2f\", $docked - $started }") s after waybar started"

# A left click: the QRB window, small and floating; no menu as a top-level window.
sni activate
wait_for 10 "the QRB window" has_qrb_window "QRB"
while IFS='|' read -r title mode width height; do
    [ "$mode" = floating ] || fail "$title is tiled across the screen"
    [ "$width" -lt 600 ] && [ "$height" -lt 400 ] || fail "$title is $width x $height"
done < <(qrb_windows)
echo "left click: $(qrb_windows | tr '\n' ' ')"
# Closed again: QRB runs on, as it does in its tray.
swaymsg '[app_id="qrb" title="^QRB$"] kill' >/dev/null
wait_for 10 "the QRB window to close" bash -c "! swaymsg -t get_tree | grep -q '\"name\": \"QRB\"'"
kill -0 $qrb_pid || fail "qrb ended with its window"

# A request through the menu; the demo bot joins, and the proposal comes with a notification.
sni click "Request a Match!"
wait_for 10 "the match request window" has_qrb_window "Request a Match"
# Prefilled with the last request's options: its create button sends it.
sleep 0.3 # sway places the new window
# wtype makes a new virtual keyboard, and its first key only brings its keymap along.
wtype -k Shift_L -k Return
wait_for 10 "the request to reach the matchmaker" log_has "created: E2E Wayland"
if [ -n "$shots" ]; then
    # waybar's menu for the pending request: a right click on the icon. waybar scales the largest
    # of the item's pixmaps to its icon size and lays it on the tray's own colour (blue in its
    # style): the icon is looked for as drawn so, and the test fails where it is not found,
    # rather than clicking anywhere.
    grim -g "0,0 1024x30" "$work/bar.png"
    background=$(convert "$work/bar.png" -format "%[pixel:p{1023,1}]" info:-)
    convert "$resources/images/tray-badge-96.png" -scale 22x22 -background "$background" -flatten \
        "$work/badge.png"
    found=$(compare -dissimilarity-threshold 1 -metric RMSE -subimage-search "$work/bar.png" \
        "$work/badge.png" null: 2>&1 || true)
    read -r x y score < <(sed -n 's/.*(\([0-9.e-]*\)) @ \([0-9]*\),\([0-9]*\).*/\2 \3 \1/p' <<<"$found")
    awk "BEGIN { exit !(${score:-1} < 0.05) }" || fail "waybar's icon is not in the bar: $found"
    # The picture before the menu is taken with the pointer on the icon already (which waybar
    # draws hovered), before its tooltip's delay.
    DISPLAY=$xdisplay xdotool mousemove $((x + 11)) $((y + 11))
    sleep 0.1
    grim "$work/screen.png"
    DISPLAY=$xdisplay xdotool click 3
    sleep 1.5
    grim "$work/menu.png"
    # Closed with a click beside it (the keys go to sway's focused window, not to the menu),
    # off the icon, whose tooltip would show in the next pictures.
    DISPLAY=$xdisplay xdotool mousemove 10 600 click 1
    # The menu opens at the pointer, to its left at the screen's right end.
    crop_to_change "$work/screen.png" "$work/menu.png" "$shots/menu-lobby-waybar.png" 624x330+400+0
    read -r w h < <(identify -format '%w %h\n' "$shots/menu-lobby-waybar.png")
    [ "$w" -ge 200 ] && [ "$h" -ge 100 ] || fail "waybar opened no menu (a change of ${w}x$h)"
fi
wait_for 30 "the notification" grep -q '^Notify' "$work/notifications.log"
notification=$(grep '^Notify' "$work/notifications.log" | head -n 1)
[[ "$notification" == *"A match has been proposed at: "* ]] || fail "notification: $notification"
[[ "$notification" == *"E2E Wayland"* ]] || fail "no teams in: $notification"
wait_for 10 "the match found window" has_qrb_window "Match Found"
qrb_windows | grep -q '^Match Found|floating|' || fail "the match window is tiled"
# Until the user answers, the item asks for attention and its tooltip says where.
[ "$(sni status)" = NeedsAttention ] || fail "the item's status is $(sni status)"
sni tooltip | grep -q '^A match has been proposed at: ' || fail "tooltip: $(sni tooltip | tr '\n' ' ')"
if [ -n "$shots" ]; then
    sleep 0.5 # waybar redraws the item
    grim -g "0,0 1024x30" "$work/bar.png"
    convert "$work/bar.png" -crop 220x30+804+0 +repage "$shots/attention-waybar.png"
fi
echo "proposal notified: $(echo "$notification" | cut -f2-)"

sni click "Quit"
ended_cleanly $qrb_pid "qrb after Quit"
echo "1 passed, 0 failed"
