#!/usr/bin/env bash
# The Windows build under Wine: installs what is missing (mingw-w64, Wine,
# tmux, osslsigncode), builds build-win/sfxstub.exe with the mingw-w64
# toolchain file and the host sfxstub and sfxpack in build/, checks what
# the .exe is (a PE32+ console program importing only system DLLs, at most
# 72 KiB) and runs the Wine suite (tests/win/). Exits non-zero when a check
# or a case fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh g++-mingw-w64-x86-64-posix wine64 tmux osslsigncode openssl perl

if [ ! -f build/CMakeCache.txt ]; then cmake -S . -B build -DCMAKE_BUILD_TYPE=Release; fi
cmake --build build -j"$(nproc)" --target sfxstub sfxpack
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-win -j"$(nproc)" --target sfxstub

exe=build-win/sfxstub.exe
size=$(stat -c %s "$exe")
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
imports=$(sed -n 's/^\s*DLL Name: //p' <<< "$headers" | tr '\n' ' ')
echo "$exe: $size bytes, imports: $imports"
grep -q 'file format pei-x86-64' <<< "$headers" || { echo "$exe is no PE32+ program" >&2; exit 1; }
grep -q '^Subsystem.*(Windows CUI)' <<< "$headers" || { echo "$exe is no console program" >&2; exit 1; }
# 64 KiB was the bound until the stubs restored trees from item records;
# with that code the bound is 72 KiB.
[ "$size" -le 73728 ] || { echo "$exe is larger than 72 KiB" >&2; exit 1; }
for dll in $imports; do
  case ${dll,,} in
    kernel32.dll|msvcrt.dll) ;;
    *) echo "$exe imports $dll, which is no system DLL" >&2; exit 1 ;;
  esac
done

bash tests/win/run_wine_suite.sh build-win build
