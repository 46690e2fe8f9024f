# The cores that the bench's parties run on, sourced by its scripts. They come from BENCH_CPUS,
# a list as taskset takes it ("8-14", "2,4-7"), or else from the cores that this process may use
# (so "taskset -c 8-14 ./dev bench" stays on 8 to 14). Each party gets cores of its own, in the
# list's order: parties that share a core measure each other, so the bench refuses to do that.
# Linux only (taskset, /proc).

bench_allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)

# bench_expand LIST: each core of LIST on a line of its own; fails on what is no such list.
bench_expand() {
    local part parts
    IFS=, read -ra parts <<<"$1"
    [ "${#parts[@]}" -gt 0 ] || return 1
    for part in "${parts[@]}"; do
        if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -le "${BASH_REMATCH[2]}" ]; then
            seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        elif [[ $part =~ ^[0-9]+$ ]]; then
            echo "$part"
        else
            return 1
        fi
    done
}

bench_refuse() {
    echo "bench: $*" >&2
    exit 1
}

command -v taskset >/dev/null || bench_refuse "taskset (util-linux) is missing, and every party runs pinned"
bench_expand "$bench_allowed" >/dev/null ||
    bench_refuse "cannot read the cores this process may use (\"$bench_allowed\")"
mapfile -t bench_allowed_cpus < <(bench_expand "$bench_allowed")
if [ -n "${BENCH_CPUS:-}" ]; then
    bench_expand "$BENCH_CPUS" >/dev/null ||
        bench_refuse "BENCH_CPUS=\"$BENCH_CPUS\" is no list of cores (say 8-14, or 2,4-7)"
    mapfile -t bench_cpus < <(bench_expand "$BENCH_CPUS")
    [ "$(printf '%s\n' "${bench_cpus[@]}" | sort -n | uniq -d)" = "" ] ||
        bench_refuse "BENCH_CPUS=\"$BENCH_CPUS\" names a core twice, and two parties would share it"
    for cpu in "${bench_cpus[@]}"; do
        printf '%s\n' "${bench_allowed_cpus[@]}" | grep -qx "$cpu" ||
            bench_refuse "BENCH_CPUS names core $cpu, which this process may not use (it may use $bench_allowed)"
    done
    bench_source="BENCH_CPUS=$BENCH_CPUS"
else
    bench_cpus=("${bench_allowed_cpus[@]}")
    bench_source="the cores this process may use, $bench_allowed"
fi
bench_next=0

# bench_left: how many cores no party has yet.
bench_left() { echo $(( ${#bench_cpus[@]} - bench_next )); }

# bench_take VARIABLE PARTY COUNT: the next COUNT cores, as a taskset list, into VARIABLE, for
# PARTY alone; refuses when fewer are left.
bench_take() {
    local cores
    if [ "$3" -gt "$(bench_left)" ]; then
        bench_refuse "$2 needs $3 core(s) of its own, but only $(bench_left) of the ${#bench_cpus[@]}" \
            "cores of $bench_source are left; parties on one core would measure each other." \
            "Name more with BENCH_CPUS (a list as taskset takes it, e.g. BENCH_CPUS=8-14)."
    fi
    cores=$(IFS=,; echo "${bench_cpus[*]:bench_next:$3}")
    bench_next=$((bench_next + $3))
    printf -v "$1" %s "$cores"
}
