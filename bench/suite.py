#!/usr/bin/env python3
"""Side-by-side benchmark of the self-extractor against cat, compress and gzip.

For each test file (text, a binary, incompressible bytes, long runs) and each
packing method the suite builds a self-extractor and times the stub
extracting it (`SFX /W DIR`, stdout to /dev/null) against the program that
does the same job for the peer format (`cat`, `compress -d -c`, `gzip -dc`),
alternating the two, several repetitions each. It prints the medians, the
median of the per-repetition ratios and whether each target is met, and
writes every figure to a CSV file. Then it counts instructions per output
byte with callgrind (repeatable, unlike wall time on a shared machine) and
lists where each expander spends them.

Run through bench/run.sh, which builds the release programs first.
Standard library only.
"""

import argparse
import csv
import filecmp
import os
import random
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tree_bench  # noqa: E402  (bench/tree_bench.py, beside this file)

MiB = 1 << 20
KiB = 1 << 10

# Targets: stub time / peer time (medians of the ratios), peak resident
# memory of the stub, stripped size of the stub.
RATIO_TARGET = {2: 1.2, 3: 1.5, 8: 1.0, 9: 1.0, 10: 1.0, 11: 1.0}
PEAK_RSS_TARGET_KIB = 2048
# 72 KiB since the stubs restore trees from item records (64 KiB before).
STUB_SIZE_TARGET = 72 * KiB

LZW_BITS = 13  # compress -b13: the widest code methods 8 and 9 expand


# --------------------------------------------------------------------------
# Test files

def text_corpus(size):
    """Documentation texts from /usr/share/doc, whole files in path order,
    repeated if there are too few; cut to `size` bytes."""
    paths = []
    for root, dirs, files in os.walk("/usr/share/doc"):
        dirs.sort()
        for f in sorted(files):
            paths.append(os.path.join(root, f))
    out = bytearray()
    for p in paths:
        if len(out) >= size:
            break
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        if p.endswith((".gz", ".xz", ".bz2", ".zst", ".png", ".jpg", ".gif", ".pdf")):
            continue
        try:
            with open(p, "rb") as fh:
                b = fh.read()
        except OSError:
            continue
        if not b or b"\0" in b:
            continue
        printable = sum(1 for c in b[:4096] if 32 <= c < 127 or c in (9, 10, 13))
        if printable < 0.95 * min(len(b), 4096):
            continue
        out += b
    if not out:
        lines = (f"line {i * 7919 % 1000} of the generated text\n" for i in range(size // 20))
        out = bytearray("".join(lines).encode())
    while len(out) < size:
        out += out
    return bytes(out[:size]), "documentation texts from /usr/share/doc"


def binary_corpus(size):
    """Whole ELF programs from /usr/bin in name order, cut to `size` bytes."""
    out = bytearray()
    for name in sorted(os.listdir("/usr/bin")):
        if len(out) >= size:
            break
        p = os.path.join("/usr/bin", name)
        if os.path.islink(p) or not os.path.isfile(p):
            continue
        try:
            with open(p, "rb") as fh:
                if fh.read(4) != b"\x7fELF":
                    continue
                fh.seek(0)
                out += fh.read()
        except OSError:
            continue
    while len(out) < size:
        out += bytes(random.Random(3).randbytes(size))
    return bytes(out[:size]), "ELF programs from /usr/bin"


def random_bytes(size):
    return random.Random(7).randbytes(size), "pseudo-random bytes (seed 7)"


def runs_corpus(size):
    """Runs of 1 to 2000 bytes from a small set of values (0x90 among them),
    with short literal stretches between them."""
    rng = random.Random(11)
    values = [0x00, 0xFF, 0x20, 0x90, 0x41, 0x0A, 0x55]
    parts = []
    total = 0
    while total < size:
        if rng.random() < 0.25:
            part = rng.randbytes(rng.randint(1, 40))
        else:
            length = min(2000, int(rng.expovariate(1 / 300)) + 1)
            part = bytes([rng.choice(values)]) * length
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size], "runs of repeated bytes (seed 11)"


INPUTS = [
    ("text", "text.txt", text_corpus),
    ("binary", "binary.bin", binary_corpus),
    ("random", "random.bin", random_bytes),
    ("runs", "runs.bin", runs_corpus),
]


# --------------------------------------------------------------------------
# Packed data and archives

def rle_pack(data):
    """Run-length packing with run marker 0x90: a byte 0x90 becomes 0x90 0;
    a run of three or more of another byte becomes the byte, 0x90 and the run
    length (at most 255 a pair)."""
    out = bytearray()
    pos = 0
    for m in re.finditer(rb"(.)\1{2,}|\x90", data, re.S):
        out += data[pos:m.start()]
        pos = m.end()
        b = data[m.start()]
        n = m.end() - m.start()
        if b == 0x90:
            out += b"\x90\x00" * n
            continue
        out.append(b)
        left = n - 1
        while left > 0:
            if left == 1:
                out.append(b)
                break
            k = min(left + 1, 255)
            out += bytes([0x90, k])
            left -= k - 1
    out += data[pos:]
    return bytes(out)


def parse_first_entry(archive):
    """(method, name, packed size, date, time, crc, expanded size, data offset)
    of the first entry of an archive built by sfxpack."""
    if len(archive) < 29 or archive[0] != 0x1A:
        raise RuntimeError("not an archive")
    method, name, packed, date, tm, crc, size = struct.unpack_from("<B13sIHHHI", archive, 1)
    return method, name, packed, date, tm, crc, size, 29


def archive_with(method, name, packed, date, tm, crc, size):
    """One entry and the end marker."""
    head = struct.pack("<BB13sIHHHI", 0x1A, method, name, len(packed), date, tm, crc, size)
    assert len(head) == 29
    return head + packed + b"\x1a\x00"


def check_run(argv, ok_codes=(0,), **kw):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode not in ok_codes:
        raise RuntimeError(f"{' '.join(argv)} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
    return r


def timed(argv, stdout_path, ok_codes=(0,)):
    """Runs argv with its stdout sent to stdout_path; (wall seconds, user +
    system seconds)."""
    fd = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1)])
        _, status, ru = os.wait4(pid, 0)
        t1 = time.perf_counter()
    finally:
        os.close(fd)
    code = os.waitstatus_to_exitcode(status)
    if code not in ok_codes:
        raise RuntimeError(f"{' '.join(argv)} exited with {code}")
    return t1 - t0, ru.ru_utime + ru.ru_stime


# Peak resident memory. The ru_maxrss of a child also counts the memory of
# the process it was forked from, before its exec (a Python parent: tens of
# MiB), so the program is traced instead and its VmHWM read when it is about
# to exit, when its own address space is still there.
_PTRACE_TRACEME, _PTRACE_CONT, _PTRACE_SETOPTIONS = 0, 7, 0x4200
_PTRACE_O_TRACEEXEC, _PTRACE_O_TRACEEXIT, _PTRACE_EVENT_EXIT = 0x10, 0x40, 6


def _libc():
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    return libc


def peak_rss_kib(argv, stdout_path):
    """VmHWM in KiB of argv run to its end, or None where tracing fails."""
    import ctypes
    libc = _libc()
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(fd, 1)
            if libc.ptrace(_PTRACE_TRACEME, 0, None, None) == 0:
                os.kill(os.getpid(), signal.SIGSTOP)
                os.execv(argv[0], argv)
        finally:
            os._exit(127)
    hwm = None
    _, st = os.waitpid(pid, 0)
    if not os.WIFSTOPPED(st):
        return None
    opts = ctypes.c_void_p(_PTRACE_O_TRACEEXEC | _PTRACE_O_TRACEEXIT)
    if libc.ptrace(_PTRACE_SETOPTIONS, pid, None, opts) != 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return None
    libc.ptrace(_PTRACE_CONT, pid, None, None)
    while True:
        _, st = os.waitpid(pid, 0)
        if not os.WIFSTOPPED(st):
            break
        sig, event = os.WSTOPSIG(st), st >> 16
        deliver = 0
        if sig == signal.SIGTRAP and event == _PTRACE_EVENT_EXIT:
            with open(f"/proc/{pid}/status") as fh:
                for line in fh:
                    if line.startswith("VmHWM:"):
                        hwm = int(line.split()[1])
        elif not (sig == signal.SIGTRAP and event):
            deliver = sig
        libc.ptrace(_PTRACE_CONT, pid, None, ctypes.c_void_p(deliver))
    if os.waitstatus_to_exitcode(st) != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with {os.waitstatus_to_exitcode(st)}")
    return hwm


