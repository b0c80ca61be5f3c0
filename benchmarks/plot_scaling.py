#!/usr/bin/env python3
"""Search time against the number of stored vectors, as a picture.

For N from 10,000 to 1,000,000 vectors of width 384 (seeded random data in a
temporary .bin file) it times, on one thread with one query and k = 10, the
median of several dot-product searches of quillmar_core, NumPy brute force on
an np.memmap (one BLAS thread) and faiss IndexFlatIP (one thread), next to a
one-core sequential read of the same file, and writes a log-log plot to
docs/search_time_vs_n.png (or --out). Needs the `bench` extra
(numpy, faiss-cpu, matplotlib).

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python benchmarks/plot_scaling.py
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _native_helper import NativeHelper, scan_variants  # noqa: E402
from bench_search import cpu_model, numpy_search, write_vectors  # noqa: E402

import quillmar_core as qc  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--d", type=int, default=384)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--sizes", default="10000,30000,100000,300000,1000000")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "docs", "search_time_vs_n.png"))
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    try:
        import faiss

        faiss.omp_set_num_threads(1)
    except ImportError:
        faiss = None

    helper = NativeHelper()
    path_name, _ = scan_variants()
    series = {"quillmar_core": [], "NumPy (x @ q + argpartition)": [], "one-core read of the file": []}
    if faiss is not None:
        series["faiss IndexFlatIP"] = []
    query = np.random.default_rng(7).standard_normal(args.d, dtype=np.float32)
    qlist = query.tolist()
    with tempfile.TemporaryDirectory(prefix="quillmar_plot_") as tmp:
        for n in sizes:
            path = os.path.join(tmp, f"v{n}.bin")
            write_vectors(path, n, args.d, 1234)
            repeats = max(7, min(101, 20_000_000 // n))
            addr, size = helper.map(path)
            engine = qc.VectorSearchEngine(path, args.d)
            x = np.memmap(path, dtype=np.float32, mode="r", shape=(n, args.d))
            runs = {
                "one-core read of the file": lambda: helper.read(addr, size),
                "quillmar_core": lambda: engine.vector_search(qlist, args.k),
                "NumPy (x @ q + argpartition)": lambda: numpy_search(x, query, args.k, "dot"),
            }
            if faiss is not None:
                index = faiss.IndexFlatIP(args.d)
                index.add(np.ascontiguousarray(x))
                q2 = query.reshape(1, -1)
                runs["faiss IndexFlatIP"] = lambda: index.search(q2, args.k)
            # Round robin, so that every method sees the same machine.
            times = {name: [] for name in runs}
            for fn in runs.values():
                fn()
            for _ in range(repeats):
                for name, fn in runs.items():
                    t0 = time.perf_counter()
                    fn()
                    times[name].append(time.perf_counter() - t0)
            for name in runs:
                series[name].append(statistics.median(times[name]))
            if faiss is not None:
                del index
            del engine, x
            helper.unmap(addr, size)
            os.remove(path)
            print(n, {k: f"{v[-1] * 1e3:.2f} ms" for k, v in series.items()}, flush=True)

    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=120)
    styles = {
        "quillmar_core": dict(marker="o", linewidth=2),
        "NumPy (x @ q + argpartition)": dict(marker="s"),
        "faiss IndexFlatIP": dict(marker="^"),
        "one-core read of the file": dict(marker="", linestyle="--", color="grey"),
    }
    for name, values in series.items():
        ax.plot(sizes, [v * 1e3 for v in values], label=name, **styles[name])
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("stored vectors N (d = %d, float32)" % args.d)
    ax.set_ylabel("median time per search (ms)")
    ax.set_title(f"Exact top-{args.k} dot-product search, one thread, one query\n{cpu_model()}, scan path {path_name}",
                 fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    fig.savefig(args.out)
    print("wrote", os.path.abspath(args.out))
    helper.close()


if __name__ == "__main__":
    main()
