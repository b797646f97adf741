#!/usr/bin/env python3
"""Benchmark of the log merger braidkit against its peers, in one run.

Generates seeded service-like logs in $TMPDIR (34 files GIPS_LOG0.txt ..
GIPS_LOG33.txt, one counter for all, the first line and the marker lines
without a number, the next number dangling at the end of each file) and times:

  braidkit      build/tools/braidkit/braidkit FOLDER OUTPUT
  sort plain    LC_ALL=C sort -m --batch-size=34            (plain merge)
  sort numeric  LC_ALL=C sort -m -s -n -k1,1 --batch-size=34 (braidkit's order)
  naive         read every file, stable-sort all lines, write (bench/braidkit_naive.cpp)

Wall time is the median of --runs runs after one warm-up, at the large size;
peak RSS comes from /usr/bin/time at both sizes. braidkit's output must equal
sort numeric's byte for byte (cmp). The ratio braidkit / plain merge is
printed last; the exit status is non-zero above 1.0 or on differing output.

  bench/braidkit_bench.py [--braidkit PATH] [--small-mb 30] [--large-mb 300]
                          [--runs 5] [--seed 1] [--smoke]
--smoke: 1 MB and 3 MB, one run, no ratio limit (checks that the script works).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = 34
MESSAGES = [
    "GetPacket len {} from 10.0.{}.{}",
    "SendPacket tunnel {} seq {} ok",
    "DNS query {} answered in {} ms by {}",
    "Worker queue depth {} of {} free {}",
    "SPAD {} updated key index {} lifetime {}",
    "Route add 192.168.{}.0/24 metric {} if {}",
]


def generate(folder, megabytes, seed):
    """Writes the 34 logs into folder; returns their total size in bytes."""
    rng = random.Random(seed)
    target = megabytes * 1000 * 1000
    logs = [["GIPS log of thread %d\n" % n] for n in range(FILES)]
    sizes = [len(log[0]) for log in logs]
    total = sum(sizes)
    counter = 0
    # Threads are busy in bursts: a file keeps the next lines for a while.
    current = 0
    randrange = rng.randrange
    while total < target:
        if randrange(8) == 0:
            current = randrange(FILES)
        if randrange(500) == 0:
            line = "preventing Buffer over run\n"
        else:
            text = MESSAGES[randrange(len(MESSAGES))].format(randrange(100000), randrange(256), randrange(256))
            if randrange(20) == 0:
                text += " " + "x" * randrange(200, 900)
            line = "%d %s\n" % (counter, text)
            counter += 1
        logs[current].append(line)
        total += len(line)
    for log in logs:
        log.append("%d " % counter)
        counter += 1
    paths = []
    for n, log in enumerate(logs):
        path = os.path.join(folder, "GIPS_LOG%d.txt" % n)
        with open(path, "w", encoding="ascii", newline="") as f:
            f.write("".join(log))
        paths.append(path)
    return sum(os.path.getsize(p) for p in paths), paths


def build_naive(work):
    exe = os.path.join(work, "braidkit_naive")
    cxx = os.environ.get("CXX", "c++")
    subprocess.run([cxx, "-O2", "-std=c++20", "-o", exe, os.path.join(ROOT, "bench", "braidkit_naive.cpp")],
                   check=True)
    return exe


def commands(braidkit, naive, folder, paths, outdir):
    env_c = dict(os.environ, LC_ALL="C")
    out = lambda name: os.path.join(outdir, name)
    return [
        ("braidkit", [braidkit, folder, out("braidkit.txt")], None, out("braidkit.txt")),
        ("sort plain", ["sort", "-m", "--batch-size=34", "-o", out("plain.txt")] + paths, env_c, out("plain.txt")),
        ("sort numeric", ["sort", "-m", "-s", "-n", "-k1,1", "--batch-size=34", "-o", out("numeric.txt")] + paths,
         env_c, out("numeric.txt")),
        ("naive", [naive, out("naive.txt")] + paths, None, out("naive.txt")),
    ]


def run_once(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak_rss_kb(argv, env):
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, env=env, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--braidkit", default=os.path.join(ROOT, "build", "tools", "braidkit", "braidkit"))
    parser.add_argument("--small-mb", type=int, default=30)
    parser.add_argument("--large-mb", type=int, default=300)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.small_mb, args.large_mb, args.runs = 1, 3, 1
    if not os.access(args.braidkit, os.X_OK):
        sys.exit("no braidkit program at %s (build it first, or pass --braidkit)" % args.braidkit)

    work = tempfile.mkdtemp(prefix="braidkit-bench-", dir=os.environ.get("TMPDIR"))
    failed = False
    try:
        naive = build_naive(work)
        rss = {}
        times = {}
        for label, mb in (("small", args.small_mb), ("large", args.large_mb)):
            folder = os.path.join(work, label)
            os.mkdir(folder)
            size, paths = generate(folder, mb, args.seed)
            print("%s: %d files, %.1f MB" % (label, len(paths), size / 1e6), flush=True)
            outdir = os.path.join(work, label + "-out")
            os.mkdir(outdir)
            for name, argv, env, _ in commands(args.braidkit, naive, folder, paths, outdir):
                rss[(label, name)] = peak_rss_kb(argv, env)
            cmds = commands(args.braidkit, naive, folder, paths, outdir)
            if label == "large":
                for name, argv, env, _ in cmds:
                    run_once(argv, env)  # warm-up
                for name, argv, env, _ in cmds:
                    times[name] = statistics.median(run_once(argv, env) for _ in range(args.runs))
            outputs = {name: path for name, _, _, path in cmds}
            if not same_bytes(outputs["braidkit"], outputs["sort numeric"]):
                print("%s: braidkit's output differs from sort numeric's" % label)
                failed = True
            shutil.rmtree(folder)
            shutil.rmtree(outdir)

        print("\n%-14s %12s %14s %14s" % ("", "median s", "peak RSS small", "peak RSS large"))
        for name in ("braidkit", "sort plain", "sort numeric", "naive"):
            print("%-14s %12.3f %11d kB %11d kB" % (name, times[name], rss[("small", name)], rss[("large", name)]))
        print("\nbraidkit / sort numeric: %.2f" % (times["braidkit"] / times["sort numeric"]))
        print("braidkit / naive: %.2f" % (times["braidkit"] / times["naive"]))
        ratio = times["braidkit"] / times["sort plain"]
        print("braidkit / plain merge: %.2f" % ratio)
        if ratio > 1.0 and not args.smoke:
            failed = True
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
