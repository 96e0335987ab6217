#!/usr/bin/env bash
# The Wine suite of the Windows sfxstub.exe.
#
#   tests/win/run_wine_suite.sh WIN_BUILD_DIR HOST_BUILD_DIR
#
# WIN_BUILD_DIR holds sfxstub.exe (the Windows program), HOST_BUILD_DIR the
# host sfxstub and sfxpack. Every case of tests/win/cases.txt gets a
# self-extractor made with sfxpack from the Windows stub and one from the
# host stub, attached to the same archive; the Windows one runs through
# cmd.exe from a batch file (redirected input and output, %ERRORLEVEL%) and
# must give the host run's console bytes, exit code, files and file times.
# The cases below the table check what only Windows has: device names, a
# target directory and an own path in characters outside code page 437, an
# own path longer than the 127 characters the core keeps, a signed
# self-extractor, pipes, Ctrl+C in the middle of an entry, and the console.
#
# Wine: one prefix in WIN_BUILD_DIR/wineprefix (made on the first run, kept
# for the next), WINEDEBUG=-all, and one cmd.exe kept running for the whole
# suite, so that Wine's own processes are up and each case takes tens of
# milliseconds; the cases run in parallel (SFX_WINE_JOBS, default 8).
#
# What Wine cannot show, and the host tests cover instead: a dangling
# symbolic link is not seen at all by Wine (the extraction then replaces the
# link as a name, checked below, without asking first); a link to a file is
# seen as the file.
#
# Environment: SFX_WINE (default /usr/lib/wine/wine64), SFX_WINE_KEEP=1 keeps
# the work directory.
set -euo pipefail
set -f  # command tails are split into words but never globbed

here=$(cd "$(dirname "$0")" && pwd)
win_build=$(cd "${1:?usage: $0 WIN_BUILD_DIR HOST_BUILD_DIR}" && pwd)
host_build=$(cd "${2:?usage: $0 WIN_BUILD_DIR HOST_BUILD_DIR}" && pwd)
samples=$(cd "$here/../../samples" && pwd)
win_stub=$win_build/sfxstub.exe
host_stub=$host_build/sfxstub
pack=$host_build/sfxpack
wine=${SFX_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
for f in "$win_stub" "$host_stub" "$pack" "$wine"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 2; }
done
for tool in tmux osslsigncode openssl perl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
# The installers' test program is built with the toolchain of the stub.
mingw_cc=$(command -v x86_64-w64-mingw32-gcc-posix || command -v x86_64-w64-mingw32-gcc || true)
[ -n "$mingw_cc" ] || { echo "x86_64-w64-mingw32-gcc is not installed" >&2; exit 2; }

started=$(date +%s%N)
work=$(mktemp -d "${TMPDIR:-/tmp}/sfx-wine.XXXXXX")
export WINEPREFIX=$win_build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TZ=Europe/Berlin LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
tmux_socket=sfx-wine-$$
keeper=
cleanup() {
  if [ -n "$keeper" ]; then
    echo exit >&9 || true
    exec 9>&-
    wait "$keeper" 2>/dev/null || true
  fi
  tmux -L "$tmux_socket" kill-server 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  if [ "${SFX_WINE_KEEP:-0}" = 1 ]; then echo "work directory: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

data=$work/data arc=$work/arc res=$work/results
mkdir -p "$data" "$arc" "$res" "$work/w" "$work/h" "$work/outside"

# ---- Wine: the prefix, then one cmd.exe that stays up. Their output goes to
# files: Wine's own processes inherit it and outlive each program.
[ -d "$WINEPREFIX" ] || echo "making the Wine prefix $WINEPREFIX"
"$wine" cmd.exe /c exit < /dev/null > "$work/prefix.log" 2>&1 ||
  { echo "Wine does not start:"; tail -n 5 "$work/prefix.log"; exit 2; }
mkfifo "$work/keeper.in"
"$wine" cmd.exe < "$work/keeper.in" > "$work/keeper.log" 2>&1 &
keeper=$!
exec 9> "$work/keeper.in"

# ---- Input files: text, noise and runs (with the run marker 90h), the
# samples, an empty file; dated in summer and in winter.
perl -e 'srand(21); my @w = qw(stub entry window code table bytes header run width packed);
  my $s = ""; while (length($s) < 200000) { $s .= $w[int rand @w] . (rand() < 0.1 ? "\r\n" : " ") }
  print substr($s, 0, 200000)' > "$data/TEXT.TXT"
perl -e 'srand(22); print pack("C*", map { int rand 256 } 1 .. 30000)' > "$data/NOISE.BIN"
perl -e 'srand(23); my $s = ""; while (length($s) < 40000) {
  $s .= chr((0x90, 0x41, 0x00, 0xFF)[int rand 4]) x (1 + int rand 200) } print $s' > "$data/RUNS.BIN"
cp "$samples/hello.txt" "$data/HELLO.TXT"
cp "$samples/poem.txt" "$data/POEM.TXT"
: > "$data/EMPTY.DAT"
touch -d '2024-07-15 12:34:56' "$data/TEXT.TXT" "$data/HELLO.TXT"
touch -d '2024-01-15 08:00:02' "$data/NOISE.BIN" "$data/POEM.TXT"
# The days of the changes, an hour after each.
touch -d '2024-03-31 03:30:00' "$data/RUNS.BIN"
touch -d '2023-10-29 03:30:00' "$data/EMPTY.DAT"
all_files=("$data/TEXT.TXT" "$data/NOISE.BIN" "$data/RUNS.BIN" "$data/POEM.TXT" "$data/EMPTY.DAT")

create() { "$pack" create -q "$@"; }

# An archive of stored entries with any names (sfxpack takes only sound
# 8.3 names): NAME FILE pairs, dated 2024-07-15 12:34:56.
raw_archive() {
  local out=$1
  shift
  perl -e '
    sub crc { my $c = 0; for my $b (unpack "C*", $_[0]) { $c ^= $b;
      for (1 .. 8) { $c = $c & 1 ? ($c >> 1) ^ 0xA001 : $c >> 1 } } $c }
    my $out = "";
    while (@ARGV) { my ($name, $file) = splice @ARGV, 0, 2;
      open my $f, "<:raw", $file or die; local $/; my $d = <$f> // "";
      $out .= pack("CCa13VvvvV", 0x1A, 2, $name, length $d, (44 << 9) | (7 << 5) | 15,
                   (12 << 11) | (34 << 5) | 28, crc($d), length $d) . $d }
    print $out, "\x1a\x00\xfe\x00"' "$@" > "$out"
}

