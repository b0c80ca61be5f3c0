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
ours/NumPy (lower is better for us), and the fraction of the no-FMA peak that
our search reached: the peak (separately rounded multiplies and adds per
second with the batch variant's registers, on as many threads as the row
uses, all at once) is measured right before and right after each row, and
the row's figure divides our median by the better of the two. A dot or
cosine term takes two of those operations, a Euclidean term three.
--splits also times our search with the work forced to the split by rows
and the split by queries (docs/performance.md). Peers come from the `bench`
extra (pip install ".[bench]"); a peer that is missing is reported and
skipped.

Usage (from the repository root, package installed):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_batch.py
    python benchmarks/bench_batch.py --n 200000 --nq 1 16 100 --threads 1 2 --repeats 3
    python benchmarks/bench_batch.py --nq 100 --k 10 100 1000 --threads 2 --metric dot_product
Unset OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE only for benchmarking (see
bench_search.py).
"""

import argparse
import os
import platform
import statistics
import tempfile
import time

# OpenMP threads (faiss) spin for a while after each parallel region by
# default, taking the CPU from whatever runs next: here, our own threads.
# Passive waiting keeps the contenders from timing each other's leftovers.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
from _common import cpu_model, write_vectors
from _native_helper import NativeHelper

import quillmar
from quillmar import _native

METRICS = ("dot_product", "cosine", "euclidean")


class Contender:
    """One way to answer a batch: prepare(metric) once, then run(queries, threads)."""

    name = ""

    def prepare(self, metric):
        """Builds what the metric needs outside the timing; returns a note."""
        return ""

    def run(self, queries, k, metric, threads):
        raise NotImplementedError

    def release(self):
        pass


class Ours(Contender):
    name = "quillmar"

    def __init__(self, path, d):
        self.index = quillmar.Index(path, d)

    def run(self, queries, k, metric, threads):
        return self.index.search(queries, k=k, metric=metric, threads=threads)

    def release(self):
        self.index.close()


class OursSplit(Ours):
    """Our search with the work forced to one split (results are the same)."""

    def __init__(self, index, split):
        self.index, self.split = index, split
        self.name = f"q/{split}"

    def run(self, queries, k, metric, threads):
        _native.set_batch_split(self.split)
        try:
            return self.index.search(queries, k=k, metric=metric, threads=threads)
        finally:
            _native.set_batch_split("auto")

    def release(self):
        pass


class Faiss(Contender):
    name = "faiss"

    def __init__(self, faiss, x):
        self.faiss, self.x, self.index = faiss, x, None

    def prepare(self, metric):
        t0 = time.perf_counter()
        d = self.x.shape[1]
        if metric == "euclidean":
            self.index = self.faiss.IndexFlatL2(d)
            self.index.add(np.ascontiguousarray(self.x))
        else:
            self.index = self.faiss.IndexFlatIP(d)
            data = np.array(self.x)
            if metric == "cosine":
                self.faiss.normalize_L2(data)
            self.index.add(data)
            del data
        return f"load {time.perf_counter() - t0:.1f} s"

    def run(self, queries, k, metric, threads):
        self.faiss.omp_set_num_threads(threads)
        if metric == "cosine":
            queries = queries.copy()
            self.faiss.normalize_L2(queries)
        return self.index.search(queries, k)

    def release(self):
        self.index = None


class Numpy(Contender):
    name = "numpy"
    chunk = 65536  # stored vectors per matrix product: the score matrix stays small

    def __init__(self, x, threadpool_limits):
        self.x, self.limits = x, threadpool_limits
        self.extra = None

    def prepare(self, metric):
        t0 = time.perf_counter()
        if metric == "euclidean":
            self.extra = np.einsum("ij,ij->i", self.x, self.x)  # squared norms
        elif metric == "cosine":
            self.extra = 1.0 / np.linalg.norm(self.x, axis=1)
        else:
            self.extra = None
        return f"norms {time.perf_counter() - t0:.1f} s (untimed)"

    def run(self, queries, k, metric, threads):
        n = self.x.shape[0]
        best_ids = np.empty((len(queries), 0), dtype=np.int64)
        best = np.empty((len(queries), 0), dtype=np.float32)
        with self.limits(limits=threads, user_api="blas"):
            for start in range(0, n, self.chunk):
                s = queries @ self.x[start : start + self.chunk].T
                if metric == "euclidean":  # smaller is better: rank -distance^2 (+|q|^2 omitted)
                    s = 2.0 * s - self.extra[start : start + self.chunk]
                elif metric == "cosine":
                    s *= self.extra[start : start + self.chunk]
                kk = min(k, s.shape[1])
                part = np.argpartition(-s, kk - 1, axis=1)[:, :kk]
                best_ids = np.concatenate([best_ids, part + start], axis=1)
                best = np.concatenate([best, np.take_along_axis(s, part, axis=1)], axis=1)
                if best.shape[1] > k:
                    keep = np.argpartition(-best, k - 1, axis=1)[:, :k]
                    best_ids = np.take_along_axis(best_ids, keep, axis=1)
                    best = np.take_along_axis(best, keep, axis=1)
        order = np.argsort(-best, axis=1)
        return np.take_along_axis(best_ids, order, axis=1), np.take_along_axis(best, order, axis=1)


def timed(contenders, queries, k, metric, threads, repeats):
    """Warm-up, then `repeats` interleaved rounds; seconds per contender name."""
    for c in contenders:
        c.run(queries, k, metric, threads)
    times = {c.name: [] for c in contenders}
    for _ in range(repeats):
        for c in contenders:
            # BLAS and OpenMP worker threads spin for up to ~0.1 s after a
            # call; let them park before the next contender is timed.
            time.sleep(0.3)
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


def peak_fraction(ours, triples, peak_ops, metric):
    """Our median's share of the no-FMA peak (peak_ops: multiplies and adds per second)."""
    if not ours or not peak_ops:
        return f"{'-':>6}"
    per_term = 3 if metric == "euclidean" else 2
    return f"{triples / statistics.median(ours) / (peak_ops / per_term):>6.0%}"


