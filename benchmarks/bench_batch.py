#!/usr/bin/env python3
"""Many queries at once: quillmar.Index.search against faiss and NumPy.

Writes N seeded random vectors of width d to a temporary .bin file (in the
page cache afterwards) and a seeded query set, then times, for every
nq x threads x metric, with medians and spread over --repeats runs after one
warm-up, each contender in the same run and the repeats interleaved:

  * quillmar   Index(path, d).search(queries, k, metric, threads=t);
  * faiss      IndexFlatIP / IndexFlatL2 (cosine: IndexFlatIP on normalised
               copies), OpenMP threads pinned to t;
  * numpy      brute force on an np.memmap of the file, Q @ X.T in chunks of
               stored vectors plus argpartition, BLAS threads pinned to t with
               threadpoolctl (norms for Euclidean and cosine computed once,
               outside the timing).

It prints the CPU, the selected scan variants and a table with ours/faiss and
ours/NumPy (lower is better for us). Peers come from the `bench` extra
(pip install ".[bench]"); a peer that is missing is reported and skipped.

Usage (from the repository root, package installed):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_batch.py
    python benchmarks/bench_batch.py --n 200000 --nq 1 16 100 --threads 1 2 --repeats 3
Unset OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE only for benchmarking (see
bench_search.py).
"""

import argparse
import os
import platform
import statistics
import tempfile
import time

import numpy as np

import quillmar
from _common import cpu_model, write_vectors

METRICS = ("dot_product", "cosine", "euclidean")


def timed(contenders, queries, k, metric, threads, repeats):
    """Warm-up, then `repeats` interleaved rounds; seconds per contender name."""
    for c in contenders:
        c.run(queries, k, metric, threads)
    times = {c.name: [] for c in contenders}
    for _ in range(repeats):
        for c in contenders:
            t0 = time.perf_counter()
            c.run(queries, k, metric, threads)
            times[c.name].append(time.perf_counter() - t0)
    return times


def fmt(ts):
    if not ts:
        return f"{'-':>9} {'-':>15}"
    return f"{statistics.median(ts) * 1e3:>9.1f} {min(ts) * 1e3:>7.1f}-{max(ts) * 1e3:<7.1f}"


def ratio(ours, other):
    if not ours or not other:
        return f"{'-':>6}"
    return f"{statistics.median(ours) / statistics.median(other):>6.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="stored vectors (default 1,000,000)")
    ap.add_argument("--d", type=int, default=384, help="dimensions (default 384)")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--nq", type=int, nargs="+", default=[1, 16, 100, 1000])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--metric", nargs="+", choices=METRICS, default=list(METRICS))
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument(
        "--numpy-max-nq", type=int, default=100, help="skip NumPy above this many queries (default 100)"
    )
    ap.add_argument("--no-peers", action="store_true", help="time quillmar only")
    args = ap.parse_args()

    print(f"CPU: {cpu_model()}, {os.cpu_count()} CPUs, {platform.machine()}")
    print(f"quillmar {quillmar.__version__}, variants {quillmar.scan_variants()}")
    print(f"N = {args.n:,}, d = {args.d}, k = {args.k}, repeats = {args.repeats} (median, min-max ms)")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vectors.bin")
        write_vectors(path, args.n, args.d, args.seed)
        x = np.memmap(path, dtype=np.float32, mode="r", shape=(args.n, args.d))
        rng = np.random.default_rng(args.seed + 1)
        all_queries = rng.standard_normal((max(args.nq), args.d), dtype=np.float32)

        contenders = [Ours(path, args.d)]
        notes = []
        if not args.no_peers:
            try:
                import faiss

                contenders.append(Faiss(faiss, x))
            except ImportError:
                notes.append("faiss not installed: skipped")
            try:
                from threadpoolctl import threadpool_limits

                contenders.append(Numpy(x, threadpool_limits))
            except ImportError:
                notes.append("threadpoolctl not installed: NumPy skipped")
        for note in notes:
            print(note)

        print(
            f"\n{'metric':<12} {'nq':>5} {'thr':>3}  {'quillmar':>25}  {'faiss':>25}  {'numpy':>25}"
            f"  {'/faiss':>6} {'/numpy':>6}"
        )
        for metric in args.metric:
            for c in contenders:
                note = c.prepare(metric)
                if note:
                    print(f"  {c.name} {metric}: {note}")
            for nq in args.nq:
                queries = np.ascontiguousarray(all_queries[:nq])
                for threads in args.threads:
                    running = [c for c in contenders if c.name != "numpy" or nq <= args.numpy_max_nq]
                    t = timed(running, queries, args.k, metric, threads, args.repeats)
                    ours, fa, nu = t.get("quillmar"), t.get("faiss"), t.get("numpy")
                    print(
                        f"{metric:<12} {nq:>5} {threads:>3}  {fmt(ours):>25}  {fmt(fa):>25}  {fmt(nu):>25}"
                        f"  {ratio(ours, fa)} {ratio(ours, nu)}",
                        flush=True,
                    )
            for c in contenders[1:]:
                c.release()  # the peers' copies for this metric
        contenders[0].release()
        del x


if __name__ == "__main__":
    main()
