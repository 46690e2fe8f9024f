# Sourced by the end-to-end tests: a work folder that is cleaned up, waits for conditions with
# deadlines, and the pieces that every desktop needs (an X server, a private session bus, the
# matchmaker, a settings profile). A test that lacks its tools exits 77, which CTest reports as
# skipped.
set -euo pipefail
# QRB's desktop entry and images: in the source tree, or in the copy that as_unprivileged makes.
resources=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../client/resources
[ -d "$resources" ] || resources=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/resources
work=$(mktemp -d)
chmod 755 "$work"
pids=()
# The addresses of the buses that the test started (start_bus, or by hand).
buses=()
cleanup() {
    local i
    end_bus_started
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
# The services that our buses started: no children of ours nor of the daemon's, they would run
# on after the test. The bus gives each its own address in DBUS_STARTER_ADDRESS (with the guid
# after a comma where the test named the address without one).
bus_started() {
    local proc var bus
    for proc in /proc/[0-9]*; do
        [ -r "$proc/environ" ] || continue # another user's
        while IFS= read -r -d '' var; do
            [[ $var == DBUS_STARTER_ADDRESS=* ]] || continue
            for bus in "${buses[@]}"; do
                if [[ $var == "DBUS_STARTER_ADDRESS=$bus" || $var == "DBUS_STARTER_ADDRESS=$bus,"* ]]; then
                    echo "${proc#/proc/}"
                fi
            done
        done 2>/dev/null <"$proc/environ" || true
    done
}
end_bus_started() {
    [ ${#buses[@]} -gt 0 ] || return 0
    local started pid _
    started=$(bus_started)
    [ -n "$started" ] || return 0
    kill $started 2>/dev/null || true
    for _ in $(seq 50); do
        for pid in $started; do
            [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] &&
                continue 2
        done
        return 0
    done
    kill -KILL $started 2>/dev/null || true
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    local log
    for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
    done
    exit 1
}
skip() {
    echo "SKIP: $*"
    exit 77
}
# need TOOL...: skips the test unless every tool is installed.
need() {
    local tool
    for tool in "$@"; do command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"; done
}
# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        sleep 0.1
    done
}
# wait_for_quietly SECONDS COMMAND...: as wait_for, but returns 1 at the deadline, for a caller
# that shows what it saw before it fails.
wait_for_quietly() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}
running() { kill -0 "$1" 2>/dev/null; }
# ended PID: waits up to 10 s for PID to end and fails unless its status was 0.
ended_cleanly() {
    local pid=$1 what=$2 status
    wait_for 10 "$what to end" bash -c "! kill -0 $pid"
    set +e
    wait "$pid"
    status=$?
    set -e
    [ $status -eq 0 ] || fail "$what ended with status $status"
}

# An X server of our own on a free display; start_xvfb [WxHxD] sets its screen (1024x640x24).
start_xvfb() {
    local try pid
    for try in 1 2 3; do
        exec 3>"$work/display"
        Xvfb -displayfd 3 -screen 0 "${1:-1024x640x24}" -nolisten tcp >>"$work/xvfb.log" 2>&1 &
        pid=$!
        pids+=($pid)
        wait_for 10 "Xvfb" test -s "$work/display"
        exec 3>&-
        export DISPLAY=:$(cat "$work/display")
        # Servers of other roots share the abstract sockets but not /tmp's lock files: a server
        # that said its display may still have lost it. Only one that answers will do.
        ! command -v xdpyinfo >/dev/null || xdpyinfo >/dev/null 2>&1 && return
        echo "Xvfb on $DISPLAY does not answer (try $try)" >>"$work/xvfb.log"
        kill "$pid" 2>/dev/null || true
    done
    fail "no X server of our own answered"
}

# A session bus of our own, so that no desktop service of the machine takes part.
# start_bus [SERVICES_DIR]: with a folder, the bus starts (activates) only the services whose
# files are in it, and none of those that the machine has installed.
start_bus() {
    local config=(--session)
    if [ -n "${1:-}" ]; then
        cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$1</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
        config=(--config-file="$work/bus.conf")
    fi
    dbus-daemon "${config[@]}" --nofork --print-address=3 3>"$work/bus" >"$work/dbus.log" 2>&1 &
    pids+=($!)
    wait_for 10 "the session bus" test -s "$work/bus"
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
    buses+=("$DBUS_SESSION_BUS_ADDRESS")
}

# start_matchmaker [--demo]: sets $address.
start_matchmaker() {
    # Its state in the run's own folder, never in the user's.
    "$matchmaker" "$@" --listen 127.0.0.1:0 --database "$work/matchmaker.sqlite" \
        >"$work/matchmaker.log" 2>&1 &
    pids+=($!)
    wait_for 10 "the matchmaker" grep -q '^Listening on' "$work/matchmaker.log"
    address=$(sed -n 's/^Listening on \(http:[^ ]*\).*/\1/p' "$work/matchmaker.log")
}

# A settings profile that points at the matchmaker and remembers a request's options.
write_profile() {
    mkdir -p "$work/config/QRB"
    printf '[General]\ntarget=%s\nnames=%s\nnumPlayers=1\nmatchType=singles\nrequestTTL=5\n' \
        "$address" "$1" >"$work/config/QRB/QRB.conf"
    mkdir -p "$work/runtime"
    chmod 700 "$work/runtime"
    export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
}

log_has() { grep -q "$1" "$work/${2:-matchmaker}.log"; }

# accept_match WINDOW NAME: Accept clicked in the match window WINDOW (X11) until the matchmaker
# has the answer of NAME's request, not the demo bot's. Under load the window may still be
# settling its size at the first click, so a click that reached no button is made again.
accept_match() {
    local request
    request=$(sed -n "s/^request \([0-9a-f]*\) created: $2,.*/\1/p" "$work/matchmaker.log" | head -n 1)
    [ -n "$request" ] || fail "no request of $2 in the matchmaker's log"
    wait_for 10 "the acceptance" click_accept "$1" "$request"
}
click_accept() {
    local _
    eval "$(xdotool getwindowgeometry --shell "$1")"
    xdotool mousemove --window "$1" $((WIDTH * 3 / 4)) $((HEIGHT - 30)) click 1
    for _ in $(seq 30); do
        log_has "request $2 accepted" && return 0
        sleep 0.1
    done
    return 1
}

# crop_to_change BEFORE AFTER OUTPUT [AREA]: AFTER cut to where it differs from BEFORE, as a menu
# that opened between the two pictures does; with AREA (WxH+X+Y), only what changed in it.
crop_to_change() {
    local area=${4:-} box
    box=$(convert "$1" "$2" ${area:+-crop "$area" +repage} -compose difference -composite -fuzz 4% -trim \
        -format '%wx%h%O' info:)
    convert "$2" ${area:+-crop "$area" +repage} -crop "$box" +repage "$3"
}
# X11 windows of qrb by title.
window_named() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
has_window_named() { [ -n "$(window_named "$1")" ]; }
# press_in SECONDS TITLE KEY DESCRIPTION COMMAND...: gives the window titled TITLE the focus and
# presses KEY in it until COMMAND succeeds. The window is looked up again for each try, so an id
# that has gone stale (the window replaced or not yet mapped) costs a retry, never a failure.
press_in() {
    local seconds=$1 title=$2 key=$3 what=$4 window tried
    shift 4
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        window=$(window_named "$title")
        if [ -n "$window" ] && [ "$window" != "${tried:-}" ]; then
            xdotool windowfocus --sync "$window" >/dev/null 2>&1 &&
                xdotool key --window "$window" "$key" >/dev/null 2>&1 && tried=$window
        fi
        sleep 0.1
    done
}

# desktop_home: a home and XDG folders of the test's own, as a desktop session has them, with
# QRB's desktop entry and icons under $XDG_DATA_HOME where the package puts them under
# /usr/share: the desktop then knows QRB's name and icon.
desktop_home() {
    local size
    export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/home/.config \
        XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache
    mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
    chmod 700 "$XDG_RUNTIME_DIR"
    cp "$resources/qrb.desktop" "$XDG_DATA_HOME/applications/"
    for size in 16 22 24 32 48 64 128 256; do
        mkdir -p "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps"
        cp "$resources/images/qrb-$size.png" "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/qrb.png"
    done
    for size in 16 24 32 48 64; do
        cp "$resources/images/tray-badge-$size.png" \
            "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/qrb-tray.png"
    done
    cp "$resources/images/tray-badge.png" "$XDG_DATA_HOME/icons/hicolor/22x22/apps/qrb-tray.png"
    for size in 16 24 32 48 64; do
        cp "$resources/images/tray-attention-$size.png" \
            "$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/qrb-tray-attention.png"
    done
    cp "$resources/images/tray-attention.png" \
        "$XDG_DATA_HOME/icons/hicolor/22x22/apps/qrb-tray-attention.png"
}

# as_unprivileged SCRIPT QRB MATCHMAKER [ARG...]: as root, runs the test SCRIPT again as the
# unprivileged user qrb-e2e and exits with its status (sway refuses root; gnome-shell and Plasma
# want a user's own session); otherwise it returns at once. The user runs a copy it can read, in
# $work/bin: the two programs, the test scripts and their helpers, QRB's desktop entry and images
# (under resources/) and the fake notification service that QRB_FAKE_NOTIFICATIONS names. Pass
# "${shots:+$work/shots}" for a screenshot folder: its pictures come back to $shots.
as_unprivileged() {
    [ "$(id -u)" = 0 ] || return 0
    local script=$1 qrb=$2 matchmaker=$3 user=qrb-e2e status
    shift 3
    if ! id "$user" >/dev/null 2>&1; then
        useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null ||
            skip "running as root, and no unprivileged user could be made"
    fi
    command -v runuser >/dev/null || skip "running as root, and runuser is missing"
    mkdir -p "$work/bin/resources" "$work/shots"
    cp "$qrb" "$matchmaker" "$(dirname "${BASH_SOURCE[0]}")"/*.sh \
        "$(dirname "${BASH_SOURCE[0]}")"/*.py "$work/bin/"
    cp -r "$resources/qrb.desktop" "$resources/images" "$work/bin/resources/"
    local notifications=""
    if [ -n "${QRB_FAKE_NOTIFICATIONS:-}" ]; then
        cp "$QRB_FAKE_NOTIFICATIONS" "$work/bin/"
        notifications=$work/bin/$(basename "$QRB_FAKE_NOTIFICATIONS")
    fi
    chmod -R a+rX "$work/bin"
    chown "$user" "$work/shots"
    set +e
    # The sanitizers' settings go along; nothing else of root's environment does.
    runuser -u "$user" -- env -i PATH="$PATH" LANG=C.UTF-8 LANGUAGE="${LANGUAGE:-}" TMPDIR=/tmp \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
        UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" QRB_FAKE_NOTIFICATIONS="$notifications" \
        bash "$work/bin/$(basename "$script")" "$work/bin/$(basename "$qrb")" \
        "$work/bin/$(basename "$matchmaker")" "$@"
    status=$?
    set -e
    [ -z "${shots:-}" ] || cp "$work/shots"/*.png "$shots/" 2>/dev/null || true
    exit $status
}

# QRB's own visible X11 windows, and among them the icon docked in an X11 tray (jwm's).
visible_qrb_windows() { xdotool search --onlyvisible --classname qrb 2>/dev/null | sort; }
icon_docked() {
    local w
    for w in $(visible_qrb_windows); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ] && { echo "$w"; return 0; }
    done
    return 1
}

# Starts $qrb in jwm's X11 tray (sets qrb_pid) and makes a request as a user does: a click on
# the docked icon, "Request a Match!" (the second command; Qt's menu skips the lobby's disabled
# lines), and the prefilled window sent.
request_through_x11_tray() {
    QT_QPA_PLATFORM=xcb "$qrb" >"$work/qrb.log" 2>&1 &
    qrb_pid=$!
    pids+=($qrb_pid)
    wait_for 15 "the tray icon to dock" icon_docked
    xdotool mousemove --window "$(icon_docked)" 8 8 click 1
    sleep 0.5
    xdotool key Down Down Return
    wait_for 5 "the match request window" has_window_named "Request a Match"
    local request
    request=$(window_named "Request a Match")
    eval "$(xdotool getwindowgeometry --shell "$request")"
    xdotool mousemove --window "$request" $((WIDTH - 60)) $((HEIGHT - 24)) click 1
}
