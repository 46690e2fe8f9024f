#!/usr/bin/env bash
# The shared store's scale-out and its stall, on PostgreSQL of its own (durable, as in
# production) and the shipped haproxy.cfg:
#   cycle: the whole cycle of players (create, polls until proposed, answer) against one
#          instance, two behind HAProxy, and two split directly (half the players on each), at 100
#          and 1000 connections, in one run;
#   stall: two instances behind HAProxy while players poll and create, PostgreSQL stopped by
#          SIGSTOP for STALL_SECONDS (default 7): GET /info's answers and latency, the polls' and
#          creates' outcomes, the instances that HAProxy marked down, and the creates answered 200
#          that the database lacks afterwards.
# Every party runs pinned to cores of its own. BENCH_SECONDS (default 10) sets each cycle run,
# BENCH_ROUNDS (default 3) the rounds; the figures are their medians.
set -euo pipefail
build=${1:-build/default}
what=${2:-all}
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
stall_seconds=${STALL_SECONDS:-7}
# MATCHMAKER: another build of the server to measure (an older one, say), with this bench.
matchmaker=${MATCHMAKER:-$build/matchmaker/qrb-matchmaker}
bench=$build/bench/qrb-bench
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
trap 'kill -CONT "${pids[@]}" 2>/dev/null; kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
command -v haproxy >/dev/null || { echo "haproxy is missing" >&2; exit 1; }
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$pgbin/initdb" ] || { echo "PostgreSQL is missing" >&2; exit 1; }

if [ "$(nproc)" -lt 12 ]; then
    echo "(fewer than 12 cores: the parties share them, so the ratios are rough)" >&2
fi
first_core=1 second_core=2 haproxy_cores=3,8,13,14 haproxy_threads=4 driver_cores=4-7 drivers=4
postgres_cores=9-12
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

mkdir -p "$work/pg"
as_pg=()
if [ "$(id -u)" = 0 ]; then
    chown nobody:nogroup "$work/pg"
    as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_pg[@]}" "$pgbin/initdb" -D "$work/pg/data" -U qrb --auth=trust -E UTF8 >"$work/initdb.log" 2>&1
taskset -c "$postgres_cores" "${as_pg[@]}" "$pgbin/postgres" -D "$work/pg/data" -k "$work/pg" \
    -c listen_addresses= -c max_connections=50 >"$work/postgres.log" 2>&1 &
postgres=$!
pids+=($postgres)
for _ in $(seq 100); do [ -S "$work/pg/.s.PGSQL.5432" ] && break; sleep 0.1; done
sleep 0.5
pgdb() { "$pgbin/psql" -h "$work/pg" -U qrb -d postgres -qc "CREATE DATABASE $1" >/dev/null;
         echo "host=$work/pg port=5432 user=qrb dbname=$1"; }

