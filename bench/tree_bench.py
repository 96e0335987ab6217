#!/usr/bin/env python3
"""Extracting a tree: items against flat entries and against tar -x.

A tree of 20,000 small files (default) in about 1,600 directories is packed twice
with sfxpack (stored, so that the figure is the tree's cost and not a
method's): once with items (the default) and once --flat --short-names.
Each self-extractor is run into a fresh directory, and `tar -xf` of a tar
of the same tree likewise; the medians are compared with the targets:

    items / flat <= 1.2     items / tar -x <= 1.0

    bench/tree_bench.py [--build build] [--files 20000] [--reps 5]

bench/run.sh runs it too (bench/suite.py, its "Trees" table; --no-tree
leaves it out).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_tree(root, files):
    dirs = max(1, files // 100)
    for i in range(files):
        d = os.path.join(root, "tree", "d%03d" % (i % dirs), "s%d" % (i % 7))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "file-%05d.txt" % i), "wb") as f:
            f.write((("line %d of a small file\n" % i) * (1 + i % 40)).encode())


def timed(argv, cwd, out):
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


# The targets: items against flat entries, items against tar -x.
TARGETS = (("items / flat", "flat", 1.2), ("items / tar -x", "tar -x", 1.0))


def measure(sfxpack, stub, files, reps, workdir=None):
    """Medians in seconds: {"items": .., "flat": .., "tar -x": ..}."""
    with tempfile.TemporaryDirectory(prefix="tree-bench-", dir=workdir) as w:
        make_tree(w, files)
        for args in (["TREE.EXE"], ["FLAT.EXE", "--flat", "--short-names"]):
            subprocess.run([sfxpack, "sfx", args[0], "--stub", stub, "-q", "--method", "2"] + args[1:] + ["tree"],
                           cwd=w, check=True)
        subprocess.run(["tar", "-cf", "tree.tar", "tree"], cwd=w, check=True)
        runs = {
            "items": lambda: timed([os.path.join(w, "TREE.EXE"), "/Q", "out"], w, os.path.join(w, "out")),
            "flat": lambda: timed([os.path.join(w, "FLAT.EXE"), "/Q", "out"], w, os.path.join(w, "out")),
            "tar -x": lambda: tar_run(w),
        }
        medians = {}
        for name, run in runs.items():
            run()  # warm the cache
            medians[name] = statistics.median(run() for _ in range(reps))
        return medians


def ratios(medians):
    """(what, ratio, target, met) for each target."""
    out = []
    for what, peer, target in TARGETS:
        r = medians["items"] / medians[peer]
        out.append((what, r, target, r <= target))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    sfxpack = os.path.abspath(os.path.join(a.build, "sfxpack"))
    stub = os.path.abspath(os.path.join(a.build, "sfxstub"))
    medians = measure(sfxpack, stub, a.files, a.reps)
    print("%d files, median of %d runs" % (a.files, a.reps))
    for name, m in medians.items():
        print("  %-8s %8.3f s" % (name, m))
    ok = True
    for what, ratio, target, met in ratios(medians):
        ok = ok and met
        print("  %-15s %5.2fx  (target <= %.1fx: %s)" % (what, ratio, target, "met" if met else "MISSED"))
    return 0 if ok else 1


def tar_run(w):
    out = os.path.join(w, "out")
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    start = time.perf_counter()
    subprocess.run(["tar", "-xf", os.path.join(w, "tree.tar")], cwd=out, check=True)
    return time.perf_counter() - start


if __name__ == "__main__":
    sys.exit(main())
