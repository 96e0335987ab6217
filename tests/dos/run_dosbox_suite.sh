#!/usr/bin/env bash
# The DOSBox suite of sfxstub.exe.
#
#   tests/dos/run_dosbox_suite.sh BUILD_DIR
#
# BUILD_DIR holds sfxstub.exe, the host sfxstub and sfxpack. Every case of
# tests/dos/cases.txt gets a self-extractor made with sfxpack from the DOS stub
# and one from the host stub, attached to the same archive. All DOS runs go
# through one DOSBox session (one batch file; per case an output file and an
# exit-code file), headless and under a hard time limit that also ends a hung
# emulator. Each DOS run must then show the host run's console bytes, exit
# code and files, or the fixed result its case names.
#
# What DOSBox cannot show, and the host tests cover instead:
# - It does not echo keys that 01h reads from redirected input, so the echo
#   after the question (" [Y/N/A]:" on the host) is left out of the host's
#   bytes before they are compared.
# - It fakes 57h (set date and time): the files' time stamps are not compared.
# - It reports DOS 5, so the fallback own name of DOS versions below 3 is
#   never used.
# - It cannot emulate a processor below the 80386, so the start-up's message
#   for an 8086 or 80286 is not run here.
#
# Environment: SFX_DOSBOX_TIMEOUT (seconds, default 120) limits the session;
# SFX_DOSBOX_KEEP=1 keeps the work directory.
set -euo pipefail
set -f  # command tails are split into words but never globbed

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
samples=$(cd "$here/../../samples" && pwd)
dos_stub=$build/sfxstub.exe
host_stub=$build/sfxstub
pack=$build/sfxpack
for f in "$dos_stub" "$host_stub" "$pack"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f" >&2; exit 2; }
done
command -v dosbox >/dev/null || { echo "dosbox is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sfx-dosbox.XXXXXX")
if [ "${SFX_DOSBOX_KEEP:-0}" = 1 ]; then
  echo "work directory: $work"
else
  trap 'rm -rf "$work"' EXIT
fi
data=$work/data arc=$work/arc drive=$work/c hostrun=$work/host setup=$work/setup
mkdir -p "$data" "$arc" "$drive" "$hostrun" "$setup"
export LC_ALL=C

# ---- Input files: text, noise and runs (with the run marker 90h), made the
# same way on every run; the samples; an empty file.
perl -e 'srand(11); my @w = qw(the archive entry stub packed bytes window code tree
  run marker header comment expand table width dictionary literal match distance);
  my $s = ""; while (length($s) < 300000) { $s .= $w[int rand @w] . (rand() < 0.12 ? "\r\n" : " ") }
  print substr($s, 0, 300000)' > "$data/TEXT.TXT"
perl -e 'srand(12); print pack("C*", map { int rand 256 } 1 .. 40000)' > "$data/NOISE.BIN"
perl -e 'srand(13); my $s = ""; while (length($s) < 60000) {
  $s .= chr((0x90, 0x41, 0x00, 0xFF, 0x20)[int rand 5]) x (1 + int rand 300) } print $s' > "$data/RUNS.BIN"
cp "$samples/hello.txt" "$data/HELLO.TXT"
cp "$samples/poem.txt" "$data/POEM.TXT"
cp "$samples/data.bin" "$data/DATA.BIN"
: > "$data/EMPTY.DAT"
all_files=("$data/TEXT.TXT" "$data/NOISE.BIN" "$data/RUNS.BIN" "$data/POEM.TXT" "$data/DATA.BIN" "$data/EMPTY.DAT")
# The installers' programs: CHILD.COM (tests/dos/child.S) writes its command
# tail to RESULT.TXT and ends with its first digit; T.BAT shows its first
# three arguments in BAT.TXT and runs CHILD.COM; TT.BAT, for a temporary
# directory, copies CHILD.COM's RESULT.TXT to the directory above.
as --32 -o "$work/child.o" "$here/child.S"
ld -m elf_i386 -Ttext=0x100 -e _start --oformat binary -o "$data/CHILD.COM" "$work/child.o"
printf '@echo off\r\necho %%1 %%2 %%3>BAT.TXT\r\nCHILD.COM bat %%1 %%2 5\r\n' > "$data/T.BAT"
printf '@echo off\r\nCHILD.COM temp %%1\r\ncopy RESULT.TXT ..\\TEMPRES.TXT > NUL\r\n' > "$data/TT.BAT"

# Flat archives: the host program reads them as the DOS build does. The
# archives with items are made on purpose (items, packed).
create() { "$pack" create --flat "$@" >/dev/null; }

