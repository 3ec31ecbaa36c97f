#!/usr/bin/env bash
# Builds the project and runs a grouped summary query over the sample data:
# calibration checks per site and instrument, with the t probability of a
# mean offset of 0.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --build-only
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target sqxsum qivsqxs
build/bin/sqxsum "SELECT site, instrument, count(*) AS checks, count(offset) AS n, mean(offset) AS mean,
                         std_deviation(offset) AS sd, std_error(offset) AS se,
                         t_statistic(offset) AS t, t_probability(offset) AS p
                  FROM 'examples/measurements.csv' GROUP BY site, instrument ORDER BY site, instrument"
