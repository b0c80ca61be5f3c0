#!/usr/bin/env python3
"""Search speed of quillmar_core against a plain read of the file and peers.

Writes N seeded random vectors of width d to a temporary .bin file (in the
page cache afterwards), then times, on one thread and one query at a time:

  * read       a single-core sequential read of the same mapping (native
               helper compiled here with `cc -O2`), the floor for any scan;
  * quillmar   vector_search per metric, steady state (median of repeats,
               interleaved with the read so both see the same machine), and
               the first search after constructing an engine;
  * numpy      brute force on an np.memmap of the file with one BLAS thread:
               x @ q plus argpartition (norms for Euclidean and cosine are
               computed once beforehand, outside the timing);
  * faiss      IndexFlatIP / IndexFlatL2 with one thread (cosine: IndexFlatIP
               on normalised copies), with the time to load the index;
  * usearch    exact search (usearch.index.search(..., exact=True, threads=1)).

Peers come from the `bench` extra: pip install ".[bench]". Peers that are not
installed are reported as skipped. A small-N row (default 10,000 vectors)
compares the per-call cost from Python with NumPy.

Usage (from the repository root, module installed):
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/bench_search.py
    python benchmarks/bench_search.py --n 200000 --repeats 5 --metric cosine
Unset OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE only for benchmarking: some
machines set them to keep old OpenBLAS builds safe, and they slow a current
NumPy down. Never unset them in tests or CI.
"""

import argparse
import os
import platform
import statistics
import sys
import tempfile
import time

# One BLAS / OpenMP thread for every peer; must be set before numpy loads.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import cpu_model, write_vectors  # noqa: E402
from _native_helper import NativeHelper, scan_variants  # noqa: E402

import quillmar_core as qc  # noqa: E402

METRICS = {
    "dot": qc.SimilarityMetric.DOT_PRODUCT,
    "euclidean": qc.SimilarityMetric.EUCLIDEAN,
    "cosine": qc.SimilarityMetric.COSINE,
}


def timed(fn, repeats):
    times = []
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return times, out


class Table:
    def __init__(self, n, d):
        self.rows = []
        self.n, self.d = n, d

    def add(self, name, metric, times, note=""):
        self.rows.append((name, metric, times, note))

    def median(self, name, metric):
        for row in self.rows:
            if row[0] == name and row[1] == metric:
                return statistics.median(row[2])
        return None

    def print(self, n=None, d=None):
        n = n or self.n
        d = d or self.d
        gb = n * d * 4 / 1e9
        print(
            f"{'what':<24} {'metric':<10} {'median ms':>10} {'min-max ms':>17} {'Mvec/s':>8} {'GB/s':>6}  note"
        )
        for name, metric, times, note in self.rows:
            med = statistics.median(times)
            spread = f"{min(times) * 1e3:.1f}-{max(times) * 1e3:.1f}"
            print(
                f"{name:<24} {metric:<10} {med * 1e3:>10.2f} {spread:>17} {n / med / 1e6:>8.1f} {gb / med:>6.1f}  {note}"
            )


def blas_info():
    try:
        from threadpoolctl import threadpool_info

        parts = []
        for info in threadpool_info():
            parts.append(
                f"{info.get('internal_api')} {info.get('version')} "
                f"threads={info.get('num_threads')} core={info.get('architecture')}"
            )
        return "; ".join(parts) or "no BLAS pool found"
    except ImportError:
        return "threadpoolctl not installed"


