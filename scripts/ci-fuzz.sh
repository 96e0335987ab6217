#!/usr/bin/env bash
# CI: builds the libFuzzer targets with clang and gives each a short run from
# its seed corpus (a bounded number of inputs, a few seconds each). Any
# finding fails the run; the inputs found stay in a scratch directory, never
# in the repository. The long runs are in fuzz/README.md.
# BUILD_DIR picks another build directory (default build-fuzz); FUZZ_RUNS
# the number of inputs per target (default 3000).
set -euo pipefail
cd "$(dirname "$0")/.."
# clang and its fuzzer and sanitizer runtimes, only when missing.
bash scripts/deps.sh clang libclang-rt-14-dev

build="${BUILD_DIR:-build-fuzz}"
runs="${FUZZ_RUNS:-3000}"
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSFX_FUZZ=ON \
  -DSFX_BUILD_TESTS=OFF -DSFX_BUILD_BENCH=OFF
cmake --build "$build" --target fuzz_all -j"$(nproc)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
passed=0
failed=0
for target in rle lzw method10 method11 stub items; do
  mkdir -p "$scratch/$target"
  echo "=== fuzz_$target: $runs inputs"
  if ! "$build/fuzz/fuzz_$target" -runs="$runs" -max_total_time=30 -max_len=4096 -timeout=20 \
      -rss_limit_mb=4096 -artifact_prefix="$scratch/" -print_final_stats=1 \
      "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1; then
    tail -n 60 "$scratch/$target.log"
    echo "fuzz_$target: FINDING (input kept only in this run's scratch directory)"
    for a in "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/oom-* "$scratch"/leak-*; do
      [ -f "$a" ] && { echo "--- $a"; od -An -tx1 "$a" | head -20; }
    done
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    grep -E "^Done|stat::number_of_executed_units" "$scratch/$target.log" | tail -2
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
