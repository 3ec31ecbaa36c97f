#!/usr/bin/env bash
# Builds both flavours (optimised, and address+undefined sanitizers), runs
# every test in each, and checks the formatting of the sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== formatting"
# The checked-in sources; outside a git checkout (an unpacked archive) every
# source below the project, build folders aside.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path './build*' -prune -o -path ./bench/duckdb -prune -o \
                         \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "no sources to check" >&2
  exit 1
fi
clang-format --dry-run -Werror "${files[@]}"
echo "${#files[@]} files formatted"

for flavour in build build-asan; do
  extra=()
  [ "$flavour" = build-asan ] && extra=(-DSQX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  echo "== $flavour"
  cmake -S . -B "$flavour" -DSQX_WERROR=ON "${extra[@]}" >/dev/null
  cmake --build "$flavour" -j"$jobs"
  ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$flavour" -j"$jobs" --output-on-failure --timeout 600
done

# CI also fuzzes each harness for a short fixed time; longer runs:
# scripts/fuzz.sh SECONDS.
if [ "${CI:-}" = true ]; then
  echo "== fuzzing"
  FUZZ_SEED=1 bash scripts/fuzz.sh 60
fi