def numpy_search(x, q, k, metric, sq_norms=None, inv_norms=None):
    s = x @ q
    if metric == "dot":
        score = -s
    elif metric == "euclidean":
        score = sq_norms - 2.0 * s  # + |q|^2, constant
    else:
        score = -(s * inv_norms)
    idx = np.argpartition(score, k)[:k] if k < len(score) else np.arange(len(score))
    return idx[np.argsort(score[idx])]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=1_000_000, help="stored vectors (default 1,000,000)")
    ap.add_argument("--d", type=int, default=384, help="width (default 384)")
    ap.add_argument("--k", type=int, default=10, help="max_results (default 10)")
    ap.add_argument("--metric", choices=["all", *METRICS], default="all")
    ap.add_argument("--repeats", type=int, default=9, help="timed repeats per row (default 9)")
    ap.add_argument("--small-n", type=int, default=10_000, help="vectors in the per-call overhead row")
    ap.add_argument("--small-repeats", type=int, default=301)
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--no-peers", action="store_true", help="skip NumPy, faiss and usearch")
    args = ap.parse_args()
    metrics = list(METRICS) if args.metric == "all" else [args.metric]

    helper = NativeHelper()
    path_name, available = scan_variants()
    print(f"CPU: {cpu_model()} ({os.cpu_count()} logical CPUs), Python {platform.python_version()}")
    print(f"quillmar_core scan path: {path_name} (this CPU runs: {available})")
    print(f"NumPy {np.__version__}, BLAS: {blas_info()}")
    for var in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if var in os.environ:
            print(f"note: {var}={os.environ[var]} is set (it can slow NumPy; see --help)")
    print(f"N = {args.n:,}, d = {args.d}, k = {args.k}, repeats = {args.repeats}, one thread, one query")

    tmp = tempfile.TemporaryDirectory(prefix="quillmar_bench_")
    try:
        path = os.path.join(tmp.name, "vectors.bin")
        write_vectors(path, args.n, args.d, args.seed)
        query = np.random.default_rng(args.seed + 1).standard_normal(args.d, dtype=np.float32)
        qlist = query.tolist()
        table = Table(args.n, args.d)

        # First search after construction, one fresh engine per metric.
        addr, size = helper.map(path)
        helper.read(addr, size)  # bring the file into the page cache
        first = {}
        for m in metrics:
            t0 = time.perf_counter()
            engine = qc.VectorSearchEngine(path, args.d)
            t1 = time.perf_counter()
            engine.vector_search(qlist, args.k, METRICS[m])
            t2 = time.perf_counter()
            first[m] = (t1 - t0, t2 - t1)
            del engine

        # Steady state, interleaved with the plain read of the same file.
        engine = qc.VectorSearchEngine(path, args.d)
        for m in metrics:
            engine.vector_search(qlist, args.k, METRICS[m])
        read_times = []
        ours = {m: [] for m in metrics}
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            helper.read(addr, size)
            read_times.append(time.perf_counter() - t0)
            for m in metrics:
                t0 = time.perf_counter()
                engine.vector_search(qlist, args.k, METRICS[m])
                ours[m].append(time.perf_counter() - t0)
        helper.unmap(addr, size)
        table.add("read (1 core)", "-", read_times, "native sequential read of the mapping")
        for m in metrics:
            table.add("quillmar", m, ours[m], f"scan path {path_name}")
        for m in metrics:
            ctor, search = first[m]
            table.add("quillmar first search", m, [search], f"construction {ctor * 1e3:.2f} ms")
        del engine

        peer_times = {}
        if not args.no_peers:
            peer_times = run_peers(args, path, query, metrics, table)

        print()
        table.print()
        print()
        read_med = statistics.median(read_times)
        for m in metrics:
            ours_med = statistics.median(ours[m])
            line = f"{m:<10} ours/read {ours_med / read_med:.2f}"
            for peer in ("numpy", "faiss", "usearch"):
                med = table.median(peer, m)
                if med is not None:
                    line += f"   ours/{peer} {ours_med / med:.2f}"
            print(line)
        for note in peer_times.get("notes", []):
            print("note:", note)

        small_row(args, tmp.name, helper)
    finally:
        tmp.cleanup()
        helper.close()