patch_byte() { printf "$(printf '\\%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# Makes $arc/NAME.ARC.
make_archive() {
  local name=$1 out=$arc/$1.ARC
  case $name in
    m2|m3|m8|m9|m10|m11) create "$out" --method "${name#m}" "${all_files[@]}" ;;
    hello) create "$out" --method 2 "$data/HELLO.TXT" ;;
    cutend|cuthead)
      # Cut where a download may end: at the end of the last entry (no end
      # marker), or 10 bytes into a header behind it.
      create "$work/$name.arc" --method 2 "$data/HELLO.TXT" "$data/POEM.TXT"
      head -c -4 "$work/$name.arc" > "$out"
      [ "$name" = cutend ] || head -c 10 "$work/$name.arc" >> "$out" ;;
    comments)
      create "$out" --method 11 --comment $'Archive comment: \xb0\xb1\xb2\xdb \x1b[31mred\x1b[0m \x90\x01' \
        --entry-comment 'POEM.TXT=Comment of the second entry' "$data/HELLO.TXT" "$data/POEM.TXT" ;;
    crc)
      # A byte of HELLO.TXT's stored data changed: its CRC no longer matches.
      create "$out" --method 2 "$data/HELLO.TXT" "$data/POEM.TXT"
      patch_byte "$out" $((29 + 5)) 0x21 ;;
    unsupported)
      create "$work/u.arc" --method 2 "$data/HELLO.TXT"
      { printf '\x1a\x05ODD.DAT\0\0\0\0\0\0\x05\0\0\0\x21\x4a\0\0\0\0\x05\0\0\0abcde'
        cat "$work/u.arc"; } > "$out" ;;
    cp437) raw_archive "$out" $'\x90T.TXT' "$data/HELLO.TXT" $'\x82\x81\xe1.DAT' "$data/POEM.TXT" ;;
    devices)
      local names=(CON nul.txt AUX.DAT PRN COM1 lpt9.x CONIN\$ 'A.' 'B ' 'C<D')
      local pairs=() n
      for n in "${names[@]}"; do pairs+=("$n" "$data/POEM.TXT"); done
      raw_archive "$out" "${pairs[@]}" HELLO.TXT "$data/HELLO.TXT" ;;
    big)
      # One stored entry of 28 MB that takes a while to write, then another.
      head -c 28000000 /dev/urandom > "$work/BIG.DAT"
      create "$out" --method 2 "$work/BIG.DAT" "$data/HELLO.TXT" ;;
    tree)
      # HELLO.TXT and POEM.TXT with item records behind the end marker: a
      # directory, the files at paths far longer than MAX_PATH (with times
      # to the 100 ns), an empty directory and a link.
      create "$work/flat.arc" --method 2 "$data/HELLO.TXT" "$data/POEM.TXT"
      { head -c -2 "$work/flat.arc"
        perl -e 'sub rec { my ($i, $k, @f) = @_; my $d = pack("VC", $i, $k);
                   while (@f) { my ($t, $v) = splice(@f, 0, 2); $d .= pack("Cv", $t, length $v) . $v }
                   pack("CCvV", 0xfe, 2, $i & 0xffff, length $d) . $d }
                 my $deep = join("/", map { "level $_ " . ("x" x 90) } 1 .. 4);
                 print rec(0, 1, 1, "tree"), rec(0, 1, 1, "tree/empty"),
                       rec(1, 0, 1, "tree/$deep/hello world.txt", 7, pack("a13", "HELLO.TXT"),
                           3, pack("VVV", 1600000000, 0, 123456700)),
                       rec(2, 0, 1, "tree/caf\xc3\xa9/poem.txt", 7, pack("a13", "POEM.TXT")),
                       rec(0, 2, 1, "tree/link", 4, "empty"), "\xfe\x00"'; } > "$out" ;;
    bare) ;;
    *) echo "unknown archive $name" >&2; exit 2 ;;
  esac
}

# A self-extractor of the sample files made in one step, sfxpack finding the
# stub of the `target` kind (linux, windows) by its installed name; flat, so
# that the console cases see the entries under their 8.3 names.
mkdir -p "$work/stubs"
cp "$win_stub" "$work/stubs/sfxstub-win.exe"
cp "$host_stub" "$work/stubs/sfxstub"
sample_sfx() {
  SFXSTUB_DIR=$work/stubs "$pack" sfx "$2" -q --flat --target "$1" --method 11 \
    --comment $'Samples: \xb0\xdb \x1b[31mred\x1b[0m \x90\x01' --entry-comment 'POEM.TXT=Comment of the poem' \
    "$samples/data.bin" "$samples/hello.txt" "$samples/poem.txt"
}

# Self-extractor of `archive` from `stub` at `out`.
make_sfx() {
  local stub=$1 archive=$2 out=$3
  if [ "$archive" = bare ]; then
    cp "$stub" "$out"
  else
    "$pack" attach "$stub" "$arc/$archive.ARC" "$out" >/dev/null
  fi
  chmod 755 "$out"
}

. "$here/../support/suite_files.sh"

harness=(-x SFX.EXE -x SFX -x RUN.BAT -x KEYS.TXT -x OUT.TXT -x ERR.TXT -x RC.TXT -x wine.log)

# Runs cmd.exe on `dir`/RUN.BAT. Wine's processes are up: this takes tens of
# milliseconds.
run_batch() { (cd "$1" && "$wine" cmd.exe /c RUN.BAT < /dev/null > wine.log 2>&1) || true; }

# RUN.BAT: the command as typed, standard output and standard error
# redirected apart, then the exit code as %ERRORLEVEL% sees it.
write_batch() {
  local dir=$1 command=$2 input=$3
  printf '@echo off\r\nSFX.EXE %s<%s >OUT.TXT 2>ERR.TXT\r\necho %%ERRORLEVEL%% >RC.TXT\r\n' \
    "${command:+$command }" "$input" > "$dir/RUN.BAT"
}

# The words of a command tail as the host gets them: blanks separate,
# double quotes group and are dropped, backslashes are kept (as Windows
# keeps them).
split_tail() {
  local s=$1 word='' quoted=0 have=0 c i
  words=()
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    if [ "$c" = '"' ]; then
      quoted=$((1 - quoted)) have=1
    elif [ "$c" = ' ' ] && [ "$quoted" = 0 ]; then
      [ "$have" = 0 ] || words+=("$word")
      word='' have=0
    else
      word+=$c have=1
    fi
  done
  [ "$have" = 0 ] || words+=("$word")
}

