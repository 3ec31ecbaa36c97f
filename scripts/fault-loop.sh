#!/usr/bin/env bash
# Runs the fault loop over every resource request of its statement (the
# test in CI fails a bounded sample of them): each hit of the fault
# injector, then each utility-file call, fails once, in the sanitizer
# build by default.
#   scripts/fault-loop.sh [BUILD_DIR]        (default build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
extra=()
[ "$build" = build-asan ] && extra=(-DSQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S . -B "$build" -DSQX_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target fault_loop_test >/dev/null
ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0 SQX_FAULT_RUNS=0 "$build/bin/fault_loop_test"
