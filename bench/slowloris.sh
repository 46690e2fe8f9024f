#!/usr/bin/env bash
# Slowloris against the matchmaker: one attacker holds 10,000 idle connections (the default
# cap) and reopens each one the server closes, while a normal client asks every 100 ms.
# Prints the connections held and the normal client's latency. Each party on cores of its own
# (bench/cores.sh: BENCH_CPUS, or the cores this process may use).
# Usage: bench/slowloris.sh [BUILD] [HELD] [SECONDS] [MAX_CONNECTIONS]
set -euo pipefail
build=${1:-build/default}
held=${2:-10000} seconds=${3:-20} cap=${4:-10000}
. "$(dirname "$0")/cores.sh"
bench_take server_core "the matchmaker" 1
bench_take attacker_cores "the attacker" 2
bench_take probe_core "the probe" 1
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
# A descriptor per connection, on both sides.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
taskset -c "$server_core" "$build/matchmaker/qrb-matchmaker" --listen 127.0.0.1:0 --database :memory: \
    --max-connections "$cap" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^Listening' "$work/server.log" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^Listening on http:[^ ]*:\([0-9]*\).*/\1/p' "$work/server.log")
[ -n "$port" ] || { cat "$work/server.log" >&2; exit 1; }
echo "matchmaker on core $server_core, --max-connections $cap; attacker on cores $attacker_cores," \
     "$held idle connections; probe on core $probe_core"
timeout $((seconds + 30)) taskset -c "$attacker_cores,$probe_core" \
    python3 "$(dirname "$0")/slowloris.py" "$port" "$held" "$seconds" "$probe_core"
