#!/usr/bin/env bash
# The DOS build under DOSBox: installs what is missing (clang, DOSBox),
# builds sfxstub.exe beside the host sfxstub and sfxpack in build-dos/, and
# runs the DOSBox suite (tests/dos/). Exits non-zero when a case fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh clang dosbox perl

build=${SFX_DOS_BUILD_DIR:-build-dos}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSFX_DOS=ON \
  -DSFX_BUILD_TESTS=OFF -DSFX_BUILD_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target sfxstub sfxpack sfxstub_exe
bash tests/dos/run_dosbox_suite.sh "$build"
