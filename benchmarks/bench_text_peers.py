#!/usr/bin/env python3
"""LanceDB's full-text index and Chroma on the corpus of bench_text.py: add
(vectors with their documents), text search and hybrid search, medians per
query, and the overlap of LanceDB's full-text top 10 with the ids of the
collection's BM25 top 10 (read from a file bench_text.py's corpus gives the
collection; see --ours).

Run in a virtual environment of its own (the peers' dependencies are many):

    python3 -m venv peers && peers/bin/pip install lancedb chromadb numpy pyarrow pandas
    python benchmarks/bench_text.py --rows 100000 --dump-top /tmp/ours.json
    peers/bin/python benchmarks/bench_text_peers.py --ours /tmp/ours.json
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_text import corpus  # noqa: E402


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("-d", "--dims", type=int, default=384)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--ours", help="the collection's top 10 per query (bench_text.py --dump-top)")
    parser.add_argument("--no-chroma", action="store_true")
    args = parser.parse_args()
    texts, queries = corpus(args.rows, 50, 30_000, 7)
    queries = queries[: args.queries]
    rng = np.random.default_rng(8)
    vectors = rng.standard_normal((args.rows, args.dims)).astype(np.float32)
    query_vectors = rng.standard_normal((len(queries), args.dims)).astype(np.float32)
    root = tempfile.mkdtemp(prefix="bench_peers_")
    try:
        import lancedb
        import pyarrow as pa

        db = lancedb.connect(os.path.join(root, "lance"))
        table_data = pa.table(
            {
                "id": pa.array(np.arange(args.rows, dtype=np.int64)),
                "text": pa.array(texts),
                "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors.ravel()), args.dims),
            }
        )
        seconds, table = timed(lambda: db.create_table("docs", table_data))
        index_seconds, _ = timed(lambda: table.create_fts_index("text"))
        print(f"lancedb {lancedb.__version__}: add {seconds:.2f} s, full-text index {index_seconds:.2f} s")
        fts = [timed(lambda q=q: table.search(q, query_type="fts").limit(10).to_list())[0] for q in queries]
        vec = [timed(lambda v=v: table.search(v).limit(10).to_list())[0] for v in query_vectors]
        hybrid = []
        for q, v in zip(queries, query_vectors):
            hybrid.append(
                timed(
                    lambda q=q, v=v: table.search(query_type="hybrid").vector(v).text(q).limit(10).to_list()
                )[0]
            )
        print(
            f"lancedb: text {statistics.median(fts) * 1e3:.2f} ms, vector {statistics.median(vec) * 1e3:.2f} ms "
            f"(its default, flat without an index), hybrid {statistics.median(hybrid) * 1e3:.2f} ms (medians)"
        )
        if args.ours:
            with open(args.ours) as file:
                ours = json.load(file)
            overlaps = []
            for q, top in zip(queries, ours):
                theirs = [row["id"] for row in table.search(q, query_type="fts").limit(10).to_list()]
                overlaps.append(len(set(theirs) & set(top)) / max(1, len(top)))
            print(
                f"overlap of the BM25 top 10 with lancedb's full-text top 10: {statistics.mean(overlaps):.2f} on average"
            )

        if not args.no_chroma:
            import chromadb

            client = chromadb.PersistentClient(path=os.path.join(root, "chroma"))
            coll = client.create_collection("docs", configuration={"hnsw": {"space": "ip"}})
            start = time.perf_counter()
            step = 5000
            for s in range(0, args.rows, step):
                coll.add(
                    ids=[str(i) for i in range(s, min(args.rows, s + step))],
                    embeddings=vectors[s : s + step],
                    documents=texts[s : s + step],
                )
            print(
                f"chroma {chromadb.__version__}: add {time.perf_counter() - start:.2f} s (HNSW, approximate)"
            )
            contains = [
                timed(
                    lambda q=q, v=v: coll.query(
                        query_embeddings=[v], n_results=10, where_document={"$contains": q.split()[0]}
                    )
                )[0]
                for q, v in zip(queries, query_vectors)
            ]
            print(
                f"chroma: a vector query with where_document $contains {statistics.median(contains) * 1e3:.2f} ms "
                "(no BM25 ranking to compare)"
            )
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
