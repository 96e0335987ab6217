#!/usr/bin/env bash
# Builds the stub and sfxpack, makes a self-extractor from the files in
# samples/, runs it into demo-out/files and compares what came out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target sfxstub sfxpack >/dev/null
rm -rf demo-out
mkdir -p demo-out/files
./build/sfxpack sfx demo-out/DEMO.EXE --method best \
  --comment "sfxstub demo: three sample files" \
  --entry-comment "HELLO.TXT=A greeting" \
  samples/hello.txt samples/poem.txt samples/data.bin
./build/sfxpack list demo-out/DEMO.EXE
echo "--- running demo-out/DEMO.EXE files"
status=0
(cd demo-out && ./DEMO.EXE files) || status=$?
echo "--- exit code $status"
for f in hello.txt poem.txt data.bin; do
  up=$(echo "$f" | tr a-z A-Z)
  cmp "samples/$f" "demo-out/files/$up" && echo "$up: identical to samples/$f"
done
exit "$status"
