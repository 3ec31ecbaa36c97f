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
#
# With BASELINE set to another sqxsum binary (for example one built before
# a change), a second table follows: each query run by BASELINE and by this
# build side by side, round by round, in three ways: all cores, pinned to
# two cores (taskset -c 0,1 --threads 2) and one thread; medians and the
# ratio build/BASELINE, with the median peak resident memory of each.  A
# fourth query, a median by group, joins them.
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

if [ -n "${BASELINE:-}" ]; then
    [ -x "$BASELINE" ] || { echo "BASELINE=$BASELINE is not a program" >&2; exit 2; }
    names+=("5 grouped median")
    queries+=("SELECT g, median(x), mean(x), count(*) FROM '$data' GROUP BY g")
    ways=("all cores" "2 cores" "1 thread")
    prefixes=("" "taskset -c 0,1" "")
    options=("" "--threads 2" "--threads 1")
    printf '\n%-20s %-10s %12s %12s %8s %12s %12s\n' "query" "way" "baseline" "this build" "ratio" \
        "base RSS" "this RSS"
    for q in "${!queries[@]}"; do
        for w in "${!ways[@]}"; do
            rm -f "$scratch/base" "$scratch/this"
            for round in $(seq "$runs"); do
                for side in base this; do
                    binary=$program
                    [ "$side" = base ] && binary=$BASELINE
                    # shellcheck disable=SC2086
                    /usr/bin/time -f "%e %M" -o "$scratch/time" ${prefixes[$w]} "$binary" ${options[$w]} --quiet \
                        --format csv "${queries[$q]}" | md5sum | cut -d' ' -f1 >"$scratch/sum.$side"
                    cat "$scratch/time" >>"$scratch/$side"
                done
                if ! cmp -s "$scratch/sum.base" "$scratch/sum.this"; then
                    echo "query ${names[$q]} (${ways[$w]}): the outputs of the two programs differ" >&2
                    exit 1
                fi
            done
            base=$(cut -d' ' -f1 "$scratch/base" | sort -n | sed -n "$(((runs + 1) / 2))p")
            this=$(cut -d' ' -f1 "$scratch/this" | sort -n | sed -n "$(((runs + 1) / 2))p")
            base_rss=$(cut -d' ' -f2 "$scratch/base" | sort -n | sed -n "$(((runs + 1) / 2))p")
            this_rss=$(cut -d' ' -f2 "$scratch/this" | sort -n | sed -n "$(((runs + 1) / 2))p")
            printf '%-20s %-10s %10s s %10s s %8s %11sM %11sM\n' "${names[$q]}" "${ways[$w]}" "$base" "$this" \
                "$(awk -v a="$this" -v b="$base" 'BEGIN { printf "%.2f", a / b }')" "$((base_rss / 1024))" \
                "$((this_rss / 1024))"
        done
    done
fi
