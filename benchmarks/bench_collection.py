#!/usr/bin/env python3
"""The collection's target figures, in one run:

  * add      Collection.add of N x d float32 with ids, against writing and
             fsync-ing the same bytes with NumPy alone (interleaved, medians);
  * open     opening a collection of OPEN_ROWS rows in SEGMENTS segments
             (random ids), for reading and for writing (a writer also reads
             the order of each segment's ids, for its lookups), and deleting
             1,000 random ids (the first delete after opening a writer, and
             the next). Opening reads each segment's id
             BLOB and opens its file, so its cost does not depend on the
             width: the vectors are OPEN_DIMS wide to keep the disk use small;
  * search   one query, k = 10, one thread, with 10% of the rows deleted,
             against an Index over a file of the same live rows; and a where
             on an indexed column that keeps 1% of the rows, against the
             unfiltered search.
  * stored   for float16, bfloat16 and int8: a collection of N x d in 3
             segments with 10% of the rows deleted, one query (one thread)
             and NQ queries (THREADS threads), k = 10, against an Index of
             the same stored type over a file of the live rows (interleaved,
             medians; ids and scores checked equal, bit for bit);
  * peers    the same PEER_ROWS x d data (seeded) with cosine, k = 10, one
             query, one thread: the collection's add (with ids), search and a
             where keeping 1%; and sqlite-vec's, with its recall of the exact
             top 10 (NumPy in float64), when its package imports and this
             Python's sqlite3 can load extensions. The default Python here
             cannot: run the peer part with one that can (Debian's python3),
             in a virtual environment with sqlite-vec and NumPy only:

    /usr/bin/python3 -m venv peer && peer/bin/pip install sqlite-vec numpy
    peer/bin/python benchmarks/bench_collection.py --peers-only

Usage (from the repository root, module installed):
    python benchmarks/bench_collection.py
    python benchmarks/bench_collection.py --rows 200000 --repeats 3
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import cpu_model  # noqa: E402


def _quillmar():
    import quillmar

    return quillmar


def Collection(*args, **kwargs):  # noqa: N802  (imported late: --peers-only runs without it)
    return _quillmar().Collection(*args, **kwargs)


def Index(*args, **kwargs):  # noqa: N802
    return _quillmar().Index(*args, **kwargs)


def median_ms(times):
    return 1000 * statistics.median(times)


def spread_ms(times):
    return f"{1000 * min(times):.1f}-{1000 * max(times):.1f}"


def numpy_write_fsync(path, data):
    start = time.perf_counter()
    with open(path, "wb") as f:
        data.tofile(f)
        f.flush()
        os.fsync(f.fileno())
    return time.perf_counter() - start


def bench_add(root, rows, dims, repeats):
    rng = np.random.default_rng(1)
    data = rng.standard_normal((rows, dims), dtype=np.float32)
    ids = rng.permutation(rows).astype(np.int64) * 3
    ours, theirs = [], []
    for r in range(repeats):
        path = os.path.join(root, f"np-{r}.bin")
        theirs.append(numpy_write_fsync(path, data))
        os.unlink(path)
        folder = os.path.join(root, f"add-{r}")
        c = _quillmar().Collection.create(folder, dims)
        start = time.perf_counter()
        c.add(data, ids=ids)
        ours.append(time.perf_counter() - start)
        c.close()
        shutil.rmtree(folder)
    ratio = statistics.median(ours) / statistics.median(theirs)
    print(
        f"add {rows} x {dims} float32 with ids: {median_ms(ours):.0f} ms "
        f"(spread {spread_ms(ours)}); NumPy write + fsync {median_ms(theirs):.0f} ms "
        f"(spread {spread_ms(theirs)}); ratio {ratio:.2f} (target <= 2)"
    )


def bench_open_delete(root, rows, segments, dims, repeats):
    rng = np.random.default_rng(2)
    folder = os.path.join(root, "open")
    c = _quillmar().Collection.create(folder, dims)
    per = rows // segments
    all_ids = rng.permutation(rows).astype(np.int64)
    for s in range(segments):
        c.add(rng.standard_normal((per, dims), dtype=np.float32), ids=all_ids[s * per : (s + 1) * per])
    c.close()
    opens = []
    for _ in range(repeats):
        start = time.perf_counter()
        r = Collection(folder)
        opens.append(time.perf_counter() - start)
        assert len(r) == per * segments
        r.close()
    print(
        f"open of {per * segments} rows in {segments} segments: {median_ms(opens):.0f} ms "
        f"(spread {spread_ms(opens)}; target < 1000)"
    )
    writer_opens, cold, warm = [], [], []
    for _ in range(repeats):
        start = time.perf_counter()
        w = Collection(folder, "w")
        writer_opens.append(time.perf_counter() - start)
        for times in (cold, warm):
            gone = rng.choice(all_ids, 1000, replace=False)
            start = time.perf_counter()
            w.delete(gone)
            times.append(time.perf_counter() - start)
        w.close()
    print(
        f"open for writing (also reads the segments' id order): {median_ms(writer_opens):.0f} ms "
        f"(spread {spread_ms(writer_opens)})"
    )
    print(
        f"delete of 1,000 ids: first {median_ms(cold):.1f} ms (spread {spread_ms(cold)}), "
        f"warm {median_ms(warm):.1f} ms (spread {spread_ms(warm)}); target < 50"
    )
    shutil.rmtree(folder)


def bench_search(root, rows, dims, repeats):
    rng = np.random.default_rng(3)
    folder = os.path.join(root, "search")
    data = rng.standard_normal((rows, dims), dtype=np.float32)
    years = rng.integers(0, 100, rows)
    c = _quillmar().Collection.create(folder, dims, metadata={"year": "integer"})
    c.add(data, metadata={"year": years})
    deleted = rng.choice(rows, rows // 10, replace=False)
    q = rng.standard_normal(dims, dtype=np.float32)

    # The unfiltered search (one segment, nothing deleted: searched in place).
    plain = [0.0] * repeats
    where = [0.0] * repeats
    for r in range(repeats):
        start = time.perf_counter()
        c.search(q, 10, threads=1)
        plain[r] = time.perf_counter() - start
        start = time.perf_counter()
        ids, _ = c.search(q, 10, threads=1, where="year = ?", params=(7,))
        where[r] = time.perf_counter() - start
    kept = int(np.count_nonzero(years == 7))
    print(f"search, nothing deleted (1 query, k=10, 1 thread): {median_ms(plain):.1f} ms")
    print(
        f"where keeping {kept} of {rows} rows ({100 * kept / rows:.1f}%): "
        f"{median_ms(where):.1f} ms = {statistics.median(where) / statistics.median(plain):.2f}x "
        "the unfiltered search (target <= 0.15)"
    )

    c.delete(deleted)
    live = np.setdiff1d(np.arange(rows), deleted)
    ref = os.path.join(root, "live.bin")
    data[live].tofile(ref)
    index = Index(ref, dims)
    ours, theirs = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        got = c.search(q, 10, threads=1)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        want = index.search(q, 10, threads=1)
        theirs.append(time.perf_counter() - start)
    assert np.array_equal(got[0], live[want[0]]) and got[1].tobytes() == want[1].tobytes()
    print(
        f"search with 10% deleted: {median_ms(ours):.1f} ms; Index over the live rows "
        f"{median_ms(theirs):.1f} ms; ratio {statistics.median(ours) / statistics.median(theirs):.2f} "
        "(target <= 1.15)"
    )
    index.close()
    c.close()
    shutil.rmtree(folder)
    os.unlink(ref)


def _stored_rows(rng, rows, dims, dtype):
    """N x d values that the stored type holds exactly (so the collection
    and the file store the same bytes), and those bytes."""
    from quillmar.dtypes import STORED_TYPES, encode

    stored = STORED_TYPES[dtype]
    if dtype == "int8":
        values = rng.integers(-100, 101, (rows, dims), dtype=np.int8)
        return values, values
    values = rng.standard_normal((rows, dims), dtype=np.float32)
    raw = encode(values, stored)
    if dtype == "float16":
        return raw, raw
    from quillmar.dtypes import widen

    return widen(raw, stored), raw  # bfloat16: its exact float32 values, and the bits


def _interleaved(repeats, *calls):
    times = [[] for _ in calls]
    results = [None] * len(calls)
    for _ in range(repeats):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            results[i] = call()
            times[i].append(time.perf_counter() - start)
    return times, results


def bench_stored_types(root, rows, dims, repeats, nq, threads):
    """The stored-type target: a collection within 1.15x of an Index of the
    same stored type over its live rows, for one query and for nq queries."""
    print(f"stored types: {rows} x {dims} in 3 segments, 10% deleted, k=10; medians of {repeats}")
    for dtype in ("float16", "bfloat16", "int8"):
        rng = np.random.default_rng(11)
        folder = os.path.join(root, f"stored-{dtype}")
        values, raw = _stored_rows(rng, rows, dims, dtype)
        c = _quillmar().Collection.create(folder, dims, dtype=dtype)
        for part in np.array_split(np.arange(rows), 3):
            c.add(values[part[0] : part[-1] + 1])
        deleted = rng.choice(rows, rows // 10, replace=False)
        c.delete(deleted)
        live = np.setdiff1d(np.arange(rows), deleted)
        ref = os.path.join(root, f"live-{dtype}.bin")
        raw[live].tofile(ref)
        del values, raw
        index = Index(ref, dims, dtype=dtype)
        queries = rng.standard_normal((nq, dims), dtype=np.float32)
        line = [f"  {dtype:>8}:"]
        for label, q, t in (
            ("1 query, 1 thread", queries[0], 1),
            (f"{nq} queries, {threads} threads", queries, threads),
        ):
            (ours, theirs), (got, want) = _interleaved(
                repeats, lambda: c.search(q, 10, threads=t), lambda: index.search(q, 10, threads=t)
            )
            assert np.array_equal(got[0], live[want[0]]) and got[1].tobytes() == want[1].tobytes()
            ratio = statistics.median(ours) / statistics.median(theirs)
            line.append(
                f"{label}: collection {median_ms(ours):.1f} ms, Index {median_ms(theirs):.1f} ms, "
                f"ratio {ratio:.2f};"
            )
        print(" ".join(line) + " (target <= 1.15)")
        index.close()
        c.close()
        shutil.rmtree(folder)
        os.unlink(ref)


def peer_data(rows, dims):
    """The peers' data: seeded vectors, ids, a year column (1% of rows have
    year 7), one query, and the exact top 10 by cosine (NumPy, float64)."""
    rng = np.random.default_rng(4)
    data = rng.standard_normal((rows, dims), dtype=np.float32)
    ids = rng.permutation(rows).astype(np.int64) + 10**9
    years = rng.integers(0, 100, rows)
    q = rng.standard_normal(dims, dtype=np.float32)
    as64 = data.astype(np.float64)
    cosine = as64 @ q.astype(np.float64) / np.linalg.norm(as64, axis=1) / np.linalg.norm(q)
    exact = ids[np.argsort(-cosine, kind="stable")[:10]]
    kept = np.flatnonzero(years == 7)
    exact_where = ids[kept[np.argsort(-cosine[kept], kind="stable")[:10]]]
    return data, ids, years, q, exact, exact_where


def recall(found, exact):
    return len(set(int(i) for i in found) & set(int(i) for i in exact)) / len(exact)


def bench_peers_ours(root, rows, dims, repeats):
    data, ids, years, q, exact, exact_where = peer_data(rows, dims)
    folder = os.path.join(root, "peer")
    c = _quillmar().Collection.create(folder, dims, metadata={"year": "integer"})
    start = time.perf_counter()
    c.add(data, ids=ids, metadata={"year": years})
    added = time.perf_counter() - start
    plain, where = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        got, _ = c.search(q, 10, "cosine", threads=1)
        plain.append(time.perf_counter() - start)
        start = time.perf_counter()
        got_where, _ = c.search(q, 10, "cosine", threads=1, where="year = 7")
        where.append(time.perf_counter() - start)
    print(
        f"quillmar collection {rows} x {dims} (ids and a year column): add {added * 1000:.0f} ms; "
        f"search (cosine, k=10) {median_ms(plain):.1f} ms, recall {recall(got, exact):.2f}; "
        f"where year = 7 (1%) {median_ms(where):.1f} ms, recall {recall(got_where, exact_where):.2f}"
    )
    c.close()
    shutil.rmtree(folder)


def bench_sqlite_vec(root, rows, dims, repeats):
    try:
        import sqlite3

        import sqlite_vec  # type: ignore[import-not-found]

        db = sqlite3.connect(os.path.join(root, "vec.sqlite"))
        db.enable_load_extension(True)
        sqlite_vec.load(db)
    except (ImportError, AttributeError, sqlite3.OperationalError) as error:
        print(f"sqlite-vec: skipped ({type(error).__name__}: {error}); see --peers-only")
        return
    data, ids, years, q, exact, exact_where = peer_data(rows, dims)
    version = db.execute("SELECT vec_version()").fetchone()[0]
    db.execute(
        f"CREATE VIRTUAL TABLE v USING vec0(embedding float[{dims}] distance_metric=cosine, year integer)"
    )
    start = time.perf_counter()
    with db:
        db.executemany(
            "INSERT INTO v(rowid, embedding, year) VALUES (?, ?, ?)",
            ((int(ids[i]), data[i].tobytes(), int(years[i])) for i in range(rows)),
        )
    added = time.perf_counter() - start
    plain, where = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        got = [
            r[0]
            for r in db.execute(
                "SELECT rowid, distance FROM v WHERE embedding MATCH ? AND k = 10", (q.tobytes(),)
            )
        ]
        plain.append(time.perf_counter() - start)
        start = time.perf_counter()
        got_where = [
            r[0]
            for r in db.execute(
                "SELECT rowid, distance FROM v WHERE embedding MATCH ? AND k = 10 AND year = 7",
                (q.tobytes(),),
            )
        ]
        where.append(time.perf_counter() - start)
    print(
        f"sqlite-vec {version} {rows} x {dims} (file, ids and a year column): add "
        f"{added * 1000:.0f} ms; search (cosine, k=10) {median_ms(plain):.1f} ms, recall "
        f"{recall(got, exact):.2f}; where year = 7 (1%) {median_ms(where):.1f} ms, recall "
        f"{recall(got_where, exact_where):.2f}"
    )
    db.close()


def _durable_commit_ms(root, repeats=200):
    """One SQLite commit of one row with synchronous=FULL, on the disk the
    collections are on: the yardstick of a small add."""
    import sqlite3

    db = sqlite3.connect(os.path.join(root, "commit.sqlite"), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE t (x)")
    times = []
    for i in range(repeats):
        start = time.perf_counter()
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO t VALUES (?)", (i,))
        db.execute("COMMIT")
        times.append(time.perf_counter() - start)
    db.close()
    return median_ms(times)


def _search_ms(c, query, repeats, **kwargs):
    c.search(query, 10, threads=1, **kwargs)  # warm
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        c.search(query, 10, threads=1, **kwargs)
        times.append(time.perf_counter() - start)
    return median_ms(times)


def bench_apps(root, rows, dims, repeats, small_adds, small_rows):
    """The application rows: small adds, upsert, threads, filters, get."""
    import threading

    rng = np.random.default_rng(3)
    data = rng.standard_normal((rows, dims), dtype=np.float32)
    query = rng.standard_normal(dims, dtype=np.float32)
    n_small = small_adds * small_rows
    print(f"application rows: {rows} x {dims} float32, one query, k=10, one thread unless stated")

    # Small adds against one add of the same rows, and against a durable commit.
    commit = _durable_commit_ms(root)
    small = _quillmar().Collection.create(os.path.join(root, "small"), dims)
    add_times = []
    for i in range(small_adds):
        start = time.perf_counter()
        small.add(data[i * small_rows : (i + 1) * small_rows])
        add_times.append(time.perf_counter() - start)
    whole = _quillmar().Collection.create(os.path.join(root, "whole"), dims)
    whole.add(data[:n_small])
    after_small = _search_ms(small, query, repeats * 4)
    after_whole = _search_ms(whole, query, repeats * 4)
    assert np.array_equal(small.search(query, 10)[0], whole.search(query, 10)[0])
    print(
        f"  {small_adds} adds of {small_rows} rows: {median_ms(add_times):.2f} ms each (median; "
        f"{1000 * max(add_times):.0f} ms the slowest, a merge), {commit:.2f} ms one durable SQLite "
        f"commit: {median_ms(add_times) / commit:.2f}x (target 3x); {small.info()['segments']} segments"
    )
    print(
        f"  search after them {after_small:.2f} ms, after one add of the same rows "
        f"{after_whole:.2f} ms: {after_small / after_whole:.2f}x (target 1.2x)"
    )
    small.close()
    whole.close()

    # The rest over one collection of `rows` rows with metadata.
    lang = np.where(rng.random(rows) < 0.97, "en", "de")
    bucket = rng.integers(0, 100, rows)
    c = _quillmar().Collection.create(
        os.path.join(root, "apps"), dims, metadata={"lang": "text", "bucket": "integer"}
    )
    c.add(data, metadata={"lang": lang.tolist(), "bucket": bucket.tolist()})
    extra = rng.standard_normal((1000, dims), dtype=np.float32)
    upserts, adds = [], []
    for _ in range(repeats):
        ids = rng.choice(rows, 1000, replace=False)
        start = time.perf_counter()
        c.upsert(extra, ids=ids)
        upserts.append(time.perf_counter() - start)
        start = time.perf_counter()
        c.add(extra)
        adds.append(time.perf_counter() - start)
    print(
        f"  upsert of 1,000 live ids {median_ms(upserts):.1f} ms, add of 1,000 rows "
        f"{median_ms(adds):.1f} ms: {median_ms(upserts) / median_ms(adds):.2f}x (target 2x)"
    )

    # Threads sharing one Collection object, one single-threaded query per call.
    def qps(threads, seconds=2.0):
        done = [0] * threads
        stop = threading.Event()

        def run(slot):
            while not stop.is_set():
                c.search(query, 10, threads=1)
                done[slot] += 1

        workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        return sum(done) / seconds

    one, eight = qps(1), qps(8)
    print(
        f"  1 thread {one:.0f} queries/s, 8 threads on one object {eight:.0f}: {eight / one:.2f}x (target 5x)"
    )

    plain = _search_ms(c, query, repeats * 2)
    print(f"  unfiltered search {plain:.2f} ms")
    for label, where, target in (
        ("97%", {"lang": "en"}, 1.1),
        ("10%", {"bucket": {"$lt": 10}}, 0.2),
        ("1%", {"bucket": 7}, 0.05),
    ):
        t = _search_ms(c, query, repeats * 2, where=where)
        print(f"  structured filter keeping {label} {t:.2f} ms: {t / plain:.3f}x (target {target}x)")
    t = _search_ms(c, query, repeats * 2, where="bucket = ?", params=(7,))
    print(f"  SQL where on an indexed column keeping 1% {t:.2f} ms: {t / plain:.3f}x (target 0.1x)")
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        got = c.get(where={"lang": "en"}, limit=10_000, include=("metadata",))
        times.append(time.perf_counter() - start)
    assert got["ids"].size == 10_000
    print(f"  get(where=...) of 10,000 rows with metadata {median_ms(times):.1f} ms (target 50 ms)")
    c.close()


def bench_chroma_lancedb(root, rows, dims, repeats, small_adds, small_rows):
    """The application lines for Chroma and LanceDB on the same data (run in
    a venv that has them: --peers-apps; quillmar is not needed)."""
    import threading

    rng = np.random.default_rng(3)
    data = rng.standard_normal((rows, dims), dtype=np.float32)
    query = rng.standard_normal(dims, dtype=np.float32)
    lang = np.where(rng.random(rows) < 0.97, "en", "de")
    bucket = rng.integers(0, 100, rows)
    metas = [{"lang": str(a), "bucket": int(b)} for a, b in zip(lang, bucket)]
    ids = [str(i) for i in range(rows)]

    def timed(call, n):
        times = []
        for _ in range(n):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        return median_ms(times)

    def threads_ratio(search):
        def qps(threads, seconds=2.0):
            done, stop = [0] * threads, threading.Event()

            def run(slot):
                while not stop.is_set():
                    search()
                    done[slot] += 1

            workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
            for w in workers:
                w.start()
            time.sleep(seconds)
            stop.set()
            for w in workers:
                w.join()
            return sum(done) / seconds

        one, eight = qps(1), qps(8)
        return f"1 thread {one:.0f} q/s, 8 threads {eight:.0f}: {eight / one:.2f}x"

    try:
        import chromadb
    except ImportError:
        print("Chroma: not installed")
    else:
        client = chromadb.PersistentClient(path=os.path.join(root, "chroma"))
        col = client.create_collection("bench", metadata={"hnsw:space": "ip"})
        for start in range(0, rows, 5000):
            col.add(
                ids=ids[start : start + 5000],
                embeddings=data[start : start + 5000],
                metadatas=metas[start : start + 5000],
            )
        small = client.create_collection("small")
        t_small = timed(
            lambda: small.add(
                ids=[str(i) for i in rng.integers(0, 1 << 62, small_rows)], embeddings=data[:small_rows]
            ),
            small_adds,
        )
        plain = timed(lambda: col.query(query_embeddings=[query], n_results=10), repeats * 4)
        line = [f"Chroma {chromadb.__version__} ({rows} x {dims}, approximate HNSW): search {plain:.2f} ms"]
        for label, where in (
            ("97%", {"lang": "en"}),
            ("10%", {"bucket": {"$lt": 10}}),
            ("1%", {"bucket": 7}),
        ):
            t = timed(lambda w=where: col.query(query_embeddings=[query], n_results=10, where=w), repeats * 2)
            line.append(f"filter {label} {t:.2f} ms ({t / plain:.2f}x)")
        up = timed(
            lambda: col.upsert(
                ids=[str(i) for i in rng.choice(rows, 1000, replace=False)], embeddings=data[:1000]
            ),
            repeats,
        )
        got = timed(lambda: col.get(where={"lang": "en"}, limit=10_000, include=["metadatas"]), repeats)
        line.append(
            f"small add of {small_rows} {t_small:.2f} ms, upsert of 1,000 {up:.1f} ms, get(where) of 10,000 {got:.1f} ms"
        )
        line.append(threads_ratio(lambda: col.query(query_embeddings=[query], n_results=10)))
        print("  " + "; ".join(line))
    try:
        import lancedb
        import pyarrow as pa
    except ImportError:
        print("LanceDB: not installed")
    else:
        db = lancedb.connect(os.path.join(root, "lance"))
        table = db.create_table(
            "bench",
            pa.table(
                {
                    "id": pa.array(np.arange(rows)),
                    "vector": pa.FixedSizeListArray.from_arrays(pa.array(data.ravel()), dims),
                    "lang": pa.array(lang.tolist()),
                    "bucket": pa.array(bucket),
                }
            ),
        )

        def lsearch(where=None):
            q = table.search(query).metric("dot").limit(10)
            if where is not None:
                q = q.where(where, prefilter=True)
            return q.to_arrow()

        plain = timed(lsearch, repeats * 4)
        line = [
            f"LanceDB {lancedb.__version__} ({rows} x {dims}, exact scan, no index): search {plain:.2f} ms"
        ]
        for label, where in (("97%", "lang = 'en'"), ("10%", "bucket < 10"), ("1%", "bucket = 7")):
            t = timed(lambda w=where: lsearch(w), repeats * 2)
            line.append(f"filter {label} {t:.2f} ms ({t / plain:.2f}x)")
        one = pa.table(
            {
                "id": pa.array(np.arange(small_rows) + rows),
                "vector": pa.FixedSizeListArray.from_arrays(pa.array(data[:small_rows].ravel()), dims),
                "lang": pa.array(["en"] * small_rows),
                "bucket": pa.array(np.zeros(small_rows, np.int64)),
            }
        )
        t_small = timed(lambda: table.add(one), min(small_adds, 200))
        line.append(
            f"small add of {small_rows} {t_small:.2f} ms (after them search {timed(lsearch, repeats * 4):.2f} ms)"
        )
        line.append(threads_ratio(lsearch))
        print("  " + "; ".join(line))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--open-rows", type=int, default=10_000_000)
    parser.add_argument("--open-dims", type=int, default=4)
    parser.add_argument("--segments", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--dir", default=None, help="where to write (default: a temporary folder)")
    parser.add_argument("--peer-rows", type=int, default=200_000)
    parser.add_argument("--nq", type=int, default=100, help="queries of the many-query stored-type line")
    parser.add_argument("--apps-rows", type=int, default=100_000, help="rows of the application lines")
    parser.add_argument("--small-adds", type=int, default=10_000, help="small adds of the application lines")
    parser.add_argument("--small-rows", type=int, default=10, help="rows of each small add")
    parser.add_argument("--threads", type=int, default=4, help="threads of the many-query stored-type line")
    parser.add_argument(
        "--only",
        choices=("add", "open", "search", "stored", "apps", "peers"),
        action="append",
        help="run only these parts (repeatable; default: all)",
    )
    parser.add_argument(
        "--peers-only", action="store_true", help="only sqlite-vec (runs without quillmar installed)"
    )
    parser.add_argument(
        "--peers-apps",
        action="store_true",
        help="only the application lines of Chroma and LanceDB (runs without quillmar installed)",
    )
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="bench-collection-", dir=args.dir)
    try:
        if args.peers_apps:
            print(f"CPU: {cpu_model()}; Python {sys.version.split()[0]}; a shared machine")
            bench_chroma_lancedb(
                root, args.apps_rows, args.dims, args.repeats, args.small_adds, args.small_rows
            )
            return
        if args.peers_only:
            print(f"CPU: {cpu_model()}; Python {sys.version.split()[0]}; a shared machine")
            bench_sqlite_vec(root, args.peer_rows, args.dims, args.repeats)
            return
        quillmar = _quillmar()
        print(
            f"CPU: {cpu_model()}; quillmar {quillmar.__version__}; scan variants "
            f"{quillmar.scan_variants()}; a shared machine, figures are noisy"
        )
        parts = set(args.only or ("add", "open", "search", "stored", "apps", "peers"))
        if "add" in parts:
            bench_add(root, args.rows, args.dims, args.repeats)
        if "open" in parts:
            bench_open_delete(root, args.open_rows, args.segments, args.open_dims, args.repeats)
        if "search" in parts:
            bench_search(root, args.rows, args.dims, args.repeats)
        if "stored" in parts:
            bench_stored_types(root, args.rows, args.dims, args.repeats, args.nq, args.threads)
        if "apps" in parts:
            bench_apps(root, args.apps_rows, args.dims, args.repeats, args.small_adds, args.small_rows)
        if "peers" in parts:
            bench_peers_ours(root, args.peer_rows, args.dims, args.repeats)
            bench_sqlite_vec(root, args.peer_rows, args.dims, args.repeats)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