run_host() {
  local dir=$1 command=$2 input=$3 words
  split_tail "$command"
  (cd "$dir" && { ./SFX.EXE ${words[@]+"${words[@]}"} < "$input" > OUT.TXT 2> ERR.TXT; echo $? > RC.TXT; }) || true
}

show() { od -A d -c "$1" | head -n "${2:-12}" || true; }

# Problems of one case go to its result file; none means it passed.
problem() { echo "$*" >> "$res/$case_id"; }

# The Windows run in `w` against the host run in `h`: exit code, console
# bytes, files and their times.
compare_runs() {
  local w=$1 h=$2 rc want f
  if [ ! -f "$w/RC.TXT" ]; then
    problem "no exit code: the run did not finish ($(tail -n 2 "$w/wine.log" 2>/dev/null | tr '\n' ' '))"
    return
  fi
  rc=$(tr -d '\r\n ' < "$w/RC.TXT") want=$(cat "$h/RC.TXT")
  [ "$rc" = "$want" ] || problem "exit code $rc, expected $want"
  if ! cmp -s "$w/OUT.TXT" "$h/OUT.TXT"; then
    problem "console bytes differ ($(cmp "$w/OUT.TXT" "$h/OUT.TXT" 2>&1 | head -n 1 || true))"
    { echo "--- Windows console"; show "$w/OUT.TXT"; echo "--- host console"; show "$h/OUT.TXT"; } >> "$res/$case_id.log"
  fi
  # Standard error, where the run had it apart: the host adds the system's
  # reason to a failure to open or make, and names paths with slashes.
  if [ -f "$w/ERR.TXT" ]; then
    sed -e 's/^\(Could not [a-z ]*[^:]*\): [A-Za-z][A-Za-z ]*\r$/\1\r/' -e '/^Could not/s,/,\\,g' \
      "$h/ERR.TXT" > "$h/ERR.WANT"
    if ! cmp -s "$w/ERR.TXT" "$h/ERR.WANT"; then
      problem "standard error differs ($(cmp "$w/ERR.TXT" "$h/ERR.WANT" 2>&1 | head -n 1 || true))"
      { echo "--- Windows stderr"; show "$w/ERR.TXT"; echo "--- host stderr"; show "$h/ERR.WANT"; } >> "$res/$case_id.log"
    fi
    rm -f "$h/ERR.WANT"
  fi
  if ! diff -r --no-dereference "${harness[@]}" "$h" "$w" > "$res/$case_id.diff" 2>&1; then
    problem "files differ: $(head -n 3 "$res/$case_id.diff" | tr '\n' ' ' || true)"
  fi
  while IFS= read -r -d '' f; do
    [ -f "$w/$f" ] || continue
    [ "$(stat -c %Y "$w/$f")" = "$(stat -c %Y "$h/$f")" ] ||
      problem "time of $f: $(date -r "$w/$f" '+%F %T %Z'), host $(date -r "$h/$f" '+%F %T %Z')"
  done < <(cd "$h" && find . -type f ! -name SFX.EXE ! -name KEYS.TXT ! -name OUT.TXT ! -name ERR.TXT ! -name RC.TXT -print0)
}

