#!/usr/bin/env bash
# The matchmaker's rows of ./dev bench: against nginx's cheapest answer (return 200 with the same
# body), with a store of 40,000 settled matches, with 10,000 kept-alive clients, the whole cycle
# of players (create, polls until proposed, answer) on each store, and on PostgreSQL: one
# instance, and two behind HAProxy (left out when postgres or haproxy is missing).
# Every party runs pinned to cores of its own, so that one run gives a fair ratio on a shared,
# noisy machine. BENCH_SECONDS (default 10) sets each wrk run, BENCH_ROUNDS (default 3) the
# alternating rounds; BENCH_NGINX_ONLY=1 stops after the rows against nginx.
set -euo pipefail
build=${1:-build/default}
seconds=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
matchmaker=$build/matchmaker/qrb-matchmaker
bench=$build/bench/qrb-bench
# Cores as bench/cores.sh hands them out: the matchmaker, nginx and wrk's four first; the shared
# store's parties (a second instance, HAProxy's four threads, PostgreSQL) only when enough are
# left, else their rows are left out.
. "$(dirname "$0")/cores.sh"
bench_take server_core "the matchmaker" 1
bench_take nginx_core nginx 1
wrk_threads=4
bench_take wrk_cores "wrk" "$wrk_threads"
haproxy_threads=4
shared_cores=$((1 + haproxy_threads + 2))
if [ "$(bench_left)" -ge "$shared_cores" ]; then
    bench_take second_core "the second instance" 1
    bench_take haproxy_cores HAProxy "$haproxy_threads"
    bench_take postgres_cores PostgreSQL 2
fi
echo "Cores: matchmaker $server_core, nginx $nginx_core, wrk $wrk_cores${second_core:+, second" \
     "instance $second_core, HAProxy $haproxy_cores, PostgreSQL $postgres_cores}" >&2
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"

# wrk needs a descriptor per connection.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

row() { awk -v n="$1" -v a="$2" -v b="$3" -v u="$4" -v t="$5" \
        'BEGIN { r = (b > 0) ? a / b : 0; printf "%-34s %12.2f %12.2f %8.2f  %-6s %s\n", n, a, b, r, u, t }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# wrk's latency in ms, whatever unit it printed.
ms() { awk '{ v = $1; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; print v }'; }

# start NAME ARGS...: a matchmaker on its core ($core, else the server's); sets $url.
start() {
    local name=$1
    shift
    taskset -c "${core:-$server_core}" "$matchmaker" --listen 127.0.0.1:0 "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q '^Listening' "$work/$name.log" 2>/dev/null && break; sleep 0.05; done
    url=$(sed -n 's/^Listening on \(http:[^ ]*\).*/\1/p' "$work/$name.log")
    [ -n "$url" ] || { cat "$work/$name.log" >&2; exit 1; }
    echo "$!" >"$work/$name.pid"
}
# load URL CONNECTIONS [SECONDS]: "requests/s p50_ms p99_ms errors" of one wrk run.
load() {
    local threads=$(( $2 < wrk_threads ? $2 : wrk_threads ))
    taskset -c "$wrk_cores" wrk -t"$threads" -c"$2" -d"${3:-$seconds}s" --timeout 10s --latency "$1" \
        >"$work/wrk.out" 2>&1 || true
    local rate p50 p99 errors
    rate=$(awk '/Requests\/sec/ { print $2 }' "$work/wrk.out")
    p50=$(awk '$1 == "50%" { print $2 }' "$work/wrk.out" | ms)
    p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.out" | ms)
    errors=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10 } /Non-2xx/ { print $NF }' \
        "$work/wrk.out" | awk '{ s += $1 } END { print s + 0 }')
    echo "${rate:-0} ${p50:-0} ${p99:-0} $errors"
}

