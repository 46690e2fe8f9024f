#!/usr/bin/env bash
# The shared store's scale-out and its stall, on PostgreSQL of its own (durable, as in
# production) and the shipped haproxy.cfg:
#   cycle: the whole cycle of players (create, polls until proposed, answer) against one
#          instance, two behind HAProxy (as shipped: each connection on one instance), and two
#          split directly (half the connections on each), at 100 and 1000 connections with
#          BENCH_PLAYERS players (default 1000) pipelined over them, in one run, each on a
#          database of its own;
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
# BENCH_CONNECTIONS: the players' connection counts of the cycle; BENCH_PLAYERS players in all
# over each count, at least one a connection and at most 128 (the answers an instance owes one
# connection), their requests pipelined.
counts=${BENCH_CONNECTIONS:-100 1000}
players=${BENCH_PLAYERS:-1000}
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

# Cores as bench/cores.sh hands them out (BENCH_CPUS, or the cores this process may use): the
# two instances one each, then the drivers, PostgreSQL and HAProxy's threads, with more of each
# where more cores are left.
. "$here/cores.sh"
# Each instance's event loop and database thread: one core for both, or one each (two), as on a
# host where the instance is not pinned.
instance_cores=${BENCH_INSTANCE_CORES:-1}
bench_take first_core "the first instance" "$instance_cores"
bench_take second_core "the second instance" "$instance_cores"
left=$(bench_left)
drivers=${BENCH_DRIVERS:-$(( left >= 10 ? 4 : left >= 8 ? 3 : 2 ))}
postgres_count=${BENCH_POSTGRES_CORES:-$(( left >= 6 ? 2 : 1 ))}
haproxy_threads=${BENCH_HAPROXY_THREADS:-$(( left - drivers - postgres_count >= 4 ? 4 : left - drivers - postgres_count ))}
bench_take driver_cores "the drivers" "$drivers"
bench_take postgres_cores PostgreSQL "$postgres_count"
bench_take haproxy_cores HAProxy "$haproxy_threads"
echo "Cores: instances $first_core and $second_core, drivers $driver_cores, PostgreSQL" \
     "$postgres_cores, HAProxy $haproxy_cores ($haproxy_threads threads)" >&2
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
    local attempt
    for attempt in 1 2 3 4 5; do
        haport=$(( 20000 + RANDOM % 20000 ))
        sed -e '/^ *log \/dev\/log/d' -e "s/^    bind :8080$/    bind 127.0.0.1:$haport/" \
            -e "s/192.0.2.11:8080/127.0.0.1:$1/" -e "s/192.0.2.12:8080/127.0.0.1:$2/" \
            -e "s/^global$/global\\n    nbthread $haproxy_threads/" -e "s/^    maxconn 20000$/    maxconn 8000/" \
            "$here/../matchmaker/deploy/haproxy.cfg" >"$work/haproxy.cfg"
        taskset -c "$haproxy_cores" haproxy -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
        hapid=$!
        pids+=($hapid)
        for _ in $(seq 100); do
            curl -s -o /dev/null "http://127.0.0.1:$haport/info" && break
            kill -0 "$hapid" 2>/dev/null || break
            sleep 0.05
        done
        # Another program may hold the port drawn: HAProxy then ends at once.
        if kill -0 "$hapid" 2>/dev/null; then
            sleep 2.5 # both marked up
            return 0
        fi
    done
    cat "$work/haproxy.log" >&2
    exit 1
}
# ticks PID...: the CPU time that these processes have used so far, in clock ticks.
ticks() {
    local pid sum=0 stat
    for pid in "$@"; do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        stat=${stat##*) }
        read -r -a fields <<<"$stat"
        sum=$((sum + fields[11] + fields[12]))
    done
    echo "$sum"
}
hz=$(getconf CLK_TCK)
# cycle CONNECTIONS PORT...: "requests/s p50_ms p99_ms errors cycles/s drivers% a% b% postgres%
# haproxy%", the players spread over the ports; a cycle is one player's create, polls and answer.
# The shares are of one core each, over the run: the party that sits near its cores' whole is
# the one that limits.
cycle() {
    local connections=$1 i n=0 ports
    shift
    ports=("$@")
    local each=$(( connections / drivers )) started=() parties before after
    local per=$(( players / connections < 1 ? 1 : players / connections > 128 ? 128 : players / connections ))
    # PostgreSQL's backends are its children; an instance that is not running counts nothing.
    parties=("$(cat "$work/a.pid")" "$( [ "$measured" = a ] && echo 0 || cat "$work/b.pid")")
    local pg=("$postgres" $(ps -o pid= --ppid "$postgres"))
    before=("$(ticks "${parties[0]}")" "$(ticks "${parties[1]}")" "$(ticks "${pg[@]}")"
            "$(ticks "${hapid:-0}")")
    local started_at=$(date +%s%N)
    for i in $(seq "$drivers"); do
        local p=${ports[$(( (i - 1) % ${#ports[@]} ))]}
        taskset -c "$driver_cores" "$bench" cycle "$p" "$each" "$seconds" "$per" >"$work/driver.$i" &
        started+=($!)
    done
    wait "${started[@]}"
    after=("$(ticks "${parties[0]}")" "$(ticks "${parties[1]}")" "$(ticks "${pg[@]}")"
           "$(ticks "${hapid:-0}")")
    local took=$(( ($(date +%s%N) - started_at) / 1000000 ))
    local shares=""
    for i in 0 1 2 3; do
        shares+=" $(( (after[i] - before[i]) * 100000 / hz / took ))"
    done
    cat "$work"/driver.* | awk -v shares="$shares" '{ r += $1; if ($2 > p50) p50 = $2; if ($3 > p99) p99 = $3; e += $4; c += $5; d += $6 }
                               END { print r, p50, p99, e, c, int(d * 100), shares }'
    rm -f "$work"/driver.*
}
tables=$(seq -f "Table %g" -s , 1 600)

if [ "$what" = all ] || [ "$what" = cycle ]; then
    run=0
    for connections in $counts; do
        for _ in $(seq "$rounds"); do
            run=$((run + 1))
            start a "$first_core" --database "$(pgdb one$run)" --tables "$tables" --max-stored 1000000
            measured=a cycle "$connections" "$port" >>"$work/one-$connections"
            stop a
            db=$(pgdb two$run)
            start a "$first_core" --database "$db" --tables "$tables" --max-stored 1000000
            a=$port
            start b "$second_core" --database "$db" --tables "$tables" --max-stored 1000000
            b=$port
            balance "$a" "$b"
            measured=ab cycle "$connections" "$haport" >>"$work/ha-$connections"
            kill "$hapid"
            hapid=0
            stop a b
            # A database of their own: the players that stopped above left matches that hold
            # tables until their countdowns end.
            db=$(pgdb split$run)
            start a "$first_core" --database "$db" --tables "$tables" --max-stored 1000000
            a=$port
            start b "$second_core" --database "$db" --tables "$tables" --max-stored 1000000
            b=$port
            measured=ab cycle "$connections" "$a" "$b" >>"$work/split-$connections"
            stop a b
        done
    done
    pick() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
    # The ratio is of cycles: a player whose request waits polls more often, which adds requests,
    # not matches. The busy shares are of one core, medians of the rounds.
    printf "%-52s %9s %9s %7s %7s %6s %6s   %s\n" "whole cycle, PostgreSQL" "cycles/s" "req/s" \
        "p50 ms" "p99 ms" "errors" "ratio" "busy %: drivers, instance a, b, PostgreSQL, HAProxy"
    for c in $counts; do
        base=$(pick one-$c 5)
        per=$(( players / c < 1 ? 1 : players / c > 128 ? 128 : players / c ))
        for kind in one ha split; do
            case $kind in
            one) name="one instance" ;;
            ha) name="two behind HAProxy" ;;
            split) name="two, split directly" ;;
            esac
            awk -v n="$name, $c conns, $(( per * c )) players" -v cy="$(pick $kind-$c 5)" -v r="$(pick $kind-$c 1)" \
                -v p50="$(pick $kind-$c 2)" -v p99="$(pick $kind-$c 3)" \
                -v e="$(awk '{ s += $4 } END { print s + 0 }' "$work/$kind-$c")" -v b="$base" \
                -v busy="$(for f in 6 7 8 9 10; do pick $kind-$c $f; done | tr '\n' ' ')" \
                'BEGIN { printf "%-52s %9.0f %9.0f %7.2f %7.2f %6d %6.2f   %s\n", n, cy, r, p50, p99, e, (b > 0) ? cy / b : 0, busy }'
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
