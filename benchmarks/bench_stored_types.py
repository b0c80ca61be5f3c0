#!/usr/bin/env python3
"""Stored types: the search of float16, bfloat16 and int8 files against the
float32 file of the same vectors, in one run (interleaved, medians).

Writes N seeded standard-normal vectors of width d (default 1,000,000 x 384)
as float32, then the same vectors as float16, bfloat16 (nearest even) and
int8 (quantised with one per-file scale, max |x| / 127), all left in the page
cache, and times:

  * single   one query, one thread, k = 10, dot product: quillmar.Index
             .search per stored type, and beside it the best one-core read
             of each file (native helper, the floor for a scan that reads
             every byte) and the kernels on L2-resident data (a small file
             of the same type searched many times: the compute floor);
  * variants the single-query search of each type on every scan variant
             this CPU runs but the baseline (forced in turn), beside the
             file's one-core read, interleaved: the figures behind each
             type's choice of variant (src/engine/isa/dispatch.cpp);
  * batch    nq = 100 queries, two threads, k = 10;
  * peers    faiss IndexScalarQuantizer QT_fp16 (and QT_bf16 where the
             installed faiss has it), one thread; NumPy on a float16 memmap
             (one pass); each skipped when not installed (`bench` extra);
  * convert  `quillmar convert IN.npy OUT.bin --dtype float16` of the
             float32 .npy against NumPy's astype + tofile + fsync, each in a
             fresh interpreter.

The machine may be shared: compare the ratios, which are measured within one
run, rather than the absolute times.

Usage (from the repository root, module installed):
    python benchmarks/bench_stored_types.py
    python benchmarks/bench_stored_types.py --n 200000 --repeats 5 --skip-convert
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_var] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import cpu_model, write_vectors  # noqa: E402
from _native_helper import NativeHelper, scan_variants  # noqa: E402

import quillmar  # noqa: E402
from quillmar.dtypes import STORED_TYPES, encode  # noqa: E402

TYPES = ["float32", "float16", "bfloat16", "int8"]
CHUNK_ROWS = 65536


def write_typed(f32_path, d, folder):
    """The float32 file's vectors as every stored type; returns {type: path}."""
    x = np.memmap(f32_path, dtype="<f4", mode="r").reshape(-1, d)
    scale = 0.0
    for start in range(0, len(x), CHUNK_ROWS):
        scale = max(scale, float(np.abs(x[start : start + CHUNK_ROWS]).max()))
    scale /= 127.0
    paths = {"float32": f32_path}
    for name in TYPES[1:]:
        paths[name] = os.path.join(folder, f"{name}.bin")
        with open(paths[name], "wb") as f:
            for start in range(0, len(x), CHUNK_ROWS):
                block = np.asarray(x[start : start + CHUNK_ROWS])
                if name == "int8":
                    block = np.round(block / np.float32(scale))
                encode(block, STORED_TYPES[name]).tofile(f)
    del x
    return paths


def median_time(fn, inner=1):
    t0 = time.perf_counter()
    for _ in range(inner):
        fn()
    return (time.perf_counter() - t0) / inner


def single_and_batch(args, paths, helper):
    rng = np.random.default_rng(7)
    query = rng.standard_normal(args.d, dtype=np.float32)
    batch = rng.standard_normal((100, args.d), dtype=np.float32)
    indexes = {t: quillmar.Index(p, args.d, dtype=t) for t, p in paths.items()}
    maps = {t: helper.map(p) for t, p in paths.items()}
    single = {t: [] for t in TYPES}
    reads = {t: [] for t in TYPES}
    many = {t: [] for t in TYPES}
    for t in TYPES:  # warm: page cache and first touches
        indexes[t].search(query, args.k, "dot", 1)
        helper.read(*maps[t])
    for _ in range(args.repeats):
        for t in TYPES:
            single[t].append(median_time(lambda: indexes[t].search(query, args.k, "dot", 1)))
            reads[t].append(median_time(lambda: helper.read(*maps[t])))
        for t in TYPES:
            many[t].append(median_time(lambda: indexes[t].search(batch, args.k, "dot", 2)))
    for t in TYPES:
        indexes[t].close()
        helper.unmap(*maps[t])
    med = statistics.median
    return (
        {t: med(v) for t, v in single.items()},
        {t: med(v) for t, v in reads.items()},
        {t: med(v) for t, v in many.items()},
    )


