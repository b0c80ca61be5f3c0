#!/usr/bin/env python3
"""Ctrl-C during a search, and what the signal check costs an uninterrupted one.

Writes N seeded random vectors of width d to a temporary .bin file (in the
page cache afterwards), then, in a fresh interpreter for each measurement:

  * search    the time of one vector_search (dot product, k = 10), median
              and spread over rounds; with --baseline PYTHON the same runs
              alternate with another interpreter that has quillmar_core
              installed (for instance a build without the check), so both
              see the same machine;
  * interrupt the seconds from a SIGINT, sent by another process while
              searches run back to back, to the KeyboardInterrupt; and the
              same for the widths given with --wide, where the scan checks
              less often (between blocks of 1024 vectors).

Usage (from the repository root, module installed):
    python benchmarks/bench_interrupt.py
    python benchmarks/bench_interrupt.py --n 200000 --rounds 5 --baseline /path/to/python
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

from _common import write_vectors

# Runs in a fresh interpreter: times searches, or searches until a SIGINT
# from a helper process ends one, and prints the figures as JSON.
MEASURE = r"""
import json, os, signal, subprocess, sys, time
import quillmar_core as qc

path, dims, mode, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
signal.signal(signal.SIGINT, signal.default_int_handler)
engine = qc.VectorSearchEngine(path, dims)
query = [0.5] * dims
engine.vector_search(query, 10)
if mode == "search":
    times = []
    for _ in range(count):
        start = time.perf_counter()
        engine.vector_search(query, 10)
        times.append(time.perf_counter() - start)
    print(json.dumps(times))
else:
    start = time.perf_counter()
    engine.vector_search(query, 10)
    full = time.perf_counter() - start
    killer = subprocess.Popen(
        [sys.executable, "-c",
         "import os, sys, time; time.sleep(float(sys.argv[2])); t = time.time(); "
         "os.kill(int(sys.argv[1]), 2); print(t, flush=True)",
         str(os.getpid()), "0"], stdout=subprocess.PIPE, text=True)
    # The helper needs a moment to start: search until the signal comes.
    searches = 0
    try:
        while True:
            engine.vector_search(query, 10)
            searches += 1
    except KeyboardInterrupt:
        caught = time.time()
    sent = float(killer.stdout.read())
    killer.wait()
    print(json.dumps({"full": full, "seconds": caught - sent, "searches": searches}))
"""


def run(python, path, dims, mode, count):
    out = subprocess.run(
        [python, "-c", MEASURE, path, str(dims), mode, str(count)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    if out.returncode != 0:
        sys.exit(f"{python} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def describe(times_ms):
    return (
        f"median {statistics.median(times_ms):8.1f} ms   "
        f"min {min(times_ms):8.1f}   max {max(times_ms):8.1f}   ({len(times_ms)} searches)"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="vectors (default 1,000,000)")
    parser.add_argument("--d", type=int, default=384, help="width (default 384)")
    parser.add_argument("--rounds", type=int, default=5, help="interpreters per side")
    parser.add_argument("--searches", type=int, default=3, help="timed searches per round")
    parser.add_argument("--interrupts", type=int, default=5, help="interrupted searches")
    parser.add_argument(
        "--wide",
        type=int,
        nargs="*",
        default=[],
        help="further widths to interrupt at (each must divide n*d)",
    )
    parser.add_argument("--baseline", help="another Python with quillmar_core installed")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vectors.bin")
        write_vectors(path, args.n, args.d, args.seed)
        size = os.path.getsize(path)
        print(f"file: {args.n} x {args.d} float32, {size / 1e9:.2f} GB")

        sides = [("this", sys.executable)]
        if args.baseline:
            sides.append(("baseline", args.baseline))
        times = {name: [] for name, _ in sides}
        for _ in range(args.rounds):
            for name, python in sides:
                times[name] += [t * 1e3 for t in run(python, path, args.d, "search", args.searches)]
        print("\nsearch time, k = 10, dot product:")
        for name, python in sides:
            print(f"  {name:8} {describe(times[name])}   {python}")

        print("\nseconds from SIGINT to KeyboardInterrupt:")
        for dims in [args.d] + args.wide:
            if (args.n * args.d) % dims:
                print(f"  d = {dims}: skipped, does not divide the file")
                continue
            for name, python in sides:
                runs = [run(python, path, dims, "interrupt", 0) for _ in range(args.interrupts)]
                seconds = [r["seconds"] for r in runs]
                print(
                    f"  {name:8} d = {dims:>7} ({size // (4 * dims)} vectors): median "
                    f"{statistics.median(seconds):.4f} s, max {max(seconds):.4f} s; "
                    f"one search {statistics.median(r['full'] for r in runs):.3f} s"
                )


if __name__ == "__main__":
    main()
