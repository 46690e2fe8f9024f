#!/usr/bin/env bash
# Peak resident size of the real client while a server in another process floods its launch
# check, under a real X server (Xvfb with jwm): there the main thread is busy enough for the
# toolkit's network thread to run ahead of it, which offscreen runs do not show.
# Usage: tools/flood-rss.sh QRB_BINARY FLOOD_SERVER [RUNS] [SECONDS] [MODES]
#   FLOOD_SERVER is the test helper, build/default/tests/qrb_flood_server; MODES are its modes
#   (default: headers endless declared undeclared).
# The client runs with an 8 GB address-space cap, so an unbounded one dies before the machine
# suffers.
set -euo pipefail
qrb=$1 flood=$2 runs=${3:-3} seconds=${4:-20} modes=${5:-headers endless declared undeclared}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
jwm >/dev/null 2>&1 &
pids+=($!)
sleep 1

status() { awk '/^VmRSS/{r=$2} /^VmHWM/{h=$2} END{print r+0, h+0}' "/proc/$1/status" 2>/dev/null || echo "0 0"; }

measure() {
    local mode=$1 run=$2 dir=$work/$1-$2
    mkdir -p "$dir/cfg/QRB"
    "$flood" "$mode" "$seconds" >"$dir/flood.out" &
    local fpid=$!
    for _ in $(seq 100); do grep -q '^port' "$dir/flood.out" && break; sleep 0.05; done
    printf '[General]\ntarget=http://127.0.0.1:%s\n' "$(sed -n 's/^port //p' "$dir/flood.out")" \
        >"$dir/cfg/QRB/QRB.conf"
    (ulimit -v 8000000; XDG_CONFIG_HOME=$dir/cfg exec "$qrb") >"$dir/qrb.log" 2>&1 &
    local qpid=$! peak=0 hwm=0 rss h start=$SECONDS
    while kill -0 $fpid 2>/dev/null && kill -0 $qpid 2>/dev/null; do
        read -r rss h < <(status $qpid)
        [ "$rss" -gt "$peak" ] && peak=$rss
        [ "$h" -gt "$hwm" ] && hwm=$h
        grep -q ' after ' "$dir/flood.out" && { sleep 0.5; break; }
        sleep 0.05
    done
    read -r rss h < <(status $qpid)
    [ "$h" -gt "$hwm" ] && hwm=$h
    local alive=alive
    kill -0 $qpid 2>/dev/null || alive="died (address-space cap)"
    printf '%-10s run %d: peak VmRSS %5d MiB, VmHWM %5d MiB, client %s; server %s\n' \
        "$mode" "$run" $((peak / 1024)) $((hwm / 1024)) "$alive" \
        "$(grep ' after ' "$dir/flood.out" | head -n 1 || echo 'still writing')"
    kill $qpid $fpid 2>/dev/null || true
    wait $qpid $fpid 2>/dev/null || true
}

for mode in $modes; do
    for run in $(seq "$runs"); do measure "$mode" "$run"; done
done
