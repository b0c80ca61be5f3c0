#!/usr/bin/env python3
"""Search time against the number of stored vectors, as a picture.

For N from 10,000 to 1,000,000 vectors of width 384 (seeded random data in a
temporary .bin file) it times, on one thread with one query and k = 10, the
median of several dot-product searches of quillmar_core, NumPy brute force on
an np.memmap (one BLAS thread) and faiss IndexFlatIP (one thread), next to a
one-core sequential read of the same file. It prints the medians and writes
docs/search_time_vs_n.png (or --out): on the left the times against N on
log-log axes, on the right each time divided by the read time at the same N,
which is where the methods differ. The title names the CPU, the scan path and
the load average while the script ran, as the figures move with other work
on the machine. Needs the `bench` extra (numpy, faiss-cpu, matplotlib).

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
from _common import cpu_model, write_vectors  # noqa: E402
from _native_helper import NativeHelper, scan_variants  # noqa: E402
from bench_search import numpy_search  # noqa: E402

import quillmar_core as qc  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--d", type=int, default=384)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--sizes", default="10000,30000,100000,300000,1000000")
    ap.add_argument(
        "--out", default=os.path.join(os.path.dirname(__file__), "..", "docs", "search_time_vs_n.png")
    )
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
    ratios = {name: [] for name in series}
    query = np.random.default_rng(7).standard_normal(args.d, dtype=np.float32)
    qlist = query.tolist()
    loads = [os.getloadavg()[0]]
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
            # The ratio is taken within each round, then the median over rounds:
            # a round that other work on the machine slowed down slows the read
            # and the search alike, so it cancels out more than in a ratio of
            # medians.
            read_times = times["one-core read of the file"]
            for name in runs:
                series[name].append(statistics.median(times[name]))
                ratios[name].append(statistics.median(t / r for t, r in zip(times[name], read_times)))
            if faiss is not None:
                del index
            del engine, x
            helper.unmap(addr, size)
            os.remove(path)
            loads.append(os.getloadavg()[0])
            print(
                f"N = {n:>9,}: "
                + ", ".join(
                    f"{name} {v[-1] * 1e3:.2f} ms ({ratios[name][-1]:.2f}x read)"
                    for name, v in series.items()
                ),
                f"[{repeats} repeats, load average {loads[-1]:.1f}]",
                flush=True,
            )

    fig, (ax, ratio_ax) = plt.subplots(1, 2, figsize=(11, 4.5), dpi=120)
    styles = {
        "quillmar_core": dict(marker="o", linewidth=2, color="C0"),
        "NumPy (x @ q + argpartition)": dict(marker="s", color="C1"),
        "faiss IndexFlatIP": dict(marker="^", color="C2"),
        "one-core read of the file": dict(marker="", linestyle="--", color="grey"),
    }
    for name, values in series.items():
        ax.plot(sizes, [v * 1e3 for v in values], label=name, **styles[name])
        ratio_ax.plot(sizes, ratios[name], label=name, **styles[name])
    ax.set_yscale("log")
    ax.set_ylabel("median time per search (ms)")
    ax.set_title("time per search", fontsize=9)
    ax.legend(fontsize=8)
    ratio_ax.set_ylabel("time / time of the one-core read\n(median over rounds)")
    ratio_ax.set_title("relative to reading the file once (lower is better, 1 = the read)", fontsize=9)
    every_ratio = [r for values in ratios.values() for r in values]
    ratio_ax.set_ylim(min(0.9, min(every_ratio) * 0.95), max(1.5, max(every_ratio) * 1.05))
    for a in (ax, ratio_ax):
        a.set_xscale("log")
        a.set_xlabel("stored vectors N (d = %d, float32)" % args.d)
        a.grid(True, which="both", alpha=0.3)
    fig.suptitle(
        f"Exact top-{args.k} dot-product search, one thread, one query: {cpu_model()}, "
        f"scan path {path_name}\n{os.cpu_count()} logical CPUs, load average "
        f"{min(loads):.1f}-{max(loads):.1f} during the run (other work on the machine), "
        f"{time.strftime('%Y-%m-%d', time.gmtime())}",
        fontsize=9,
    )
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    fig.savefig(args.out)
    print("wrote", os.path.abspath(args.out))
    helper.close()


if __name__ == "__main__":
    main()