def drop_cache(path):
    """Evicts the file from the page cache (its pages must not be mapped)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def device_stat(path):
    """(reads completed, sectors read) of the block device holding path, or None."""
    dev = os.stat(path).st_dev
    try:
        with open(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}/stat") as f:
            fields = f.read().split()
    except OSError:
        return None
    return int(fields[0]), int(fields[2])


def cold_runs(args):
    """Cold passes: for each repeat, each thread count in turn (interleaved),
    the cache dropped, a fresh Index, one timed search of the first nq queries."""
    print(f"CPU: {cpu_model()}, {os.cpu_count()} CPUs, {platform.machine()}; cold file")
    with tempfile.TemporaryDirectory() as tmp:
        path = args.file
        if path is None:
            path = os.path.join(tmp, "vectors.bin")
            write_vectors(path, args.n, args.d, args.seed)
        size = os.path.getsize(path)
        print(f"file {size / 1e9:.2f} GB, repeats = {args.repeats} (median)")
        rng = np.random.default_rng(args.seed + 1)
        queries = rng.standard_normal((max(args.nq), args.d), dtype=np.float32)
        runs = [("read 16 MiB", None, 1)] + [
            (f"search nq={nq}", nq, t) for nq in args.nq for t in args.threads
        ]
        times = {r: [] for r in runs}
        reads = {r: [] for r in runs}
        for _ in range(args.repeats):
            for r in runs:
                _, nq, threads = r
                drop_cache(path)
                before = device_stat(path)
                if nq is None:
                    start = time.perf_counter()
                    with open(path, "rb", buffering=0) as f:
                        while f.read(16 << 20):
                            pass
                    seconds = time.perf_counter() - start
                else:
                    index = quillmar.Index(path, args.d)
                    start = time.perf_counter()
                    index.search(queries[:nq], args.k[0], threads=threads)
                    seconds = time.perf_counter() - start
                    index.close()
                after = device_stat(path)
                times[r].append(seconds)
                if before and after:
                    reads[r].append((after[0] - before[0], (after[1] - before[1]) * 512))
        print(f"{'what':<16} {'thr':>3} {'s':>8} {'GB/s':>6} {'reads':>9} {'KiB/read':>9}")
        for r in runs:
            name, _, threads = r
            t = statistics.median(times[r])
            n_reads = statistics.median([c for c, _ in reads[r]]) if reads[r] else 0
            per = statistics.median([b / c / 1024 for c, b in reads[r] if c]) if reads[r] else 0
            print(f"{name:<16} {threads:>3} {t:>8.2f} {size / t / 1e9:>6.2f} {n_reads:>9.0f} {per:>9.0f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="stored vectors (default 1,000,000)")
    ap.add_argument("--d", type=int, default=384, help="dimensions (default 384)")
    ap.add_argument("--k", type=int, nargs="+", default=[10])
    ap.add_argument("--nq", type=int, nargs="+", default=[1, 16, 100, 1000])
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--metric", nargs="+", choices=METRICS, default=list(METRICS))
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument(
        "--numpy-max-nq", type=int, default=100, help="skip NumPy above this many queries (default 100)"
    )
    ap.add_argument("--no-peers", action="store_true", help="time quillmar only")
    ap.add_argument(
        "--splits", action="store_true", help="also time our search forced to each split of the work"
    )
    ap.add_argument(
        "--cold",
        action="store_true",
        help="time searches of a file not in memory: the page cache of the file is dropped "
        "(POSIX_FADV_DONTNEED) and the index reopened before each pass; prints the device's "
        "reads and their mean size beside each time, and a 16 MiB-block read of the file",
    )
    ap.add_argument("--file", help="an existing file of --n x --d float32 to search (kept)")
    args = ap.parse_args()
    if args.cold:
        cold_runs(args)
        return

    variants = quillmar.scan_variants()
    print(f"CPU: {cpu_model()}, {os.cpu_count()} CPUs, {platform.machine()}")
    print(f"quillmar {quillmar.__version__}, variants {variants}")
    print(f"N = {args.n:,}, d = {args.d}, repeats = {args.repeats} (median, min-max ms)")

    helper = NativeHelper()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vectors.bin")
        write_vectors(path, args.n, args.d, args.seed)
        x = np.memmap(path, dtype=np.float32, mode="r", shape=(args.n, args.d))
        rng = np.random.default_rng(args.seed + 1)
        all_queries = rng.standard_normal((max(args.nq), args.d), dtype=np.float32)

        ours = Ours(path, args.d)
        contenders = [ours]
        if args.splits:
            contenders += [OursSplit(ours.index, "rows"), OursSplit(ours.index, "queries")]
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

        names = [c.name for c in contenders]
        header = "".join(f"  {name:>25}" for name in names)
        extra = "".join(f" {'/' + name:>8}" for name in names[1:])
        print(f"\n{'metric':<12} {'nq':>5} {'k':>5} {'thr':>3}{header}{extra} {'peak':>6} {'G/s':>6}")
        for metric in args.metric:
            for c in contenders:
                note = c.prepare(metric)
                if note:
                    print(f"  {c.name} {metric}: {note}")
            for nq in args.nq:
                queries = np.ascontiguousarray(all_queries[:nq])
                for k in args.k:
                    for threads in args.threads:
                        running = [c for c in contenders if c.name != "numpy" or nq <= args.numpy_max_nq]
                        before = helper.peak_ops(threads, variants["batch"])
                        t = timed(running, queries, k, metric, threads, args.repeats)
                        after = helper.peak_ops(threads, variants["batch"])
                        peak = max(before or 0, after or 0)
                        mine = t.get("quillmar")
                        cells = "".join(f"  {fmt(t.get(name)):>25}" for name in names)
                        ratios = "".join(f" {ratio(mine, t.get(name)):>8}" for name in names[1:])
                        print(
                            f"{metric:<12} {nq:>5} {k:>5} {threads:>3}{cells}{ratios}"
                            f" {peak_fraction(mine, nq * args.n * args.d, peak, metric)}"
                            f" {peak / 2e9 if peak else 0:>6.1f}",
                            flush=True,
                        )
            for c in contenders[1:]:
                c.release()  # the peers' copies for this metric
        ours.release()
        del x
    helper.close()
    print("\npeak: our median's share of the no-FMA peak of the row's threads; G/s: that peak in")
    print("G dot-product triples per second (two operations each; a Euclidean triple takes three).")


if __name__ == "__main__":
    main()