# Overwrites one byte of a file.
patch_byte() { printf "$(printf '\\%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# Makes $arc/NAME.ARC ("bare" needs none).
make_archive() {
  local name=$1 out=$arc/$1.ARC
  case $name in
    m2|m3|m8|m9|m10|m11) create "$out" --method "${name#m}" "${all_files[@]}" ;;
    mixed)
      # Entries of every method one behind the other: each method's archive
      # without its end marker and end record, then one end for all.
      local n
      mkdir -p "$work/mixed"
      : > "$out"
      for n in 2 3 8 9 10 11; do
        cp "$data/TEXT.TXT" "$work/mixed/TEXT$n.TXT"
        cp "$data/RUNS.BIN" "$work/mixed/RUNS$n.BIN"
        create "$work/mixed/$n.arc" --method "$n" "$work/mixed/TEXT$n.TXT" "$work/mixed/RUNS$n.BIN"
        head -c -4 "$work/mixed/$n.arc" >> "$out"
      done
      printf '\x1a\x00\xfe\x00' >> "$out" ;;
    hello) create "$out" --method 2 "$data/HELLO.TXT" ;;
    cutend|cuthead)
      # Cut where a download may end: at the end of the last entry (no end
      # marker), or 10 bytes into a header behind it.
      create "$work/$name.arc" --method 2 "$data/HELLO.TXT" "$data/POEM.TXT"
      head -c -4 "$work/$name.arc" > "$out"
      [ "$name" = cutend ] || head -c 10 "$work/$name.arc" >> "$out" ;;
    comments)
      create "$out" --method 11 --comment $'Archive comment\nsecond line' \
        --entry-comment 'POEM.TXT=Comment of the second entry' \
        --entry-comment 'DATA.BIN=and of the third' \
        "$data/HELLO.TXT" "$data/POEM.TXT" "$data/DATA.BIN" ;;
    longcomment)
      perl -e 'for my $i (1 .. 2500) { printf "%05d a comment line longer than the buffer\n", $i }' \
        > "$work/long.txt"
      create "$out" --method 3 --comment-file "$work/long.txt" "$data/HELLO.TXT" ;;
    resync)
      # The first archive without its end marker and end record, 100 bytes
      # of garbage without a 1Ah, then a second archive.
      create "$work/a.arc" --method 2 "$data/HELLO.TXT"
      create "$work/b.arc" --method 3 "$data/POEM.TXT" "$data/RUNS.BIN"
      { head -c -4 "$work/a.arc"; perl -e 'print "g" x 100'; cat "$work/b.arc"; } > "$out" ;;
    crc)
      # A byte of HELLO.TXT's stored data changed: its CRC no longer matches.
      create "$out" --method 2 "$data/HELLO.TXT" "$data/POEM.TXT"
      patch_byte "$out" $((29 + 5)) 0x21 ;;
    unsupported)
      # An entry of method 5 with 5 packed bytes, then a stored one.
      create "$work/a.arc" --method 2 "$data/HELLO.TXT"
      { printf '\x1a\x05ODD.DAT\0\0\0\0\0\0\x05\0\0\0\x21\x4a\0\0\0\0\x05\0\0\0abcde'
        cat "$work/a.arc"; } > "$out" ;;
    width14)
      # Method 8 whose first data byte, the largest code width, is 14.
      create "$out" --method 8 "$data/HELLO.TXT" "$data/POEM.TXT"
      patch_byte "$out" 29 14 ;;
    endonly)
      # The end marker, then the archive comment and the end record.
      printf '\x1a\x00\xfe\x01\x00\x00\x0e\x00\x00\x00Nothing inside\xfe\x00' > "$out" ;;
    names)
      # Empty stored entries whose names hold CR, BS, BEL, ESC, DEL, or no
      # NUL in the 13-byte field.
      perl -e 'for my $n ("EVIL\rGOOD.TX", "AB\b\bXY.TXT", "BEL\a.TXT", "\e[2J\e]0;X", "DEL\x7f.TXT",
                          "ABCDEFGHIJKLM") { print pack("CCa13VvvvV", 0x1a, 2, $n, 0, 0x5a21, 0x6000, 0, 0) }
                print "\x1a\x00"' > "$out" ;;
    cp437names)
      # Names with bytes of 80h and above.
      perl -e 'for my $n ("\x90TE.TXT", "\xe1\xfe\xff\xb0.\x9b") {
                 print pack("CCa13VvvvV", 0x1a, 2, $n, 0, 0x5a21, 0x6000, 0, 0) } print "\x1a\x00"' > "$out" ;;
    markerruns)
      # An entry, 300000 bytes of 1Ah, two entries and the end marker, then
      # a byte that is no record, 20000 bytes of FEh and the comment of the
      # first entry.
      create "$work/a.arc" --method 2 "$data/HELLO.TXT"
      create "$work/b.arc" --method 3 "$data/POEM.TXT" "$data/RUNS.BIN"
      { head -c -4 "$work/a.arc"; perl -e 'print "\x1a" x 300000'; head -c -2 "$work/b.arc"
        perl -e 'print "j", "\xfe" x 20000, "\xfe\x01\x01\x00\x05\x00\x00\x00found\xfe\x00"'; } > "$out" ;;
    itemsflat) create "$out" --method 2 "$data/HELLO.TXT" "$data/POEM.TXT" ;;
    packed)
      # The same files as sfxpack packs them by default: item records and
      # unique 8.3 entry names, which the DOS build extracts flat.
      "$pack" create "$out" --method 2 "$data/HELLO.TXT" "$data/POEM.TXT" >/dev/null ;;
    items)
      # itemsflat with item records behind its end marker: a directory, the
      # two files at long paths and a link. The DOS build skips them.
      [ -f "$arc/itemsflat.ARC" ] || make_archive itemsflat
      { head -c -2 "$arc/itemsflat.ARC"
        perl -e 'sub rec { my ($i, $k, @f) = @_; my $d = pack("VC", $i, $k);
                   while (@f) { my ($t, $v) = splice(@f, 0, 2); $d .= pack("Cv", $t, length $v) . $v }
                   pack("CCvV", 0xfe, 2, $i & 0xffff, length $d) . $d }
                 print rec(0, 1, 1, "docs"),
                       rec(1, 0, 1, "docs/hello world.txt", 7, pack("a13", "HELLO.TXT"), 2, pack("V", 0644)),
                       rec(2, 0, 1, "docs/sub/a poem.txt", 7, pack("a13", "POEM.TXT")),
                       rec(0, 2, 1, "docs/link", 4, "hello world.txt"), "\xfe\x00"'; } > "$out" ;;
    run0|run3|runlong|runtxt|runcrc)
      # HELLO.TXT and CHILD.COM, which runs with two stored arguments
      # (runlong: one of 130 bytes, too long for a command tail; runtxt:
      # HELLO.TXT, no program; runcrc: HELLO.TXT damaged).
      local run=(--run CHILD.COM --run-arg one --run-arg two)
      case $name in
        run3) run=(--run CHILD.COM --run-arg code --run-arg 3) ;;
        runlong) run=(--run CHILD.COM --run-arg "$(printf 'x%.0s' {1..130})") ;;
        runtxt) run=(--run HELLO.TXT) ;;
      esac
      create "$out" --method 2 "${run[@]}" "$data/HELLO.TXT" "$data/CHILD.COM"
      [ "$name" != runcrc ] || patch_byte "$out" $((29 + 5)) 0x21 ;;
    runbat) create "$out" --method 2 --run T.BAT --run-arg x --run-arg y "$data/CHILD.COM" "$data/T.BAT" ;;
    runtemp|runtempcrc)
      # The same in a temporary directory, through TT.BAT.
      create "$out" --method 2 --run TT.BAT --temp "$data/HELLO.TXT" "$data/CHILD.COM" "$data/TT.BAT"
      [ "$name" = runtemp ] || patch_byte "$out" $((29 + 5)) 0x21 ;;
    bare) ;;
    *) echo "unknown archive $name" >&2; exit 2 ;;
  esac
}

