#!/usr/bin/env bash
# Where the stub spends its instructions, line by line: builds the release
# programs with debug information in build-bench-prof/ (same optimisation as
# the shipped stub; the stub is linked a second time without stripping),
# packs FILE with METHOD, runs the self-extractor under callgrind and prints
# the functions and the annotated lines of src/ with the largest counts.
#
#   bench/profile.sh METHOD FILE [callgrind_annotate options...]
#
# The raw profile stays in build-bench-prof/profile/ for callgrind_annotate
# or kcachegrind. SFX_PROFILE_BUILD names another build directory.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/profile.sh METHOD FILE [annotate options]" >&2; exit 2; }
method=$1 file=$(realpath "$2")
shift 2
cd "$(dirname "$0")/.."
root=$PWD
build=${SFX_PROFILE_BUILD:-build-bench-prof}
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DSFX_BUILD_TESTS=OFF \
         -DSFX_BUILD_BENCH=OFF &&
       cmake --build "$build" -j"$(nproc)" --target sfxstub sfxpack; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  exit 1
fi
(cd "$build" && sed -e 's/ -s / /' -e 's/-o sfxstub /-o sfxstub-syms /' CMakeFiles/sfxstub.dir/link.txt | sh)

# The debug information names the parameter tag too, and sfxpack attach wants
# it once: the stub gets its symbols and a link to its debug information in
# a file beside it.
out=$build/profile
rm -rf "$out"
mkdir -p "$out/x"
objcopy --only-keep-debug "$build/sfxstub-syms" "$out/sfxstub.debug"
objcopy --strip-debug --add-gnu-debuglink="$out/sfxstub.debug" "$build/sfxstub-syms" "$out/sfxstub"
"$build/sfxpack" create "$out/packed.arc" --method "$method" "$file" >/dev/null
"$build/sfxpack" attach "$out/sfxstub" "$out/packed.arc" "$out/sfx" >/dev/null
(cd "$out" && valgrind --tool=callgrind --callgrind-out-file=callgrind.out ./sfx /W x >/dev/null 2>valgrind.log)
cmp -s "$out"/x/* "$file" || { echo "profile: the expanded file differs from $file" >&2; exit 1; }
callgrind_annotate --inclusive=no --auto=yes --show-percs=yes --context=1 --threshold=99 \
  --include="$root" "$@" "$out/callgrind.out" |
  awk -v root="$root/" '
    # The summary, then only the annotated source of the stub (src/).
    /^-- (Auto|User)-annotated source: / {
      name = $0
      sub(/^-- [A-Za-z]+-annotated source: /, "", name)
      if (index(name, root) == 1) name = substr(name, length(root) + 1)
      show = name ~ /^src\//
      started = 1
    }
    !started || show { print }'
