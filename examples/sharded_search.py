"""Exact search over three shards on a local Dask cluster.

Writes three shard files of random vectors, starts a LocalCluster of worker
processes, searches the shards with quillmar.distributed.ShardedIndex and
checks the answer against one quillmar.Index over the concatenated file.

    python3 -m pip install ".[distributed]"      # from a checkout of quillmar
    python examples/sharded_search.py --vectors 30000 --dimensions 384

On a real cluster, replace the LocalCluster with Client("tcp://scheduler:8786")
and put the shards where every worker can read them (docs/distributed.md).
"""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path

import numpy as np
import numpy.typing as npt
from dask.distributed import Client, LocalCluster

import quillmar
from quillmar.distributed import ShardedIndex


def write_shards(directory: Path, vectors: int, dimensions: int, parts: int, seed: int) -> list[Path]:
    """Splits `vectors` random unit vectors into `parts` files, the last one taking the remainder."""
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((vectors, dimensions)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    size = vectors // parts
    paths = []
    for i in range(parts):
        path = directory / f"part-{i}.bin"
        data[i * size : (i + 1) * size if i < parts - 1 else vectors].astype("<f4").tofile(path)
        paths.append(path)
    return paths


def same_by_value(a: npt.NDArray[np.float32], b: npt.NDArray[np.float32]) -> bool:
    return bool(np.array_equal(a, b, equal_nan=True))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--vectors", type=int, default=30_000)
    parser.add_argument("--dimensions", type=int, default=384)
    parser.add_argument("--queries", type=int, default=5)
    parser.add_argument("--top", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument(
        "--directory",
        type=Path,
        default=None,
        help="where to write the shards (default: a temporary directory)",
    )
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        directory = args.directory or Path(scratch)
        shards = write_shards(directory, args.vectors, args.dimensions, 3, seed=1)
        queries = np.random.default_rng(2).standard_normal((args.queries, args.dimensions))

        with (
            LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0"
            ) as cluster,
            Client(cluster) as client,
        ):
            with ShardedIndex(client, shards, args.dimensions) as index:
                sizes = ", ".join(f"{p.name} {n}" for p, n in zip(shards, index.shard_sizes))
                print(f"{len(shards)} shards: {sizes} vectors on {args.workers} workers")
                ids, scores = index.search(queries, k=args.top, metric="cosine")

        for q in range(args.queries):
            hits = "  ".join(f"{i}:{s:.4f}" for i, s in zip(ids[q].tolist(), scores[q].tolist()))
            print(f"query {q}: {hits}")

        # The same search on one file holding the shards back to back.
        whole = directory / "concatenated.bin"
        with open(whole, "wb") as out:
            for shard in shards:
                out.write(shard.read_bytes())
        with quillmar.Index(whole, args.dimensions) as single:
            want_ids, want_scores = single.search(queries, k=args.top, metric="cosine")
        # Scores agree position by position; indices too, except among equal scores.
        agrees = same_by_value(scores, want_scores) and all(
            ids[q, j] == want_ids[q, j]
            for q in range(args.queries)
            for j in range(ids.shape[1] - 1)
            if np.count_nonzero(scores[q] == scores[q, j]) == 1
        )
        print(f"agrees with one index over the concatenated file: {agrees}")


if __name__ == "__main__":
    main()
