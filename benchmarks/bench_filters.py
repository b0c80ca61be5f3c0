"""Filtered search and range search on 1M x 384 (page cache), against our own
unfiltered search and, when the bench extra's faiss-cpu is installed, faiss
IndexFlatIP with IDSelectorBatch / IDSelectorBitmap and range_search.

    python benchmarks/bench_filters.py [--rows 1000000] [--dims 384] [--repeat 5]

Every figure is the median of --repeat runs, the cases interleaved round by
round, so that ratios taken within one run hold on a loaded machine. Also
prints the gather/scan crossover: one query with allow-lists of rising
density, each timed both as it runs and with every block scored whole.
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
from _common import cpu_model, write_vectors

from quillmar import Index, _native

try:
    import faiss  # type: ignore
except ImportError:  # the bench extra is optional
    faiss = None


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def forced(way, fn):
    """fn() with every block of a filtered many-query search scored one way."""
    _native.set_block_scoring(way)
    try:
        return fn()
    finally:
        _native.set_block_scoring("auto")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--file", help="an existing file of --rows x --dims float32 (kept)")
    parser.add_argument("--no-faiss", action="store_true", help="leave faiss out")
    parser.add_argument(
        "--ways",
        action="store_true",
        help="also time the nq=100 cases with each way of scoring a block forced",
    )
    args = parser.parse_args()
    n, d = args.rows, args.dims
    rng = np.random.default_rng(1)
    path = args.file
    cleanup = None
    if path is None:
        cleanup = tempfile.TemporaryDirectory()
        path = os.path.join(cleanup.name, "vectors.bin")
        write_vectors(path, n, d, seed=3)
    index = Index(path, d)
    use_faiss = faiss is not None and not args.no_faiss
    x = np.fromfile(path, dtype=np.float32).reshape(n, d) if use_faiss else None
    q1 = rng.standard_normal((1, d)).astype(np.float32)
    q100 = rng.standard_normal((100, d)).astype(np.float32)
    lists = {p: np.sort(rng.choice(n, int(n * p), replace=False)) for p in (0.01, 0.10, 0.50)}
    per_query = {
        p: [np.sort(rng.choice(n, int(n * p), replace=False)) for _ in range(100)] for p in (0.01, 0.10, 0.50)
    }
    # One contiguous tenth of the file: the blocks outside it are skipped.
    clustered = np.arange(n // 3, n // 3 + n // 10, dtype=np.int64)
    # A threshold keeping 0.1% of rows for q1 (dot product).
    _, all_scores = index.search(q1, k=n // 1000, threads=args.threads)
    threshold = float(all_scores[0, -1])

    cases = {
        "unfiltered nq=1 k=10": lambda: index.search(q1, k=10, threads=args.threads),
        "unfiltered nq=100 k=10": lambda: index.search(q100, k=10, threads=args.threads),
        "range 0.1% nq=1": lambda: index.range_search(q1, threshold, threads=args.threads),
        "clustered 10% nq=100": lambda: index.search(q100, k=10, threads=args.threads, allow=clustered),
    }
    for p, rows in lists.items():
        cases[f"allow {p:.0%} nq=1"] = (
            lambda r: lambda: index.search(q1, k=10, threads=args.threads, allow=r)
        )(rows)
        cases[f"shared {p:.0%} nq=100"] = lambda r=rows: index.search(
            q100, k=10, threads=args.threads, allow=r
        )
        cases[f"per-query {p:.0%} nq=100"] = lambda r=per_query[p]: index.search(
            q100, k=10, threads=args.threads, allow=r
        )
    if args.ways:
        for name in [c for c in cases if c.endswith("nq=100") and not c.startswith("unfiltered")]:
            for way in ("whole", "united", "alone"):
                cases[f"{name} {way}"] = lambda fn=cases[name], w=way: forced(w, fn)
    if use_faiss:
        faiss.omp_set_num_threads(args.threads)
        flat = faiss.IndexFlatIP(d)
        flat.add(x)
        for p, rows in lists.items():
            batch = faiss.IDSelectorBatch(rows.astype(np.int64))
            bitmap_bits = np.packbits(np.isin(np.arange(n), rows), bitorder="little")
            bitmap = faiss.IDSelectorBitmap(n, faiss.swig_ptr(bitmap_bits))
            cases[f"faiss batch {p:.0%}"] = (
                lambda s, b: lambda: flat.search(q1, 10, params=faiss.SearchParameters(sel=s))
            )(batch, bitmap_bits)
            cases[f"faiss bitmap {p:.0%}"] = (
                lambda s, b: lambda: flat.search(q1, 10, params=faiss.SearchParameters(sel=s))
            )(bitmap, bitmap_bits)
        cases["faiss unfiltered nq=1"] = lambda: flat.search(q1, 10)
        cases["faiss range 0.1%"] = lambda: flat.range_search(q1, threshold)

    times = {name: [] for name in cases}
    for _ in range(args.repeat):
        for name, fn in cases.items():
            times[name].append(timed(fn))
    med = {name: statistics.median(t) for name, t in times.items()}

    print(
        f"# {cpu_model()}, {os.cpu_count()} CPUs (shared, loaded), {n} x {d}, threads "
        f"{args.threads}, median of {args.repeat}"
    )
    for name, t in med.items():
        print(f"{name:28s} {t * 1000:9.2f} ms")
    base1, base100 = med["unfiltered nq=1 k=10"], med["unfiltered nq=100 k=10"]
    print("\n# targets (ratios within this run)")
    print(f"allow 1%  / unfiltered        {med['allow 1% nq=1'] / base1:6.3f}  (target <= 0.1)")
    print(f"allow 50% / unfiltered        {med['allow 50% nq=1'] / base1:6.3f}  (target <= 0.8)")
    print(f"per-query 1% nq=100 / unfilt. {med['per-query 1% nq=100'] / base100:6.3f}  (target <= 0.2)")
    print(f"allow 10% / unfiltered        {med['allow 10% nq=1'] / base1:6.3f}")
    for kind in ("shared", "per-query"):
        for p, target in (("10%", 0.35), ("50%", 0.8)):
            ratio = med[f"{kind} {p} nq=100"] / base100
            print(f"{kind + ' ' + p + ' nq=100':19s} / unfilt. {ratio:6.3f}  (target <= {target})")
    print(f"clustered 10% nq=100 / unfilt.{med['clustered 10% nq=100'] / base100:6.3f}  (target <= 0.35)")
    print(f"range 0.1% / top-10           {med['range 0.1% nq=1'] / base1:6.3f}  (target <= 1.1)")
    if use_faiss:
        for p in ("1%", "10%", "50%"):
            ours = med[f"allow {p} nq=1"]
            print(
                f"allow {p:3s}: ours / faiss batch {ours / med[f'faiss batch {p}']:6.3f}, "
                f"/ faiss bitmap {ours / med[f'faiss bitmap {p}']:6.3f}  (target < 1)"
            )
        print(
            f"range: ours / faiss range_search {med['range 0.1% nq=1'] / med['faiss range 0.1%']:6.3f}"
            "  (target < 1)"
        )
    index.close()
    if cleanup is not None:
        cleanup.cleanup()


if __name__ == "__main__":
    main()