def run_peers(args, path, query, metrics, table):
    notes = []
    x = np.memmap(path, dtype=np.float32, mode="r", shape=(args.n, args.d))
    sq_norms = inv_norms = None
    if "euclidean" in metrics or "cosine" in metrics:
        sq_norms = np.einsum("ij,ij->i", x, x)
        inv_norms = 1.0 / np.sqrt(np.maximum(sq_norms, np.finfo(np.float32).tiny))
        notes.append("NumPy Euclidean/cosine use per-vector norms computed once before timing")
    for m in metrics:
        numpy_search(x, query, args.k, m, sq_norms, inv_norms)
        times, _ = timed(lambda: numpy_search(x, query, args.k, m, sq_norms, inv_norms), args.repeats)
        table.add("numpy", m, times, "memmap, x @ q + argpartition")

    try:
        import faiss
    except ImportError:
        notes.append("faiss not installed: skipped")
    else:
        faiss.omp_set_num_threads(1)
        q2 = query.reshape(1, -1)
        for m in metrics:
            t0 = time.perf_counter()
            if m == "euclidean":
                index = faiss.IndexFlatL2(args.d)
                index.add(np.ascontiguousarray(x))
            elif m == "dot":
                index = faiss.IndexFlatIP(args.d)
                index.add(np.ascontiguousarray(x))
            else:
                xn = np.array(x, dtype=np.float32)
                faiss.normalize_L2(xn)
                index = faiss.IndexFlatIP(args.d)
                index.add(xn)
                del xn
            load = time.perf_counter() - t0
            qq = q2.copy()
            if m == "cosine":
                faiss.normalize_L2(qq)
            index.search(qq, args.k)
            times, _ = timed(lambda: index.search(qq, args.k), args.repeats)
            kind = {"euclidean": "IndexFlatL2", "dot": "IndexFlatIP", "cosine": "IndexFlatIP, normalised"}[m]
            table.add("faiss", m, times, f"{kind}; load {load * 1e3:.0f} ms")
            del index

    try:
        from usearch.index import MetricKind
        from usearch.index import search as usearch_search
    except ImportError:
        notes.append("usearch not installed: skipped")
    else:
        kinds = {"dot": MetricKind.IP, "euclidean": MetricKind.L2sq, "cosine": MetricKind.Cos}
        xa = np.ascontiguousarray(x)
        for m in metrics:
            usearch_search(xa, query, args.k, kinds[m], exact=True, threads=1)
            times, _ = timed(
                lambda: usearch_search(xa, query, args.k, kinds[m], exact=True, threads=1), args.repeats
            )
            table.add("usearch", m, times, "exact=True, threads=1 (in-memory copy)")
        del xa
    del x
    return {"notes": notes}


def small_row(args, tmpdir, helper):
    n, d = args.small_n, args.d
    path = os.path.join(tmpdir, "small.bin")
    write_vectors(path, n, d, args.seed + 2)
    query = np.random.default_rng(args.seed + 3).standard_normal(d, dtype=np.float32)
    qlist = query.tolist()
    engine = qc.VectorSearchEngine(path, d)
    x = np.memmap(path, dtype=np.float32, mode="r", shape=(n, d))
    table = Table(n, d)
    ours, _ = timed(lambda: engine.vector_search(qlist, args.k), 5)
    ours, _ = timed(lambda: engine.vector_search(qlist, args.k), args.small_repeats)
    ours_np, _ = timed(lambda: engine.vector_search(query, args.k), args.small_repeats)
    table.add("quillmar (list query)", "dot", ours, "query passed as a Python list")
    table.add("quillmar (array query)", "dot", ours_np, "query passed as a NumPy array")
    if not args.no_peers:
        numpy_search(x, query, args.k, "dot")
        times, _ = timed(lambda: numpy_search(x, query, args.k, "dot"), args.small_repeats)
        table.add("numpy", "dot", times, "memmap, x @ q + argpartition")
    print()
    print(f"Per-call cost at N = {n:,}, d = {d}, k = {args.k} (dot product):")
    table.print(n, d)
    if not args.no_peers:
        print(f"ours/numpy {statistics.median(ours) / table.median('numpy', 'dot'):.2f}")
    del engine, x


if __name__ == "__main__":
    main()
