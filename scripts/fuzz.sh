#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build-fuzz/ (clang, ASan + UBSan) and runs each for
# the given number of seconds (default 30) on a temporary copy of its seed corpus, so that nothing
# is written into the checkout. Fails when a target crashes, leaks or breaks one of its checks; the
# input that did it is kept in build-fuzz/crashes/<target>/.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cxx=${RAVESK_FUZZ_CXX:-clang++-16}

cmake -S . -B build-fuzz -G Ninja -DRAVESK_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DRAVESK_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_targets

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  mkdir -p "$work/$name" "build-fuzz/crashes/$name"
  cp -r "$seeds". "$work/$name/"
  log="build-fuzz/fuzz-$name.log"
  echo "== fuzz_$name: ${seconds}s"
  if ! "build-fuzz/tests/fuzz/fuzz_$name" "$work/$name" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$name/" \
    >"$log" 2>&1; then
    tail -n 60 "$log"
    failed+=("$name")
  else
    grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in build-fuzz/crashes/)"
  exit 1
fi
