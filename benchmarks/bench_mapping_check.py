#!/usr/bin/env python3
"""Per-search cost of the mapped-file check (a stat of the name, the SIGBUS
handler check and the read guard) as seen from Python.

Times quillmar_core's vector_search on a tiny file (4 vectors of 4 floats),
where the check is most of the work besides the call itself, and on a large
file (default 1,000,000 x 384, written once to a temporary directory and
searched from the page cache). Prints medians and quartiles. Run it once with
the build to measure and once with a build without the check, and compare:

    python benchmarks/bench_mapping_check.py
    python benchmarks/bench_mapping_check.py --n 200000 --repeats 5
    python benchmarks/bench_mapping_check.py --file /tmp/large.bin  # kept between runs
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
from _common import write_vectors

import quillmar_core as qc


def quartiles(samples):
    q = statistics.quantiles(samples, n=4)
    return q[0], q[1], q[2]


def time_calls(call, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="vectors in the large file")
    parser.add_argument("--d", type=int, default=384, help="width of the large file")
    parser.add_argument("--repeats", type=int, default=11, help="timed searches of the large file")
    parser.add_argument("--rounds", type=int, default=21, help="rounds of tiny searches")
    parser.add_argument("--calls", type=int, default=20000, help="tiny searches per round")
    parser.add_argument("--file", help="large file to use (written there if missing, kept)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory:
        tiny = os.path.join(directory, "tiny.bin")
        np.arange(16, dtype="<f4").tofile(tiny)
        engine = qc.VectorSearchEngine(tiny, 4)
        query = [1.0, 0.0, 0.0, 0.0]
        engine.vector_search(query, 1)
        per_call = [
            time_calls(lambda: engine.vector_search(query, 1), args.calls) for _ in range(args.rounds)
        ]
        stat_ns = [time_calls(lambda: os.stat(tiny), args.calls) for _ in range(args.rounds)]
        print(
            f"tiny file, 4 x 4, k=1: {statistics.median(per_call):.0f} ns per search "
            "(quartiles {:.0f} / {:.0f} / {:.0f})".format(*quartiles(per_call))
        )
        print(f"  for scale, os.stat of the name from Python: {statistics.median(stat_ns):.0f} ns")

        large = args.file or os.path.join(directory, "large.bin")
        if not os.path.exists(large):
            write_vectors(large, args.n, args.d, 12345)
        engine = qc.VectorSearchEngine(large, args.d)
        query = np.random.default_rng(54321).standard_normal(args.d, dtype=np.float32).tolist()
        engine.vector_search(query, 10)  # page cache and page tables warm
        times = []
        for _ in range(args.repeats):
            start = time.perf_counter_ns()
            engine.vector_search(query, 10)
            times.append((time.perf_counter_ns() - start) / 1e6)
        print(
            f"large file, {engine.total_vectors:,} x {args.d}, k=10: {statistics.median(times):.2f} ms per search "
            "(quartiles {:.2f} / {:.2f} / {:.2f})".format(*quartiles(times))
        )


if __name__ == "__main__":
    main()