# ---- The table's cases.
table_case() {
  local id=$1 archive=$2 command=$3 keys=$4 files=$5 expect=$6
  local w=$work/w/$id h=$work/h/$id win_input=KEYS.TXT host_input=KEYS.TXT host_command=$3
  if [ "$keys" = "<NUL" ]; then win_input=NUL host_input=/dev/null keys=""; fi
  case $expect in "host "*) host_command=${expect#host } ;; esac
  make_files "$w" "$files" "$work/outside/w-$id"
  make_files "$h" "$files" "$work/outside/h-$id"
  printf -- "$keys" > "$w/KEYS.TXT"
  printf -- "$keys" > "$h/KEYS.TXT"
  make_sfx "$win_stub" "$archive" "$w/SFX.EXE"
  make_sfx "$host_stub" "$archive" "$h/SFX.EXE"
  write_batch "$w" "$command" "$win_input"
  run_batch "$w"
  run_host "$h" "$host_command" "$host_input"
  compare_runs "$w" "$h"
  # An input file that came out as it went in has its time (DOS times
  # count two-second steps).
  local f out
  for f in "${all_files[@]}"; do
    out=$w/${f##*/}
    [ -f "$out" ] && cmp -s "$out" "$f" || continue
    [ "$(stat -c %Y "$out")" = $(($(stat -c %Y "$f") / 2 * 2)) ] ||
      problem "time of ${f##*/}: $(date -r "$out" '+%F %T %Z'), packed $(date -r "$f" '+%F %T %Z')"
  done
  case $expect in
    "keep "*) [ "$(cat "$w/${expect#keep }")" = $'old\r' ] || problem "${expect#keep } was not kept" ;;
  esac
  local o
  while IFS= read -r o; do
    [ "$(cat "$o")" = $'outside\r' ] || problem "written through the link to $o"
    [ ! -L "$w/${o#"$work/outside/w-$id."}" ] || problem "${o#"$work/outside/w-$id."} is still a link"
  done < <(compgen -G "$work/outside/w-$id.*" || true)
}

# ---- Cases only Windows has.

# Device names and names Windows would change are refused; the rest of the
# archive is extracted as the host extracts a plain archive.
case_DEV() {
  local w=$work/w/DEV h=$work/h/DEV n
  mkdir -p "$w" "$h"
  make_sfx "$win_stub" devices "$w/SFX.EXE"
  make_sfx "$host_stub" hello "$h/SFX.EXE"
  write_batch "$w" "/W" NUL
  run_batch "$w"
  run_host "$h" "/W" /dev/null
  : > "$h/ERR.UNSAFE"
  for n in CON nul.txt AUX.DAT PRN COM1 lpt9.x 'CONIN$' 'A.' 'B ' 'C<D'; do
    printf 'Unsafe file name %s skipped.\r\n' "$n" >> "$h/ERR.UNSAFE"
  done
  cat "$h/ERR.UNSAFE" "$h/ERR.TXT" > "$h/ERR.ALL" && mv "$h/ERR.ALL" "$h/ERR.TXT" && rm "$h/ERR.UNSAFE"
  echo 1 > "$h/RC.TXT"
  compare_runs "$w" "$h"
}

# A target directory typed in characters outside code page 437 (the console
# shows them as "?"); an own path longer than 127 characters and than
# MAX_PATH, with blanks and such characters in it.
case_UNI() {
  local w=$work/w/UNI h=$work/h/UNI dir=$'\u65e5\u672c\u00fc'
  mkdir -p "$w/$dir" "$h/OUT"
  make_sfx "$win_stub" m11 "$w/SFX.EXE"
  make_sfx "$host_stub" m11 "$h/SFX.EXE"
  (cd "$w" && { "$wine" SFX.EXE "$dir" < /dev/null > OUT.TXT 2> wine.log; echo $? > RC.TXT; }) || true
  run_host "$h" OUT /dev/null
  mv "$h/OUT" "$h/$dir"
  compare_runs "$w" "$h"
}

case_OWN() {
  local w=$work/w/OWN h=$work/h/OWN i long=$work/own exe
  for i in 1 2 3 4 5 6; do long+=$'/Ein Ordner mit Leerzeichen \u00e4\u00f6\u00fc \u65e5\u672c '$i; done
  exe=$long/$'Selbst entpackend \u00e9\u65e5.EXE'
  mkdir -p "$w" "$h" "$long"
  make_sfx "$win_stub" hello "$exe"
  make_sfx "$host_stub" hello "$h/SFX.EXE"
  (cd "$w" && { "$wine" "$exe" < /dev/null > OUT.TXT 2> wine.log; echo $? > RC.TXT; }) || true
  run_host "$h" "" /dev/null
  compare_runs "$w" "$h"
}

# Signed afterwards (an Authenticode signature appended with a throw-away
# certificate): the archive is found through the parameter block.
case_SGN() {
  local w=$work/w/SGN h=$work/h/SGN
  mkdir -p "$w" "$h" "$work/sign"
  make_sfx "$win_stub" m10 "$work/sign/UNSIGNED.EXE"
  make_sfx "$host_stub" m10 "$h/SFX.EXE"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=sfxstub test" \
    -keyout "$work/sign/key.pem" -out "$work/sign/cert.pem" > "$work/sign/openssl.log" 2>&1
  osslsigncode sign -certs "$work/sign/cert.pem" -key "$work/sign/key.pem" -n "sfxstub test" \
    -in "$work/sign/UNSIGNED.EXE" -out "$w/SFX.EXE" > "$work/sign/sign.log" 2>&1 ||
    { problem "osslsigncode: $(tail -n 1 "$work/sign/sign.log")"; return; }
  [ "$(stat -c %s "$w/SFX.EXE")" -gt "$(stat -c %s "$work/sign/UNSIGNED.EXE")" ] ||
    problem "the signed file is no larger"
  osslsigncode extract-signature -in "$w/SFX.EXE" -out "$work/sign/sig.der" > /dev/null 2>&1 ||
    problem "no signature in the signed file"
  write_batch "$w" "" NUL
  run_batch "$w"
  run_host "$h" "" /dev/null
  compare_runs "$w" "$h"
}

# A tree from item records: directories made, files at paths longer than
# MAX_PATH with their times, an empty directory; the link skipped with a
# note; nothing flat.
case_TRE() {
  local w=$work/w/TRE deep f
  mkdir -p "$w"
  make_sfx "$win_stub" tree "$w/SFX.EXE"
  write_batch "$w" "OUT" NUL
  run_batch "$w"
  [ "$(tr -d '\r\n ' < "$w/RC.TXT" 2>/dev/null)" = 0 ] || problem "exit code $(cat "$w/RC.TXT" 2>/dev/null)"
  deep=$(perl -e 'print join("/", map { "level $_ " . ("x" x 90) } 1 .. 4)')
  f="$w/OUT/tree/$deep/hello world.txt"
  [ ${#f} -gt 300 ] || problem "the path is not long"
  cmp -s "$f" "$data/HELLO.TXT" || problem "the file at the long path is missing or differs"
  [ "$(stat -c %Y "$f" 2>/dev/null)" = 1600000000 ] || problem "the long path's time: $(stat -c %y "$f" 2>&1)"
  cmp -s "$w/OUT/tree/caf"$'\u00e9'"/poem.txt" "$data/POEM.TXT" || problem "the UTF-8 path is missing or differs"
  [ -d "$w/OUT/tree/empty" ] || problem "the empty directory is missing"
  [ ! -e "$w/OUT/tree/link" ] || problem "a link was made"
  [ ! -e "$w/OUT/HELLO.TXT" ] || problem "an entry went flat"
  grep -q 'tree/link: link not made on this system.' "$w/OUT.TXT" || problem "no note for the link: $(cat "$w/OUT.TXT")"
}

# Past 4 GiB: a sparse self-extractor of two 2 GiB entries of a method that
# is not expanded (nothing is read of them), then HELLO.TXT behind 2^32, the
# end marker and the end record; the Windows stub's 64-bit positions reach
# it, as the host stub's do, and the runs are the same.
far_sfx() {
  local stub=$1 out=$2
  perl -e 'print pack("CCa13VvvvV", 0x1A, 5, "A.BIN", 0x7FFFFFF0, (44 << 9) | (7 << 5) | 15, 0, 0, 10)' > "$out.head"
  "$pack" attach "$stub" "$out.head" "$out" > /dev/null && rm "$out.head"
  perl -e '
    sub crc { my $c = 0; for my $b (unpack "C*", $_[0]) { $c ^= $b;
      for (1 .. 8) { $c = $c & 1 ? ($c >> 1) ^ 0xA001 : $c >> 1 } } $c }
    my ($out, $hello) = @ARGV;
    open my $h, "<:raw", $hello or die; local $/; my $d = <$h>;
    open my $f, "+<:raw", $out or die;
    my $at = (-s $f) + 0x7FFFFFF0;
    seek $f, $at, 0; print $f pack("CCa13VvvvV", 0x1A, 5, "B.BIN", 0x7FFFFFF0, (44 << 9) | (7 << 5) | 15, 0, 0, 10);
    seek $f, $at + 29 + 0x7FFFFFF0, 0;
    print $f pack("CCa13VvvvV", 0x1A, 2, "HELLO.TXT", length $d, (44 << 9) | (7 << 5) | 15,
                  (12 << 11) | (34 << 5) | 28, crc($d), length $d), $d, "\x1a\x00\xfe\x00";
    close $f or die' "$out" "$data/HELLO.TXT"
  chmod 755 "$out"
}
case_FAR() {
  local w=$work/w/FAR h=$work/h/FAR
  mkdir -p "$w" "$h"
  far_sfx "$win_stub" "$w/SFX.EXE"
  far_sfx "$host_stub" "$h/SFX.EXE"
  [ "$(stat -c %s "$w/SFX.EXE")" -gt 4294967296 ] || problem "the self-extractor is not past 4 GiB"
  write_batch "$w" "" NUL
  run_batch "$w"
  run_host "$h" "" /dev/null
  compare_runs "$w" "$h"
  cmp -s "$w/HELLO.TXT" "$data/HELLO.TXT" || problem "HELLO.TXT behind 4 GiB is missing or differs"
  rm -f "$w/SFX.EXE" "$h/SFX.EXE"
}

# The samples' self-extractor: output to a pipe, the answer from a pipe.
case_PIP() {
  local w=$work/w/PIP h=$work/h/PIP
  make_files "$w" HELLO.TXT "" && make_files "$h" HELLO.TXT ""
  sample_sfx windows "$w/SFX.EXE"
  sample_sfx linux "$h/SFX.EXE"
  (cd "$w" && { printf 'y' | "$wine" SFX.EXE 2> wine.log | cat > OUT.TXT
                echo "${PIPESTATUS[1]}" > RC.TXT; }) || true
  printf 'y' > "$h/KEYS.TXT"
  run_host "$h" "" KEYS.TXT
  rm "$h/KEYS.TXT"
  compare_runs "$w" "$h"
  same_as_samples "$w"
}

# The files of the samples' self-extractor are the samples, byte for byte,
# with their times.
same_as_samples() {
  local f
  for f in data.bin hello.txt poem.txt; do
    cmp -s "$1/${f^^}" "$samples/$f" || problem "${f^^} differs from the sample"
    # DOS times count two-second steps.
    [ "$(stat -c %Y "$1/${f^^}")" = $(($(stat -c %Y "$samples/$f") / 2 * 2)) ] || problem "the time of ${f^^}"
  done
}

# Ctrl+C in the middle of an entry (SIGINT, which Wine hands to the
# console's control handler): no temporary file is left, the old file of
# that name is kept, the run ends there.
case_CTC() {
  local w=$work/w/CTC pid i rc
  make_files "$w" BIG.DAT ""
  make_sfx "$win_stub" big "$w/SFX.EXE"
  (cd "$w" && exec "$wine" SFX.EXE /W < /dev/null > OUT.TXT 2> wine.log) &
  pid=$!
  # The temporary file appears: the process is stopped at once, so that the
  # interrupt surely comes while the entry is being written.
  for ((i = 0; ; i++)); do
    if compgen -G "$w/_SFX*" > /dev/null; then
      kill -STOP "$pid" 2>/dev/null || true
      break
    fi
    if [ $((i % 1000)) -eq 999 ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
  done
  kill -INT "$pid" 2>/dev/null || true
  kill -CONT "$pid" 2>/dev/null || true
  rc=0
  wait "$pid" || rc=$?
  [ "$rc" -ne 0 ] || problem "the run was not interrupted (exit code 0)"
  [ "$(head -c 8 "$w/BIG.DAT")" = $'old\r' ] || problem "BIG.DAT was not kept"
  ! compgen -G "$w/_SFX*" > /dev/null || problem "a temporary file is left: $(cd "$w" && echo _SFX*)"
  [ ! -e "$w/HELLO.TXT" ] || problem "the run went on after Ctrl+C"
}

# The samples' self-extractor on Wine's console (a pseudo-terminal): code
# page 437 shown as its characters and no escape sequence from the comment,
# one key without Enter (junk, then yes), the files byte for byte; then
# Ctrl+C at the question.
case_CON() {
  local w=$work/w/CON q=$work/w/CONQ screen
  make_files "$w" HELLO.TXT "" && make_files "$q" POEM.TXT ""
  sample_sfx windows "$w/SFX.EXE"
  cp "$w/SFX.EXE" "$q/SFX.EXE"
  tmux -L "$tmux_socket" new-session -d -s con -x 120 -y 20 \
    "cd '$w' && '$wine' SFX.EXE 2> wine.log; echo \"rc=\$?\"; sleep 60"
  tmux -L "$tmux_socket" new-session -d -s conq -x 120 -y 20 \
    "cd '$q' && '$wine' SFX.EXE 2> wine.log; echo \"rc=\$?\"; sleep 60"
  wait_for_screen con "Overwrite it?" && tmux -L "$tmux_socket" send-keys -t con x && sleep 0.3 &&
    tmux -L "$tmux_socket" send-keys -t con y
  wait_for_screen con "rc=" || true
  screen=$(tmux -L "$tmux_socket" capture-pane -p -t con)
  local want
  for want in $'Samples: \u2591\u2588 \u2190[31mred\u2190[0m \u00c9\u263a' 'Expanding DATA.BIN Finished.' \
              'HELLO.TXT exists.  Overwrite it? [Y/N/A]:y' 'Expanding HELLO.TXT Finished.' \
              'Comment of the poem' 'Expanding POEM.TXT Finished.' 'rc=0'; do
    grep -qxF -- "$want" <<< "$screen" || problem "console: no line \"$want\""
  done
  same_as_samples "$w"
  [ -n "$screen" ] && printf '%s\n' "$screen" > "$res/CON.screen"

  wait_for_screen conq "Overwrite it?" && tmux -L "$tmux_socket" send-keys -t conq C-c
  wait_for_screen conq "rc=" || problem "Ctrl+C at the question did not end the run"
  [ "$(cat "$q/POEM.TXT")" = $'old\r' ] || problem "Ctrl+C at the question: POEM.TXT was not kept"
  ! compgen -G "$q/_SFX*" > /dev/null || problem "Ctrl+C at the question: a temporary file is left"
  grep -q 'rc=0' <<< "$(tmux -L "$tmux_socket" capture-pane -p -t conq)" &&
    problem "Ctrl+C at the question: exit code 0"
  return 0
}

wait_for_screen() {
  local i
  for ((i = 0; i < 100; i++)); do
    tmux -L "$tmux_socket" capture-pane -p -t "$1" 2>/dev/null | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  problem "console: \"$2\" did not appear"
  return 1
}

# ---- Installers: the program of an archive's run record, run after the
# extraction. PROG.EXE (built here) prints its working directory, each
# argument as the C runtime reads it, SFX_ROOT and SFX_ARCHIVE, one per
# line as NAME=[VALUE]; with an argument "mess" it first leaves files in its
# directory (a read-only one, nested directories), with "wait=PATH" it makes
# the file "waiting" there and waits for PATH to exist (10 s at most); it
# ends with the N of an argument "exit=N". RUN.CMD prints its arguments as cmd.exe hands them to
# a batch file (%1 keeps the quotes) and ends with 3. DATA.EXE is text.
# What Wine cannot show, and the host tests cover: links in the temporary
# tree (Wine 8 makes none, and shows a Linux link as what it points at);
# cmd.exe's own '%' rules (Wine's cmd.exe expands %NAME% in a quoted
# argument of /c where Windows' does not, so no argument here holds one).
inst=$work/inst
mkdir -p "$inst/files"
cat > "$inst/prog.c" <<'PROG'
#include <windows.h>
#include <stdio.h>
#include <wchar.h>
static wchar_t text[32768];
static char utf8[65536];
static void put(const char* name, const wchar_t* value) {
  if (WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8, sizeof utf8, NULL, NULL) <= 0) utf8[0] = 0;
  printf("%s=[%s]\n", name, utf8);
}
int wmain(int argc, wchar_t** argv) {
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    if (wcsncmp(argv[i], L"exit=", 5) == 0) code = _wtoi(argv[i] + 5);
    if (wcsncmp(argv[i], L"wait=", 5) == 0) {
      CloseHandle(CreateFileW(L"waiting", GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL));
      for (int n = 0; n < 1000 && GetFileAttributesW(argv[i] + 5) == INVALID_FILE_ATTRIBUTES; ++n) Sleep(10);
    }
    if (wcscmp(argv[i], L"mess") == 0) {
      CreateDirectoryW(L"made", NULL);
      CreateDirectoryW(L"made\\deep", NULL);
      HANDLE h = CreateFileW(L"made\\deep\\locked.txt", GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_READONLY, NULL);
      CloseHandle(h);
      SetFileAttributesW(L"made\\deep", FILE_ATTRIBUTE_READONLY);
    }
  }
  GetCurrentDirectoryW(32768, text);
  put("cwd", text);
  for (int i = 1; i < argc; ++i) put("arg", argv[i]);
  put("root", GetEnvironmentVariableW(L"SFX_ROOT", text, 32768) ? text : L"");
  put("archive", GetEnvironmentVariableW(L"SFX_ARCHIVE", text, 32768) ? text : L"");
  fflush(stdout);
  return code;
}
PROG
"$mingw_cc" -municode -Os -s -o "$inst/files/PROG.EXE" "$inst/prog.c" ||
  { echo "the installers' test program does not build" >&2; exit 2; }
printf '@echo off\r\necho arg1=%%1\r\necho arg2=%%2\r\necho arg3=%%3\r\necho arg4=%%4\r\necho cd=%%CD%%\r\necho root=%%SFX_ROOT%%\r\nexit /b 3\r\n' \
  > "$inst/files/RUN.CMD"
printf 'no program\r\n' > "$inst/files/DATA.EXE"
cp "$data/HELLO.TXT" "$inst/files/HELLO.TXT"
touch -d '2024-07-15 12:34:56' "$inst/files/"*
# Flat: PROG.EXE, RUN.CMD, DATA.EXE and HELLO.TXT under their 8.3 names.
# Tree: the same files at app/sub dir/prog.exe, app/run.cmd, app/data.exe
# and app/hello.txt.
mkdir -p "$inst/app/sub dir"
cp -p "$inst/files/PROG.EXE" "$inst/app/sub dir/prog.exe"
for f in RUN.CMD DATA.EXE HELLO.TXT; do cp -p "$inst/files/$f" "$inst/app/${f,,}"; done

# A self-extractor at OUT of the files, flat or as the tree (BASE), made by
# sfxpack with its run record: in a temporary directory (TEMP 1) or not, the
# program's PATH, the stored arguments.
#   run_sfx OUT BASE TEMP PATH [ARG...]
run_sfx() {
  local out=$1 base=$2 temp=$3 path=$4 a
  shift 4
  local options=(--run "$path")
  for a in "$@"; do options+=(--run-arg "$a"); done
  [ "$temp" = 0 ] || options+=(--temp)
  if [ "$base" = flat ]; then
    (cd "$inst/files" && "$pack" sfx "$out" -q --stub "$win_stub" --flat --method 2 "${options[@]}" \
      PROG.EXE RUN.CMD DATA.EXE HELLO.TXT)
  else
    (cd "$inst" && "$pack" sfx "$out" -q --stub "$win_stub" --method 2 "${options[@]}" app)
  fi || problem "sfxpack refused the installer: $path $*"
}

# Runs SFX.EXE in DIR with the command tail through cmd.exe, as write_batch
# does, with TMP and TEMP set to DIR\TEMP (made here): the case's own place
# for temporary directories.
run_installer() {
  local dir=$1 command=$2
  mkdir -p "$dir/TEMP"
  printf '@echo off\r\nset TMP=%%CD%%\\TEMP\r\nset TEMP=%%CD%%\\TEMP\r\nSFX.EXE %s<NUL >OUT.TXT 2>ERR.TXT\r\necho %%ERRORLEVEL%% >RC.TXT\r\n' \
    "${command:+$command }" > "$dir/RUN.BAT"
  run_batch "$dir"
}

# The Windows form of a path here (Wine's Z: drive).
windows_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# Checks of one run: its exit code, and lines that OUT.TXT (standard output,
# the program's included) or ERR.TXT must hold, without their CR.
expect_rc() {
  local rc
  rc=$(tr -d '\r\n ' < "$1/RC.TXT" 2>/dev/null || echo none)
  [ "$rc" = "$2" ] || problem "exit code $rc, expected $2"
}
expect_lines() {
  local file=$1 line
  shift
  for line in "$@"; do
    tr -d '\r' < "$file" | grep -qxF -- "$line" ||
      { problem "no line \"$line\" in ${file##*/}"; show "$file" 30 >> "$res/$case_id.log"; }
  done
}
expect_no_line() {
  ! tr -d '\r' < "$1" | grep -qF -- "$2" || problem "a line with \"$2\" in ${1##*/}"
}

# A flat archive's program into a target, with stored arguments (blanks, an
# empty one, quotes and backslashes) and the user's behind --; then exit
# codes 3 and 300 (Windows' whole code) passed on, into the current
# directory.
case_IRA() {
  local w=$work/w/IRA d
  mkdir -p "$w"
  run_sfx "$w/SFX.EXE" flat 0 PROG.EXE exit=0 'a b' '' 'q"uote\' 'tail\\' 'caf'$'\xc3\xa9'
  run_installer "$w" 'OUT -- "user arg" plain \"x\"'
  d=$(windows_path "$w")
  expect_rc "$w" 0
  expect_lines "$w/OUT.TXT" 'Running PROG.EXE exit=0 a b  q"uote\ tail\\ caf'$'\xc3\xa9'' user arg plain "x"' \
    "cwd=[$d\\OUT]" 'arg=[exit=0]' 'arg=[a b]' 'arg=[]' 'arg=[q"uote\]' 'arg=[tail\\]' 'arg=[caf'$'\xc3\xa9'']' \
    'arg=[user arg]' 'arg=[plain]' 'arg=["x"]' "root=[$d\\OUT]" "archive=[$d\\SFX.EXE]"
  [ "$(grep -c '^arg=' "$w/OUT.TXT")" = 9 ] || problem "$(grep -c '^arg=' "$w/OUT.TXT") arguments, expected 9"
  cmp -s "$w/OUT/HELLO.TXT" "$data/HELLO.TXT" || problem "OUT\\HELLO.TXT is missing or differs"
  [ ! -s "$w/ERR.TXT" ] || problem "standard error: $(head -c 200 "$w/ERR.TXT")"
  local code
  for code in 3 300; do
    mkdir -p "$w/c$code"
    run_sfx "$w/c$code/SFX.EXE" flat 0 PROG.EXE "exit=$code"
    run_installer "$w/c$code" "/Q"
    expect_rc "$w/c$code" "$code"
    expect_lines "$w/c$code/OUT.TXT" "cwd=[$d\\c$code]" "arg=[exit=$code]"
    expect_no_line "$w/c$code/OUT.TXT" "Running"
  done
}

# A batch file of a tree, run through cmd.exe in a temporary directory,
# which is removed after it ends with 3; the arguments reach it as single
# quoted arguments, cmd.exe's marks inside them taking no effect.
case_IRC() {
  local w=$work/w/IRC t
  mkdir -p "$w"
  run_sfx "$w/SFX.EXE" tree 1 app/run.cmd 'a&b|c' 'say "hi"' '(x)^y'
  run_installer "$w" '-- "u v"'
  expect_rc "$w" 3
  t=$(tr -d '\r' < "$w/OUT.TXT" | sed -n 's/^cd=//p')
  case $t in "$(windows_path "$w")\\TEMP\\sfx"????????) ;; *) problem "the batch file ran in \"$t\"" ;; esac
  expect_lines "$w/OUT.TXT" 'Running app/run.cmd a&b|c say "hi" (x)^y u v' 'arg1="a&b|c"' 'arg2="say ""hi"""' \
    'arg3="(x)^y"' 'arg4="u v"' "root=$t"
  expect_no_line "$w/OUT.TXT" "cd=$t\\app"  # the root is the extraction's, not the script's directory
  [ -z "$(ls -A "$w/TEMP")" ] || problem "the temporary directory is left: $(ls -A "$w/TEMP")"
  [ ! -e "$w/app" ] || problem "the tree went to the current directory"
}

# The temporary tree of a program that left read-only files and nested
# directories in it is removed whole; /K keeps it and says so; a target
# directory given means no temporary directory and nothing removed; /X
# runs nothing and extracts where it would without the record.
case_IRT() {
  local w=$work/w/IRT t
  mkdir -p "$w/gone" "$w/kept" "$w/target" "$w/x"
  run_sfx "$w/gone/SFX.EXE" tree 1 'app/sub dir/prog.exe' mess exit=5
  run_installer "$w/gone" ""
  expect_rc "$w/gone" 5
  t=$(tr -d '\r' < "$w/gone/OUT.TXT" | sed -n 's/^root=\[\(.*\)\]$/\1/p')
  case $t in "$(windows_path "$w/gone")\\TEMP\\sfx"????????) ;; *) problem "the root was \"$t\"" ;; esac
  expect_lines "$w/gone/OUT.TXT" 'Running app/sub dir/prog.exe mess exit=5' "cwd=[$t]"
  [ -z "$(ls -A "$w/gone/TEMP")" ] || problem "the temporary directory is left: $(cd "$w/gone/TEMP" && find . | head -5)"

  cp "$w/gone/SFX.EXE" "$w/kept/SFX.EXE"
  run_installer "$w/kept" "/K"
  expect_rc "$w/kept" 5
  t=$(tr -d '\r' < "$w/kept/OUT.TXT" | sed -n 's/^root=\[\(.*\)\]$/\1/p')
  expect_lines "$w/kept/OUT.TXT" "Kept $t"
  local kept=${t##*\\}
  [ "$(ls "$w/kept/TEMP")" = "$kept" ] && [ -f "$w/kept/TEMP/$kept/app/hello.txt" ] &&
    [ -f "$w/kept/TEMP/$kept/made/deep/locked.txt" ] ||
    problem "/K did not keep the tree: $(cd "$w/kept/TEMP" && find . | head -5 | tr '\n' ' ')"

  cp "$w/gone/SFX.EXE" "$w/target/SFX.EXE"
  run_installer "$w/target" "/Q OUT"
  expect_rc "$w/target" 5
  expect_lines "$w/target/OUT.TXT" "cwd=[$(windows_path "$w/target")\\OUT]"
  [ -f "$w/target/OUT/made/deep/locked.txt" ] && [ -f "$w/target/OUT/app/hello.txt" ] ||
    problem "the target given was removed or not used"
  [ -z "$(ls -A "$w/target/TEMP")" ] || problem "a temporary directory was made beside a target"

  cp "$w/gone/SFX.EXE" "$w/x/SFX.EXE"
  run_installer "$w/x" "/X"
  expect_rc "$w/x" 0
  expect_no_line "$w/x/OUT.TXT" "Running"
  expect_no_line "$w/x/OUT.TXT" "cwd="
  [ -f "$w/x/app/hello.txt" ] || problem "/X did not extract into the current directory"
  [ -z "$(ls -A "$w/x/TEMP")" ] || problem "/X made a temporary directory"
}

