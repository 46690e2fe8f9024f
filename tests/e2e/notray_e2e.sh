#!/usr/bin/env bash
# The real qrb on a desktop without any tray (X11, jwm with no tray, a session bus without a
# StatusNotifierItem watcher): after its delay the QRB window opens and says why on stderr, its
# buttons work, and a second launch shows it again once it was closed.
# Usage: notray_e2e.sh QRB_BINARY MATCHMAKER_BINARY [SCREENSHOT_DIR]
qrb=$1 matchmaker=$2 shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
need Xvfb jwm dbus-daemon xdotool xprop

start_xvfb
start_bus
# The window's buttons are pressed where they stand: no lobby lines above them here (the lobby
# in the window is the tray state's, which the suites and the xfce test cover).
start_matchmaker --lobby off
write_profile "E2E No Tray"

cat >"$work/jwmrc" <<'JWM'
<?xml version="1.0"?>
<JWM>
  <Key mask="A" key="F4">close</Key>
</JWM>
JWM
jwm -f "$work/jwmrc" >"$work/jwm.log" 2>&1 &
pids+=($!)
wait_for 10 "jwm" bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"

QT_QPA_PLATFORM=xcb "$qrb" >"$work/qrb.log" 2>&1 &
qrb_pid=$!
pids+=($qrb_pid)
wait_for 20 "the QRB window" has_window_named "QRB"
# One line says why: "no system tray appeared", or, where QRB cannot ask the X server (built
# without xcb), "the tray icon was not shown".
[ "$(grep -c "the QRB window opened because" "$work/qrb.log")" -eq 1 ] || fail "no single line on stderr saying why"
echo "QRB window open: $(grep "the QRB window opened because" "$work/qrb.log")"
window=$(window_named "QRB")

# Its buttons, top to bottom: Preferences, Request a Match!, (the info line), Quit.
press() {
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove --window "$window" $((WIDTH / 2)) "$1" click 1
}
# The request first: the window closes once the request is made and uncovers the QRB window.
press 52
press_in 10 "Request a Match" Return "the request to reach the matchmaker" log_has "created: E2E No Tray"
wait_for 10 "the match request window to close" bash -c "! xdotool search --onlyvisible --name '^Request a Match\$' | grep -q ."
if [ -n "$shots" ]; then
    sleep 0.5 # the window shows the pending request
    eval "$(xdotool getwindowgeometry --shell "$window")"
    import -window root "$work/root.png"
    # With the title bar that jwm draws above the window.
    convert "$work/root.png" -crop "$((WIDTH + 20))x$((HEIGHT + 50))+$((X - 10))+$((Y - 40))" \
        +repage "$shots/qrb-window.png"
fi

press 22
wait_for 10 "the preferences window" has_window_named "QRB Preferences"
echo "buttons work"
# Closed again: it stays above the QRB window, whose lower buttons it may cover.
xdotool windowactivate --sync "$(window_named "QRB Preferences")" >/dev/null 2>&1 || true
xdotool key alt+F4
wait_for 10 "the preferences window to close" bash -c "! xdotool search --onlyvisible --name '^QRB Preferences\$' | grep -q ."

# Closed, the window comes back when qrb is launched again; that launch ends at once.
xdotool windowactivate --sync "$window" >/dev/null 2>&1 || true
xdotool key alt+F4
wait_for 10 "the QRB window to close" bash -c "! xdotool search --onlyvisible --name '^QRB\$' | grep -q ."
"$qrb" >"$work/second.log" 2>&1 || fail "the second launch did not end with status 0"
wait_for 10 "the QRB window to come back" has_window_named "QRB"
running $qrb_pid || fail "the second launch ended the first"
log_has "opened because QRB was launched again" qrb || fail "no line on stderr for the second launch"
echo "a second launch shows the QRB window"

window=$(window_named "QRB")
eval "$(xdotool getwindowgeometry --shell "$window")"
press $((HEIGHT - 20))
ended_cleanly $qrb_pid "qrb after Quit"
echo "1 passed, 0 failed"
