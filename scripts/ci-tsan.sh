#!/usr/bin/env bash
# CI: the packer's tests (several threads pack one archive) under
# ThreadSanitizer; any data race fails the run. BUILD_DIR picks another
# build directory (default build-tsan). The test that runs the packer under
# an address-space limit is left out: ThreadSanitizer cannot start within one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build="${BUILD_DIR:-build-tsan}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DSFX_TSAN=ON -DSFX_BUILD_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR="${SFX_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)" --target sfx_tests sfxpack sfxstub
"$build/sfx_tests" --gtest_filter='Sfxpack*:*Packing*:*Parallel*:-SfxpackInputs.MemoryThatRunsOutIsOneLine'
