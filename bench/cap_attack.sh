#!/usr/bin/env bash
# A real client beside connections that never send a byte, at the matchmaker's caps. Each
# scenario runs once without the attack and once with it, on a fresh matchmaker:
#   flood    --max-connections 16; one attacker on 127.0.0.1 opening connections flat out
#   spread   --max-connections 16 --max-connections-per-address 4; attackers on 127.0.0.2-.9
#   tls      HTTPS, --max-connections 100; 400 connects that send nothing, each reopened when
#            closed
#   tlsaddr  HTTPS, the default cap and --max-connections-per-address 4; 10,300 such connects
#            from 127.0.0.2
# The client (qrb-bench fair) polls GET /info and PUTs an answer every 10 ms each on two
# kept-alive connections; it prints what it lost and its latencies. The matchmaker, the
# attacker and the client each on cores of their own (BENCH_CPUS: three lists, default "1 2-3 4").
# Usage: bench/cap_attack.sh [BUILD] [SECONDS] [SCENARIO...]
set -euo pipefail
build=${1:-build/default}
seconds=${2:-10}
shift $(($# < 2 ? $# : 2))
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(flood spread tls tlsaddr)
read -r server_cpus attack_cpus client_cpus <<<"${BENCH_CPUS:-1 2-3 4}"
if [ "$server_cpus" = "$attack_cpus" ] || [ "$server_cpus" = "$client_cpus" ] ||
   [ "$attack_cpus" = "$client_cpus" ]; then
    echo "cap_attack.sh: BENCH_CPUS puts two parties on one core: $server_cpus / $attack_cpus / $client_cpus" >&2
    exit 2
fi
work=$(mktemp -d)
pids=()
cleanup() { [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
    -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1

# start ARGS...: a fresh matchmaker; sets url
start() {
    taskset -c "$server_cpus" "$build/matchmaker/qrb-matchmaker" --listen 127.0.0.1:0 \
        --database :memory: "$@" >"$work/server.log" 2>&1 &
    server=$!
    pids+=("$server")
    for _ in $(seq 100); do grep -q '^Listening' "$work/server.log" 2>/dev/null && break; sleep 0.05; done
    url=$(sed -n 's/^Listening on \([^ ]*\).*/\1/p' "$work/server.log")
    [ -n "$url" ] || { cat "$work/server.log" >&2; exit 1; }
}
stop() { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }

# run NAME HELD [FROM...]: the client alone, then beside the attacker
run() {
    local name=$1 held=$2
    shift 2
    local port=${url##*:}
    printf '%-7s %-8s ' "$name" alone
    taskset -c "$client_cpus" "$build/bench/qrb-bench" fair "$url" "$seconds"
    timeout $((seconds + 20)) taskset -c "$attack_cpus" "$build/tests/qrb_connect_flood" \
        "$port" $((seconds + 3)) "$held" "$@" >"$work/attack.log" &
    local attacker=$!
    sleep 1
    printf '%-7s %-8s ' "$name" attacked
    taskset -c "$client_cpus" "$build/bench/qrb-bench" fair "$url" "$seconds" | tr -d '\n'
    wait "$attacker" || true
    local opened
    opened=$(sed -n 's/^opened \([0-9]*\).*/\1/p' "$work/attack.log")
    printf ' attacker_connects_per_s %s\n' $((${opened:-0} / (seconds + 3)))
}

for scenario in "${scenarios[@]}"; do
    case "$scenario" in
    flood)
        start --max-connections 16
        run flood 2000
        stop ;;
    spread)
        start --max-connections 16 --max-connections-per-address 4
        run spread 200 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.9
        stop ;;
    tls)
        start --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --max-connections 100
        run tls 400
        stop ;;
    tlsaddr)
        start --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --max-connections-per-address 4
        run tlsaddr 10300 127.0.0.2
        stop ;;
    *) echo "cap_attack.sh: no scenario $scenario" >&2; exit 2 ;;
    esac
done