def by_variant(args, paths, helper, variants):
    """One query, one thread, k = 10, dot product, per stored type and scan
    variant (forced with _native.set_scan_variant), each round timing every
    type's one-core read beside its variants in turn: {type: {variant:
    seconds}}, {type: read seconds}, medians over the rounds."""
    from quillmar import _native

    rng = np.random.default_rng(11)
    query = rng.standard_normal(args.d, dtype=np.float32)
    indexes = {t: quillmar.Index(p, args.d, dtype=t) for t, p in paths.items()}
    maps = {t: helper.map(p) for t, p in paths.items()}
    times = {t: {v: [] for v in variants} for t in TYPES}
    reads = {t: [] for t in TYPES}
    try:
        for t in TYPES:
            helper.read(*maps[t])
            for v in variants:
                _native.set_scan_variant(v)
                indexes[t].search(query, args.k, "dot", 1)
        for r in range(args.repeats):
            for t in TYPES:
                reads[t].append(median_time(lambda: helper.read(*maps[t])))
                # The variants in a rotating order, so that none always runs first.
                for v in variants[r % len(variants) :] + variants[: r % len(variants)]:
                    _native.set_scan_variant(v)
                    times[t][v].append(median_time(lambda: indexes[t].search(query, args.k, "dot", 1)))
    finally:
        _native.set_scan_variant("auto")
        for t in TYPES:
            indexes[t].close()
            helper.unmap(*maps[t])
    med = statistics.median
    return {t: {v: med(x) for v, x in vs.items()} for t, vs in times.items()}, {
        t: med(x) for t, x in reads.items()
    }


def l2_resident(args, folder):
    """Seconds per million vectors of the single-query kernels on a file small
    enough to stay in L2 (1,024 vectors), one thread: the time of a search
    of it less that of a search of 16 vectors (the cost of a call from
    Python), over the 1,008 vectors more."""
    rng = np.random.default_rng(3)
    small = rng.standard_normal((1024, args.d)).astype(np.float32)
    out = {}
    query = rng.standard_normal(args.d, dtype=np.float32)
    for t in TYPES:
        values = np.round(small * 20) if t == "int8" else small
        path = os.path.join(folder, f"small-{t}.bin")
        encode(values, STORED_TYPES[t]).tofile(path)
        per_call = {}
        for rows in (16, 1024):
            with quillmar.Index(path, args.d, (0, rows), dtype=t) as index:
                index.search(query, args.k, "dot", 1)
                per_call[rows] = statistics.median(
                    median_time(lambda: index.search(query, args.k, "dot", 1), inner=300)
                    for _ in range(args.repeats)
                )
        out[t] = (per_call[1024] - per_call[16]) / 1008 * 1e6
    return out


def peers(args, paths):
    rows = []
    rng = np.random.default_rng(7)
    query = rng.standard_normal((1, args.d)).astype(np.float32)
    x = np.memmap(paths["float32"], dtype="<f4", mode="r").reshape(-1, args.d)
    try:
        import faiss
    except ImportError:
        rows.append(("faiss", None, "not installed"))
    else:
        faiss.omp_set_num_threads(1)
        kinds = [("QT_fp16", faiss.ScalarQuantizer.QT_fp16)]
        if hasattr(faiss.ScalarQuantizer, "QT_bf16"):
            kinds.append(("QT_bf16", faiss.ScalarQuantizer.QT_bf16))
        for label, kind in kinds:
            index = faiss.IndexScalarQuantizer(args.d, kind, faiss.METRIC_INNER_PRODUCT)
            index.train(np.asarray(x[:CHUNK_ROWS]))
            for start in range(0, len(x), CHUNK_ROWS):
                index.add(np.asarray(x[start : start + CHUNK_ROWS]))
            index.search(query, args.k)
            times = [median_time(lambda: index.search(query, args.k)) for _ in range(args.repeats)]
            rows.append((f"faiss IndexScalarQuantizer {label}", statistics.median(times), ""))
            del index
    h = np.memmap(paths["float16"], dtype="<f2", mode="r").reshape(-1, args.d)
    q16 = query[0].astype(np.float16)
    t0 = time.perf_counter()
    scores = h @ q16
    np.argpartition(-scores, args.k)[: args.k]
    rows.append(("NumPy float16 memmap (x @ q, argpartition; one pass)", time.perf_counter() - t0, ""))
    return rows