# start NAME CORE ARGS...: a matchmaker on CORE; sets $port.
start() {
    local name=$1 core=$2
    shift 2
    taskset -c "$core" "$matchmaker" --listen 127.0.0.1:0 "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
    echo "$!" >"$work/$name.pid"
    for _ in $(seq 100); do grep -q '^Listening' "$work/$name.log" 2>/dev/null && break; sleep 0.05; done
    port=$(sed -n 's/^Listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/$name.log")
    [ -n "$port" ] || { cat "$work/$name.log" >&2; exit 1; }
}
stop() { local name; for name in "$@"; do kill "$(cat "$work/$name.pid")" 2>/dev/null || true; done; }
# balance PORT1 PORT2: HAProxy with the shipped configuration in front of both; sets $haport.
balance() {
    haport=$(( 20000 + RANDOM % 20000 ))
    sed -e '/^ *log \/dev\/log/d' -e "s/^    bind :8080$/    bind 127.0.0.1:$haport/" \
        -e "s/192.0.2.11:8080/127.0.0.1:$1/" -e "s/192.0.2.12:8080/127.0.0.1:$2/" \
        -e "s/^global$/global\\n    nbthread $haproxy_threads/" -e "s/^    maxconn 20000$/    maxconn 8000/" \
        "$here/../matchmaker/deploy/haproxy.cfg" >"$work/haproxy.cfg"
    taskset -c "$haproxy_cores" haproxy -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    hapid=$!
    pids+=($hapid)
    for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$haport/info" && break; sleep 0.05; done
    sleep 2.5 # both marked up
}
# cycle CONNECTIONS PORT...: "requests/s p50_ms p99_ms errors cycles/s", the players spread over
# the ports; a cycle is one player's create, polls and answer.
cycle() {
    local connections=$1 i n=0 ports
    shift
    ports=("$@")
    local each=$(( connections / drivers )) started=()
    for i in $(seq "$drivers"); do
        local p=${ports[$(( (i - 1) % ${#ports[@]} ))]}
        taskset -c "$driver_cores" "$bench" cycle "$p" "$each" "$seconds" >"$work/driver.$i" &
        started+=($!)
    done
    wait "${started[@]}"
    cat "$work"/driver.* | awk '{ r += $1; if ($2 > p50) p50 = $2; if ($3 > p99) p99 = $3; e += $4; c += $5 }
                               END { print r, p50, p99, e, c }'
    rm -f "$work"/driver.*
}
tables=$(seq -f "Table %g" -s , 1 600)

if [ "$what" = all ] || [ "$what" = cycle ]; then
    run=0
    for connections in 100 1000; do
        for _ in $(seq "$rounds"); do
            run=$((run + 1))
            start one "$first_core" --database "$(pgdb one$run)" --tables "$tables" --max-stored 1000000
            cycle "$connections" "$port" >>"$work/one-$connections"
            stop one
            db=$(pgdb two$run)
            start a "$first_core" --database "$db" --tables "$tables" --max-stored 1000000
            a=$port
            start b "$second_core" --database "$db" --tables "$tables" --max-stored 1000000
            b=$port
            balance "$a" "$b"
            cycle "$connections" "$haport" >>"$work/ha-$connections"
            kill "$hapid"
            hapid=0
            cycle "$connections" "$a" "$b" >>"$work/split-$connections"
            stop a b
        done
    done
    pick() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
    # The ratio is of cycles: a player whose request waits polls more often, which adds requests,
    # not matches.
    printf "%-36s %10s %10s %8s %8s %7s %6s\n" "whole cycle, PostgreSQL" "cycles/s" "req/s" "p50 ms" "p99 ms" "errors" "ratio"
    for c in 100 1000; do
        base=$(pick one-$c 5)
        for kind in one ha split; do
            case $kind in one) name="one instance" ;; ha) name="two behind HAProxy" ;; split) name="two, split directly" ;; esac
            awk -v n="$name, $c conns" -v cy="$(pick $kind-$c 5)" -v r="$(pick $kind-$c 1)" \
                -v p50="$(pick $kind-$c 2)" -v p99="$(pick $kind-$c 3)" \
                -v e="$(awk '{ s += $4 } END { print s + 0 }' "$work/$kind-$c")" -v b="$base" \
                'BEGIN { printf "%-36s %10.0f %10.0f %8.2f %8.2f %7d %6.2f\n", n, cy, r, p50, p99, e, (b > 0) ? cy / b : 0 }'
        done
    done
fi

if [ "$what" = all ] || [ "$what" = stall ]; then
    db=$(pgdb stall)
    start a "$first_core" --database "$db"
    a=$port
    start b "$second_core" --database "$db"
    b=$port
    balance "$a" "$b"
    taskset -c "$driver_cores" python3 "$here/stall.py" "http://127.0.0.1:$haport" "$stall_seconds" \
        "$postgres" "$work/stall" &
    prober=$!
    wait "$prober"
    # Every create answered 200 must be in the database.
    lost=0
    while read -r guid; do
        n=$("$pgbin/psql" -h "$work/pg" -U qrb -d stall -tAc "SELECT count(*) FROM requests WHERE guid = '$guid'")
        [ "$n" = 1 ] || lost=$((lost + 1))
    done <"$work/stall.created"
    refused_written=0
    while read -r name; do
        n=$("$pgbin/psql" -h "$work/pg" -U qrb -d stall -tAc "SELECT count(*) FROM requests WHERE names = '$name'")
        [ "$n" = 0 ] || refused_written=$((refused_written + 1))
    done <"$work/stall.refused"
    cat "$work/stall.summary"
    echo "instances marked down by HAProxy: $(grep -c 'is DOWN' "$work/haproxy.log" || true)"
    echo "creates answered 200 and missing afterwards: $lost of $(wc -l <"$work/stall.created")"
    echo "creates answered 503 found written: $refused_written"
    echo "instance a's log during the stall:"; grep -E 'database' "$work/a.log" | sed 's/^/  /'
    echo "instance b's log during the stall:"; grep -E 'database' "$work/b.log" | sed 's/^/  /'
    echo "PostgreSQL's log: $(grep -c . "$work/postgres.log") lines; HAProxy's:"; sed 's/^/  /' "$work/haproxy.log" | tail -n 5
fi
