#!/usr/bin/env bash
# CI: the whole test suite once more, in a build where everything runs under
# AddressSanitizer and UndefinedBehaviorSanitizer. Any report fails the run.
# BUILD_DIR picks another build directory (default build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build="${BUILD_DIR:-build-asan}"
# Leaks are errors too; a report stops the program with a non-zero status.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Line tables only (-g1): full debug info would hold a second copy of the
# parameter-block tag in the stub, which the attaching tool refuses. GCC 12
# at -O1 under the sanitizers warns falsely of uninitialised members inside
# std::regex (used by tests): that one warning is off here.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -Wno-maybe-uninitialized" \
  -DSFX_SANITIZE=ON -DSFX_BUILD_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR="${SFX_WERROR:-OFF}"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