def convert(args, f32_path, folder):
    npy = os.path.join(folder, "in.npy")
    x = np.memmap(f32_path, dtype="<f4", mode="r").reshape(-1, args.d)
    header = np.lib.format.open_memmap(npy, mode="w+", dtype="<f4", shape=x.shape)
    for start in range(0, len(x), CHUNK_ROWS):
        header[start : start + CHUNK_ROWS] = x[start : start + CHUNK_ROWS]
    header.flush()
    del header, x
    out = os.path.join(folder, "out.bin")
    numpy_code = (
        "import numpy as np, os, sys\n"
        "a = np.load(sys.argv[1], mmap_mode='r')\n"
        "with open(sys.argv[2], 'wb') as f:\n"
        "    a.astype('<f2').tofile(f)\n"
        "    f.flush(); os.fsync(f.fileno())\n"
    )
    ours, theirs = [], []
    for _ in range(args.convert_repeats):
        for which, command in (
            (
                "quillmar",
                [sys.executable, "-m", "quillmar", "convert", npy, out, "--dtype", "float16", "--quiet"],
            ),
            ("numpy", [sys.executable, "-c", numpy_code, npy, out]),
        ):
            t0 = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            (ours if which == "quillmar" else theirs).append(time.perf_counter() - t0)
            os.unlink(out)
    peak = subprocess.run(
        [
            "/usr/bin/time",
            "-f",
            "%M",
            sys.executable,
            "-m",
            "quillmar",
            "convert",
            npy,
            out,
            "--dtype",
            "float16",
            "--quiet",
        ],
        capture_output=True,
        text=True,
    )
    os.unlink(npy)
    if os.path.exists(out):
        os.unlink(out)
    rss = peak.stderr.strip().splitlines()[-1] if peak.returncode == 0 else "?"
    return statistics.median(ours), statistics.median(theirs), rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--d", type=int, default=384)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--convert-repeats", type=int, default=3)
    parser.add_argument("--skip-convert", action="store_true")
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--skip-variants", action="store_true", help="no one-query table by scan variant")
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary folder)")
    args = parser.parse_args()

    selected, available = scan_variants()
    print(
        f"CPU: {cpu_model()}; scan variant {selected} (available: {available}); "
        f"batch variant {quillmar.scan_variants().get('batch', '?')}"
    )
    print(f"{args.n} x {args.d}, k = {args.k}, medians of {args.repeats} interleaved rounds")
    helper = NativeHelper()
    with tempfile.TemporaryDirectory(prefix="quillmar_stored_", dir=args.dir) as folder:
        f32 = os.path.join(folder, "float32.bin")
        write_vectors(f32, args.n, args.d, seed=1)
        paths = write_typed(f32, args.d, folder)
        single, reads, many = single_and_batch(args, paths, helper)
        compute = l2_resident(args, folder)
        variants = [v for v in available.split() if v != "baseline"]
        if len(variants) > 1 and not args.skip_variants:
            per_variant, variant_reads = by_variant(args, paths, helper, variants)
        per_million = 1e6 / args.n
        print(
            "\nsingle query, one thread (ms)      search   /float32   one-core read   L2 kernels   limited by"
        )
        for t in TYPES:
            floor = reads[t] * 1e3
            kernels = compute[t] * 1e3 / per_million
            print(
                f"  {t:<32} {single[t] * 1e3:8.1f}   {single[t] / single['float32']:8.2f}   "
                f"{floor:13.1f}   {kernels:10.1f}   "
                f"{'compute' if kernels > floor else 'memory'}"
            )
        if len(variants) > 1 and not args.skip_variants:
            chosen = quillmar.scan_variants()
            print("\nsingle query, one thread, by scan variant (ms; in brackets: / the one-core read)")
            print(f"  {'':<12} {'read':>7}" + "".join(f"   {v:>16}" for v in variants) + "   selected")
            for t in TYPES:
                cells = "".join(
                    f"   {per_variant[t][v] * 1e3:7.1f} ({per_variant[t][v] / variant_reads[t]:5.2f})"
                    for v in variants
                )
                name = chosen["single" if t == "float32" else f"single {t}"]
                print(f"  {t:<12} {variant_reads[t] * 1e3:7.1f}{cells}   {name}")
        print("\nbatch, nq = 100, two threads (ms)  search   /float32")
        for t in TYPES:
            print(f"  {t:<32} {many[t] * 1e3:8.1f}   {many[t] / many['float32']:8.2f}")
        if not args.skip_peers:
            print("\npeers, one query, one thread (ms)  time     /quillmar float16")
            for label, seconds, note in peers(args, paths):
                if seconds is None:
                    print(f"  {label}: skipped ({note})")
                else:
                    print(f"  {label:<32} {seconds * 1e3:8.1f}   {seconds / single['float16']:8.2f}")
        if not args.skip_convert:
            ours, theirs, rss = convert(args, f32, folder)
            print(f"\nconvert float32 .npy ({args.n * args.d * 4 / 1e9:.2f} GB) to float16 (s)")
            print(f"  quillmar convert --dtype float16  {ours:7.2f}   peak RSS {rss} KiB")
            print(f"  NumPy astype + tofile + fsync     {theirs:7.2f}")
            print(f"  ratio                             {ours / theirs:7.2f}")
    helper.close()


if __name__ == "__main__":
    main()