# The same answer from both: a match that waits for its teams.
start main --database "$work/matchmaker.sqlite"
mm=$url
create='{"requestTTL":540,"names":"Bench","numPlayers":1,"matchType":"singles"}'
guid=$(curl -s -d "$create" "$mm/match_requests" | sed 's/.*"guid":"\([^"]*\)".*/\1/')
curl -s -d "$create" "$mm/match_requests" >/dev/null
id=$(curl -s "$mm/match_requests/$guid" | sed 's/.*"scheduledMatchGuid":"\([^"]*\)".*/\1/')
mkdir -p "$work/nginx"
# The body as one of nginx's single-quoted strings.
nginx_string() { sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g"; }
body=$(curl -s "$mm/matches/$id" | nginx_string)
info=$(curl -s "$mm/info" | nginx_string)
port=$(( 20000 + RANDOM % 20000 ))
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 1;
worker_rlimit_nofile 65536;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 16384; }
http {
    access_log off;
    default_type application/json;
    client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
    uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
    server {
        listen 127.0.0.1:$port backlog=4096;
        location / { return 200 '$body'; }
        location = /info { return 200 '$info'; }
    }
}
NGINX
taskset -c "$nginx_core" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
ngx=http://127.0.0.1:$port
# Both must answer 200 with the match itself, or the ratio means nothing.
for u in "$mm" "$ngx"; do
    status=$(curl -s -o "$work/check" -w '%{http_code}' "$u/matches/$id")
    if [ "$status" != 200 ] || ! grep -q '"assignedTable"' "$work/check"; then
        echo "$u/matches/$id answered $status: $(head -c 200 "$work/check")" >&2
        exit 1
    fi
done

for connections in 100 1000; do
    echo "Loading the matchmaker and nginx with wrk ($connections connections, $rounds x ${seconds} s each)..." >&2
    for _ in $(seq "$rounds"); do
        load "$mm/matches/$id" "$connections" >>"$work/mm-$connections"
        load "$ngx/matches/$id" "$connections" >>"$work/ngx-$connections"
        load "$mm/info" "$connections" >>"$work/mm-info-$connections"
        load "$ngx/info" "$connections" >>"$work/ngx-info-$connections"
    done
done

pick() { awk -v c="$2" '{ print $c }' "$work/$1" | median; }
nginx_rows() {
    local c
    printf "%-34s %12s %12s %8s  %-6s %s\n" figure matchmaker other ratio unit target
    for c in 100 1000; do
        row "GET /matches/{id}, $c conns" "$(pick mm-$c 1)" "$(pick ngx-$c 1)" req/s ">= 1.0 (nginx)"
        row "  p50 latency, $c conns" "$(pick mm-$c 2)" "$(pick ngx-$c 2)" ms "(nginx)"
        row "  p99 latency, $c conns" "$(pick mm-$c 3)" "$(pick ngx-$c 3)" ms "<= 2 (nginx)"
        row "GET /info, $c conns" "$(pick mm-info-$c 1)" "$(pick ngx-info-$c 1)" req/s ">= 1.0 (nginx)"
        row "  p50 latency, $c conns" "$(pick mm-info-$c 2)" "$(pick ngx-info-$c 2)" ms "(nginx)"
        row "  p99 latency, $c conns" "$(pick mm-info-$c 3)" "$(pick ngx-info-$c 3)" ms "<= 2 (nginx)"
    done
}
if [ -n "${BENCH_NGINX_ONLY:-}" ]; then
    nginx_rows
    exit 0
fi

echo "Settling 40,000 matches..." >&2
# A store in memory to fill it fast; a GET never touches the disk either way.
start fresh --database :memory:
fresh=$url
start full --database :memory:
full=$url
fresh_id=$(taskset -c "$wrk_cores" "$bench" settle "${fresh##*:}" 1)
full_id=$(taskset -c "$wrk_cores" "$bench" settle "${full##*:}" 40000)
rss() { awk '/VmRSS/ { print $2 }' "/proc/$(cat "$work/$1.pid")/status"; }
for _ in $(seq "$rounds"); do
    load "$fresh/matches/$fresh_id" 1 5 >>"$work/lat-fresh"
    load "$full/matches/$full_id" 1 5 >>"$work/lat-full"
