#!/bin/bash
# bench_ranges.sh [BUILD_DIR] [DATA] - grouped queries run serially and in
# key ranges, side by side.
#
# Runs queries 2 to 4 of bench_queries.sh over DATA (default
# bench/data/rows.csv, 10^7 rows of g, k, x, y, c), each with SQXSUM_RANGES
# set to 1 (the serial path), 2, 4 and the number of processors, round by
# round so that the settings share the machine's state, and prints the
# median wall time of $RUNS rounds (default 3), the peak resident memory of
# the median run and the ratio to the serial time.  Each setting's output
# is checked to be the serial output's bytes (by checksum).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
data=${2:-$here/data/rows.csv}
program=$build/bin/sqxsum
runs=${RUNS:-3}
cores=$(nproc)
if [ ! -x "$program" ] || [ ! -r "$data" ]; then
    echo "usage: bench_ranges.sh [BUILD_DIR] [DATA]: needs $program and $data" >&2
    exit 2
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
names=("2 grouped" "3 grouped distinct" "4 grouped remerge")
queries=(
    "SELECT g, count(*), count(y), mean(x), std_deviation(x), variance(x), min(x), max(x), sum(x) FROM '$data' GROUP BY g"
    "SELECT g, count(DISTINCT k), mean(x), std_deviation(x), min(x), max(x) FROM '$data' GROUP BY g"
    "SELECT g, x, x - mean(x) FROM '$data' GROUP BY g"
)
settings=(1 2 4 "$cores")
printf '%-20s' "query"
for p in "${settings[@]}"; do printf '%22s' "ranges $p"; done
printf '\n'
for q in "${!queries[@]}"; do
    for round in $(seq "$runs"); do
        for p in "${settings[@]}"; do
            /usr/bin/time -f "%e %M" -o "$scratch/time" env SQXSUM_RANGES="$p" "$program" --quiet --format csv \
                "${queries[$q]}" | md5sum | cut -d' ' -f1 >"$scratch/sum.$p"
            read -r seconds kilobytes <"$scratch/time"
            echo "$seconds $kilobytes" >>"$scratch/times.$q.$p"
            if ! cmp -s "$scratch/sum.$p" "$scratch/sum.1"; then
                echo "query ${names[$q]}: the output with $p ranges differs from the serial output" >&2
                exit 1
            fi
        done
    done
    serial=$(sort -n "$scratch/times.$q.1" | sed -n "$(((runs + 1) / 2))p" | cut -d' ' -f1)
    printf '%-20s' "${names[$q]}"
    for p in "${settings[@]}"; do
        read -r seconds kilobytes < <(sort -n "$scratch/times.$q.$p" | sed -n "$(((runs + 1) / 2))p")
        ratio=$(awk -v a="$seconds" -v b="$serial" 'BEGIN { printf "%.2f", a / b }')
        printf '%22s' "$seconds s ${ratio}x $((kilobytes / 1024))M"
    done
    printf '\n'
done