class Tools:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.sfxpack = os.path.join(self.build, "sfxpack")
        self.stub = os.path.join(self.build, "sfxstub")
        self.cat = shutil.which("cat")
        self.gzip = shutil.which("gzip")
        self.compress = shutil.which("compress")
        for name, p in (("sfxpack", self.sfxpack), ("sfxstub", self.stub),
                        ("cat", self.cat), ("gzip", self.gzip), ("compress", self.compress)):
            if not p or not os.access(p, os.X_OK):
                sys.exit(f"missing {name}; build first (bench/run.sh) and install gzip and ncompress")
        self.valgrind = shutil.which("valgrind")
        self.stub_syms = None

    def link_stub_with_symbols(self):
        """The same objects as sfxstub, linked without stripping, so that
        callgrind can name the functions."""
        link = os.path.join(self.build, "CMakeFiles", "sfxstub.dir", "link.txt")
        try:
            with open(link) as fh:
                cmd = fh.read().strip()
        except OSError:
            return None
        cmd = re.sub(r"(^|\s)-s(?=\s)", " ", cmd)
        cmd = re.sub(r"-o\s+sfxstub(?=\s)", "-o sfxstub-syms", cmd)
        r = subprocess.run(cmd, shell=True, cwd=self.build, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        p = os.path.join(self.build, "sfxstub-syms")
        if r.returncode == 0 and os.path.exists(p):
            self.stub_syms = p
        return self.stub_syms

    def stripped_size(self):
        strip = shutil.which("strip")
        if not strip:
            return os.path.getsize(self.stub)
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "s")
            subprocess.run([strip, "-o", out, self.stub], check=True)
            return os.path.getsize(out)


class Case:
    """One row: a self-extractor and the peer that it is measured against."""

    def __init__(self, inp, method, stream, sfx, expected, peer_name, peer_argv, peer_expected,
                 peer_ok=(0,)):
        self.input = inp
        self.method = method
        self.stream = stream
        self.sfx = sfx
        self.expected = expected          # file the stub must reproduce
        self.peer_name = peer_name
        self.peer_argv = peer_argv
        self.peer_expected = peer_expected
        self.peer_ok = peer_ok
        self.stub_wall, self.stub_cpu, self.peer_wall, self.peer_cpu = [], [], [], []
        self.ratios, self.cpu_ratios = [], []
        self.peak_kib = None
        self.ir_stub = self.ir_peer = None            # per output byte
        self.ir_stub_total = self.ir_peer_total = None
        self.hot = []
        self.error = None

    @property
    def label(self):
        return f"{self.method} {self.stream}"


class Packing:
    """One method on one input: packed size and encoder time."""

    def __init__(self, inp, method, stream, packed, ms):
        self.input, self.method, self.stream, self.packed, self.ms = inp, method, stream, packed, ms