done
rss_fresh=$(rss fresh)
rss_full=$(rss full)
kill "$(cat "$work/fresh.pid")" "$(cat "$work/full.pid")"
working=$("$bench" memory 40000 | awk '{ print $4 }')

echo "10,000 kept-alive clients..." >&2
load "$mm/matches/$id" 10000 "$seconds" >"$work/c10k"

# cycle PORT CONNECTIONS: "requests/s p50_ms p99_ms errors" of players who each create a request,
# poll it until it is proposed and answer, again and again; a driver per wrk core, since one
# would be slower than the matchmaker. The p50 and p99 are the drivers' worst.
cycle() {
    local i drivers=()
    for i in $(seq "$wrk_threads"); do
        taskset -c "$wrk_cores" "$bench" cycle "$1" $(( $2 / wrk_threads )) "$seconds" >"$work/driver.$i" &
        drivers+=($!)
    done
    wait "${drivers[@]}"
    cat "$work"/driver.* | awk '{ r += $1; if ($2 > p50) p50 = $2; if ($3 > p99) p99 = $3; e += $4 }
                               END { print r, p50, p99, e }'
}
# Enough tables that the players never wait for one: each match is rejected, which frees it.
cycle_tables=$(seq -f "Table %g" -s , 1 600)

# PostgreSQL of our own (as nobody when run as root, since it refuses root), on a Unix socket in
# $work, durable as in production: fsync and synchronous_commit on.
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
shared=no
if [ -z "${second_core:-}" ]; then
    echo "(the shared store's parties need $shared_cores cores of their own, more than the $(bench_left) left:" \
         "its rows are left out; BENCH_CPUS can name more)" >&2
elif [ -x "$pgbin/initdb" ] && command -v haproxy >/dev/null; then
    shared=yes
    mkdir -p "$work/pg"
    as_pg=()
    if [ "$(id -u)" = 0 ]; then
        chown nobody:nogroup "$work/pg"
        as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
    "${as_pg[@]}" "$pgbin/initdb" -D "$work/pg/data" -U qrb --auth=trust -E UTF8 >"$work/initdb.log" 2>&1
    taskset -c "$postgres_cores" "${as_pg[@]}" "$pgbin/postgres" -D "$work/pg/data" -k "$work/pg" \
        -c listen_addresses= -c max_connections=50 >"$work/postgres.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$work/pg/.s.PGSQL.5432" ] && break; sleep 0.1; done
    sleep 0.5
    pgdb() { "$pgbin/psql" -h "$work/pg" -U qrb -d postgres -qc "CREATE DATABASE $1" >/dev/null; \
             echo "host=$work/pg port=5432 user=qrb dbname=$1"; }

    echo "One instance on PostgreSQL, then two behind HAProxy (1000 connections)..." >&2
    start pg1 --database "$(pgdb polls)"
    pg1=$url
    core=$second_core start pg2 --database "host=$work/pg port=5432 user=qrb dbname=polls"
    pg2=$url
    pg_guid=$(curl -s -d "$create" "$pg1/match_requests" | sed 's/.*"guid":"\([^"]*\)".*/\1/')
    curl -s -d "$create" "$pg1/match_requests" >/dev/null
    pg_id=$(curl -s "$pg1/match_requests/$pg_guid" | sed 's/.*"scheduledMatchGuid":"\([^"]*\)".*/\1/')
    # The shipped configuration, with our addresses and without syslog.
    haport=$(( 20000 + RANDOM % 20000 ))
    sed -e '/^ *log \/dev\/log/d' -e "s/^    bind :8080$/    bind 127.0.0.1:$haport/" \
        -e "s/192.0.2.11:8080/${pg1#http://}/" -e "s/192.0.2.12:8080/${pg2#http://}/" \
        -e "s/^global$/global\\n    nbthread $haproxy_threads/" -e 's/^    maxconn 20000$/    maxconn 8000/' \
        "$(dirname "$0")/../matchmaker/deploy/haproxy.cfg" >"$work/haproxy.cfg"
    taskset -c "$haproxy_cores" haproxy -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    pids+=($!)
    ha=http://127.0.0.1:$haport
    for _ in $(seq 100); do curl -s -o /dev/null "$ha/info" && break; sleep 0.05; done
    sleep 2.5 # both marked up
    for u in "$pg1" "$ha"; do
        status=$(curl -s -o "$work/check" -w '%{http_code}' "$u/matches/$pg_id")
        [ "$status" = 200 ] || { echo "$u/matches/$pg_id answered $status" >&2; exit 1; }
    done
    for _ in $(seq "$rounds"); do
        load "$mm/matches/$id" 1000 >>"$work/sq-1000"
        load "$pg1/matches/$pg_id" 1000 >>"$work/pg-1000"
        load "$ha/matches/$pg_id" 1000 >>"$work/ha-1000"
    done

    echo "Creates, 100 connections, one instance on each store..." >&2
    start csq --database "$work/creates.sqlite" --tables "Table 1"
    csq=$url
    start cpg --database "$(pgdb creates)" --tables "Table 1"
    cpg=$url
    for _ in $(seq "$rounds"); do
        # Under the 10,000 waiting requests that an instance takes.
        taskset -c "$wrk_cores" "$bench" creates "${csq##*:}" 100 3000 >>"$work/creates-sq"
        taskset -c "$wrk_cores" "$bench" creates "${cpg##*:}" 100 3000 >>"$work/creates-pg"
    done

    echo "Failover: one of the two killed while 100 players poll through HAProxy..." >&2
    taskset -c "$wrk_cores" "$bench" failover "$ha/matches/$pg_id" 100 8 >"$work/failover" &
    poller=$!
    sleep 2
    kill -9 "$(cat "$work/pg1.pid")"
    wait "$poller"
