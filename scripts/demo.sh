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
# The files come back under their own names (the 8.3 entry names are for
# older readers, which extract HELLO.TXT and so on).
for f in hello.txt poem.txt data.bin; do
  if cmp "samples/$f" "demo-out/files/$f"; then echo "$f: identical to samples/$f"; else status=1; fi
done
exit "$status"
