#!/usr/bin/env bash
# The sound of a proposed match, heard where it goes: on the session bus (dbus-monitor) and at a
# PulseAudio of the test's own whose only sink is a null sink, recorded from its monitor.
#   hint:   the notification service plays sounds (the fake one, with --sound): Notify carries
#           the hint sound-name "message-new-instant", and qrb plays nothing itself.
#   player: the service plays none: Notify carries no sound, and qrb plays it through
#           libcanberra, loud enough to hear.
# X11 (Xvfb, jwm, xdotool) drives the tray. Prints the recording's peak, measured by sox.
# Usage: sound_e2e.sh QRB_BINARY MATCHMAKER_BINARY hint|player
qrb=$1 matchmaker=$2 mode=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
need Xvfb jwm xdotool dbus-daemon dbus-monitor pulseaudio parec sox
case $mode in
hint) service_options=(--sound) ;;
player) service_options=() ;;
*) fail "unknown mode $mode" ;;
esac
[ -x "${QRB_FAKE_NOTIFICATIONS:-}" ] || skip "the fake notification service is not built"
[ -e /usr/share/sounds/freedesktop/stereo/message-new-instant.oga ] ||
    skip "the freedesktop sound theme (sound-theme-freedesktop) is not installed"
[ -n "$(/sbin/ldconfig -p 2>/dev/null | grep 'libcanberra\.so\.0 ')" ] || skip "libcanberra0 is not installed"
[ -z "${ASAN_OPTIONS:-}" ] || export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0

mkdir -p "$work/runtime" "$work/services" "$work/config"
chmod 700 "$work/runtime"
export HOME=$work XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config

start_xvfb
start_bus "$work/services"
dbus-monitor "interface='org.freedesktop.Notifications'" >"$work/monitor.log" 2>&1 &
pids+=($!)
wait_for 10 "dbus-monitor" grep -q NameAcquired "$work/monitor.log"
"$QRB_FAKE_NOTIFICATIONS" "${service_options[@]}" >"$work/notifications.log" 2>&1 &
pids+=($!)
wait_for 10 "the notification service" grep -q '^Ready' "$work/notifications.log"

# The sound server: a null sink at the theme's rate, so that nothing is resampled.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-level=error --enable-memfd=no \
    -L "module-null-sink sink_name=qrb_null rate=48000 channels=2" \
    -L module-native-protocol-unix >"$work/pulseaudio.log" 2>&1 &
pids+=($!)
wait_for 10 "PulseAudio" test -S "$XDG_RUNTIME_DIR/pulse/native"
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
# A short latency: parec otherwise hands over its recording in blocks of two seconds.
parec --latency-msec=20 --device=qrb_null.monitor --format=s16le --rate=48000 --channels=2 \
    >"$work/sound.raw" 2>"$work/parec.log" &
pids+=($!)
wait_for 10 "the recording" test -s "$work/sound.raw"
peak() {
    sox -t raw -r 48000 -e signed -b 16 -c 2 "$work/sound.raw" -n stat 2>&1 |
        sed -n 's/^Maximum amplitude: *//p'
}
audible() { awk -v p="$(peak)" 'BEGIN { exit !(p > 0.01) }'; }
[ "$(peak)" = 0.000000 ] || fail "the null sink is not silent before the proposal"

start_matchmaker --demo
write_profile "E2E Sound"
jwm >"$work/jwm.log" 2>&1 &
pids+=($!)
request_through_x11_tray
wait_for 10 "the request to reach the matchmaker" log_has "created: E2E Sound"
wait_for 30 "Notify" grep -q '^Notify' "$work/notifications.log"
# The Notify call's hints as the bus carried them.
hinted() { grep -A1 'string "sound-name"' "$work/monitor.log" | grep -q 'variant *string "message-new-instant"'; }

if [ "$mode" = hint ]; then
    wait_for 5 "the hint on the bus" hinted
    echo "on the bus, qrb's Notify call:"
    awk '/member=Notify/ { on = 1; print; next } on && /^(method|signal|error)/ { exit } on' \
        "$work/monitor.log"
    # The sound is the service's to play: anything qrb played would be in the sink by now.
    sleep 3
    [ "$(peak)" = 0.000000 ] || fail "qrb played a sound as well: peak $(peak)"
    echo "the service plays the sound; qrb played nothing: the null sink's peak $(peak)"
else
    wait_for 10 "the sound at the null sink" audible
    sleep 1.5 # the rest of the sound, about a second long
    ! hinted || fail "Notify asked a service that plays no sounds for one"
    echo "no sound-name on the bus; qrb played it: the null sink's peak $(peak)" \
        "($(awk -v p="$(peak)" 'BEGIN { printf "%.1f", 20 * log(p) / log(10) }') dBFS)"
fi
grep -q "did not play\|no sound for" "$work/qrb.log" && fail "qrb could not play its sound"
kill -TERM $qrb_pid
ended_cleanly $qrb_pid "qrb after SIGTERM"
echo "1 passed, 0 failed"
