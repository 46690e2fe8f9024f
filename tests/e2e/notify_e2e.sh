#!/usr/bin/env bash
# A notification service that no one has started: the session bus starts it (D-Bus activation)
# when qrb first notifies. Nothing owns org.freedesktop.Notifications before the proposal.
#   activatable: Wayland (headless sway, waybar, mako): the notification arrives at mako, and
#                the match window does not open by itself.
#   withdrawn:   X11 (Xvfb, jwm, dunst): the match window comes with the notification; once the
#                match is accepted and confirmed, qrb withdraws the notification
#                (CloseNotification) and dunst shows none.
# sway refuses to run as root, so as root the test runs itself as the unprivileged user qrb-e2e.
# Usage: notify_e2e.sh QRB_BINARY MATCHMAKER_BINARY activatable|withdrawn
qrb=$1 matchmaker=$2 mode=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
need dbus-daemon dbus-monitor dbus-send
case $mode in
activatable) need sway swaymsg waybar wtype mako makoctl ;;
withdrawn) need Xvfb jwm xdotool dunst dunstctl ;;
*) fail "unknown mode $mode" ;;
esac
/usr/bin/python3 -c 'import dbus' 2>/dev/null || skip "python3-dbus is not installed"
[ -z "${ASAN_OPTIONS:-}" ] || export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0

as_unprivileged "$0" "$qrb" "$matchmaker" "$mode"
sni() { /usr/bin/python3 "$here/sni.py" "$@"; }
owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q 'boolean true'
}
seen() { grep -q "member=$1" "$work/monitor.log"; }

mkdir -p "$work/runtime" "$work/services" "$work/config"
chmod 700 "$work/runtime"
export HOME=$work XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config

# The display first: the bus hands its environment to the service it starts.
if [ "$mode" = activatable ]; then
    printf 'xwayland disable\noutput * resolution 1024x640\n' >"$work/sway.conf"
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
    pids+=($!)
    wayland_socket() { ls "$XDG_RUNTIME_DIR" | grep -E '^wayland-[0-9]+$' | head -n 1; }
    has_wayland_socket() { [ -n "$(wayland_socket)" ]; }
    wait_for 15 "sway" has_wayland_socket
    export WAYLAND_DISPLAY SWAYSOCK
    WAYLAND_DISPLAY=$(wayland_socket)
    wait_for 10 "sway's IPC socket" bash -c "ls '$XDG_RUNTIME_DIR'/sway-ipc.*.sock"
    SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n 1)
    unset DISPLAY
    service=$(command -v mako)
else
    start_xvfb
    service=$(command -v dunst)
fi
printf '[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=%s\n' "$service" \
    >"$work/services/org.freedesktop.Notifications.service"
start_bus "$work/services"
dbus-monitor "interface='org.freedesktop.Notifications'" >"$work/monitor.log" 2>&1 &
pids+=($!)
wait_for 10 "dbus-monitor" grep -q NameAcquired "$work/monitor.log"
! owned || fail "a notification service runs before qrb needs one"

start_matchmaker --demo
write_profile "E2E Notify"
if [ "$mode" = activatable ]; then
    printf '{ "layer": "top", "height": 30, "modules-right": ["tray"] }\n' >"$work/waybar.json"
    waybar -c "$work/waybar.json" >"$work/waybar.log" 2>&1 &
    pids+=($!)
    wait_for 15 "waybar's tray" sni host
    QT_QPA_PLATFORM=wayland "$qrb" >"$work/qrb.log" 2>&1 &
    qrb_pid=$!
    pids+=($qrb_pid)
    wait_for 15 "the item to register with waybar" sni items
    sni click "Request a Match!"
    qrb_window() {
        swaymsg -t get_tree | grep -q "\"name\": \"$1\""
    }
    wait_for 10 "the match request window" qrb_window "Request a Match"
    sleep 0.3 # sway places the new window
    wtype -k Shift_L -k Return
else
    jwm >"$work/jwm.log" 2>&1 &
    pids+=($!)
    request_through_x11_tray
fi
wait_for 10 "the request to reach the matchmaker" log_has "created: E2E Notify"

wait_for 30 "Notify" seen Notify
owned || fail "Notify was sent, but no service was started"
echo "Notify sent; the bus started $(basename "$service")"

if [ "$mode" = activatable ]; then
    wait_for 10 "the notification at mako" bash -c "makoctl list | grep -q 'A match has been proposed at: '"
    sleep 3 # a window that opens by itself does so at once
    ! qrb_window "Match Found" || fail "the match window opened by itself"
    ! log_has "opens by itself" qrb || fail "qrb found no notification service"
    echo "notification shown at mako; the match window waits"
    sni click "Quit"
    ended_cleanly $qrb_pid "qrb after Quit"
    echo "1 passed, 0 failed"
    exit 0
fi

wait_for 10 "the notification at dunst" test "$(dunstctl count displayed)" -ge 1
wait_for 10 "the match found window" has_window_named "Match Found"
found=$(window_named "Match Found")
sleep 0.3
accept_match "$found" "E2E Notify"
wait_for 15 "the confirmation" log_has "confirmed at"
wait_for 10 "CloseNotification" seen CloseNotification
wait_for 5 "dunst to show no notification" test "$(dunstctl count displayed)" -eq 0
echo "match confirmed; notification withdrawn"
kill -TERM $qrb_pid
ended_cleanly $qrb_pid "qrb after SIGTERM"
echo "1 passed, 0 failed"
