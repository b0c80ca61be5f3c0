#!/usr/bin/env python3
"""Seconds from the death of every Dask worker to the answer of a sharded search.

Writes N seeded random vectors of width d as one file, searched as two
row-range shards by quillmar.distributed.ShardedIndex on a LocalCluster of W
worker processes (one thread each), whose nannies restart the workers. For
each number of workers and of queries (2,000 queries of 96 floats travel
inside the tasks; 3,000, over 1 MiB, are scattered to the workers), every
round starts a search, kills every worker process --delay seconds in, and
times the search from the last kill to its answer, which must equal the
undisturbed search's. Prints the undisturbed search's time, then the median
and spread of the recovery times. The load average is printed: on a shared
machine the figures move with it.

Needs the distributed extra: pip install ".[distributed]".
Usage (from the repository root, module installed):
    python benchmarks/bench_worker_death.py
    python benchmarks/bench_worker_death.py --workers 1 --queries 2000 --repeats 5
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import tempfile
import threading
import time
from pathlib import Path

import dask
import numpy as np
from _common import cpu_model, write_vectors
from dask.distributed import Client, LocalCluster

from quillmar.distributed import ShardedIndex


def killed_search(
    client: Client, index: ShardedIndex, queries: np.ndarray, k: int, delay: float
) -> tuple[float, object]:
    """Runs a search, kills every worker `delay` seconds in; returns the seconds
    from the last kill to the search's end and what it returned or raised."""
    pids = client.run(os.getpid)
    outcome: dict[str, object] = {}

    def run() -> None:
        try:
            outcome["result"] = index.search(queries, k)
        except Exception as error:  # noqa: BLE001 - printed
            outcome["result"] = error
        outcome["ended"] = time.monotonic()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    time.sleep(delay)
    for pid in pids.values():
        os.kill(pid, signal.SIGKILL)
    killed = time.monotonic()
    thread.join(300)
    if thread.is_alive():
        return float("inf"), "still running after 300 s"
    return float(outcome["ended"]) - killed, outcome["result"]  # type: ignore[arg-type]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vectors", type=int, default=400_000)
    parser.add_argument("--dimensions", type=int, default=96)
    parser.add_argument("--queries", type=int, nargs="+", default=[2000, 3000])
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--delay", type=float, default=0.5)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    print(
        f"CPU: {cpu_model()}, {os.cpu_count()} CPUs; load average "
        f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}"
    )
    half = args.vectors // 2
    print(
        f"{args.vectors} x {args.dimensions} float32 in 2 row-range shards; k={args.k}; every "
        f"worker killed {args.delay:g} s into the search; median of {args.repeats}"
    )
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "whole.bin"
        write_vectors(path, args.vectors, args.dimensions, seed=1)
        shards = [(path, 0, half), (path, half, args.vectors - half)]
        for workers in args.workers:
            # A nanny whose worker stays away lost-worker-timeout after a death
            # is closed; one round's kill must not close the next round's.
            with (
                dask.config.set({"distributed.deploy.lost-worker-timeout": "1h"}),
                LocalCluster(
                    n_workers=workers,
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=":0",
                    silence_logs=50,
                ) as cluster,
                Client(cluster) as client,
                ShardedIndex(client, shards, args.dimensions) as index,
            ):
                for nq in args.queries:
                    queries = (
                        np.random.default_rng(2).standard_normal((nq, args.dimensions)).astype(np.float32)
                    )
                    start = time.perf_counter()
                    want = index.search(queries, args.k)
                    alone = time.perf_counter() - start
                    seconds = []
                    for _ in range(args.repeats):
                        client.wait_for_workers(workers, timeout=300)
                        took, result = killed_search(client, index, queries, args.k, args.delay)
                        if not (
                            isinstance(result, tuple)
                            and all(np.array_equal(a, b) for a, b in zip(result, want))
                        ):
                            print(f"  {workers} worker(s), {nq} queries: {result!r:.200}")
                        seconds.append(took)
                    print(
                        f"{workers} worker{'s' if workers > 1 else ' '}, {nq:5d} queries "
                        f"({nq * args.dimensions * 4 / 2**20:.2f} MiB): search alone {alone:5.2f} s; "
                        f"last death to answer median {statistics.median(seconds):5.2f} s "
                        f"({min(seconds):.2f}-{max(seconds):.2f})"
                    )


if __name__ == "__main__":
    main()