def prepare(tools, workdir, tag, inputs, size, packings=None):
    """Writes the test files of `size` bytes into workdir, packs them every
    way and returns the cases. With `packings` (a list), records the packed
    sizes and encoder times in it."""
    cases = []
    for key, fname, make in inputs:
        data, _ = make(size)
        d = os.path.join(workdir, f"{tag}-{key}")
        os.makedirs(d, exist_ok=True)
        src = os.path.join(d, fname)
        with open(src, "wb") as fh:
            fh.write(data)

        def enc(argv, out):
            t0 = time.perf_counter()
            with open(out, "wb") as fh:
                r = subprocess.run(argv, stdout=fh, stderr=subprocess.PIPE)
            ms = (time.perf_counter() - t0) * 1000
            if r.returncode not in (0, 2):   # compress says 2 when the output grew
                raise RuntimeError(f"{' '.join(argv)}: {r.stderr.decode(errors='replace')}")
            return ms

        gz = src + ".gz"
        gz_ms = enc([tools.gzip, "-9", "-n", "-c", src], gz)
        z = src + ".Z"
        z_ms = enc([tools.compress, f"-b{LZW_BITS}", "-c", src], z)
        if packings is not None:
            packings.append(Packing(key, "gzip -9", "", os.path.getsize(gz), gz_ms))
            packings.append(Packing(key, f"compress -b{LZW_BITS}", "", os.path.getsize(z), z_ms))

        # Our own encoder, one archive per method.
        own = {}
        header = None
        for m in (2, 3, 8, 9, 10, 11):
            arc = os.path.join(d, f"m{m}.arc")
            t0 = time.perf_counter()
            r = subprocess.run([tools.sfxpack, "create", arc, "--method", str(m), src],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            ms = (time.perf_counter() - t0) * 1000
            if r.returncode != 0:
                if packings is not None:
                    packings.append(Packing(key, m, "own", None, ms))
                continue
            with open(arc, "rb") as fh:
                archive = fh.read()
            e = parse_first_entry(archive)
            header = e
            if packings is not None:
                packings.append(Packing(key, m, "own" if e[0] == m else "own, stored", e[2], ms))
            if e[0] != m:
                continue  # did not shrink: stored, and timed as such in the standing table
            sfx = os.path.join(d, f"m{m}.sfx")
            check_run([tools.sfxpack, "attach", tools.stub_for_run, arc, sfx])
            own[m] = sfx
        if header is None:
            raise RuntimeError(f"sfxpack packed {src} with no method")
        _, name, _, date, tm, crc, _, _ = header

        # The ncompress streams in archives of our own making: method 9 is
        # the compress -b13 stream without its 3-byte header; method 8 is the
        # width byte and the compress stream of the run-length packed file.
        with open(z, "rb") as fh:
            zdata = fh.read()
        rle = src + ".rle"
        with open(rle, "wb") as fh:
            fh.write(rle_pack(data))
        rz = rle + ".Z"
        enc([tools.compress, f"-b{LZW_BITS}", "-c", rle], rz)
        with open(rz, "rb") as fh:
            rzdata = fh.read()
        peer_sfx = {}
        for m, packed in ((9, zdata[3:]), (8, bytes([LZW_BITS]) + rzdata[3:])):
            arc = os.path.join(d, f"m{m}nc.arc")
            with open(arc, "wb") as fh:
                fh.write(archive_with(m, name, packed, date, tm, crc, len(data)))
            sfx = os.path.join(d, f"m{m}nc.sfx")
            check_run([tools.sfxpack, "attach", tools.stub_for_run, arc, sfx])
            peer_sfx[m] = sfx
            if packings is not None:
                packings.append(Packing(key, m, "ncompress", len(packed), None))

        cat = ("cat", [tools.cat, src], src)
        zcat = ("compress -d", [tools.compress, "-d", "-c", z], src)
        rzcat = ("compress -d (rle)", [tools.compress, "-d", "-c", rz], rle)
        gzcat = ("gzip -d", [tools.gzip, "-d", "-c", gz], src)
        plan = [
            (2, "own", own.get(2), cat),
            (3, "own", own.get(3), cat),
            (8, "ncompress", peer_sfx[8], rzcat),
            (8, "own", own.get(8), zcat),
            (9, "ncompress", peer_sfx[9], zcat),
            (9, "own", own.get(9), zcat),
            (10, "own", own.get(10), zcat),
            (11, "own", own.get(11), gzcat),
        ]
        for m, stream, sfx, (pname, pargv, pexp) in plan:
            if sfx is None:
                continue
            cases.append(Case(key, m, stream, sfx, src, pname, pargv, pexp))
    return cases


# --------------------------------------------------------------------------
# Timing

def run_stub(case, outdir):
    os.mkdir(outdir)
    return timed([case.sfx, "/W", outdir], "/dev/null")


def out_file(outdir):
    names = os.listdir(outdir)
    if len(names) != 1:
        raise RuntimeError(f"{outdir}: expected one file, found {names}")
    return os.path.join(outdir, names[0])


def measure(case, reps, scratch):
    """Warm-up with checks, then `reps` alternating runs of stub and peer."""
    # Relative names: the stub takes a relative target directory.
    os.chdir(scratch)
    outdir = "x"
    peer_out = "p.out"

    def stub_once():
        return run_stub(case, outdir)

    def peer_once():
        return timed(case.peer_argv, peer_out, case.peer_ok)

    # Warm-up: both run once and their outputs are checked; the stub's peak
    # memory is taken from a traced run of its own.
    stub_once()
    if not filecmp.cmp(out_file(outdir), case.expected, shallow=False):
        raise RuntimeError(f"{case.input} {case.label}: the stub's output differs from the original")
    shutil.rmtree(outdir)
    os.mkdir(outdir)
    case.peak_kib = peak_rss_kib([case.sfx, "/W", outdir], "/dev/null")
    shutil.rmtree(outdir)
    peer_once()
    if not filecmp.cmp(peer_out, case.peer_expected, shallow=False):
        raise RuntimeError(f"{case.input} {case.peer_name}: the peer's output differs")
    os.unlink(peer_out)

    for rep in range(reps):
        if rep % 2 == 0:
            sw, sc = stub_once()
            shutil.rmtree(outdir)
            pw, pc = peer_once()
            os.unlink(peer_out)
        else:
            pw, pc = peer_once()
            os.unlink(peer_out)
            sw, sc = stub_once()
            shutil.rmtree(outdir)
        case.stub_wall.append(sw)
        case.stub_cpu.append(sc)
        case.peer_wall.append(pw)
        case.peer_cpu.append(pc)
        case.ratios.append(sw / pw)
        case.cpu_ratios.append(sc / pc if pc > 0 else float("nan"))


def empty_inputs(tools, d):
    """An empty file, a self-extractor with one empty stored entry, and the
    empty file packed by compress and by gzip, in directory d; with the peer
    commands that expand them."""
    os.makedirs(d, exist_ok=True)
    empty = os.path.join(d, "empty")
    open(empty, "wb").close()
    arc = os.path.join(d, "empty.arc")
    check_run([tools.sfxpack, "create", arc, "--method", "2", empty])
    sfx = os.path.join(d, "empty.sfx")
    check_run([tools.sfxpack, "attach", tools.stub_for_run, arc, sfx])
    ez, egz = empty + ".Z", empty + ".gz"
    with open(ez, "wb") as fh:
        subprocess.run([tools.compress, "-c", empty], stdout=fh)
    with open(egz, "wb") as fh:
        subprocess.run([tools.gzip, "-9", "-n", "-c", empty], stdout=fh)
    peers = {
        "cat": [tools.cat, empty],
        "compress -d": [tools.compress, "-d", "-c", ez],
        "compress -d (rle)": [tools.compress, "-d", "-c", ez],
        "gzip -d": [tools.gzip, "-d", "-c", egz],
    }
    return sfx, peers


def startup_costs(tools, workdir, reps):
    """Median wall time of each program on an empty input: the fixed cost
    inside every figure of the expansion table."""
    d = os.path.join(workdir, "startup")
    sfx, peers = empty_inputs(tools, d)
    os.chdir(d)
    times = {"sfxstub": []}
    for rep in range(reps + 1):
        os.mkdir("x")
        w, _ = timed([sfx, "/W", "x"], "/dev/null")
        shutil.rmtree("x")
        if rep:
            times["sfxstub"].append(w)
        for name, argv in peers.items():
            if name.endswith("(rle)"):
                continue
            w, _ = timed(argv, "p.out")
            if rep:
                times.setdefault(name, []).append(w)
    return {k: statistics.median(v) for k, v in times.items()}


# --------------------------------------------------------------------------
# Instruction counts

def callgrind(tools, argv, stdout_path, outfile, cwd):
    with open(stdout_path, "wb") as out:
        r = subprocess.run([tools.valgrind, "--tool=callgrind", f"--callgrind-out-file={outfile}"] + argv,
                           stdout=out, stderr=subprocess.PIPE, cwd=cwd)
    m = re.search(rb"Collected\s*:\s*(\d+)", r.stderr)
    if not m:
        raise RuntimeError(f"callgrind of {argv[0]} gave no count: {r.stderr[-500:]!r}")
    return int(m.group(1))


def short_name(fn):
    """lzw_expand for 'lzw_expand(unsigned char const*, ...)', unpack_group
    for 'unsigned short (anonymous namespace)::unpack_group<T>(...)'."""
    fn = fn.replace("(anonymous namespace)::", "")
    clone = re.search(r"('\d+|\.(?:constprop|isra|part|cold)[.\d]*)+$", fn)
    suffix = ""
    if clone:
        suffix, fn = clone.group(0), fn[:clone.start()]
    def strip_tail(s, open_c, close_c):
        if not s.endswith(close_c):
            return s
        depth = 0
        for i in range(len(s) - 1, -1, -1):
            if s[i] == close_c:
                depth += 1
            elif s[i] == open_c:
                depth -= 1
                if depth == 0:
                    return s[:i]
        return s
    fn = strip_tail(fn.strip(), "(", ")")
    fn = strip_tail(fn.strip(), "<", ">")
    return (fn.split()[-1] if fn.split() else fn) + suffix


def hot_spots(outfile, limit=5):
    """The functions with the largest own instruction counts, as
    (share, short name)."""
    ann = shutil.which("callgrind_annotate")
    if not ann:
        return []
    r = subprocess.run([ann, "--inclusive=no", outfile], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    spots = []
    for line in r.stdout.decode(errors="replace").splitlines():
        m = re.match(r"\s*[\d,]+\s+\(\s*([\d.]+)%\)\s+(.*?):(.*?)(?:\s+\[(.*)\])?$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        fn = short_name(m.group(3))
        obj = os.path.basename(m.group(4) or "")
        if obj.startswith(("ld-linux", "libc")):
            fn = f"{fn} [{obj.split('.so')[0]}]"
        spots.append((float(m.group(1)), fn))
        if len(spots) >= limit:
            break
    return spots


def count_instructions(tools, cases, workdir):
    """Instructions per output byte of the stub and of its peer for every
    case, less what the same program takes for an empty input."""
    cg = os.path.join(workdir, "cg")
    base_sfx, peer_base = empty_inputs(tools, cg)
    os.mkdir(os.path.join(cg, "b"))
    stub_base = callgrind(tools, [base_sfx, "/W", "b"], "/dev/null", os.path.join(cg, "b.cg"), cg)
    base_counts = {}
    for i, c in enumerate(cases):
        n = os.path.getsize(c.expected)
        outdir = os.path.join(cg, f"o{i}")
        os.mkdir(outdir)
        f = os.path.join(cg, f"stub{i}.cg")
        try:
            ir = callgrind(tools, [c.sfx, "/W", f"o{i}"], "/dev/null", f, cg)
        except RuntimeError as e:
            print(f"  callgrind of {c.input} {c.label} failed: {e}", flush=True)
            continue
        finally:
            shutil.rmtree(outdir)
        c.ir_stub_total = ir - stub_base
        c.ir_stub = c.ir_stub_total / n
        c.hot = hot_spots(f)
        if c.peer_name not in base_counts:
            base_counts[c.peer_name] = callgrind(tools, peer_base[c.peer_name], os.path.join(cg, "p.out"),
                                                 os.path.join(cg, "pb.cg"), cg)
        pir = callgrind(tools, c.peer_argv, os.path.join(cg, "p.out"), os.path.join(cg, "p.cg"), cg)
        c.ir_peer_total = pir - base_counts[c.peer_name]
        c.ir_peer = c.ir_peer_total / os.path.getsize(c.peer_expected)


# --------------------------------------------------------------------------
# Report

def source_state():
    """The commit measured, and whether the work tree differs from it."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        head = subprocess.run(["git", "-C", root, "log", "-1", "--format=%h %cd", "--date=iso"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--", "src", "tools",
                                "CMakeLists.txt"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True).stdout.splitlines()
    except OSError:
        return "unknown (no git)"
    if not head:
        return "unknown (not a git work tree)"
    return head + (f", with {len(dirty)} changed files in src/, tools/" if dirty else "")


# --------------------------------------------------------------------------
# The packer, and the standing of every figure against its target

# Method 11's encoder before it had levels: "today's" sizes are its.
BASELINE_REV = "e65daf7"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def compile_helpers(tools, workdir):
    """The copy loop (bench/copy_loop.cpp, the stub's CRC) and the baseline
    method 11 packer built from BASELINE_REV; None for one that cannot be
    built, with the reason in tools.helper_notes."""
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    tools.helper_notes = []
    tools.copy_loop = tools.baseline = None
    if not cxx:
        tools.helper_notes.append("no C++ compiler: no copy loop, no baseline")
        return
    d = os.path.join(workdir, "helpers")
    os.makedirs(d, exist_ok=True)
    codec = os.path.join(tools.build, "libsfx_codec.a")
    out = os.path.join(d, "copy_loop")
    r = subprocess.run([cxx, "-O2", "-std=c++20", "-I", os.path.join(REPO, "src"),
                        os.path.join(REPO, "bench", "copy_loop.cpp"), codec, "-o", out],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode == 0:
        tools.copy_loop = out
    else:
        tools.helper_notes.append("copy loop not built: " + r.stdout.decode(errors="replace")[-200:])
    src = subprocess.run(["git", "-C", REPO, "show", f"{BASELINE_REV}:tools/sfxpack/encode_method11.cpp"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if src.returncode != 0:
        tools.helper_notes.append(f"no baseline: git show {BASELINE_REV} failed")
        return
    b = os.path.join(d, "baseline")
    os.makedirs(b, exist_ok=True)
    with open(os.path.join(b, "encode_method11.cpp"), "wb") as fh:
        fh.write(src.stdout)
    with open(os.path.join(b, "encoders.h"), "w") as fh:
        fh.write("#pragma once\n#include <cstdint>\n#include <vector>\n"
                 "using Bytes = std::vector<uint8_t>;\nBytes encode_method11(const Bytes& data);\n")
    with open(os.path.join(b, "main.cpp"), "w") as fh:
        fh.write('#include <cstdio>\n#include "encoders.h"\n'
                 "int main(int argc, char** argv) {\n"
                 '  FILE* in = std::fopen(argv[1], "rb");\n  if (!in) return 2;\n  Bytes data;\n'
                 "  for (int c; (c = std::fgetc(in)) != EOF;) data.push_back(static_cast<uint8_t>(c));\n"
                 "  Bytes packed = encode_method11(data);\n"
                 '  FILE* out = std::fopen(argv[2], "wb");\n'
                 "  std::fwrite(packed.data(), 1, packed.size(), out);\n  return std::fclose(out) ? 1 : 0;\n}\n")
    exe = os.path.join(b, "baseline")
    r = subprocess.run([cxx, "-O2", "-std=c++20", "-I", b, os.path.join(b, "encode_method11.cpp"),
                        os.path.join(b, "main.cpp"), "-o", exe], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if r.returncode == 0:
        tools.baseline = exe
    else:
        tools.helper_notes.append("baseline not built: " + r.stdout.decode(errors="replace")[-200:])


PACK_PEERS = [
    ("gzip -6", ["gzip", "-6", "-n", "-c"]),
    ("gzip -9", ["gzip", "-9", "-n", "-c"]),
    ("libdeflate-gzip -6", ["libdeflate-gzip", "-6", "-c"]),
    ("libdeflate-gzip -12", ["libdeflate-gzip", "-12", "-c"]),
    ("pigz -6", ["pigz", "-6", "-n", "-c"]),
    ("pigz -9", ["pigz", "-9", "-n", "-c"]),
    ("zstd -3", ["zstd", "-3", "-q", "-c"]),
    ("zstd -19", ["zstd", "-19", "-q", "-c"]),
]


class Figure:
    """One row of the standing table: a value against its limit."""

    def __init__(self, name, value, limit, note=""):
        self.name, self.value, self.limit, self.note = name, value, limit, note

    @property
    def met(self):
        return self.value is not None and self.value <= self.limit

    def verdict(self):
        if self.value is None:
            return "not measured" + (f" ({self.note})" if self.note else "")
        if self.met:
            return "met"
        return f"MISSED by {(self.value / self.limit - 1) * 100:.2f}%"


def median_ratio(run_a, run_b, reps):
    """Runs a and b alternately `reps` times; (median of a/b, median a, median b)."""
    ratios, ta, tb = [], [], []
    for rep in range(reps):
        if rep % 2 == 0:
            a = run_a()
            b = run_b()
        else:
            b = run_b()
            a = run_a()
        ta.append(a)
        tb.append(b)
        ratios.append(a / b)
    return statistics.median(ratios), statistics.median(ta), statistics.median(tb)


def wall(argv, stdout_path="/dev/null", cwd=None):
    old = os.getcwd()
    if cwd:
        os.chdir(cwd)
    try:
        return timed(argv, stdout_path)[0]
    finally:
        os.chdir(old)


def small_files(d, count, seed=13):
    """`count` text files of 200 to 8000 bytes named F0000.TXT and on."""
    text, _ = text_corpus(4 * MiB)
    rng = random.Random(seed)
    os.makedirs(d, exist_ok=True)
    names = []
    for i in range(count):
        n = rng.randint(200, 8000)
        at = rng.randrange(0, len(text) - n)
        name = f"F{i:04d}.TXT"
        with open(os.path.join(d, name), "wb") as fh:
            fh.write(text[at:at + n])
        names.append(name)
    return names


def garbage_archive(tools, d, size=30_000_000):
    """A self-extractor whose one entry lies behind `size` bytes of damage:
    random bytes with a marker every 256 bytes that starts no sound header."""
    os.makedirs(d, exist_ok=True)
    hello = os.path.join(d, "hello.txt")
    with open(hello, "wb") as fh:
        fh.write(b"hello\n")
    arc = os.path.join(d, "hello.arc")
    check_run([tools.sfxpack, "create", arc, "--method", "2", hello])
    g = bytearray(random.Random(5).randbytes(size)).replace(b"\x1a", b"\x1b")
    for i in range(0, size - 2, 256):
        g[i], g[i + 1] = 0x1A, 0xFF
    with open(arc, "rb") as fh:
        entry = fh.read()
    damaged = os.path.join(d, "damaged.arc")
    with open(damaged, "wb") as fh:
        fh.write(bytes(g) + entry)
    sfx = os.path.join(d, "DAMAGED.EXE")
    check_run([tools.sfxpack, "attach", tools.stub, damaged, sfx])
    return sfx


def standing(tools, workdir, inputs, size, reps, quick, expansion_cases, say):
    """The figures of the packer and of extraction against their targets;
    returns (figures, csv rows)."""
    figs = []
    rows = []
    d = os.path.join(workdir, "standing")
    os.makedirs(d, exist_ok=True)
    compile_helpers(tools, workdir)
    have = {name: all(shutil.which(a) for a in argv[:1]) for name, argv in PACK_PEERS}
    pack_reps = max(3, reps // 2)

    # ---- method 11 levels against gzip, per file of the corpus
    say()
    say(f"Packing the bench corpus ({size / MiB:g} MiB a file), medians of {pack_reps} alternating runs; "
        f"sfxpack create --method 11 with every core (-j {os.cpu_count()}) and with -j 1")
    prow = []
    per_input = {}
    for key, fname, make in inputs:
        if key == "random":
            continue   # stored by the rule whatever the level
        data, _ = make(size)
        src = os.path.join(d, fname)
        with open(src, "wb") as fh:
            fh.write(data)
        base_size = base_s = None
        if tools.baseline:
            out = os.path.join(d, "base.m11")
            base_s = wall([tools.baseline, src, out])
            base_size = os.path.getsize(out)
        peers = {}
        for name, argv in PACK_PEERS:
            if not have[name]:
                continue
            exe = shutil.which(argv[0])
            out = os.path.join(d, "peer.out")
            peers[name] = (exe, argv, out)
        arc = os.path.join(d, "p.arc")

        def own(level, jobs=None):
            argv = [tools.sfxpack, "create", "-q", arc, "--method", "11", "--level", str(level)]
            if jobs:
                argv += ["-j", str(jobs)]
            return lambda: wall(argv + [src])

        def peer(name):
            exe, argv, out = peers[name]
            return lambda: wall([exe] + argv[1:] + [src], out)

        res = {"baseline_size": base_size, "baseline_s": base_s}
        for level, against in ((1, "gzip -6"), (6, "gzip -6"), (9, "gzip -9"), (12, "gzip -9")):
            r, t_own, t_peer = median_ratio(own(level), peer(against), pack_reps)
            packed = parse_first_entry(open(arc, "rb").read())[2]
            r1, t1, _ = median_ratio(own(level, 1), peer(against), 3 if level < 9 else 1)
            res[level] = dict(ratio=r, ratio_j1=r1, s=t_own, s_j1=t1, peer=against, peer_s=t_peer,
                              size=packed)
            prow.append([key, f"level {level}", packed,
                         f"{packed / base_size:.4f}" if base_size else "-",
                         ms(t_own), ms(t1), against, ms(t_peer), f"{r:.2f}", f"{r1:.2f}"])
            rows.append({"input": key, "bytes": size, "method": 11, "stream": f"level {level}",
                         "peer": against, "packed_bytes": packed,
                         "vs_baseline": round(packed / base_size, 4) if base_size else "",
                         "encode_ms": round(t_own * 1000, 1), "encode_ms_j1": round(t1 * 1000, 1),
                         "peer_ms_median": round(t_peer * 1000, 1), "ratio_median": round(r, 4),
                         "ratio_j1": round(r1, 4)})
        if base_size:
            prow.append([key, "before levels", base_size, "1.0000", ms(base_s), ms(base_s), "", "", "", ""])
        for name in peers:
            t = statistics.median(peer(name)() for _ in range(pack_reps))
            psize = os.path.getsize(peers[name][2])
            prow.append([key, name, psize, f"{psize / base_size:.4f}" if base_size else "-", ms(t), "",
                         "", "", "", ""])
            rows.append({"input": key, "bytes": size, "method": name, "stream": "peer",
                         "packed_bytes": psize, "encode_ms": round(t * 1000, 1)})
        per_input[key] = res
    say(fmt_table(["file", "packer", "packed", "/before", "ms", "ms -j1", "peer", "peer ms",
                   "ratio", "ratio -j1"], prow, "llrrrrlrrr"))
    say("  /before: size against method 11 before it had levels (one lazy parse, then parses of least "
        f"cost; {BASELINE_REV}); before levels: that encoder alone, without archive or check")
    say("  sfxpack times include reading the file, the check by expansion and writing the archive")

    def worst(level, field):
        vals = [(r[level][field], k) for k, r in per_input.items()]
        return max(vals) if vals else (None, "")

    def worst_size(level):
        vals = [(r[level]["size"] / r["baseline_size"], k) for k, r in per_input.items() if r["baseline_size"]]
        return max(vals) if vals else (None, "no baseline")

    for level, limit_t, limit_s, t_name in ((6, 1.0, 1.02, "gzip -6"), (9, 1.0, 1.0, "gzip -9"),
                                            (12, 5.0, 0.97, "gzip -9")):
        v, where = worst(level, "ratio")
        v1, where1 = worst(level, "ratio_j1")
        figs.append(Figure(f"level {level} pack time / {t_name}", v, limit_t,
                           note=f"worst: {where}; with -j 1 {v1:.2f} ({where1})" if v is not None else ""))
        s, where = worst_size(level)
        figs.append(Figure(f"level {level} size / before levels", s, limit_s, note=f"worst: {where}"))

    # ---- many small files against zip -9
    count = 1000 if quick else 10000
    sd = os.path.join(d, "small")
    names = small_files(sd, count)
    arc = os.path.join(d, "small.arc")
    zipf = os.path.join(d, "small.zip")
    zip_exe = shutil.which("zip")
    if zip_exe:
        def zip_small():
            if os.path.exists(zipf):
                os.unlink(zipf)
            return wall([zip_exe, "-9", "-q", zipf] + names, cwd=sd)

        for method in (None, "11"):
            def pack_small():
                if os.path.exists(arc):
                    os.unlink(arc)
                return wall([tools.sfxpack, "create", "-q", arc] + (["--method", method] if method else []) + names,
                            cwd=sd)
            r, ts, tz = median_ratio(pack_small, zip_small, 3)
            with open(arc, "rb") as fh:
                m = parse_first_entry(fh.read(64))[0]
            label = f"default method (here {m})" if method is None else f"method {method} level 6"
            figs.append(Figure(f"{count} small files, {label}, pack time / zip -9 -q", r, 1.0,
                               note=f"{ts * 1000:.0f} ms against {tz * 1000:.0f} ms; archive "
                                    f"{os.path.getsize(arc)} bytes, zip {os.path.getsize(zipf)}"))
            rows.append({"input": f"{count} small files", "method": m, "stream": "pack", "peer": "zip -9 -q",
                         "encode_ms": round(ts * 1000, 1), "peer_ms_median": round(tz * 1000, 1),
                         "ratio_median": round(r, 4), "packed_bytes": os.path.getsize(arc)})
    else:
        figs.append(Figure("small files pack time / zip -9 -q", None, 1.0, note="zip not installed"))

    # ---- peak memory of the packer, one 28 MiB entry
    big = os.path.join(d, "big.bin")
    t, _ = text_corpus(14 * MiB)
    b, _ = binary_corpus(14 * MiB)
    with open(big, "wb") as fh:
        fh.write(t + b)
    n = os.path.getsize(big)
    limit_kib = (64 * MiB + 6 * n) / KiB
    for level in (6, 12):
        kib = peak_rss_kib([tools.sfxpack, "create", os.path.join(d, "big.arc"), "--method", "11",
                            "--level", str(level), big], "/dev/null")
        figs.append(Figure(f"packer peak RSS, one 28 MiB entry, level {level} (MiB)",
                           kib / 1024 if kib else None, limit_kib / 1024,
                           note="64 MiB + 6 bytes per input byte"))
        rows.append({"input": "28 MiB entry", "method": 11, "stream": f"level {level} peak RSS",
                     "stub_peak_kib": kib, "target": round(limit_kib)})
    os.unlink(big)

    # ---- extraction: stored against cat and the copy loop, random data
    scratch = os.path.join(d, "run")
    os.makedirs(scratch, exist_ok=True)
    data, _ = random_bytes(size)
    src = os.path.join(d, "random.bin")
    with open(src, "wb") as fh:
        fh.write(data)
    arc = os.path.join(d, "r.arc")
    check_run([tools.sfxpack, "create", arc, "--method", "11", src])
    with open(arc, "rb") as fh:
        stored_method = parse_first_entry(fh.read(64))[0]
    sfx = os.path.join(d, "R.EXE")
    check_run([tools.sfxpack, "attach", tools.stub, arc, sfx])
    cases = [Case("random", 2, "own", sfx, src, "cat", [tools.cat, src], src)]
    if tools.copy_loop:
        cases.append(Case("random", 2, "own", sfx, src, "64 KiB read-write-CRC loop",
                          [tools.copy_loop, src, "/dev/stdout"], src))
    gz = os.path.join(d, "random.gz")
    if shutil.which("libdeflate-gzip") and shutil.which("libdeflate-gunzip"):
        with open(gz, "wb") as fh:
            subprocess.run(["libdeflate-gzip", "-6", "-c", src], stdout=fh, check=True)
        cases.append(Case("random", 11, f"stored by the rule (method {stored_method})", sfx, src,
                          "libdeflate-gunzip", [shutil.which("libdeflate-gunzip"), "-c", gz], src))
    for c in cases:
        print(f"timing {c.input} {c.label} vs {c.peer_name}...", flush=True)
        measure(c, reps, scratch)
    limits = {"cat": 1.2, "64 KiB read-write-CRC loop": 1.05, "libdeflate-gunzip": 1.2}
    for c in cases:
        r = statistics.median(c.ratios)
        name = ("stored extraction" if c.method == 2 else "random data, method 11") + f" / {c.peer_name}"
        figs.append(Figure(name, r, limits[c.peer_name],
                           note=f"{statistics.median(c.stub_wall) * 1000:.1f} ms against "
                                f"{statistics.median(c.peer_wall) * 1000:.1f} ms"))
        rows.append({"input": "random", "bytes": size, "method": c.method, "stream": c.stream,
                     "peer": c.peer_name, "ratio_median": round(r, 4),
                     "stub_ms_median": round(statistics.median(c.stub_wall) * 1000, 3),
                     "peer_ms_median": round(statistics.median(c.peer_wall) * 1000, 3)})
    if not tools.copy_loop:
        figs.append(Figure("stored extraction / 64 KiB read-write-CRC loop", None, 1.05,
                           note="; ".join(tools.helper_notes)))

    # ---- method 10 against compress -d, from the expansion table
    m10 = [(statistics.median(c.ratios), c.input) for c in expansion_cases
           if c.method == 10 and not c.error and c.ratios]
    if m10:
        v, where = max(m10)
        figs.append(Figure("method 10 extraction / compress -d", v, 1.0, note=f"worst: {where}"))
    else:
        figs.append(Figure("method 10 extraction / compress -d", None, 1.0, note="not in this run"))

    # ---- damage: 30 MB of garbage before an entry
    gsfx = garbage_archive(tools, os.path.join(d, "garbage"))
    os.chdir(scratch)
    times = []
    for _ in range(3):
        if os.path.isdir("x"):
            shutil.rmtree("x")
        os.mkdir("x")
        times.append(timed([gsfx, "/W", "x"], "/dev/null")[0])
    shutil.rmtree("x")
    figs.append(Figure("30 MB of damage before an entry, stub wall time (s)", statistics.median(times), 1.0,
                       note="both passes scan it"))
    rows.append({"input": "30 MB damage", "method": 2, "stream": "resync",
                 "stub_ms_median": round(statistics.median(times) * 1000, 1)})
    return figs, rows


# --------------------------------------------------------------------------
# On the machine's disk: the five figures of extraction and packing

# The limits of the disk table: stub (or packer) time over its peer's.
DISK_LIMITS = [
    ("stored vs cat", 1.2),
    ("method 3 vs cat", 1.5),
    ("method 10 vs compress -d", 1.0),
    ("method 11 vs libdeflate-gunzip", 1.0),
    ("level 6 pack, -j 1, vs gzip -6", 1.5),
]


def filesystem_type(path):
    r = subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout.strip() or "unknown"


def cachegrind(tools, argv, stdout_path, cwd):
    """Instructions, D1 and last-level misses and mispredicted branches of
    argv under cachegrind's simulation, as a dict."""
    out = os.path.join(cwd, "cachegrind.out")
    with open(stdout_path, "wb") as fh:
        r = subprocess.run([tools.valgrind, "--tool=cachegrind", "--cache-sim=yes", "--branch-sim=yes",
                            f"--cachegrind-out-file={out}"] + argv,
                           stdout=fh, stderr=subprocess.PIPE, cwd=cwd)
    if os.path.exists(out):
        os.unlink(out)
    text = r.stderr.decode(errors="replace")
    counts = {}
    for key, pattern in (("ins", r"I\s+refs:\s+([\d,]+)"), ("d1", r"D1\s+misses:\s+([\d,]+)"),
                         ("ll", r"LL misses:\s+([\d,]+)"), ("mispredicts", r"Mispredicts:\s+([\d,]+)")):
        m = re.search(pattern, text)
        if m:
            counts[key] = int(m.group(1).replace(",", ""))
    if "ins" not in counts:
        raise RuntimeError(f"cachegrind of {argv[0]} gave no count: {text[-300:]!r}")
    return counts



def disk_cases(prepared, unzip):
    """The disk figures' cases among `prepared`: the stub's own output of
    methods 2, 3, 10 and 11, method 11 against libdeflate-gunzip (left out
    where it is missing)."""
    for c in prepared:
        if c.stream != "own" or c.method not in (2, 3, 10, 11):
            continue
        if c.method == 11:
            if not unzip:
                continue
            c.peer_name, c.peer_argv = "libdeflate-gunzip", [unzip, "-c", c.expected + ".gz"]
        yield c

def disk_mode(tools, a, say):
    """The stub against cat, compress -d and libdeflate-gunzip, and the
    packer on one core against gzip -6, with every file on the disk that
    holds the build directory; returns the csv rows."""
    size = int((a.size if a.size else (2 if a.quick else 12)) * MiB)
    reps = a.reps or (7 if a.quick else 21)
    cg_size = (a.cg_size or (128 if a.quick else 512)) * KiB
    want = a.inputs.split(",") if a.inputs else ["text", "binary", "runs"]
    inputs = [i for i in INPUTS if i[0] in want]
    unzip = shutil.which("libdeflate-gunzip")
    workdir = a.workdir or os.path.join(tools.build, "disk")
    if os.path.isdir(workdir) and not a.workdir:
        shutil.rmtree(workdir)
    os.makedirs(workdir, exist_ok=True)
    workdir = os.path.abspath(workdir)
    fs = filesystem_type(workdir)
    say(f"sfxstub on the disk: {len(inputs)} files of {size / MiB:g} MiB, {reps} paired runs, "
        f"scratch {workdir} ({fs}), {os.cpu_count()} cpus")
    if fs in ("tmpfs", "ramfs"):
        say("  warning: the scratch directory is in memory, not on a disk")
    say(f"  source: {source_state()}")
    print("packing...", flush=True)
    cases = list(disk_cases(prepare(tools, workdir, "d", inputs, size), unzip))
    scratch = os.path.join(workdir, "run")
    os.makedirs(scratch, exist_ok=True)
    for c in cases:
        print(f"timing {c.input} {c.label} vs {c.peer_name}...", flush=True)
        measure(c, reps, scratch)

    # Packing on one core: the default level, against gzip -6.
    packs = []
    for key, fname, _ in inputs:
        if key == "runs":
            continue
        src = os.path.join(workdir, f"d-{key}", fname)
        arc = os.path.join(workdir, "pack.arc")
        print(f"timing {key} level 6 -j 1 vs gzip -6...", flush=True)
        r, t_own, t_gz = median_ratio(
            lambda: wall([tools.sfxpack, "create", "-q", arc, "--method", "11", "--level", "6", "-j", "1", src]),
            lambda: wall([tools.gzip, "-6", "-n", "-c", src], os.path.join(workdir, "pack.gz")),
            max(3, reps // 3))
        packed = parse_first_entry(open(arc, "rb").read(64))[2]
        packs.append((key, r, t_own, t_gz, packed, os.path.getsize(os.path.join(workdir, "pack.gz"))))

    # The counts behind the times, on the first cg_size bytes of each file.
    counts = {}
    if not a.no_callgrind and tools.valgrind:
        print("counting (cachegrind)...", flush=True)
        cg_dir = os.path.join(workdir, "cg")
        # What each program counts on an empty input is taken off.
        base_sfx, base_peers = empty_inputs(tools, cg_dir)
        if unzip:
            base_peers["libdeflate-gunzip"] = [unzip, "-c", base_peers["gzip -d"][-1]]
        os.mkdir(os.path.join(cg_dir, "o"))
        base_stub = cachegrind(tools, [base_sfx, "/W", "o"], "/dev/null", cg_dir)
        shutil.rmtree(os.path.join(cg_dir, "o"))
        base = {}

        def less(a, b, n):
            return {k: max(0, v - b.get(k, 0)) / n for k, v in a.items()}

        for c in disk_cases(prepare(tools, cg_dir, "c", inputs, cg_size), unzip):
            n = os.path.getsize(c.expected)
            os.mkdir(os.path.join(cg_dir, "o"))
            try:
                stub = cachegrind(tools, [c.sfx, "/W", "o"], "/dev/null", cg_dir)
                peer = cachegrind(tools, c.peer_argv, os.path.join(cg_dir, "p.out"), cg_dir)
            finally:
                shutil.rmtree(os.path.join(cg_dir, "o"))
            if c.peer_name not in base:
                base[c.peer_name] = cachegrind(tools, base_peers[c.peer_name], os.path.join(cg_dir, "p.out"),
                                               cg_dir)
            counts[(c.input, c.method)] = (less(stub, base_stub, n), less(peer, base[c.peer_name], n))

    rows, csv_rows = [], []

    def per_byte(cnt, key, scale=1.0, digits=1):
        return f"{cnt[key] * scale:.{digits}f}" if cnt and key in cnt else "-"

    figures = {name: [] for name, _ in DISK_LIMITS}
    for c in cases:
        r = statistics.median(c.ratios)
        name = {2: "stored vs cat", 3: "method 3 vs cat", 10: "method 10 vs compress -d",
                11: "method 11 vs libdeflate-gunzip"}[c.method]
        figures[name].append((r, c.input))
        st, pe = counts.get((c.input, c.method), (None, None))
        rows.append([name, c.input, ms(statistics.median(c.stub_wall)), ms(statistics.median(c.peer_wall)),
                     f"{r:.2f}", f"{min(c.ratios):.2f}-{max(c.ratios):.2f}",
                     f"{statistics.median(c.cpu_ratios):.2f}",
                     per_byte(st, "ins"), per_byte(pe, "ins"), per_byte(st, "d1", KiB), per_byte(pe, "d1", KiB),
                     per_byte(st, "ll", KiB), per_byte(pe, "ll", KiB),
                     per_byte(st, "mispredicts", KiB), per_byte(pe, "mispredicts", KiB),
                     c.peak_kib if c.peak_kib is not None else "n/a"])
        csv_rows.append({"input": c.input, "bytes": size, "method": c.method, "stream": "disk",
                         "peer": c.peer_name, "reps": reps,
                         "stub_ms_median": round(statistics.median(c.stub_wall) * 1000, 3),
                         "peer_ms_median": round(statistics.median(c.peer_wall) * 1000, 3),
                         "ratio_median": round(r, 4), "cpu_ratio_median": round(statistics.median(c.cpu_ratios), 4),
                         "ratio_min": round(min(c.ratios), 4), "ratio_max": round(max(c.ratios), 4),
                         "stub_instr_per_byte": round(st["ins"], 2) if st else "",
                         "peer_instr_per_byte": round(pe["ins"], 2) if pe else "",
                         "stub_peak_kib": c.peak_kib})
    for key, r, t_own, t_gz, packed, gz_size in packs:
        name = "level 6 pack, -j 1, vs gzip -6"
        figures[name].append((r, key))
        rows.append([name, key, ms(t_own), ms(t_gz), f"{r:.2f}", "", "", "", "", "", "", "", "", "", "",
                     f"{packed / gz_size:.3f} of gzip's size"])
        csv_rows.append({"input": key, "bytes": size, "method": 11, "stream": "disk, level 6 -j 1",
                         "peer": "gzip -6", "ratio_median": round(r, 4), "encode_ms_j1": round(t_own * 1000, 1),
                         "peer_ms_median": round(t_gz * 1000, 1), "packed_bytes": packed})
    say()
    say(fmt_table(["figure", "file", "ms", "peer ms", "ratio", "range", "cpu", "ins/B", "peer",
                   "D1/KiB", "peer", "LL/KiB", "peer", "mispr/KiB", "peer", "peak KiB"],
                  rows, "llrrrrrrrrrrrrrl"))
    say("  ratio: median of the paired ratios of wall time (runs alternate, first one then the other), "
        "range: their lowest and highest; cpu: the same for user+system time")
    if counts:
        say(f"  counts per output byte (misses and mispredicted branches per KiB written): cachegrind's "
            f"simulation on the first {cg_size // KiB} KiB of each file, less the same program's counts "
            "on an empty input;\n  cat copies inside the kernel, where cachegrind sees nothing, and so "
            "does the stub for stored data")
    say()
    trows = []
    for name, limit in DISK_LIMITS:
        vals = figures[name]
        if not vals:
            trows.append([name, f"<= {limit}", "-", "not measured"])
            continue
        worst, where = max(vals)
        trows.append([name, f"<= {limit}", f"{worst:.2f} ({where})",
                      "met" if worst <= limit else f"MISSED x{worst / limit:.2f}"])
        csv_rows.append({"input": "disk", "method": name, "ratio_median": round(worst, 4),
                         "target": limit, "met": worst <= limit})
    peaks = [c.peak_kib for c in cases if c.peak_kib is not None]
    if peaks:
        trows.append(["stub peak resident memory", f"<= {PEAK_RSS_TARGET_KIB} KiB", f"{max(peaks)} KiB",
                      "met" if max(peaks) <= PEAK_RSS_TARGET_KIB else "MISSED"])
    stub_size = tools.stripped_size()
    trows.append(["sfxstub stripped size", f"<= {STUB_SIZE_TARGET} B", f"{stub_size} B",
                  "met" if stub_size <= STUB_SIZE_TARGET else "MISSED"])
    say("Targets on the disk (worst file)")
    say(fmt_table(["figure", "limit", "worst", "verdict"], trows, "llrl"))
    if not a.keep and not a.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return csv_rows


def plot_standing(figs, base):
    """A bar per figure: its value over its limit (1 is the limit), green
    when met; gnuplot writes BASE.svg and BASE.png. Returns the paths
    written, none without gnuplot."""
    gp = shutil.which("gnuplot")
    shown = [f for f in figs if f.value is not None]
    if not gp or not shown:
        return []
    dat = base + ".dat"
    with open(dat, "w") as fh:
        for i, f in enumerate(reversed(shown)):
            label = f.name.replace('"', "'")
            fh.write(f'{i} {f.value / f.limit:.4f} {0 if f.met else 1} "{label}"\n')
    height = 160 + 26 * len(shown)
    written = []
    for term, ext in ((f'svg size 1100,{height} dynamic font "sans,11"', "svg"),
                      (f'pngcairo size 1100,{height} font "sans,10"', "png")):
        out = f"{base}.{ext}"
        script = f"""
set terminal {term}
set output "{out}"
set title "Where each figure stands: the figure over its limit (at most 1: met)"
set style fill solid 0.8 border -1
unset key
set yrange [-0.6:{len(shown) - 0.4}]
set xrange [0:*]
set ytics nomirror
set grid x
set lmargin 64
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 dt 2 lc rgb "black"
plot "{dat}" using ($2*0.5):1:($2*0.5):(0.35):($3 == 0 ? 0x3a9a3a : 0xd03030):ytic(4) \\
     with boxxyerror lc rgb variable, \\
     "{dat}" using ($2):1:(sprintf(" %.2f", $2)) with labels left offset 0.3,0
"""
        r = subprocess.run([gp], input=script.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if r.returncode == 0 and os.path.exists(out):
            written.append(out)
        else:
            print(f"gnuplot ({ext}) failed: " + r.stderr.decode(errors="replace")[-300:], flush=True)
    return written


def fmt_table(headers, rows, align):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) if rows else len(str(h))
              for i, h in enumerate(headers)]
    def line(cells):
        out = []
        for c, w, a in zip(cells, widths, align):
            out.append(str(c).rjust(w) if a == "r" else str(c).ljust(w))
        return "  ".join(out).rstrip()
    sep = "  ".join("-" * w for w in widths)
    return "\n".join([line(headers), sep] + [line(r) for r in rows])


def ms(v):
    return f"{v * 1000:.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build-bench", help="build directory with sfxstub and sfxpack")
    ap.add_argument("--quick", action="store_true", help="small files, few repetitions")
    ap.add_argument("--size", type=float, help="size of each test file in MiB (8; quick 1)")
    ap.add_argument("--reps", type=int, help="timed repetitions per case (11; quick 5)")
    ap.add_argument("--cg-size", type=int, help="KiB per test file for callgrind (512; quick 128)")
    ap.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument("--inputs", help="comma-separated subset of: " + ",".join(k for k, _, _ in INPUTS))
    ap.add_argument("--csv", help="CSV output (default BUILD/bench-results.csv)")
    ap.add_argument("--workdir", help="scratch directory (default: a new one in /dev/shm or /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--disk", action="store_true",
                    help="only the figures on the disk that holds the build directory (BUILD/disk): "
                         "stored and method 3 vs cat, method 10 vs compress -d, method 11 vs "
                         "libdeflate-gunzip, level 6 packing on one core vs gzip -6")
    ap.add_argument("--no-standing", action="store_true",
                    help="skip the packer and the standing table")
    ap.add_argument("--standing-only", action="store_true",
                    help="only the packer and the standing table (with method 10's expansion rows)")
    ap.add_argument("--no-tree", action="store_true",
                    help="skip the tree extraction (items vs flat, items vs tar -x)")
    ap.add_argument("--tree-files", type=int, help="files of the tree (20000; quick 2000)")
    a = ap.parse_args()

    size = int((a.size if a.size else (1 if a.quick else 8)) * MiB)
    reps = a.reps or (5 if a.quick else 11)
    cg_size = (a.cg_size or (128 if a.quick else 512)) * KiB
    inputs = INPUTS
    if a.standing_only:
        a.no_callgrind = True
    if a.inputs:
        want = a.inputs.split(",")
        inputs = [i for i in INPUTS if i[0] in want]
    tools = Tools(a.build)
    tools.stub_for_run = tools.stub
    csv_path = a.csv or os.path.join(tools.build, "bench-results.csv")
    if a.disk:
        run_disk_mode(tools, a, a.csv or os.path.join(tools.build, "bench-results-disk.csv"))
        return

    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    workdir = a.workdir or tempfile.mkdtemp(prefix="sfxbench-", dir=base)
    os.makedirs(workdir, exist_ok=True)
    workdir = os.path.abspath(workdir)
    fs_note = "tmpfs" if workdir.startswith("/dev/shm") else "disk"
    t_start = time.perf_counter()
    report = []

    def say(s=""):
        print(s, flush=True)
        report.append(s)

    try:
        os.chdir(workdir)
        say(f"sfxstub benchmark: {len(inputs)} files of {size / MiB:g} MiB, {reps} repetitions, "
            f"scratch {workdir} ({fs_note}), {os.cpu_count()} cpus")
        say(f"  source: {source_state()}")
        for key, _, make in inputs:
            say(f"  {key}: {make(0)[1]}")
        packings = []
        print("packing...", flush=True)
        cases = prepare(tools, workdir, "t", inputs, size, packings)
        if a.standing_only:
            cases = [c for c in cases if c.method == 10]
        scratch = os.path.join(workdir, "run")
        os.mkdir(scratch)
        for c in cases:
            print(f"timing {c.input} {c.label} vs {c.peer_name}...", flush=True)
            try:
                measure(c, reps, scratch)
            except RuntimeError as e:
                # A broken case is reported in its row; the others go on.
                c.error = str(e)
                print(f"  FAILED: {e}", flush=True)
                for leftover in ("x", "p.out"):
                    p = os.path.join(scratch, leftover)
                    if os.path.isdir(p):
                        shutil.rmtree(p)
                    elif os.path.exists(p):
                        os.unlink(p)
        startup = startup_costs(tools, workdir, reps)

        cg_cases = []
        cg_note = ""
        if a.no_callgrind:
            cg_note = "instruction counts skipped (--no-callgrind)"
        elif not tools.valgrind:
            cg_note = "instruction counts skipped: valgrind not found"
        else:
            print("counting instructions (callgrind)...", flush=True)
            if tools.link_stub_with_symbols():
                tools.stub_for_run = tools.stub_syms
            cg_cases = prepare(tools, workdir, "cg", inputs, cg_size)
            count_instructions(tools, cg_cases, workdir)
            tools.stub_for_run = tools.stub
            by_key = {(c.input, c.method, c.stream): c for c in cg_cases}
            for c in cases:
                g = by_key.get((c.input, c.method, c.stream))
                if g:
                    c.ir_stub, c.ir_peer, c.hot = g.ir_stub, g.ir_peer, g.hot
                    c.ir_stub_total, c.ir_peer_total = g.ir_stub_total, g.ir_peer_total
            cg_note = (f"instructions per output byte: callgrind on the first {cg_size // KiB} KiB of "
                       "each file, less the same program's count for an empty input")

        stub_size = tools.stripped_size()
        peaks = [c.peak_kib for c in cases if c.peak_kib is not None]
        peak = max(peaks) if peaks else None

        # ---- expansion table
        say()
        say("Expansion: the stub (SFX /W DIR) against its peer, wall time, median of "
            f"{reps} alternating runs")
        rows = []
        csv_rows = []
        verdicts = {}
        for c in cases:
            if c.error:
                verdicts.setdefault(c.method, []).append((float("inf"), False, c))
                rows.append([c.input, c.method, c.stream, "-", "-", c.peer_name, "-", "-", "-",
                             f"<={RATIO_TARGET[c.method]}", "FAILED (see below)", "-", "-", "-", "-"])
                csv_rows.append({"input": c.input, "method": c.method, "stream": c.stream,
                                 "peer": c.peer_name, "target": RATIO_TARGET[c.method],
                                 "met": False, "error": c.error})
                continue
            r = statistics.median(c.ratios)
            rc = statistics.median(c.cpu_ratios)
            tgt = RATIO_TARGET[c.method]
            ok = r <= tgt
            verdicts.setdefault(c.method, []).append((r, ok, c))
            n = os.path.getsize(c.expected)
            sw = statistics.median(c.stub_wall)
            # cat copies inside the kernel (copy_file_range), where callgrind
            # counts nothing.
            peer_ir = c.ir_peer if c.ir_peer is not None and c.ir_peer >= 0.5 else None
            # Whole counts: the peer of a method-8 stream writes the
            # run-length packed bytes, fewer than the stub.
            irr = (c.ir_stub_total / c.ir_peer_total) if c.ir_stub_total and peer_ir else None
            rows.append([c.input, c.method, c.stream, ms(sw), f"{n / sw / MiB:.0f}", c.peer_name,
                         ms(statistics.median(c.peer_wall)), f"{r:.2f}", f"{rc:.2f}", f"<={tgt}",
                         "met" if ok else f"MISSED x{r / tgt:.2f}",
                         f"{c.ir_stub:.1f}" if c.ir_stub is not None else "-",
                         f"{peer_ir:.1f}" if peer_ir is not None else
                         ("~0" if c.ir_peer is not None else "-"),
                         f"{irr:.2f}" if irr else "-",
                         c.peak_kib if c.peak_kib is not None else "n/a"])
            csv_rows.append({
                "input": c.input, "bytes": n, "method": c.method, "stream": c.stream,
                "peer": c.peer_name, "reps": reps,
                "stub_ms_median": round(sw * 1000, 3),
                "peer_ms_median": round(statistics.median(c.peer_wall) * 1000, 3),
                "stub_cpu_ms_median": round(statistics.median(c.stub_cpu) * 1000, 3),
                "peer_cpu_ms_median": round(statistics.median(c.peer_cpu) * 1000, 3),
                "ratio_median": round(r, 4), "cpu_ratio_median": round(rc, 4),
                "ratio_min": round(min(c.ratios), 4), "ratio_max": round(max(c.ratios), 4),
                "target": tgt, "met": ok,
                "stub_instr_per_byte": round(c.ir_stub, 2) if c.ir_stub is not None else "",
                "peer_instr_per_byte": round(c.ir_peer, 2) if c.ir_peer is not None else "",
                "stub_peak_kib": c.peak_kib,
            })
        say(fmt_table(["file", "m", "stream", "stub ms", "MiB/s", "peer", "peer ms", "ratio",
                       "cpu", "target", "verdict", "ins/B", "peer ins/B", "ins x", "peak KiB"],
                      rows, "llrrrlrrrllrrrr"))
        say("  ratio: median of stub/peer wall time per repetition; cpu: the same for user+system "
            "time; ins/B: instructions per byte written;\n"
            "  ins x: stub/peer instructions for the whole job (the peer of a method-8 ncompress "
            "stream writes the run-length packed file)")
        say("  start-up (an empty input, median ms): " +
            ", ".join(f"{k} {v * 1000:.2f}" for k, v in startup.items()))
        if cg_note:
            say("  " + cg_note)
        for c in cases:
            if c.error:
                say(f"  FAILED {c.input} {c.label}: {c.error}")

        # ---- packing table
        say()
        say("Packing: packed bytes and encoder time (sfxpack create includes its check by expansion)")
        prow = []
        by_input = {}
        for p in packings:
            by_input.setdefault(p.input, {})[(p.method, p.stream)] = p
        for key, _, _ in inputs:
            tab = by_input.get(key, {})
            g = tab.get(("gzip -9", ""))
            z = tab.get((f"compress -b{LZW_BITS}", ""))
            for (m, stream), p in tab.items():
                label = f"{m} {stream}".strip()
                if p.packed is None:
                    prow.append([key, label, "refused", "-", "-", "-", f"{p.ms:.0f}"])
                    continue
                prow.append([key, label, p.packed, f"{p.packed / size * 100:.1f}%",
                             f"{p.packed / g.packed:.3f}", f"{p.packed / z.packed:.3f}",
                             f"{p.ms:.0f}" if p.ms is not None else "-"])
                csv_rows.append({"input": key, "bytes": size, "method": m, "stream": stream,
                                 "packed_bytes": p.packed,
                                 "vs_gzip9": round(p.packed / g.packed, 4),
                                 "vs_compress13": round(p.packed / z.packed, 4),
                                 "encode_ms": round(p.ms, 1) if p.ms is not None else ""})
        say(fmt_table(["file", "method", "packed", "of orig", "/gzip -9", f"/compress -b{LZW_BITS}",
                       "encode ms"], prow, "llrrrrr"))

        # ---- targets
        say()
        say("Targets")
        trows = []
        for m in (2, 3, 8, 9, 10, 11):
            v = verdicts.get(m)
            if not v:
                continue
            worst = max(v, key=lambda t: t[0])
            missed = [t for t in v if not t[1]]
            name = {2: "stored vs cat", 3: "method 3 vs cat", 8: "method 8 vs compress -d",
                    9: "method 9 vs compress -d", 10: "method 10 vs compress -d",
                    11: "method 11 vs gzip -d"}[m]
            where = f"({worst[2].input} {worst[2].stream})"
            if worst[0] == float("inf"):
                worst_s, times = f"failed {where}", "failed"
            else:
                worst_s, times = f"{worst[0]:.2f} {where}", f"x{worst[0] / RATIO_TARGET[m]:.2f}"
            good = [t[0] for t in v if t[0] != float("inf")]
            trows.append([name, f"<= {RATIO_TARGET[m]}", worst_s,
                          f"{statistics.median(good):.2f}" if good else "-",
                          "met" if not missed else f"MISSED in {len(missed)}/{len(v)}, worst {times}"])
        if peak is None:
            trows.append(["stub peak resident memory", f"<= {PEAK_RSS_TARGET_KIB} KiB", "n/a", "-",
                          "not measured (the stub could not be traced)"])
        else:
            trows.append(["stub peak resident memory", f"<= {PEAK_RSS_TARGET_KIB} KiB",
                          f"{peak} KiB", "-", "met" if peak <= PEAK_RSS_TARGET_KIB
                          else f"MISSED x{peak / PEAK_RSS_TARGET_KIB:.2f}"])
        trows.append(["sfxstub stripped size", f"<= {STUB_SIZE_TARGET} B", f"{stub_size} B", "-",
                      "met" if stub_size <= STUB_SIZE_TARGET else f"MISSED x{stub_size / STUB_SIZE_TARGET:.2f}"])
        say(fmt_table(["target", "limit", "worst", "median", "verdict"], trows, "llrrl"))
        csv_rows.append({"input": "all", "method": "stub", "stream": "peak", "stub_peak_kib": peak,
                         "target": PEAK_RSS_TARGET_KIB,
                         "met": peak is not None and peak <= PEAK_RSS_TARGET_KIB})
        for k, v in startup.items():
            csv_rows.append({"input": "empty", "bytes": 0, "method": k, "stream": "start-up",
                             "reps": reps, "stub_ms_median" if k == "sfxstub" else "peer_ms_median":
                             round(v * 1000, 3)})
        csv_rows.append({"input": "all", "method": "stub", "stream": "stripped size",
                         "packed_bytes": stub_size, "target": STUB_SIZE_TARGET,
                         "met": stub_size <= STUB_SIZE_TARGET})

        # ---- trees: items against flat entries and against tar -x
        if not a.no_tree and not a.standing_only:
            tree_files = a.tree_files or (2000 if a.quick else 20000)
            tree_reps = 3 if a.quick else 5
            print(f"timing a tree of {tree_files} files...", flush=True)
            medians = tree_bench.measure(tools.sfxpack, tools.stub, tree_files, tree_reps, workdir)
            say()
            say(f"Trees: {tree_files} small files in about {tree_files // 100 * 8} directories, stored, "
                f"extracted by the stub (/Q) and by tar -xf, median of {tree_reps} runs")
            say(fmt_table(["run", "ms"], [[k, ms(v)] for k, v in medians.items()], "lr"))
            say(fmt_table(["ratio", "value", "limit", "verdict"],
                          [[what, f"{r:.2f}", f"<= {t}", "met" if met else f"MISSED x{r / t:.2f}"]
                           for what, r, t, met in tree_bench.ratios(medians)], "lrrl"))
            for what, r, t, met in tree_bench.ratios(medians):
                csv_rows.append({"input": "tree", "bytes": tree_files, "method": what, "reps": tree_reps,
                                 "stub_ms_median": round(medians["items"] * 1000, 3),
                                 "peer_ms_median": round(medians[what.split(" / ")[1]] * 1000, 3),
                                 "ratio_median": round(r, 4), "target": t, "met": met})

        # ---- the packer and the standing of every figure
        if not a.no_standing:
            figs, srows = standing(tools, workdir, inputs, size, reps, a.quick, cases, say)
            csv_rows.extend(srows)
            say()
            say("Standing (the figures and their limits, side by side in this run)")
            say(fmt_table(["figure", "value", "limit", "verdict", "note"],
                          [[f.name, f"{f.value:.4f}" if f.value is not None else "-", f"<= {f.limit:g}",
                            f.verdict(), f.note] for f in figs], "lrrll"))
            for f in figs:
                csv_rows.append({"input": "standing", "method": f.name,
                                 "ratio_median": round(f.value, 4) if f.value is not None else "",
                                 "target": f.limit, "met": f.met})
            plots = plot_standing(figs, os.path.splitext(csv_path)[0] + "-standing")
            say("  plot: " + (", ".join(plots) if plots else "not drawn (gnuplot missing)"))

        # ---- hot spots
        if any(c.hot for c in cases):
            say()
            say("Where the stub's instructions go (callgrind, own cost per function)")
            for c in cases:
                if c.hot:
                    say(f"  {c.input:7} {c.label:12} " +
                        ", ".join(f"{share:.0f}% {fn}" for share, fn in c.hot if share >= 1))

        fields = ["input", "bytes", "method", "stream", "peer", "reps", "stub_ms_median",
                  "peer_ms_median", "stub_cpu_ms_median", "peer_cpu_ms_median", "ratio_median",
                  "cpu_ratio_median", "ratio_min", "ratio_max", "target", "met",
                  "stub_instr_per_byte", "peer_instr_per_byte", "stub_peak_kib", "packed_bytes",
                  "vs_gzip9", "vs_compress13", "encode_ms", "encode_ms_j1", "vs_baseline",
                  "ratio_j1", "error"]
        write_results(csv_path, fields, csv_rows, report, say, t_start)
    finally:
        os.chdir("/")
        if not a.keep and not a.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
        elif a.keep:
            print(f"scratch kept in {workdir}")


def write_results(csv_path, fields, rows, report, say, t_start):
    """The rows as CSV at csv_path, the report beside it as .txt."""
    os.makedirs(os.path.dirname(os.path.abspath(csv_path)), exist_ok=True)
    with open(csv_path, "w", newline="") as fh:
        w = csv.DictWriter(fh, fieldnames=fields)
        w.writeheader()
        for r in rows:
            w.writerow(r)
    say()
    say(f"CSV: {csv_path}; took {time.perf_counter() - t_start:.0f} s")
    with open(os.path.splitext(csv_path)[0] + ".txt", "w") as fh:
        fh.write("\n".join(report) + "\n")


def run_disk_mode(tools, a, csv_path):
    t_start = time.perf_counter()
    report = []

    def say(s=""):
        print(s, flush=True)
        report.append(s)

    old = os.getcwd()
    try:
        rows = disk_mode(tools, a, say)
    finally:
        os.chdir(old)
    fields = sorted({k for r in rows for k in r}, key=lambda k: (k != "input", k))
    write_results(csv_path, fields, rows, report, say, t_start)


if __name__ == "__main__":
    main()
