#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Usage: fuzz/make_seeds.py PATH/TO/sfxpack
       fuzz/make_seeds.py --large DIR

Archives comeArchives come from `sfxpack create` over small cuts of samples/, one per
method with comments, plus damaged variants of them as the tests build them
(garbage between entries, a cut header, a cut record, records out of order).
The expander seeds are the packed data of those entries, as raw streams and as
originals for the differential checks, in the layout fuzz_expander.cpp reads.

--large writes, into DIR and not into the repository, originals of about
60 KB for the long runs of the expander targets: long enough for the LZW
table and the method-10 dictionary to fill, which the small seeds never do.
"""
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def cuts():
    with open(os.path.join(ROOT, "samples", "hello.txt"), "rb") as f:
        hello = f.read()
    with open(os.path.join(ROOT, "samples", "poem.txt"), "rb") as f:
        poem = f.read()[:1200]
    with open(os.path.join(ROOT, "samples", "data.bin"), "rb") as f:
        data = f.read()[:700]
    runs = b"A" * 300 + b"\x90" * 5 + b"B\x90C" + bytes(range(40)) * 3
    return {"HELLO.TXT": hello, "POEM.TXT": poem, "DATA.BIN": data, "RUNS.BIN": runs}


def entries(archive):
    """(method, packed data) of each entry up to the end marker."""
    out, pos = [], 0
    while pos + 2 <= len(archive) and archive[pos] == 0x1A and archive[pos + 1] != 0:
        method = archive[pos + 1]
        size = struct.unpack_from("<I", archive, pos + 15)[0]
        out.append((method, archive[pos + 29:pos + 29 + size]))
        pos += 29 + size
    return out, pos


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def expander_seed(flags, stale, body, schedule=b""):
    return bytes([flags, stale]) + struct.pack("<H", len(body)) + body + schedule


def large_seeds(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(ROOT, "samples", "poem.txt"), "rb") as f:
        poem = f.read()
    with open(os.path.join(ROOT, "samples", "data.bin"), "rb") as f:
        data = f.read()
    x, noise = 12345, bytearray()
    for _ in range(20000):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        noise.append(x >> 24)
    mixes = {"text-binary-noise": poem + data + bytes(noise), "binary-text": data + poem + data,
             "noise-text": bytes(noise) + poem + bytes(noise)}
    schedule = bytes([0x40, 0x10, 0x05, 0xFF, 0x81, 0x3C]) * 4
    for name, original in mixes.items():
        original = original[:65000]
        for target, flags in (("lzw-9", 0x01), ("lzw-8", 0x01 | 0x02 | (4 << 3)), ("method10", 0x05)):
            with open(os.path.join(out_dir, "%s-%s" % (target, name)), "wb") as f:
                f.write(expander_seed(flags, 0x5A, original, schedule))


def main():
    if sys.argv[1] == "--large":
        large_seeds(sys.argv[2])
        return
    sfxpack = sys.argv[1]
    files = cuts()
    archives = {}
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for name, data in files.items():
            p = os.path.join(tmp, name)
            with open(p, "wb") as f:
                f.write(data)
            paths.append(p)
        for method in (2, 3, 8, 9, 10, 11):
            out = os.path.join(tmp, "m%d.arc" % method)
            picks = [paths[0], paths[3]] if method in (2, 3) else [paths[0], paths[1]]
            subprocess.run([sfxpack, "create", "--method", str(method), "--comment", "seed",
                            "--entry-comment", "HELLO.TXT=first", out] + picks, check=True,
                           stdout=subprocess.DEVNULL)
            with open(out, "rb") as f:
                archives[method] = f.read()

    # The whole stub: options byte, answers byte, archive.
    for method, a in archives.items():
        write("stub", "m%d" % method, bytes([0x00, 0xFF]) + a)
        write("stub", "m%d-small-buffers-existing" % method, bytes([0x04 | 0x10 | 0x02, 0x05]) + a)
    a = archives[2]
    ents, end = entries(a)
    first_end = 29 + len(ents[0][1])
    write("stub", "garbage-between", b"\x00\xff" + a[:first_end] + b"junk\x1a\x0bjunk" * 4 + a[first_end:])
    write("stub", "cut-header", b"\x00\xff" + a[:first_end + 17])
    write("stub", "cut-record", b"\x00\xff" + a[:end + 2 + 5])
    records = a[end + 2:]
    write("stub", "records-junk", b"\x00\xff" + a[:end + 2] + b"xy" + records)
    write("stub", "dos2-overwrite", b"\x21\x00" + archives[11])
    b = archives[8]
    write("stub", "m8-wide", b"\x01\xff" + b[:29] + b"\x0e" + b[30:])

    # The expanders: raw packed streams and originals.
    by_target = {3: "rle", 8: "lzw", 9: "lzw", 10: "method10", 11: "method11"}
    originals = list(files.values())
    for method, a in archives.items():
        if method == 2:
            continue
        target = by_target[method]
        for i, (m, packed) in enumerate(entries(a)[0]):
            flags = 0
            if method == 8:
                flags = 0x02 | (packed[0] << 3)
                packed = packed[1:]
            write(target, "m%d-%d" % (method, i), expander_seed(flags, 0x20, packed))
            write(target, "m%d-%d-bytewise" % (method, i),
                  expander_seed(flags, 0xC3, packed, bytes([0, 1]) * 64))
    for target in ("rle", "lzw", "method10", "method11"):
        for i, data in enumerate(originals):
            flags = 0x01 | (0x02 | (4 << 3) if target == "lzw" else 0) | 0x04
            write(target, "orig-%d" % i, expander_seed(flags, 0x5A, data[:600], bytes([7, 200, 191, 3]) * 8))

    # Item records: one of each kind, with every known field and one tag of
    # a later version.
    def item(index, kind, fields):
        b = struct.pack("<IB", index, kind)
        for tag, value in fields:
            b += struct.pack("<BH", tag, len(value)) + value
        return b
    write("items", "file", item(1, 0, [(1, b"app/bin/run.sh"), (2, struct.pack("<I", 0o755)),
                                       (3, struct.pack("<qI", 1700000000, 5)),
                                       (5, struct.pack("<Q", 70000000)),
                                       (6, struct.pack("<I", 0x12345678)), (7, b"RUN.SH".ljust(13, b"\0"))]))
    write("items", "dir", item(0, 1, [(1, b"app/empty"), (2, struct.pack("<I", 0o700))]))
    write("items", "link", item(0, 2, [(1, b"app/lib/l"), (4, b"../bin/./run.sh"),
                                       (3, struct.pack("<qI", -5, 0))]))
    write("items", "piece", item(2, 3, [(7, b"BIG~2".ljust(13, b"\0")), (99, b"later")]))

    # The whole stub restoring a tree (options bit 6): the stored archive
    # with item records behind its end marker (a directory, its two entries
    # as a file and as the piece of another, a link), and with the second
    # entry's name shifted.
    def record(index, kind, fields):
        data = item(index, kind, fields)
        return struct.pack("<BBHI", 0xFE, 2, index & 0xFFFF, len(data)) + data
    a = archives[2]
    ents, end = entries(a)
    names = [a[2:15]]
    names.append(a[29 + len(ents[0][1]) + 2:29 + len(ents[0][1]) + 15])
    tree = (record(0, 1, [(1, b"d"), (2, struct.pack("<I", 0o755))]) +
            record(1, 0, [(1, b"d/one file"), (7, names[0]), (3, struct.pack("<qI", 1, 2))]) +
            record(2, 0, [(1, b"d/sub/two"), (7, names[1]), (5, struct.pack("<Q", 10 ** 6))]) +
            record(0, 2, [(1, b"d/l"), (4, b"one file")]))
    write("stub", "tree", b"\x42\xff" + a[:end + 2] + tree + b"\xfe\x00")
    shifted = tree.replace(names[1], b"OTHER.TXT".ljust(13, b"\0"))
    write("stub", "tree-shifted", b"\x43\x00" + a[:end + 2] + shifted + b"\xfe\x00")

    # An installer: the run record (flags, program, arguments, entry index),
    # alone for the parser and behind the tree for the stub (extracted into
    # a temporary directory, the program run).
    def run(flags, program, args, index):
        b = struct.pack("<BH", flags, len(program)) + program + struct.pack("<H", len(args))
        for arg in args:
            b += struct.pack("<H", len(arg)) + arg
        return b + struct.pack("<I", index)
    write("items", "run", run(1, b"d/one file", [b"-y", b"two words", b""], 1))
    data = run(1, b"d/one file", [b"-y"], 1)
    installer = struct.pack("<BBHI", 0xFE, 3, 0, len(data)) + data
    write("stub", "installer", b"\x42\xff" + a[:end + 2] + tree + installer + b"\xfe\x00")


if __name__ == "__main__":
    main()