# Self-extractor of `archive` from `stub` at `out`.
make_sfx() {
  local stub=$1 archive=$2 out=$3
  if [ "$archive" = bare ]; then
    cp "$stub" "$out"
  else
    [ -f "$arc/$archive.ARC" ] || make_archive "$archive"
    "$pack" attach "$stub" "$arc/$archive.ARC" "$out" >/dev/null
  fi
  chmod 755 "$out"
}

. "$here/../support/suite_files.sh"

# What a case's program leaves, in DIR, from a blank-separated list: NAME
# (the input file $data/NAME, as extracted), NAME=FORMAT (a file with these
# bytes, a printf format without blanks) or NAME/ (a directory); NAME may
# have directories in front.
#   make_made DIR LIST
make_made() {
  local dir=$1 f
  for f in $2; do
    case $f in
      */) mkdir -p "$dir/$f" ;;
      *=*) mkdir -p "$(dirname "$dir/${f%%=*}")"; printf -- "${f#*=}" > "$dir/${f%%=*}" ;;
      *) mkdir -p "$(dirname "$dir/$f")"; cp "$data/$(basename "$f")" "$dir/$f" ;;
    esac
  done
}

# A fixed console expectation: <E:NAME> stands for the line of an entry of
# one buffer's worth expanded, as a printf format.
expand_lines() {
  perl -pe 's/<E:([^>]+)>/"Expanding $1 " . ("\\xb0" x 10) . ("\\b" x 10) . ("\\xdb" x 10) . ("\\b" x 10) . "Finished. \\r\\n"/ge'
}