fi

echo "The whole cycle on each store, 100 and 1000 connections..." >&2
# stop NAME...: ends matchmakers that start() began.
stop() {
    local name
    for name in "$@"; do kill "$(cat "$work/$name.pid")" 2>/dev/null || true; done
}
# A fresh instance for each run, so that what the runs before settled never fills it.
cycles=0
for connections in 100 1000; do
    for _ in $(seq "$rounds"); do
        cycles=$((cycles + 1))
        start cmem --database :memory: --tables "$cycle_tables" --max-stored 1000000
        cycle "${url##*:}" "$connections" >>"$work/cycle-mem-$connections"
        stop cmem
        start csql --database "$work/cycle-$cycles.sqlite" --tables "$cycle_tables" \
            --max-stored 1000000
        cycle "${url##*:}" "$connections" >>"$work/cycle-sq-$connections"
        stop csql
        if [ "$shared" = yes ]; then
            db=$(pgdb "cycle$cycles")
            start cpg1 --database "$db" --tables "$cycle_tables" --max-stored 1000000
            cpg1=$url
            cycle "${url##*:}" "$connections" >>"$work/cycle-pg-$connections"
            stop cpg1
            db=$(pgdb "cycles$cycles")
            start cpg1 --database "$db" --tables "$cycle_tables" --max-stored 1000000
            cpg1=$url
            core=$second_core start cpg2 --database "$db" --tables "$cycle_tables" \
                --max-stored 1000000
            chaport=$(( 20000 + RANDOM % 20000 ))
            sed -e "s/127.0.0.1:$haport/127.0.0.1:$chaport/" -e "s/${pg1#http://}/${cpg1#http://}/" \
                -e "s/${pg2#http://}/${url#http://}/" "$work/haproxy.cfg" >"$work/haproxy-cycle.cfg"
            taskset -c "$haproxy_cores" haproxy -f "$work/haproxy-cycle.cfg" >"$work/haproxy-cycle.log" 2>&1 &
            hapid=$!
            pids+=($hapid)
            for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$chaport/info" && break; sleep 0.05; done
            sleep 2.5 # both marked up
            cycle "$chaport" "$connections" >>"$work/cycle-ha-$connections"
            kill "$hapid"
            stop cpg1 cpg2
        fi
    done
