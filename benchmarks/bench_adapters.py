#!/usr/bin/env python3
"""What the LangChain adapter costs on top of the collection, in one run:
``similarity_search(query, k=4)`` over N documents (seeded vectors, short
texts and a little metadata each), against the collection's
own ``search(q, k=4, include=("documents", "metadata"))`` of the same vectors.
The embedding is a lookup of the precomputed query vector, so the times are
the store's alone. The calls are interleaved; medians and the spread are
printed, and each adapter's median as a ratio of the collection's.

Usage (from the repository root, module installed with the langchain extra):
    python benchmarks/bench_adapters.py
    python benchmarks/bench_adapters.py --docs 100000 --dims 384 --queries 200
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import cpu_model  # noqa: E402


class LookupEmbeddings:
    """LangChain's embeddings interface answering from a table of query vectors."""

    def __init__(self, table):
        self.table = table

    def embed_query(self, text):
        return self.table[text]

    def embed_documents(self, texts):
        return [self.table[t] for t in texts]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()

    import quillmar
    from quillmar.integrations import langchain as lc

    print(f"CPU: {cpu_model()}")
    print(
        f"{args.docs} documents x {args.dims} float32, cosine, k = 4, {args.queries} queries, one at a time"
    )
    rng = np.random.default_rng(39)
    vectors = rng.standard_normal((args.docs, args.dims)).astype(np.float32)
    queries = rng.standard_normal((args.queries, args.dims)).astype(np.float32)
    texts = [f"document {i} about topic {i % 97}" for i in range(args.docs)]
    metas = {
        "topic": [i % 97 for i in range(args.docs)],
        "lang": [("en", "fr", "de")[i % 3] for i in range(args.docs)],
    }
    names = [f"q{j}" for j in range(args.queries)]
    table = {n: q.tolist() for n, q in zip(names, queries)}

    with tempfile.TemporaryDirectory() as tmp:
        # Declared columns and the default int64 ids: the adapter's part of a
        # search (documents, metadata and Document objects) is the same.
        c = quillmar.Collection.create(
            os.path.join(tmp, "c"), args.dims, metric="cosine", metadata={"topic": "integer", "lang": "text"}
        )
        started = time.perf_counter()
        c.add(vectors, metadata=metas, documents=texts)
        print(f"add: {time.perf_counter() - started:.2f} s")
        store = lc.QuillmarVectorStore(LookupEmbeddings(table), collection=c)

        runs = {"Collection.search": [], "LangChain similarity_search": []}

        def collection_search(j):
            c.search(queries[j], k=4, include=("documents", "metadata"))

        def langchain_search(j):
            store.similarity_search(names[j], k=4)

        calls = {"Collection.search": collection_search, "LangChain similarity_search": langchain_search}
        for j in range(min(10, args.queries)):  # warm-up
            for call in calls.values():
                call(j)
        for j in range(args.queries):
            for name, call in calls.items():
                t = time.perf_counter()
                call(j)
                runs[name].append(time.perf_counter() - t)
        base = statistics.median(runs["Collection.search"])
        for name, times in runs.items():
            med = statistics.median(times)
            q1, _, q3 = statistics.quantiles(times, n=4)
            print(
                f"{name:30s} median {med * 1e3:8.3f} ms  (quartiles {q1 * 1e3:.3f}-{q3 * 1e3:.3f})  {med / base:5.2f}x"
            )
        c.close()


if __name__ == "__main__":
    main()
