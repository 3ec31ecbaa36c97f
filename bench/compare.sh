#!/usr/bin/env bash
# compare.sh [BUILD_DIR] - sqxsum side by side with DuckDB (its Node package)
# on the benchmark file, query by query, in one run.
#
# Queries (sqxsum's form; DuckDB's is the same in its own SQL):
#   1 ungrouped   count(*), count(y), mean, std_deviation, variance, min, max, sum of x
#   2 grouped     the same by g (1000 groups)
#   3 distinct    by g: count(DISTINCT k), mean, std_deviation, min, max of x
#   4 remerge     g, x, x - mean(x) by g: every row out as CSV (DuckDB: a window
#                 over the partition, COPY to /dev/null)
#   5 by c        count(*), mean(x) by c (about 709,000 groups) on the first
#                 10^6 rows
# Results go to /dev/null: sqxsum as CSV, DuckDB by COPY ... TO '/dev/null'.
# Three ways: all cores (DuckDB given nproc threads); pinned to two cores
# with taskset -c 0,1 (sqxsum --threads 2, DuckDB 2 threads); one thread
# each.  Prints the median wall time of $RUNS runs (default 3) of each,
# measured by hyperfine pair by pair, the ratio sqxsum/DuckDB and the peak
# resident memory of one run of each.
#
# Installs what is missing: nodejs, npm and hyperfine from Debian, and
# @duckdb/node-api with npm into bench/duckdb/ (git-ignored).  Data:
# $DATA, or bench/data/rows.csv made by ../shared/bench/gen_rows.py beside
# the project (10^7 rows, 532 MB); the first 10^6 rows are cut from it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/bin/sqxsum
runs=${RUNS:-3}
generator=${GEN_ROWS:-$root/../shared/bench/gen_rows.py}
data=${DATA:-$here/data/rows.csv}

if [ ! -x "$program" ]; then
    echo "no $program: build first (cmake --build $build --target sqxsum qivsqxs)" >&2
    exit 2
fi
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v hyperfine >/dev/null || missing+=(hyperfine)
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    echo "installing: ${missing[*]}" >&2
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ ! -d "$here/duckdb/node_modules/@duckdb/node-api" ]; then
    echo "installing @duckdb/node-api into $here/duckdb ..." >&2
    mkdir -p "$here/duckdb"
    (cd "$here/duckdb" && npm install --no-audit --no-fund --silent @duckdb/node-api >/dev/null)
fi

mkdir -p "$here/data"
if [ ! -s "$data" ]; then
    if [ ! -f "$generator" ]; then
        echo "no data generator at $generator (set GEN_ROWS, or DATA to a file it made)" >&2
        exit 2
    fi
    echo "making $data (10^7 rows) ..." >&2
    /usr/bin/python3 "$generator" 10000000 "$data"
fi
small=$here/data/rows_1e6.csv
if [ ! -s "$small" ] || [ "$small" -ot "$data" ]; then
    head -n 1000001 "$data" > "$small"
fi

items="count(*), count(y), mean(x), std_deviation(x), variance(x), min(x), max(x), sum(x)"
duck_items="count(*), count(y), avg(x), stddev_samp(x), var_samp(x), min(x), max(x), sum(x)"
sqx_queries=(
    "SELECT $items FROM '$data'"
    "SELECT g, $items FROM '$data' GROUP BY g"
    "SELECT g, count(DISTINCT k), mean(x), std_deviation(x), min(x), max(x) FROM '$data' GROUP BY g"
    "SELECT g, x, x - mean(x) FROM '$data' GROUP BY g"
    "SELECT c, count(*), mean(x) FROM '$small' GROUP BY c"
)
duck_queries=(
    "SELECT $duck_items FROM read_csv('$data')"
    "SELECT g, $duck_items FROM read_csv('$data') GROUP BY g"
    "SELECT g, count(DISTINCT k), avg(x), stddev_samp(x), min(x), max(x) FROM read_csv('$data') GROUP BY g"
    "SELECT g, x, x - avg(x) OVER (PARTITION BY g) FROM read_csv('$data')"
    "SELECT c, count(*), avg(x) FROM read_csv('$small') GROUP BY c"
)
labels=("1 ungrouped" "2 grouped" "3 distinct" "4 remerge" "5 by c")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# median of the two commands' runs, from hyperfine's JSON: "A B"
medians() {
    /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.3f" % x["median"] for x in r))' "$1"
}
# peak resident memory in MB of one run of the command (run by bash -c)
peak_mb() {
    /usr/bin/time -f %M -o "$scratch/rss" bash -c "$1" >/dev/null 2>&1 || true
    awk '{ printf "%.0f", $1 / 1024 }' "$scratch/rss"
}

run_way() {
    local way=$1 pin=$2 sqx_threads=$3 duck_threads=$4
    echo
    echo "== $way"
    printf "%-12s %10s %10s %7s %12s %12s\n" query sqxsum DuckDB ratio "sqxsum MB" "DuckDB MB"
    for i in "${!labels[@]}"; do
        local sqx duck
        sqx="$pin $(printf '%q' "$program") --quiet --format csv $sqx_threads $(printf '%q' "${sqx_queries[$i]}") > /dev/null"
        duck="$pin node $(printf '%q' "$here/duckdb_query.mjs") $duck_threads $(printf '%q' "COPY (${duck_queries[$i]}) TO '/dev/null' (FORMAT csv)")"
        hyperfine --style none --runs "$runs" --export-json "$scratch/run.json" -n sqxsum "$sqx" -n duckdb "$duck" \
            >/dev/null 2>"$scratch/hyperfine.err" || { cat "$scratch/hyperfine.err" >&2; exit 1; }
        read -r a b <<<"$(medians "$scratch/run.json")"
        printf "%-12s %8s s %8s s %7.2f %12s %12s\n" "${labels[$i]}" "$a" "$b" \
            "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')" "$(peak_mb "$sqx")" "$(peak_mb "$duck")"
    done
}

cores=$(nproc)
echo "sqxsum against DuckDB $(node -e "console.log(require('$here/duckdb/node_modules/@duckdb/node-api/package.json').version)") over $data ($(du -m "$data" | cut -f1) MB); median of $runs runs, whole process"
run_way "all cores ($cores)" "" "" "$cores"
run_way "2 cores (taskset -c 0,1)" "taskset -c 0,1" "--threads 2" 2
run_way "1 thread" "" "--threads 1" 1
