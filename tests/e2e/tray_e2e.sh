#!/usr/bin/env bash
# The real qrb binary in a real tray (Xvfb + jwm) against qrb-matchmaker --demo: the icon
# docks, a click opens the menu, a request made through the windows ends in a confirmed match,
# and SIGTERM leaves the settings on disk. Every wait is for a condition, with a deadline.
# Usage: tray_e2e.sh QRB_BINARY MATCHMAKER_BINARY [SCREENSHOT_DIR]
qrb=$1 matchmaker=$2 shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

shot() { [ -z "$shots" ] || import -window root "$shots/$1.png"; }
crop_menu() {
    [ -z "$shots" ] && return
    eval "$(xdotool getwindowgeometry --shell "$1")"
    convert "$shots/$2.png" -crop "$((WIDTH + 140))x$((HEIGHT + 60))+$((X - 100))+$((Y - 20))" +repage "$shots/$2.png"
}
new_popup() { [ "$(visible_qrb_windows | grep -vxF -f "$work/before" | wc -l)" -ge 1 ]; }

start_xvfb
start_matchmaker --demo

mkdir -p "$work/config/QRB"
printf '[General]\ntarget=%s\n' "$address" >"$work/config/QRB/QRB.conf"
export XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb

# The client starts before any tray exists, and must dock once the panel's tray appears.
"$qrb" >"$work/qrb.log" 2>&1 &
qrb_pid=$!
pids+=($qrb_pid)
sleep 1
kill -0 $qrb_pid || fail "qrb ended without a tray"
jwm >"$work/jwm.log" 2>&1 &
pids+=($!)
wait_for 15 "the tray icon to dock" icon_docked
icon=$(icon_docked)
echo "tray icon docked: window $icon"

# A second launch on the same profile leaves at once; the first shows its QRB window. That window
# must be up before the menu is looked for, or it is taken for the menu.
"$qrb" >"$work/second.log" 2>&1 || fail "a second launch failed"
kill -0 $qrb_pid || fail "the second launch disturbed the first"
wait_for 10 "the QRB window of the second launch" has_window_named QRB

# Left click opens the menu.
visible_qrb_windows >"$work/before"
xdotool mousemove --window "$icon" 8 8 click 1
wait_for 5 "the menu to open" new_popup
menu=$(visible_qrb_windows | grep -vxF -f "$work/before" | head -n 1)
shot menu-idle; crop_menu "$menu" menu-idle
echo "menu opened: window $menu"

# "Request a Match!" is the second item.
xdotool key Down Down Return
wait_for 5 "the match request window" has_window_named "Request a Match"
request=$(window_named "Request a Match")
xdotool windowactivate --sync "$request" >/dev/null 2>&1 || true
xdotool type --delay 20 "E2E Player"
eval "$(xdotool getwindowgeometry --shell "$request")"
xdotool mousemove --window "$request" 150 10 mousemove --window "$request" $((WIDTH - 60)) $((HEIGHT - 24)) click 1
wait_for 10 "the request to reach the matchmaker" log_has "created: E2E Player"
echo "request created"

# While the request waits, the menu says so.
visible_qrb_windows >"$work/before"
xdotool mousemove --window "$icon" 8 8 click 1
if wait_for 5 "the menu to open again" new_popup 2>/dev/null; then
    menu=$(visible_qrb_windows | grep -vxF -f "$work/before" | head -n 1)
    shot menu-pending; crop_menu "$menu" menu-pending
fi
xdotool key Escape

# Another application has the focus, as when the user is typing somewhere else.
xmessage -name typing -title "Typing here" "The user types here" >"$work/xmessage.log" 2>&1 &
pids+=($!)
wait_for 10 "the other application's window" has_window_named "Typing here"
typing=$(window_named "Typing here")
xdotool windowactivate --sync "$typing" >/dev/null 2>&1 || true
wait_for 5 "the other application to have the focus" test "$(xdotool getactivewindow)" = "$typing"

# The demo bot joins; the next poll of the request brings the match found window.
wait_for 25 "the match found window" has_window_named "Match Found"
found=$(window_named "Match Found")
echo "match found window up"
# It comes to the front by its level alone: above the active window, which keeps the focus.
stacked_above() {
    local order
    order=$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/, /\n/g' |
        while read -r id; do printf '%d\n' "$id"; done)
    local below above
    below=$(echo "$order" | grep -nx "$typing" | cut -d: -f1)
    above=$(echo "$order" | grep -nx "$found" | cut -d: -f1)
    [ -n "$below" ] && [ -n "$above" ] && [ "$above" -gt "$below" ]
}
wait_for 5 "the match window to stand above the active window" stacked_above
sleep 0.5 # a window manager that would hand it the focus does so at once
[ "$(xdotool getactivewindow)" = "$typing" ] || fail "the match window took the focus"
echo "match window above the active window, focus kept"
sleep 0.3
accept_match "$found" "E2E Player"
wait_for 15 "the confirmation" log_has "confirmed at"
sleep 1.5 # one poll later the window shows the final message
shot match-confirmed
echo "match confirmed"

# SIGTERM ends the client as "Quit" does, with its settings on disk.
kill -TERM $qrb_pid
wait_for 10 "qrb to end" bash -c "! kill -0 $qrb_pid"
set +e
wait $qrb_pid
status=$?
set -e
[ $status -eq 0 ] || fail "qrb ended with status $status after SIGTERM"
grep -q '^names=E2E Player$' "$work/config/QRB/QRB.conf" || fail "the request's options are not on disk"
grep -q "^target=$address\$" "$work/config/QRB/QRB.conf" || fail "the address is not on disk"
echo "1 passed, 0 failed"
