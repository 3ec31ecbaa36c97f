#!/bin/bash
# bench_queries.sh [BUILD_DIR] - end-to-end figures of the sqxsum program.
#
# Makes bench/data/rows.csv (10^7 rows, about 530 MB: g, k, x, y, c) with
# the shared generator unless it is there, then runs each query from the CSV
# file with its output to /dev/null and prints the wall time and the
# nanoseconds per input row, best of $RUNS runs (default 3):
#   1 ungrouped            count(*), count(y), mean, std_deviation, variance, min, max, sum of x
#   2 grouped              the same items by g
#   3 grouped distinct     g, count(DISTINCT k), mean, std_deviation, min, max of x by g
#   4 grouped remerge      g, x, x - mean(x) by g
#   5 all statistics       the seventeen statistics of x and of y by g
# and CSV reading alone (bench_csv_read, MB/s), and the sort's share of the
# grouped query, estimated as (grouped - ungrouped over the same columns) /
# grouped.  Targets: 1 and 2 at most 2.2 s, 3 at most 3 s, 4 at most 4 s.
# The generator is ../shared/bench/gen_rows.py beside the project (or
# $GEN_ROWS).  With SQXSUM_TIMING=1 each run also prints its phase times.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/bin/sqxsum
reader=$build/bin/bench_csv_read
generator=${GEN_ROWS:-$root/../shared/bench/gen_rows.py}
runs=${RUNS:-3}
rows=10000000
data=$here/data/rows.csv
if [ ! -x "$program" ]; then
    echo "no $program: build first (cmake --build $build --target sqxsum bench_csv_read)" >&2
    exit 2
fi
mkdir -p "$here/data"
if [ ! -s "$data" ]; then
    if [ ! -f "$generator" ]; then
        echo "no data generator at $generator (set GEN_ROWS)" >&2
        exit 2
    fi
    echo "making $data ($rows rows) ..." >&2
    /usr/bin/python3 "$generator" "$rows" "$data"
fi
cd "$here/data"

# best wall time in seconds of $runs runs of: sqxsum --quiet QUERY > /dev/null
best_time() {
    local best=""
    for ((i = 0; i < runs; i++)); do
        local start end took
        start=$(date +%s.%N)
        if ! "$program" --quiet --format csv "$@" > /dev/null; then
            echo "failed: sqxsum $*" >&2
            exit 1
        fi
        end=$(date +%s.%N)
        took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
        if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$took; fi
    done
    echo "$best"
}

report() {
    local label=$1 seconds=$2 target=$3
    printf "%-22s %7.3f s  %7.1f ns/row" "$label" "$seconds" "$(awk -v s="$seconds" -v n="$rows" 'BEGIN { print s * 1e9 / n }')"
    if [ -n "$target" ]; then printf "   (target %s s)" "$target"; fi
    printf "\n"
}

items="count(*), count(y), mean(x), std_deviation(x), variance(x), min(x), max(x), sum(x)"
all=""
for column in x y; do
    for s in row_count nonmissing_count missing_count mean std_deviation maximum minimum range sum variance \
             uncorrected_ss corrected_ss coeff_of_variation std_error t_statistic t_probability moment_count; do
        all="$all${all:+, }$s($column)"
    done
done

t1=$(best_time "SELECT $items FROM 'rows.csv'")
t2=$(best_time "SELECT g, $items FROM 'rows.csv' GROUP BY g")
t3=$(best_time "SELECT g, count(DISTINCT k), mean(x), std_deviation(x), min(x), max(x) FROM 'rows.csv' GROUP BY g")
t4=$(best_time "SELECT g, x, x - mean(x) AS d FROM 'rows.csv' GROUP BY g")
t5=$(best_time "SELECT g, $all FROM 'rows.csv' GROUP BY g")
t0=$(best_time "SELECT $items, count(g) FROM 'rows.csv'")

echo "sqxsum over $data ($(du -m "$data" | cut -f1) MB, $rows rows), best of $runs"
report "1 ungrouped" "$t1" 2.2
report "2 grouped" "$t2" 2.2
report "3 grouped distinct" "$t3" 3
report "4 grouped remerge" "$t4" 4
report "5 all statistics" "$t5" ""
if [ -x "$reader" ]; then "$reader" "$data"; fi
printf "sort share of query 2  %5.1f %%  (grouped %.3f s, ungrouped over the same columns %.3f s)\n" \
    "$(awk -v g="$t2" -v u="$t0" 'BEGIN { print (g - u) * 100 / g }')" "$t2" "$t0"
