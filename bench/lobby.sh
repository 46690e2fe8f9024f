#!/usr/bin/env bash
# The lobby's cost: 10,000 clients that each ask for /lobby, mostly naming the ETag they hold
# (304, no body), against the full answer (200), with a few waiting requests and with many.
# The matchmaker and wrk run pinned to cores of their own (bench/cores.sh). Prints requests per
# second flat out on one core, the bytes of each answer, and what 10,000 clients at one refresh
# every 10 s (1,000 requests/s) take of that core and of the network.
# Usage: bench/lobby.sh [BUILD_DIR]; BENCH_SECONDS (default 10) sets each run.
set -euo pipefail
build=${1:-build/default}
seconds=${BENCH_SECONDS:-10}
matchmaker=$build/matchmaker/qrb-matchmaker
. "$(dirname "$0")/cores.sh"
bench_take server_core "the matchmaker" 1
bench_take wrk_cores "wrk" 4
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
command -v wrk >/dev/null || bench_refuse "wrk is missing"

cat >"$work/tag.lua" <<'LUA'
wrk.headers["If-None-Match"] = os.getenv("LOBBY_TAG")
LUA
# drain: waits for the creates under way, not for the matchmaker.
drain() {
    local running
    running=$(jobs -p | grep -vx "${pids[-1]}" || true)
    [ -z "$running" ] || wait $running 2>/dev/null || true
}
echo "Cores: matchmaker $server_core, wrk $wrk_cores" >&2
printf '%-28s %10s %12s %14s %10s\n' "lobby" "req/s" "bytes/answer" "core@1000/s" "KB/s@1000"
for waiting in ${BENCH_WAITING:-20 2000}; do
    taskset -c "$server_core" "$matchmaker" --listen 127.0.0.1:0 --database :memory: \
        --tables "Foosball,Ping-pong,Pool" --max-connections 12000 >"$work/mm.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^Listening' "$work/mm.log" 2>/dev/null && break; sleep 0.05; done
    url=$(sed -n 's/^Listening on \(http:[^ ]*\).*/\1/p' "$work/mm.log")
    # Doubles players alone, every fourth one's partner still missing: they stay waiting.
    for i in $(seq "$waiting"); do
        curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
            -d "{\"requestTTL\":60,\"names\":\"Player number $i & friend\",\"numPlayers\":2,\"matchType\":\"doubles\"}" \
            "$url/match_requests" &
        [ $((i % 50)) -ne 0 ] || drain
    done
    drain
    # They pair two by two at the three tables; the rest waits.
    head=$(curl -s -D - -o "$work/body" "$url/lobby")
    tag=$(sed -n 's/^ETag: \(.*\)\r$/\1/Ip' <<<"$head")
    full=$(($(wc -c <<<"$head") - 1 + $(wc -c <"$work/body")))
    short=$(curl -s -D - -o /dev/null -H "If-None-Match: $tag" "$url/lobby" | wc -c)
    shown=$(grep -o '"ref"' "$work/body" | wc -l)
    for kind in 304 200; do
        if [ $kind = 304 ]; then
            out=$(LOBBY_TAG=$tag taskset -c "$wrk_cores" wrk -t4 -c10000 -d"${seconds}s" \
                --timeout 10s -s "$work/tag.lua" "$url/lobby" 2>&1)
            bytes=$short
        else
            out=$(taskset -c "$wrk_cores" wrk -t4 -c10000 -d"${seconds}s" --timeout 10s \
                "$url/lobby" 2>&1)
            bytes=$full
        fi
        rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
        errors=$(awk '/Non-2xx|Socket errors/' <<<"$out" | tr -s ' ' | tr '\n' ';')
        awk -v n="$kind, $shown waiting" -v r="$rps" -v b="$bytes" \
            'BEGIN { printf "%-28s %10.0f %12d %13.1f%% %10.1f\n", n, r, b, 100000 / r, b * 1000 / 1024 }'
        [ -z "$errors" ] || echo "  ($errors)" >&2
    done
    kill "${pids[-1]}"
    wait "${pids[-1]}" 2>/dev/null || true
    unset 'pids[-1]'
done
