#!/usr/bin/env bash
# ./dev bench: every figure next to its floor, as medians over several runs.
# BENCH_RUNS (default 7) sets the runs per figure; BENCH_IDLE_SECONDS (default 60) the idle window;
# BENCH_CPUS the cores (bench/cores.sh).
set -euo pipefail
build=${1:-build/default}
runs=${BENCH_RUNS:-7}
idle=${BENCH_IDLE_SECONDS:-60}
bench=$build/bench/qrb-bench
# Each party on cores of its own, so that the figures and their ratios do not depend on where
# the scheduler put whom (bench/cores.sh: BENCH_CPUS, or the cores this process may use).
. "$(dirname "$0")/cores.sh"
bench_take server_cores "the polls' server" 1
bench_take driver_cores "the measuring driver" 1
bench_take bus_cores "the session bus" 1
bench_take program_cores "the measured program" 2
echo "Cores: server $server_cores, driver $driver_cores, bus $bus_cores, program $program_cores" >&2

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# A real display when there is one to be had, so that the tray icon is real too.
if command -v Xvfb >/dev/null && command -v jwm >/dev/null; then
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    export DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb
    jwm >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
else
    export QT_QPA_PLATFORM=offscreen
fi

# A measurement that fails is an error on stderr and in the table, never a made-up figure.
errors=0
measure() { # measure OUTPUT_FILE COMMAND...: appends the figures, or reports the failure
    local output=$1
    shift
    if ! "$@" >>"$output" 2>"$work/stderr"; then
        echo "error: $(basename "$output"): $(tail -n 1 "$work/stderr")" >&2
        errors=$((errors + 1))
    fi
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { tr ' ' '\n' | awk -v k="$1" 'found { print; exit } $0 == k { found = 1 }'; }
row() { awk -v n="$1" -v a="$2" -v b="$3" -v u="$4" -v t="$5" \
        'BEGIN { if (a == "" || b == "") { printf "%-34s %12s %12s %8s  %-6s %s\n", n, "error", "error", "-", u, t; exit }
                 r = (b > 0) ? a / b : 0; printf "%-34s %12.2f %12.2f %8.2f  %-6s %s\n", n, a, b, r, u, t }'; }

echo "Measuring launch and memory ($runs runs each)..." >&2
touch "$work/launch-qrb" "$work/launch-floor" "$work/idle-qrb" "$work/idle-floor" "$work/polls-qrb" "$work/polls-floor"
for i in $(seq "$runs"); do
    BENCH_IDLE_SECONDS=1 measure "$work/launch-qrb" "$bench" launch "$build/client/qrb"
    BENCH_IDLE_SECONDS=1 measure "$work/launch-floor" "$bench" launch "$build/bench/qrb-bench-floor" floor
done
echo "Counting idle wakeups over $idle s..." >&2
BENCH_IDLE_SECONDS=$idle measure "$work/idle-qrb" "$bench" launch "$build/client/qrb" &
idle_qrb=$!
BENCH_IDLE_SECONDS=$idle measure "$work/idle-floor" "$bench" launch "$build/bench/qrb-bench-floor" floor &
idle_floor=$!
wait $idle_qrb $idle_floor
[ -s "$work/idle-qrb" ] && [ -s "$work/idle-floor" ] || errors=$((errors + 1))

# Ready in the tray: a StatusNotifierWatcher of the bench's own, on a private bus, stamps the
# item's registration (a tray needs the X display). The watcher, the bus and the program each on
# cores of their own.
ready_rows=0
if command -v dbus-daemon >/dev/null && [ "$QT_QPA_PLATFORM" = xcb ]; then
    echo "Timing the tray item's registration ($runs runs each, RSS after $idle s)..." >&2
    touch "$work/ready-qrb" "$work/ready-floor" "$work/settled-qrb" "$work/settled-floor"
    taskset -c "$bus_cores" dbus-daemon --session --nofork --print-address=3 3>"$work/bus" \
        >/dev/null 2>&1 &
    bus_pid=$!
    pids+=($bus_pid)
    for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
    ready() { # ready OUTPUT BINARY [floor]: one measurement, the program on its cores
        DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus") BENCH_CHILD_CPUS=$program_cores \
            measure "$1" taskset -c "$driver_cores" "$bench" ready "${@:2}"
    }
    for i in $(seq "$runs"); do
        BENCH_IDLE_SECONDS=0 ready "$work/ready-qrb" "$build/client/qrb"
        BENCH_IDLE_SECONDS=0 ready "$work/ready-floor" "$build/bench/qrb-bench-floor" floor
    done
    # The memory after a minute in the tray: one run each, one after the other (one watcher name).
    BENCH_IDLE_SECONDS=$idle ready "$work/settled-qrb" "$build/client/qrb"
    BENCH_IDLE_SECONDS=$idle ready "$work/settled-floor" "$build/bench/qrb-bench-floor" floor
    kill "$bus_pid"
    ready_rows=1
fi

echo "Driving 10,000 confirmation polls ($(( (runs + 1) / 2 )) runs each)..." >&2
taskset -c "$server_cores" "$bench" serve >"$work/port" 2>/dev/null &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url=http://127.0.0.1:$(cat "$work/port")
for i in $(seq $(( (runs + 1) / 2 ))); do
    measure "$work/polls-qrb" taskset -c "$driver_cores" "$bench" polls qrb "$url" 10000
    measure "$work/polls-floor" taskset -c "$driver_cores" "$bench" polls floor "$url" 10000
done
# The matchmaker's rows hand out the same cores again: nothing of these may still run there.
kill "$server_pid"

pick() { [ -s "$work/$1" ] || return 0; while read -r line; do echo "$line" | field "$2"; done <"$work/$1" | median; }
growth() { [ -s "$work/$1" ] || return 0; while read -r line; do
               echo "$(( $(echo "$line" | field rss_after_kib) - $(echo "$line" | field rss_before_kib) ))"
           done <"$work/$1" | median; }

printf "%-34s %12s %12s %8s  %-6s %s\n" figure qrb floor ratio unit target
row "launch to first request" "$(pick launch-qrb launch_ms)" "$(pick launch-floor launch_ms)" ms "<= 1.3"
if [ "$ready_rows" = 1 ]; then
    row "start to tray item registered" "$(pick ready-qrb ready_ms)" "$(pick ready-floor ready_ms)" ms "<= 1.1"
    row "RSS ${idle} s after the item" "$(pick settled-qrb rss_kib)" "$(pick settled-floor rss_kib)" KiB "<= 1.1"
else
    echo "(dbus-daemon or a display missing: the tray rows are left out)"
fi
row "RSS idle" "$(pick launch-qrb rss_kib)" "$(pick launch-floor rss_kib)" KiB "<= 1.3"
row "RSS after 10,000 polls" "$(pick polls-qrb rss_after_kib)" "$(pick polls-floor rss_after_kib)" KiB "<= 1.3"
row "RSS growth per 10,000 polls" "$(growth polls-qrb)" "$(growth polls-floor)" KiB "<= 1024 KiB"
row "CPU per poll (user + system)" "$(pick polls-qrb cpu_us_per_poll)" "$(pick polls-floor cpu_us_per_poll)" us "<= 1.5"
row "idle context switches / ${idle} s" "$(field idle_switches <"$work/idle-qrb")" "$(field idle_switches <"$work/idle-floor")" count "~0"

# The matchmaker against nginx, with a full store, and with 10,000 clients.
if command -v wrk >/dev/null && command -v nginx >/dev/null; then
    echo
    "$(dirname "$0")/matchmaker.sh" "$build" || errors=$((errors + 1))
else
    echo "(wrk or nginx missing: the matchmaker rows are left out)"
fi
# The lobby for 10,000 clients: mostly 304s, and the full answer.
if command -v wrk >/dev/null && command -v curl >/dev/null; then
    echo
    "$(dirname "$0")/lobby.sh" "$build" || errors=$((errors + 1))
else
    echo "(wrk or curl missing: the lobby's rows are left out)"
fi
# The shared store: its whole cycle with one and two instances, and a stall of its database.
if command -v haproxy >/dev/null && ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
    echo
    "$(dirname "$0")/scaleout.sh" "$build" || errors=$((errors + 1))
else
    echo "(postgres or haproxy missing: the shared store's scale-out and stall are left out)"
fi
if [ "$errors" -gt 0 ]; then
    echo "$errors measurement(s) failed; see the errors above" >&2
    exit 1
fi