# A temporary directory SFXnnnnn has digits from the clock: its name is
# made SFXnnnnn in the files and the console bytes before they are compared.
normalize_temp() {
  local x
  find "$1" -depth -type d -name 'SFX[0-9][0-9][0-9][0-9][0-9]' | while read -r x; do mv "$x" "$(dirname "$x")/SFXnnnnn"; done
  [ ! -f "$1/OUT.TXT" ] || sed -i 's/SFX[0-9]\{5\}/SFXnnnnn/g' "$1/OUT.TXT"
}

# ---- DOS helpers at the root of drive C:.
# RESET.COM ends with exit code 255: a program DOS cannot load leaves the
# previous ERRORLEVEL in place, so every case starts from 255.
printf '\xb8\xff\x4c\xcd\x21' > "$drive/RESET.COM"
# RC.BAT writes the exit code to RC.TXT; IF ERRORLEVEL tests "at least", so
# the tests go downwards, one label each (a redirection on an IF line would
# truncate RC.TXT even when the test fails).
{
  printf '@echo off\r\n'
  for n in 255 8 7 6 5 4 3 2 1; do printf 'if errorlevel %s goto e%s\r\n' "$n" "$n"; done
  printf 'echo 0>RC.TXT\r\ngoto end\r\n'
  for n in 255 8 7 6 5 4 3 2 1; do printf ':e%s\r\necho %s>RC.TXT\r\ngoto end\r\n' "$n" "$n"; done
  printf ':end\r\n'
} > "$drive/RC.BAT"
# LEAVE<n>.COM stays resident with all of its memory block but the last n
# paragraphs, which are left free for the next program:
#   mov ax,[2]; mov bx,cs; sub ax,bx; sub ax,n+1; mov dx,ax; mov ax,3100h; int 21h
leave_program() {
  local n=$(( $1 + 1 ))
  printf "\\xa1\\x02\\x00\\x8c\\xcb\\x29\\xd8\\x2d$(printf '\\x%02x\\x%02x' $((n & 255)) $((n >> 8)))\\x89\\xc2\\xb8\\x00\\x31\\xcd\\x21" \
    > "$drive/L$1.COM"
}

# The paragraphs of the stub's own block, from its MZ header: the PSP and
# the load image, then the extra paragraphs it needs (bss and stack).
mz_word() { od -An -tu2 -j "$1" -N 2 "$dos_stub" | tr -d ' '; }
last=$(mz_word 2) pages=$(mz_word 4) header=$(mz_word 8) extra=$(mz_word 10)
image=$(( (pages - (last != 0)) * 512 + last - header * 16 ))
stub_paragraphs=$(( (256 + image) / 16 + extra ))

# ---- The cases.
ids=()
declare -A c_expect
last_memory=65536
{
  printf '@echo off\r\n'
  while IFS='|' read -r id archive command keys files expect memory made env; do
    id=$(trim "$id")
    case $id in ''|'#'*) continue ;; esac
    archive=$(trim "$archive") command=$(trim "$command") keys=$(trim "$keys")
    files=$(trim "$files") expect=$(trim "$expect") memory=$(trim "$memory")
    made=$(trim "$made") env=$(trim "$env")
    ids+=("$id")
    c_expect[$id]=$expect

    make_files "$drive/$id" "$files"
    make_files "$setup/$id" "$files"
    make_made "$setup/$id" "$made"
    dos_input=KEYS.TXT host_input=KEYS.TXT
    if [ "$keys" = "<NUL" ]; then
      dos_input=NUL host_input=/dev/null keys=""
    fi
    printf -- "$keys" > "$drive/$id/KEYS.TXT"
    make_sfx "$dos_stub" "$archive" "$drive/$id/SFX.EXE"

    printf 'cd \\%s\r\n' "$id"
    if [ -n "$memory" ]; then
      [ "$memory" -lt "$last_memory" ] || { echo "$id: memory cases must come last, in decreasing order" >&2; exit 2; }
      last_memory=$memory
      leave_program $((stub_paragraphs + memory))
      printf 'C:\\L%s.COM\r\n' $((stub_paragraphs + memory))
    elif [ "$last_memory" -ne 65536 ]; then
      echo "$id: a case with all memory after a memory case" >&2; exit 2
    fi
    [ -z "$env" ] || printf 'set %s\r\n' "$env"
    printf 'C:\\RESET.COM\r\n'
    printf 'SFX.EXE %s< %s > OUT.TXT\r\n' "${command:+$command }" "$dos_input"
    printf 'call C:\\RC.BAT\r\n'
    [ -z "$env" ] || printf 'set %s=\r\n' "${env%%=*}"
    printf 'cd \\\r\n'

    if [ "$expect" = host ] || [ "${expect#flat:}" != "$expect" ]; then
      make_files "$hostrun/$id" "$files"
      printf -- "$keys" > "$hostrun/$id/KEYS.TXT"
      host_archive=$archive
      [ "$expect" = host ] || host_archive=${expect#flat:}
      make_sfx "$host_stub" "$host_archive" "$hostrun/$id/SFX"
      # shellcheck disable=SC2086  # the command tail is split into words
      # DOS has one console: the host's standard error joins its output.
      (cd "$hostrun/$id" && { ./SFX $command < "$host_input" > OUT.TXT 2>&1; echo $? > RC.TXT; } || true)
    fi
  done < "$here/cases.txt"
} > "$drive/RUN.BAT"

