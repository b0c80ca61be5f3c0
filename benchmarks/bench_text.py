#!/usr/bin/env python3
"""The collection's text figures, in one run, on ROWS generated documents of
about WORDS words (drawn from a Zipf-like vocabulary, so some words are
common and most are rare) with d-wide random vectors:

  * add      Collection.add of the vectors with their documents against the
             same add without documents (fresh collections, interleaved,
             medians); no embedding;
  * text     search_text of QUERIES queries of 2-3 words drawn like the
             documents' words, k = 10: the median per query;
  * hybrid   hybrid_search (reciprocal rank fusion, depths 50) of the same
             queries with a random vector each, one thread, against the sum
             of the medians of its two sides searched alone (a vector search
             of depth 50 and a search_text of depth 50).

Usage (from the repository root, module installed):
    python benchmarks/bench_text.py
    python benchmarks/bench_text.py --rows 20000 --repeats 3
"""

import argparse
import json
import os
import shutil
import statistics
import tempfile
import time

import numpy as np


def corpus(rows, words, vocabulary, seed):
    rng = np.random.default_rng(seed)
    names = np.array([f"w{i}" for i in range(vocabulary)])
    weights = 1.0 / np.arange(1, vocabulary + 1) ** 1.07
    weights /= weights.sum()
    lengths = rng.integers(words - 10, words + 11, size=rows)
    drawn = rng.choice(vocabulary, size=int(lengths.sum()), p=weights)
    texts, start = [], 0
    for n in lengths:
        texts.append(" ".join(names[drawn[start : start + n]]))
        start += n
    queries = [
        " ".join(names[rng.choice(vocabulary, size=int(rng.integers(2, 4)), p=weights)]) for _ in range(200)
    ]
    return texts, queries


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    from quillmar import Collection  # here, so that bench_text_peers.py can take the corpus without it

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--words", type=int, default=50)
    parser.add_argument("--vocabulary", type=int, default=30_000)
    parser.add_argument("-d", "--dims", type=int, default=384)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tokenizer", default="unicode61")
    parser.add_argument(
        "--dump-top", metavar="JSON", help="write each query's BM25 top 10 ids (for the peers)"
    )
    args = parser.parse_args()

    texts, queries = corpus(args.rows, args.words, args.vocabulary, 7)
    queries = queries[: args.queries]
    rng = np.random.default_rng(8)
    vectors = rng.standard_normal((args.rows, args.dims)).astype(np.float32)
    query_vectors = rng.standard_normal((len(queries), args.dims)).astype(np.float32)
    words = sum(len(t.split()) for t in texts) / len(texts)
    print(f"{args.rows} documents of {words:.1f} words on average, vectors {args.dims} wide, float32")

    root = tempfile.mkdtemp(prefix="bench_text_")
    try:
        plain, with_text = [], []
        for r in range(args.repeats):
            for name, documents, out in (("plain", None, plain), ("text", texts, with_text)):
                path = os.path.join(root, f"{name}{r}")
                with Collection.create(path, args.dims, tokenizer=args.tokenizer) as c:
                    seconds, _ = timed(lambda c=c, documents=documents: c.add(vectors, documents=documents))
                out.append(seconds)
                if name == "plain" or r < args.repeats - 1:
                    shutil.rmtree(path)
        add_plain, add_text = statistics.median(plain), statistics.median(with_text)
        print(
            f"add:    {add_plain:.2f} s without documents, {add_text:.2f} s with them: "
            f"{add_text / add_plain:.2f}x (target <= 2x)"
        )

        path = os.path.join(root, f"text{args.repeats - 1}")
        with Collection(path) as c:
            for q in queries[:5]:  # warm the page cache
                c.search_text(q)
            text_times = [timed(lambda q=q: c.search_text(q, 10))[0] for q in queries]
            hits = [c.search_text(q, 10)[0].size for q in queries]
            if args.dump_top:
                with open(args.dump_top, "w") as file:
                    json.dump([c.search_text(q, 10)[0].tolist() for q in queries], file)
            side_text = [timed(lambda q=q: c.search_text(q, 50))[0] for q in queries]
            side_vector = [timed(lambda v=v: c.search(v, 50, threads=1))[0] for v in query_vectors]
            hybrid = [
                timed(lambda q=q, v=v: c.hybrid_search(q, v, 10, depth=50, text_depth=50, threads=1))[0]
                for q, v in zip(queries, query_vectors)
            ]
        text_ms = statistics.median(text_times) * 1e3
        print(
            f"text:   search_text median {text_ms:.2f} ms per query, k = 10 "
            f"(p90 {np.percentile(text_times, 90) * 1e3:.2f} ms; {np.mean(hits):.1f} hits on average; "
            f"target <= 20 ms)"
        )
        sides = statistics.median(side_text) + statistics.median(side_vector)
        fused = statistics.median(hybrid)
        print(
            f"hybrid: {fused * 1e3:.2f} ms median against {statistics.median(side_vector) * 1e3:.2f} ms "
            f"(vectors) + {statistics.median(side_text) * 1e3:.2f} ms (text) = {sides * 1e3:.2f} ms: "
            f"{fused / sides:.2f}x (target <= 1.2x)"
        )
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
