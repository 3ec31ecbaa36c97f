#!/usr/bin/env bash
# Builds the fuzz harnesses (tests/fuzz, clang's libFuzzer with the address
# and undefined-behaviour sanitizers, 32-bit) in build-fuzz/ and runs each
# for SECONDS (default 60), all at once, starting from the committed seed
# corpus.  The inputs recorded in tests/fuzz/findings/ (named after their
# harness) are replayed first.  Fails when a recorded finding still fails
# or a harness reports a new one; a new input is left in build-fuzz/findings/
# and named in the harness's log.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]   e.g. scripts/fuzz.sh 60 fuzz_csv
# FUZZ_SEED=N fixes libFuzzer's random seed (0, the default: a new one each
# run); CI fixes it so that a run of the same tree explores the same inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=(fuzz_csv fuzz_number fuzz_query fuzz_statement)
build=$PWD/build-fuzz
source=$PWD

CC=clang CXX=clang++ cmake -S tests/fuzz/project -B "$build" >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-6}" --target "${harnesses[@]}" >"$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }

# Paths are absolute: the statement harness works in a directory of its own.
# Longest input of each harness: the CSV reader needs inputs that span
# several of its smallest buffers (4 KiB); the parser, nesting deep enough
# to exhaust a stack.
max_len() {
  case $1 in
  fuzz_csv) echo 20000 ;;
  fuzz_number) echo 400 ;;
  fuzz_statement) echo 8192 ;;
  fuzz_query) echo 16384 ;;
  *) echo 4096 ;;
  esac
}

mkdir -p "$build/findings"
export TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/sqxfuzz.XXXXXX")
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The recorded findings first: each must pass once its fault is fixed.
failed=0
for finding in tests/fuzz/findings/*; do
  name=$(basename "$finding")
  harness=fuzz_${name%%-*}
  [ -x "$build/bin/$harness" ] || continue
  if "$build/bin/$harness" "$finding" >"$build/replay.log" 2>&1; then
    echo "== finding $name: passes (kept as a regression input)"
  else
    failed=1
    echo "== finding $name: still fails"
  fi
done
pids=()
for harness in "${harnesses[@]}"; do
  name=${harness#fuzz_}
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "== $harness: $seconds s"
  "$build/bin/$harness" -seed="${FUZZ_SEED:-0}" -max_total_time="$seconds" -max_len="$(max_len "$harness")" -timeout=20 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$harness-" \
    "$corpus" "$source/tests/fuzz/corpus/$name" >"$build/$harness.log" 2>&1 &
  pids+=($!)
done

for i in "${!harnesses[@]}"; do
  harness=${harnesses[$i]}
  if wait "${pids[$i]}"; then
    echo "== $harness: no finding ($(grep -ao 'stat::number_of_executed_units: [0-9]*' "$build/$harness.log" | grep -o '[0-9]*$') runs)"
  else
    failed=1
    echo "== $harness: FINDING (log $build/$harness.log)"
    grep -aE '==oracle==|ERROR:|runtime error|SUMMARY|Test unit written' "$build/$harness.log" | head -20 || true
    # The input itself, so that a finding on another machine can be replayed.
    for unit in "$build/findings/$harness"-*; do
      [ -f "$unit" ] || continue
      echo "== input $(basename "$unit") ($(wc -c <"$unit") bytes), base64:"
      base64 -w 76 "$unit" | head -c 4000
      echo
    done
  fi
done
exit $failed