# ---- One DOSBox session for all DOS runs.
cat > "$work/dosbox.conf" <<EOF
[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[render]
frameskip=10
[cpu]
core=normal
cputype=386
cycles=fixed 200000
[mixer]
nosound=true
[midi]
mpu401=none
mididevice=none
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[ipx]
ipx=false
[autoexec]
mount c "$drive"
c:
call RUN.BAT
exit
EOF
limit=${SFX_DOSBOX_TIMEOUT:-120}
started=$(date +%s)
session=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  timeout -k 5 "$limit" setsid dosbox -conf "$work/dosbox.conf" -exit \
  < /dev/null > "$work/dosbox.log" 2>&1 || session=$?
echo "DOSBox session: $(( $(date +%s) - started )) s, ${#ids[@]} cases"
if [ "$session" -ne 0 ]; then
  echo "DOSBox ended with status $session (124: the time limit of $limit s)"
  tail -n 5 "$work/dosbox.log" || true
fi

# ---- Compare.
harness_files=(-x SFX.EXE -x SFX -x KEYS.TXT -x OUT.TXT -x RC.TXT)
# The host echoes the key it takes behind " [Y/N/A]:"; DOS asks " [Y/N]:",
# and DOSBox does not echo keys from redirected input.
strip_echo() { sed 's/ \[Y\/N\(\/A\)\{0,1\}\]:[^\r]*\r$/ [Y\/N]:\r/' "$1"; }
show() { od -A d -c "$1" | head -n "${2:-12}" || true; }

passed=0 failed=0
for id in "${ids[@]}"; do
  d=$drive/$id problems=()
  if [ ! -f "$d/RC.TXT" ]; then
    problems+=("no exit code: the run did not finish (hung, or the session ended)")
  else
    rc=$(tr -d '\r\n ' < "$d/RC.TXT")
    if [ "${c_expect[$id]}" = host ] || [ "${c_expect[$id]#flat:}" != "${c_expect[$id]}" ]; then
      h=$hostrun/$id
      want_rc=$(cat "$h/RC.TXT")
      strip_echo "$h/OUT.TXT" > "$work/$id.want"
      against=$h
    else
      want_rc=${c_expect[$id]%% *}
      format=${c_expect[$id]#"$want_rc"}
      printf -- "$(printf '%s' "${format# }" | expand_lines)" > "$work/$id.want"
      against=$setup/$id
    fi
    normalize_temp "$d"
    [ "$rc" = "$want_rc" ] || problems+=("exit code $rc, expected $want_rc")
    if ! cmp -s "$d/OUT.TXT" "$work/$id.want"; then
      problems+=("console bytes differ ($(cmp "$d/OUT.TXT" "$work/$id.want" 2>&1 | head -n 1 || true))")
      echo "--- $id: DOS console"; show "$d/OUT.TXT"
      echo "--- $id: expected"; show "$work/$id.want"
    fi
    if ! diff -r "${harness_files[@]}" "$against" "$d" > "$work/$id.diff" 2>&1; then
      problems+=("files differ: $(head -n 3 "$work/$id.diff" | tr '\n' ' ' || true)")
    fi
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok   $id"
  else
    failed=$((failed + 1))
    for p in "${problems[@]}"; do echo "FAIL $id: $p"; done
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
