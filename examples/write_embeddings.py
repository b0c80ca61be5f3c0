"""Write embeddings files from NumPy, whole or chunk by chunk, then search them.

    python3 examples/write_embeddings.py

(NumPy comes with the package: `python3 -m pip install .` installs it.)

The file format is headerless little-endian float32, vectors back to back,
name ending in ".bin". Two ways to produce one:

* an array that fits in memory: ``arr.astype("<f4").tofile(path)``;
* a source larger than memory (batches from a model, rows of another file):
  open the file once and append each chunk as it comes, so that no more than
  one chunk is ever held.
"""

from __future__ import annotations

import argparse
import os
import tempfile
from collections.abc import Iterable, Iterator

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric, VectorSearchEngine


def write_array(path: str, embeddings: npt.ArrayLike) -> None:
    """Write a 2-D array of vectors as one .bin file."""
    arr = np.asarray(embeddings)
    if arr.ndim != 2:
        raise ValueError(f"expected a 2-D array of vectors, got shape {arr.shape}")
    # '<f4' is little-endian float32 whatever the host; astype copies only if
    # the dtype or byte order differs, and tofile writes rows back to back.
    arr.astype("<f4", copy=False).tofile(path)


def write_chunks(path: str, chunks: Iterable[npt.ArrayLike], dimensions: int) -> int:
    """Append chunks of vectors to a new .bin file; returns the vector count."""
    count = 0
    with open(path, "wb") as f:
        for chunk in chunks:
            arr = np.asarray(chunk)
            if arr.ndim != 2 or arr.shape[1] != dimensions:
                raise ValueError(f"chunk of shape {arr.shape} does not hold {dimensions}-float vectors")
            arr.astype("<f4", copy=False).tofile(f)  # appends at the file position
            count += arr.shape[0]
    return count


def batches(total: int, dimensions: int, batch: int, seed: int) -> Iterator[npt.NDArray[np.float32]]:
    """Stand-in for a source too large to hold: yields seeded batches of vectors."""
    rng = np.random.default_rng(seed)
    for start in range(0, total, batch):
        rows = min(batch, total - start)
        yield rng.standard_normal((rows, dimensions), dtype=np.float32)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Write .bin embeddings files from NumPy.")
    parser.add_argument("--vectors", type=int, default=100_000)
    parser.add_argument("--dimensions", type=int, default=128)
    parser.add_argument("--chunk", type=int, default=8_192, help="vectors per chunk")
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument(
        "--directory", help="keep the two files here (default: a temporary directory, removed at the end)"
    )
    args = parser.parse_args(argv)

    if args.directory is None:
        with tempfile.TemporaryDirectory() as tmp:
            run(args, tmp)
    else:
        run(args, args.directory)


def run(args: argparse.Namespace, directory: str) -> None:
    whole_path = os.path.join(directory, "whole.bin")
    chunked_path = os.path.join(directory, "chunked.bin")

    # 1. One array in memory. (Here it is the same batches joined, so that the
    #    two files can be compared; a real program would have its own array.)
    embeddings = np.concatenate(list(batches(args.vectors, args.dimensions, args.chunk, args.seed)))
    write_array(whole_path, embeddings)

    # 2. Chunk by chunk: only one batch is in memory at a time.
    written = write_chunks(
        chunked_path, batches(args.vectors, args.dimensions, args.chunk, args.seed), args.dimensions
    )

    with open(whole_path, "rb") as a, open(chunked_path, "rb") as b:
        identical = a.read() == b.read()
    print(
        f"wrote {whole_path} and {chunked_path}: {written} vectors of {args.dimensions} "
        f"floats, {os.path.getsize(chunked_path)} bytes each, identical={identical}"
    )

    # Search both with one stored vector as the query: it finds itself first.
    target = args.vectors - 1
    query = embeddings[target]
    for path in (whole_path, chunked_path):
        engine = VectorSearchEngine(path, args.dimensions)
        result = engine.vector_search(query, max_results=3, similarity_metric=SimilarityMetric.EUCLIDEAN)
        hits = ", ".join(f"{m.index} ({m.score:.4f})" for m in result.matches)
        print(f"{os.path.basename(path)}: {engine.total_vectors} vectors; nearest to vector {target}: {hits}")
        del engine  # unmaps the file


if __name__ == "__main__":
    main()
