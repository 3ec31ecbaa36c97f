#!/usr/bin/env bash
# Builds both flavours (optimised, and address+undefined sanitizers), runs
# every test in each, and checks the formatting of the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== formatting"
files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || true)
if [ -n "$files" ]; then
  clang-format --dry-run -Werror $files
fi

for flavour in build build-asan; do
  extra=()
  [ "$flavour" = build-asan ] && extra=(-DSQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  echo "== $flavour"
  cmake -S . -B "$flavour" -DSQX_WERROR=ON "${extra[@]}" >/dev/null
  cmake --build "$flavour" -j"$jobs"
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$flavour" -j"$jobs" --output-on-failure --timeout 600
done