# A temporary directory whose path holds characters outside code page 437
# (the core gets the path as code page 437 text, which the Windows services
# map back to the path they made): the program runs there and the tree is
# removed; with /K it stays.
case_IRU() {
  local w=$work/w/IRU/$'\u20ac\u03a9\u65e5\u672c' t
  mkdir -p "$w/kept"
  run_sfx "$w/SFX.EXE" flat 1 PROG.EXE mess
  cp "$w/SFX.EXE" "$w/kept/SFX.EXE"
  run_installer "$w" ""
  expect_rc "$w" 0
  t=$(tr -d '\r' < "$w/OUT.TXT" | sed -n 's/^root=\[\(.*\)\]$/\1/p')
  case $t in "$(windows_path "$w")\\TEMP\\sfx"????????) ;; *) problem "the root was \"$t\"" ;; esac
  expect_lines "$w/OUT.TXT" "cwd=[$t]"
  [ -z "$(ls -A "$w/TEMP")" ] || problem "the temporary directory is left: $(ls -A "$w/TEMP")"
  run_installer "$w/kept" "/K"
  expect_rc "$w/kept" 0
  [ -f "$(compgen -G "$w/kept/TEMP/sfx*" | head -n 1)/made/deep/locked.txt" ] || problem "/K did not keep the tree"
}

