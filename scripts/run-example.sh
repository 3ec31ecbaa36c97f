#!/usr/bin/env bash
# Builds the project and runs a grouped summary query over the sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target sqxsum qivsqxs
build/bin/sqxsum "SELECT site, count(*) AS n, count(temp) AS measured, mean(temp), std_deviation(temp), \
min(temp), max(temp), t_statistic(temp), t_probability(temp) \
FROM 'examples/measurements.csv' GROUP BY site ORDER BY site"