done

nginx_rows
row "GET p50, 40,000 settled vs fresh" "$(pick lat-full 2)" "$(pick lat-fresh 2)" ms "<= 1.5 (fresh)"
row "GET p99, 40,000 settled vs fresh" "$(pick lat-full 3)" "$(pick lat-fresh 3)" ms "(fresh)"
row "RSS, 40,000 settled vs fresh" "$rss_full" "$rss_fresh" KiB "(fresh)"
awk -v a="$rss_full" -v b="$rss_fresh" 'BEGIN { printf "%-34s %12.0f %12s %8s  %-6s %s\n", "  per stored object", (a - b) * 1024 / 120000, "", "", "bytes", "(with SQLite in memory)" }'
printf "%-34s %12.0f %12s %8s  %-6s %s\n" "  per object, working copy only" "$working" "" "" bytes "(was ~900)"
read -r rate p50 p99 errors <"$work/c10k"
printf "%-34s %12s %12s %8s  %-6s %s\n" "10,000 kept-alive clients" "$rate" "" "" req/s "errors: $errors (0: all answered)"
printf "%-34s %12s %12s %8s  %-6s %s\n" "  p50 / p99 latency" "$p50" "$p99" "" ms ""
for c in 100 1000; do
    row "cycle, $c conns: memory/SQLite" "$(pick cycle-mem-$c 1)" "$(pick cycle-sq-$c 1)" req/s "(SQLite)"
    row "  p50 / p99, memory" "$(pick cycle-mem-$c 2)" "$(pick cycle-mem-$c 3)" ms ""
    row "  p50 / p99, SQLite" "$(pick cycle-sq-$c 2)" "$(pick cycle-sq-$c 3)" ms ""
    if [ "$shared" = yes ]; then
        row "cycle, $c conns: PostgreSQL/SQLite" "$(pick cycle-pg-$c 1)" "$(pick cycle-sq-$c 1)" req/s \
            "$( [ "$c" = 100 ] && echo '>= 0.5 (SQLite)' || echo '(SQLite)')"
        row "  p50 / p99, PostgreSQL" "$(pick cycle-pg-$c 2)" "$(pick cycle-pg-$c 3)" ms \
            "$( [ "$c" = 100 ] && echo 'p99 < 20' || echo '')"
        row "cycle, $c conns: 2 via HAProxy/1" "$(pick cycle-ha-$c 1)" "$(pick cycle-pg-$c 1)" req/s \
            ">= 1.5 (one on PostgreSQL)"
    fi
    awk -v c="$c" '{ e += $4 } END { printf "%-34s %12d %12s %8s  %-6s %s\n", "  cycle errors, " c " conns", e, "", "", "", "(0: all answered)" }' \
        "$work"/cycle-*-"$c"
done
if [ "$shared" = yes ]; then
    row "GET, 1000 conns: PostgreSQL/SQLite" "$(pick pg-1000 1)" "$(pick sq-1000 1)" req/s ">= 0.7 (SQLite)"
    row "  p99: PostgreSQL/SQLite" "$(pick pg-1000 3)" "$(pick sq-1000 3)" ms "(SQLite)"
    row "GET, 1000 conns: 2 via HAProxy/1" "$(pick ha-1000 1)" "$(pick pg-1000 1)" req/s ">= 1.5 (one on PostgreSQL)"
    row "  p99: 2 via HAProxy/1" "$(pick ha-1000 3)" "$(pick pg-1000 3)" ms "(one on PostgreSQL)"
    row "creates, 100 conns: PostgreSQL/SQLite" "$(pick creates-pg 2)" "$(pick creates-sq 2)" req/s "(SQLite)"
    read -r _ polls _ failed _ first _ last <"$work/failover"
    printf "%-34s %12s %12s %8s  %-6s %s\n" "failover: polls, failed" "$polls" "$failed" "" "" \
        "one instance killed at 2 s; failures from $first s to $last s"
else
    echo "(postgres, haproxy or enough cores missing: the shared-store rows are left out)"
fi