# What runs nothing or fails: a file that is no program (exit code 7, the
# temporary tree still removed); a CRC failure (no run, exit code 1).
case_IRF() {
  local w=$work/w/IRF
  mkdir -p "$w/bad" "$w/crc"
  run_sfx "$w/bad/SFX.EXE" tree 1 app/data.exe
  run_installer "$w/bad" ""
  expect_rc "$w/bad" 7
  expect_lines "$w/bad/ERR.TXT" 'Could not run app/data.exe'
  [ -z "$(ls -A "$w/bad/TEMP")" ] || problem "the temporary directory is left"
  # HELLO.TXT's stored data changed: its CRC no longer matches.
  run_sfx "$w/crc/SFX.EXE" flat 0 PROG.EXE
  local at
  at=$(grep -obUa 'Hello, world' "$w/crc/SFX.EXE" | tail -n 1 | cut -d: -f1)
  patch_byte "$w/crc/SFX.EXE" "$at" 0x21
  run_installer "$w/crc" ""
  expect_rc "$w/crc" 1
  expect_lines "$w/crc/ERR.TXT" 'PROG.EXE not run: an entry failed or the archive is damaged.'
  expect_no_line "$w/crc/OUT.TXT" "cwd="
}

# Ctrl+C while an entry is written into the temporary directory (as
# case_CTC, from Wine's own temporary directory): the directory goes with
# everything in it, the entry being written included. Ctrl+C while the
# program runs is the program's: the stub waits for it, ends with its code
# and removes the directory.
case_IRI() {
  local w=$work/w/IRI pid i rc temp before t
  mkdir -p "$w/run"
  temp=$("$wine" winepath.exe -u 'C:\users' 2>/dev/null < /dev/null)/$("$wine" cmd.exe /c 'echo %USERNAME%' 2>/dev/null < /dev/null | tr -d '\r')/Temp
  [ -d "$temp" ] || { problem "no Wine temporary directory at $temp"; return; }
  "$pack" sfx "$w/SFX.EXE" -q --stub "$win_stub" --flat --method 2 --run PROG.EXE --temp \
    "$inst/files/PROG.EXE" "$work/BIG.DAT"
  run_sfx "$w/run/SFX.EXE" flat 1 PROG.EXE "wait=$(windows_path "$w/run/GO")" exit=4
  # Starts `dir`/SFX.EXE, stops it once a new temporary directory holds
  # `file` (a glob), sends Ctrl+C and lets it go on.
  interrupt_in_temp() {
    local dir=$1 file=$2
    before=$(ls "$temp")
    (cd "$dir" && exec "$wine" SFX.EXE < /dev/null > OUT.TXT 2> wine.log) &
    pid=$!
    t=
    for ((i = 0; ; i++)); do
      while IFS= read -r t; do
        ! grep -qxF "${t##*/}" <<< "$before" && compgen -G "$t/$file" > /dev/null && break 2
      done < <(compgen -G "$temp/sfx*" || true)
      t=
      if [ $((i % 1000)) -eq 999 ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    done
    [ -n "$t" ] && kill -STOP "$pid" 2>/dev/null || true
    kill -INT "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
  }
  interrupt_in_temp "$w" '_SFX*'
  rc=0
  wait "$pid" || rc=$?
  if [ -z "$t" ]; then
    problem "no temporary directory with the entry being written appeared"
  else
    [ "$rc" -ne 0 ] || problem "the run was not interrupted (exit code 0)"
    [ ! -e "$t" ] || problem "the temporary directory is left: $(ls -A "$t")"
    ! grep -q 'cwd=' "$w/OUT.TXT" || problem "the program ran after Ctrl+C"
  fi

  interrupt_in_temp "$w/run" waiting
  sleep 0.3
  : > "$w/run/GO"
  rc=0
  wait "$pid" || rc=$?
  [ -n "$t" ] || { problem "the program did not start waiting"; return; }
  [ "$rc" = 4 ] || problem "Ctrl+C while the program ran: exit code $rc, expected 4"
  [ ! -e "$t" ] || problem "Ctrl+C while the program ran: the temporary directory is left"
  grep -q "^cwd=" "$w/run/OUT.TXT" || problem "the program did not end its run"
}

# ---- Run them, several at a time.
for a in m2 m3 m8 m9 m10 m11 hello comments crc unsupported cp437 devices big; do make_archive "$a"; done
jobs_max=${SFX_WINE_JOBS:-8}
ids=() running=()
# Starts a case once fewer than jobs_max are running (the kept cmd.exe is
# no case: only the cases' own processes are waited for).
launch() {
  case_id=$1
  shift
  ids+=("$case_id")
  : > "$res/$case_id"
  while :; do
    local alive=() p
    for p in "${running[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
    running=("${alive[@]}")
    [ "${#running[@]}" -ge "$jobs_max" ] || break
    wait -n "${running[@]}" 2>/dev/null || true
  done
  ( "$@" ) > "$res/$case_id.log" 2>&1 &
  running+=($!)
}
launch CON case_CON
launch CTC case_CTC
while IFS='|' read -r id archive command keys files expect; do
  id=$(trim "$id")
  case $id in ''|'#'*) continue ;; esac
  launch "$id" table_case "$id" "$(trim "$archive")" "$(trim "$command")" "$(trim "$keys")" \
    "$(trim "$files")" "$(trim "$expect")"
done < "$here/cases.txt"
for c in DEV UNI OWN SGN PIP TRE FAR IRA IRC IRT IRU IRF IRI; do launch "$c" "case_$c"; done
for p in "${running[@]}"; do wait "$p" || true; done

passed=0 failed=0
for id in "${ids[@]}"; do
  if [ -s "$res/$id" ]; then
    failed=$((failed + 1))
    while IFS= read -r p; do echo "FAIL $id: $p"; done < "$res/$id"
    [ ! -s "$res/$id.log" ] || sed 's/^/     /' "$res/$id.log" | head -n 30
  else
    passed=$((passed + 1))
    echo "ok   $id"
  fi
done
elapsed=$((($(date +%s%N) - started) / 1000000))
echo "Wine suite: $((elapsed / 1000)).$((elapsed % 1000 / 100)) s, ${#ids[@]} cases, $jobs_max at a time"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
