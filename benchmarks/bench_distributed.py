#!/usr/bin/env python3
"""Scale-out of quillmar.distributed.ShardedIndex on one machine.

Writes N seeded random vectors of width d as S shard files (page cache warm
afterwards), then times a search of nq queries (top k, dot product):

  * local      quillmar.Index over the concatenated file, threads=1 and 2;
  * dask W     ShardedIndex on a LocalCluster of W worker processes with one
               thread each (W = 1, 2, ...), the same shards and queries.

All setups run at once and are timed round-robin, one search each per
round, after one warm-up round (which also opens the shards on the workers).
Each figure is the median of --repeats rounds, with the spread (min-max).
The 1-worker/2-worker ratio is the scaling figure; the local rows show what
the same cores do without Dask. The load average is printed: on a shared
machine the figures move with it.

Needs the distributed extra: pip install ".[distributed]".
Usage (from the repository root, module installed):
    python benchmarks/bench_distributed.py
    python benchmarks/bench_distributed.py --vectors 400000 --dimensions 384 --workers 1 2
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import os
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
from _common import cpu_model
from dask.distributed import Client, LocalCluster

import quillmar
from quillmar.distributed import ShardedIndex


def timed_round_robin(setups: dict, repeats: int) -> dict[str, list[float]]:
    """Times each setup's search once per round, after one warm-up round."""
    for search in setups.values():
        search()
    times: dict[str, list[float]] = {label: [] for label in setups}
    for _ in range(repeats):
        for label, search in setups.items():
            start = time.perf_counter()
            search()
            times[label].append(time.perf_counter() - start)
    return times


def report(label: str, times: list[float], nq: int, total_bytes: int) -> float:
    median = statistics.median(times)
    print(
        f"{label:<22} {median * 1e3:9.1f} ms  ({min(times) * 1e3:.1f}-{max(times) * 1e3:.1f})"
        f"  {nq / median:8.1f} queries/s  {total_bytes / median / 1e9:6.2f} GB/s of shards"
    )
    return median


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vectors", type=int, default=200_000)
    parser.add_argument("--dimensions", type=int, default=256)
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(42)
    queries = rng.standard_normal((args.queries, args.dimensions)).astype(np.float32)
    total_bytes = args.vectors * args.dimensions * 4
    print(
        f"CPU: {cpu_model()}, {os.cpu_count()} CPUs; load average "
        f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}; scan variants {quillmar.scan_variants()}"
    )
    print(
        f"{args.vectors} x {args.dimensions} float32 ({total_bytes / 1e6:.0f} MB) in {args.shards} "
        f"shards; nq={args.queries}, k={args.k}, dot product; median of {args.repeats}"
    )

    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        whole = directory / "whole.bin"
        bounds = np.linspace(0, args.vectors, args.shards + 1).astype(int)
        shards = [directory / f"part-{i}.bin" for i in range(args.shards)]
        with open(whole, "wb") as out:
            for i, path in enumerate(shards):
                part = rng.standard_normal((bounds[i + 1] - bounds[i], args.dimensions)).astype("<f4")
                part.tofile(path)
                out.write(part.tobytes())

        # Every setup is started first, then timed round-robin, one search
        # each per round, so that all of them see the same machine: on a
        # shared machine the load drifts between runs.
        with contextlib.ExitStack() as stack:
            single = stack.enter_context(quillmar.Index(whole, args.dimensions))
            want = single.search(queries, args.k)
            setups = {}
            for threads in (1, 2):
                setups[f"local, {threads} thread{'s' if threads > 1 else ''}"] = functools.partial(
                    single.search, queries, args.k, threads=threads
                )
            for workers in args.workers:
                cluster = stack.enter_context(
                    LocalCluster(
                        n_workers=workers,
                        threads_per_worker=1,
                        processes=True,
                        dashboard_address=":0",
                        silence_logs=40,
                    )
                )
                client = stack.enter_context(Client(cluster))
                index = stack.enter_context(ShardedIndex(client, shards, args.dimensions))
                got = index.search(queries, args.k)
                assert np.array_equal(got[1], want[1]), "sharded scores differ from the local index"
                setups[f"dask, {workers} worker{'s' if workers > 1 else ''}"] = functools.partial(
                    index.search, queries, args.k
                )
            times = timed_round_robin(setups, args.repeats)

        medians = {label: report(label, t, args.queries, total_bytes) for label, t in times.items()}
        print(
            f"speed-up local 2 threads / 1 thread: "
            f"{medians['local, 1 thread'] / medians['local, 2 threads']:.2f}x"
        )
        if 1 in args.workers:
            for workers in args.workers:
                if workers != 1:
                    label = f"dask, {workers} workers"
                    ratios = [a / b for a, b in zip(times["dask, 1 worker"], times[label])]
                    print(
                        f"speed-up {workers} workers / 1 worker: "
                        f"{medians['dask, 1 worker'] / medians[label]:.2f}x "
                        f"(per round: median {statistics.median(ratios):.2f}x, "
                        f"{min(ratios):.2f}-{max(ratios):.2f})"
                    )
        if medians["local, 1 thread"] / medians["local, 2 threads"] < 1.3:
            # Two local threads are the yardstick: if they gain little, this
            # machine has no second core to give right now (other jobs, or a
            # scheduler that shares the CPU per session), and neither can a
            # second worker.
            print(
                "note: 2 local threads gain little over 1; the machine is busy, so the "
                "worker figures show overhead, not scaling"
            )


if __name__ == "__main__":
    main()
