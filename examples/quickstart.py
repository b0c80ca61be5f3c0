"""Quickstart: write a small embeddings file, then search it with every metric.

Needs nothing but the installed module and the standard library:

    python3 -m pip install . && python3 examples/quickstart.py

An embeddings file is headerless little-endian float32: vector 0, vector 1,
... back to back, `dimensions` floats each, in a file whose name ends in
".bin". The reader supplies the width; the file does not record it.
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile
from array import array

from quillmar_core import SimilarityMetric, VectorSearchEngine


def write_embeddings(path: str, vectors: list[list[float]]) -> None:
    """Write vectors back to back as little-endian float32."""
    data = array("f")
    for vector in vectors:
        data.extend(vector)
    if sys.byteorder == "big":
        data.byteswap()  # the file is little-endian on every host
    with open(path, "wb") as f:
        data.tofile(f)


def make_vectors(count: int, dimensions: int, seed: int) -> list[list[float]]:
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(dimensions)] for _ in range(count)]


def make_query(stored: list[float], seed: int) -> list[float]:
    """A stored vector with a little noise added: the right answer is known,
    as that vector should come first for cosine and euclidean."""
    rng = random.Random(seed + 1)
    return [x + rng.gauss(0.0, 0.05) for x in stored]


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--vectors", type=int, default=10_000, help="number of stored vectors")
    parser.add_argument("--dimensions", type=int, default=64, help="floats per vector")
    parser.add_argument("--top", type=int, default=5, help="matches to show per metric")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--file", help="keep the embeddings file at this path (must end in .bin)")
    args = parser.parse_args(argv)

    vectors = make_vectors(args.vectors, args.dimensions, args.seed)
    target = args.vectors // 2
    query = make_query(vectors[target], args.seed)

    with tempfile.TemporaryDirectory() as tmp:
        path = args.file or os.path.join(tmp, "quickstart.bin")
        write_embeddings(path, vectors)

        engine = VectorSearchEngine(path, args.dimensions)
        print(f"file: {path}")
        print(
            f"dimensions={engine.dimensions} total_vectors={engine.total_vectors} "
            f"total_bytes={engine.total_bytes}"
        )
        print(f"query: stored vector {target} plus noise")

        for metric in (SimilarityMetric.COSINE, SimilarityMetric.DOT_PRODUCT, SimilarityMetric.EUCLIDEAN):
            result = engine.vector_search(
                query, max_results=args.top, similarity_metric=metric, show_diagnostics=True
            )
            d = result.diagnostics
            direction = "lower" if metric == SimilarityMetric.EUCLIDEAN else "higher"
            print(f"\n{metric.name} ({d.similarity_metric_used}, {direction} is better)")
            for rank, match in enumerate(result.matches, 1):
                print(f"  {rank}. index={match.index} score={match.score:.6f}")
            print(
                f"  scanned {d.total_vectors} vectors in {d.search_time * 1e3:.3f} ms "
                f"({d.vectors_per_second:.3g} vectors/s)"
            )
        del engine  # unmaps the file before the temporary directory goes


if __name__ == "__main__":
    main()
