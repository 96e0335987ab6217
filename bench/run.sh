#!/usr/bin/env bash
# Builds the release programs and runs the benchmark suite: the stub against
# cat, compress -d, gzip -d and libdeflate-gunzip, the packer against gzip,
# libdeflate-gzip, pigz, zstd and zip, side by side, with a table of medians
# and ratios and a plot of where each figure stands (bench/README.md).
#
#   bench/run.sh [--quick] [--micro] [suite options...]
#
# --quick   small files and few repetitions (well under a minute)
# --micro   afterwards, also run the per-expander micro-benchmarks
# Other options go to bench/suite.py (see bench/suite.py --help).
# SFX_BENCH_BUILD names the build directory (default build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."

micro=0
args=()
for a in "$@"; do
  case "$a" in
    --micro) micro=1 ;;
    *) args+=("$a") ;;
  esac
done

build=${SFX_BENCH_BUILD:-build-bench}
# Peers of the packer and of extraction, and gnuplot for the plot.
extra=(valgrind binutils libdeflate-tools pigz zstd zip unzip gnuplot-nox)
command -v python3 >/dev/null || extra+=(python3)
bash scripts/deps.sh "${extra[@]}"

mkdir -p "$build"
log="$build/bench-build.log"
targets=(--target sfxstub sfxpack)
[ "$micro" -eq 1 ] && targets=()
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSFX_BUILD_TESTS=OFF &&
       cmake --build "$build" -j"$(nproc)" "${targets[@]+"${targets[@]}"}"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "bench/run.sh: the build failed (full log in $log)" >&2
  exit 1
fi

python3 bench/suite.py --build "$build" "${args[@]+"${args[@]}"}"

if [ "$micro" -eq 1 ]; then
  for b in "$build"/*_bench; do
    [ -x "$b" ] || continue
    echo
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2
  done
fi
