"""quillmar.Collection: exactness against an Index over the live rows, ids,
filters, stored types, bad input, the writer's lock, readers' snapshots,
crashes, a full disk, and the command line's collection commands."""

import errno
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

from quillmar import Collection, Index, SimilarityMetric
from quillmar.dtypes import encode, stored_type, widen

METRICS = [SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN, SimilarityMetric.DOT_PRODUCT]
DIMS = 8


class Model:
    """What a collection should hold: live (id, vector, metadata) in live-row order."""

    def __init__(self):
        self.rows = []  # (id, widened float32 vector, {column: value})
        self.next_id = 0

    def add(self, ids, vectors, meta=None):
        for j, (i, v) in enumerate(zip(ids, vectors)):
            self.rows.append(
                (int(i), np.asarray(v, np.float32), {c: vals[j] for c, vals in (meta or {}).items()})
            )
        if len(ids):
            self.next_id = max(self.next_id, int(max(ids)) + 1)

    def delete(self, ids):
        gone = set(int(i) for i in ids)
        before = len(self.rows)
        self.rows = [r for r in self.rows if r[0] not in gone]
        return before - len(self.rows)

    @property
    def ids(self):
        return np.array([r[0] for r in self.rows], np.int64)

    @property
    def vectors(self):
        return np.array([r[1] for r in self.rows], np.float32).reshape(-1, DIMS)


def reference(tmp_path, model, queries, k, metric, allowed=None):
    """Index.search over a float32 file of each query's allowed live rows, in
    live-row order, mapped to ids and padded as a collection pads."""
    ids, vectors = model.ids, model.vectors
    per_query = []
    for q in range(len(queries)):
        keep = (
            np.ones(len(ids), bool)
            if allowed is None or allowed[q] is None
            else np.isin(ids, np.asarray(allowed[q]))
        )
        sub = vectors[keep]
        if len(sub) == 0 or k == 0:
            per_query.append((np.empty(0, np.int64), np.empty(0, np.float32)))
            continue
        path = tmp_path / f"ref-{q}.bin"
        np.ascontiguousarray(sub, "<f4").tofile(path)
        with Index(str(path), DIMS) as index:
            found, scores = index.search(queries[q], min(k, len(sub)), metric, 1)
        per_query.append((ids[keep][found], scores))
    width = min(k, max((len(f) for f, _ in per_query), default=0))
    out_ids = np.full((len(queries), width), -1, np.int64)
    out_scores = np.full((len(queries), width), np.nan, np.float32)
    for q, (f, s) in enumerate(per_query):
        out_ids[q, : len(f)] = f
        out_scores[q, : len(s)] = s
    return out_ids, out_scores


def assert_same(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    assert got[1].tobytes() == expected[1].tobytes()  # bit for bit, NaN padding too


def vectors_with_ties(rng, n):
    """Small integers, with repeated rows, so that equal scores are common."""
    base = rng.integers(-3, 4, size=(max(1, n // 3), DIMS)).astype(np.float32)
    return base[rng.integers(0, len(base), size=n)]


@pytest.fixture
def filled(tmp_path):
    """A collection of three adds (auto ids, shuffled explicit ids, auto ids
    again), with metadata and some rows deleted, and its model."""
    rng = np.random.default_rng(7)
    model = Model()
    c = Collection.create(tmp_path / "c", DIMS, metadata={"lang": "text", "year": "integer"})
    v = vectors_with_ties(rng, 40)
    meta = {"lang": [["en", "de", "fr"][i % 3] for i in range(40)], "year": [2020 + i % 6 for i in range(40)]}
    model.add(c.add(v, metadata=meta), v, meta)
    ids = rng.permutation(np.arange(1000, 1030))
    v = vectors_with_ties(rng, 30)
    meta = {"lang": ["en"] * 30}
    model.add(c.add(v, ids=ids, metadata=meta), v, {"lang": meta["lang"], "year": [None] * 30})
    v = vectors_with_ties(rng, 25)
    model.add(c.add(v), v, {"lang": [None] * 25, "year": [None] * 25})
    gone = [3, 4, 1005, 1017, 1031, 1040, 99999]
    assert c.delete(gone + [3]) == model.delete(gone)
    yield c, model
    c.close()


# --- Exactness -----------------------------------------------------------------------


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("k", [1, 7, 200])
def test_search_equals_index_over_live_rows(tmp_path, filled, metric, k):
    """Scores and ids, ties included, equal an Index over the live rows in
    segment then row order; compaction and a reader in this state change nothing."""
    c, model = filled
    queries = vectors_with_ties(np.random.default_rng(1), 5) + np.float32(0.5)
    expected = reference(tmp_path, model, queries, k, metric)
    for threads in (1, 3):
        assert_same(c.search(queries, k, metric, threads), expected)
    with Collection(c.path) as reader:
        assert_same(reader.search(queries, k, metric), expected)
    c.compact()
    assert_same(c.search(queries, k, metric), expected)
    assert_same(c.search(queries[0], k, metric), (expected[0][0], expected[1][0]))


@pytest.mark.parametrize("metric", METRICS)
def test_filters_equal_a_search_of_the_allowed_rows(tmp_path, filled, metric):
    c, model = filled
    rng = np.random.default_rng(2)
    queries = rng.standard_normal((4, DIMS)).astype(np.float32)
    shared = np.array([0, 5, 1003, 1005, 4242, 1029, 41, 42])  # 1005 deleted, 4242 unknown
    assert_same(
        c.search(queries, 6, metric, allow=shared),
        reference(tmp_path, model, queries, 6, metric, [shared] * 4),
    )
    per_query = [shared, None, np.array([], np.int64), rng.choice(model.ids, 20)]
    assert_same(
        c.search(queries, 6, metric, allow=per_query),
        reference(tmp_path, model, queries, 6, metric, per_query),
    )
    # where: the same result as allow with the ids the same SQL selects.
    where, params = "lang = ? AND (year >= ? OR year IS NULL)", ("en", 2023)
    db = sqlite3.connect(f"file:{c.path}/catalog.sqlite?mode=ro", uri=True)
    selected = np.array(
        [r[0] for r in db.execute(f"SELECT id FROM metadata WHERE {where}", params)], np.int64
    )
    db.close()
    assert len(selected) > 0
    got = c.search(queries, 9, metric, where=where, params=params)
    assert_same(got, c.search(queries, 9, metric, allow=selected))
    assert_same(got, reference(tmp_path, model, queries, 9, metric, [selected] * 4))
    # where and allow together: rows that satisfy both.
    both = c.search(queries, 9, metric, allow=per_query, where=where, params=params)
    assert_same(
        both,
        reference(
            tmp_path,
            model,
            queries,
            9,
            metric,
            [selected if a is None else np.intersect1d(a, selected) for a in per_query],
        ),
    )


def test_short_allow_lists_are_padded(filled):
    c, model = filled
    ids, scores = c.search(np.ones((2, DIMS)), 5, allow=[np.array([0, 1]), np.array([2])])
    assert ids.shape == (2, 2)
    assert ids[1, 1] == -1 and np.isnan(scores[1, 1])
    ids, scores = c.search(np.ones(DIMS), 5, allow=np.array([3, 4]))  # both deleted
    assert ids.shape == (0,) and scores.shape == (0,)


def test_where_without_metadata_columns_sees_ids(tmp_path):
    c = Collection.create(tmp_path / "c", 2)
    c.add(np.eye(2, dtype=np.float32).repeat(3, 0), ids=[5, 1, 9, 7, 3, 2])
    c.delete([9])
    ids, _ = c.search([1, 1], 10, where="id % 2 = 1")
    assert sorted(ids) == [1, 3, 5, 7]
    c.close()


@pytest.mark.parametrize("metric", METRICS)
def test_range_search(tmp_path, filled, metric):
    """Matches within the threshold, best first, equal scores in live-row
    order (not id order), scores as the search gives them."""
    c, model = filled
    queries = vectors_with_ties(np.random.default_rng(3), 3)
    full = reference(tmp_path, model, queries, len(model.rows), metric)
    threshold = float(full[1][0][10])  # on a score: equal scores at the edge count
    lims, ids, scores = c.range_search(queries, threshold, metric)
    position = {int(i): p for p, i in enumerate(model.ids)}
    for q in range(len(queries)):
        f, s = full[0][q], full[1][q]
        keep = s <= threshold if metric == SimilarityMetric.EUCLIDEAN else s >= threshold
        expected = sorted(
            zip(f[keep], s[keep]),
            key=lambda m: (m[1] if metric == SimilarityMetric.EUCLIDEAN else -m[1], position[int(m[0])]),
        )
        got = list(zip(ids[lims[q] : lims[q + 1]], scores[lims[q] : lims[q + 1]]))
        assert [int(i) for i, _ in got] == [int(i) for i, _ in expected]
        assert (
            scores[lims[q] : lims[q + 1]].tobytes()
            == np.array([x for _, x in expected], np.float32).tobytes()
        )
    assert lims[-1] > 0
    sub = c.range_search(queries, threshold, metric, allow=np.array([0, 1, 2, 1001]))
    assert set(sub[1]) <= {0, 1, 2, 1001}


# --- Stored types ---------------------------------------------------------------------


@pytest.mark.parametrize("dtype", ["float16", "bfloat16", "int8"])
def test_stored_types_widen_exactly(tmp_path, dtype):
    """get() and search see the stored values widened to float32, exactly."""
    rng = np.random.default_rng(4)
    data = rng.integers(-100, 100, size=(30, DIMS)).astype(np.float64) / (1 if dtype == "int8" else 8)
    c = Collection.create(tmp_path / "c", DIMS, dtype=dtype)
    assert c.dtype == dtype
    ids = c.add(data)
    stored = stored_type(dtype)
    widened = widen(encode(data, stored), stored)
    np.testing.assert_array_equal(c.get(ids[::-1]), widened[::-1])
    seg = [f for f in os.listdir(c.path) if f.endswith(".bin")]
    assert os.path.getsize(os.path.join(c.path, seg[0])) == 30 * DIMS * stored.itemsize
    model = Model()
    model.add(ids, widened)
    queries = rng.standard_normal((3, DIMS)).astype(np.float32)
    for metric in METRICS:
        assert_same(c.search(queries, 5, metric), reference(tmp_path, model, queries, 5, metric))
    c.close()


@pytest.mark.parametrize(
    "dtype, value, why",
    [
        ("float16", 1e6, "float16"),
        ("int8", 0.5, "int8"),
        ("int8", 300, "int8"),
        ("float32", 1e300, "float32"),
        ("bfloat16", 1e39, "bfloat16"),
    ],
)
def test_refused_value_names_row_and_column_and_writes_nothing(tmp_path, dtype, value, why):
    c = Collection.create(tmp_path / "c", DIMS, dtype=dtype)
    c.add(np.ones((2, DIMS)))
    before = sorted(os.listdir(c.path))
    data = np.zeros((5, DIMS))
    data[3, 6] = value
    with pytest.raises(ValueError, match=rf"row 3, column 6: .*{why}"):
        c.add(data)
    assert sorted(os.listdir(c.path)) == before and len(c) == 2
    c.close()


# --- Ids, get, metadata -------------------------------------------------------------------


def test_ids_continue_from_the_largest_ever_used(tmp_path):
    c = Collection.create(tmp_path / "c", 2)
    assert list(c.add(np.ones((2, 2)))) == [0, 1]
    assert list(c.add(np.ones((1, 2)), ids=[10])) == [10]
    c.delete([10])
    assert list(c.add(np.ones((2, 2)))) == [11, 12]
    assert list(c.add(np.full((1, 2), 5.0), ids=[10])) == [10]  # a deleted id may come back
    np.testing.assert_array_equal(c.get([10]), [[5, 5]])
    assert c.add(np.ones((0, 2))).shape == (0,)
    c.close()
    with Collection(tmp_path / "c", "w") as c:
        assert list(c.add(np.ones((1, 2)))) == [13]
        big = c.add(np.ones((1, 2)), ids=[2**63 - 1])
        assert big.dtype == np.int64 and big[0] == 2**63 - 1
        with pytest.raises(ValueError, match="no ids left"):
            c.add(np.ones((1, 2)))


def test_get_and_metadata_follow_the_order_of_ids(filled):
    c, model = filled
    want = [1010, 0, 1041, 5]
    by_id = {r[0]: r for r in model.rows}
    np.testing.assert_array_equal(c.get(want), [by_id[i][1] for i in want])
    meta = c.metadata(want)
    assert meta == {col: [by_id[i][2][col] for i in want] for col in ("lang", "year")}
    assert c.metadata(want, columns=["year"]) == {"year": meta["year"]}
    for missing in ([3], [0, 99999]):  # deleted, unknown
        with pytest.raises(KeyError):
            c.get(missing)
        with pytest.raises(KeyError):
            c.metadata(missing)
    assert len(c) == len(model.rows) and c.dims == DIMS and c.dtype == "float32"


def test_ids_are_found_by_few_and_by_many(tmp_path):
    """A lookup of a few ids (a binary search through the stored order) and
    of many (through the sorted ids) find the same rows, deletions included."""
    rng = np.random.default_rng(12)
    c = Collection.create(tmp_path / "c", 2)
    ids = rng.choice(10**9, 3000, replace=False)
    c.add(rng.standard_normal((3000, 2)), ids=ids)
    c.delete(ids[::7])
    c.close()
    with Collection(tmp_path / "c") as reader:
        wanted = np.concatenate([ids[:200], rng.choice(10**9, 50), [ids.max() + 1, 0]])
        one_by_one = [int(reader._state.snapshot.locate(np.array([i]))[0]) for i in wanted]  # 1 * 24 < 3000
        at_once = reader._state.snapshot.locate(wanted)  # 252 * 24 >= 3000
        expected = [
            int(np.flatnonzero(ids == i)[0]) if i in set(ids) and np.flatnonzero(ids == i)[0] % 7 else -1
            for i in wanted
        ]
        assert one_by_one == expected and at_once.tolist() == expected


# --- Bad input ----------------------------------------------------------------------------

BAD_CALLS = [
    ("wrong width", lambda c: c.add(np.ones((2, DIMS + 1))), ValueError, "values each"),
    ("1-D vectors", lambda c: c.add(np.ones(DIMS)), ValueError, "2-D"),
    ("str vectors", lambda c: c.add("abc"), TypeError, "vectors"),
    ("object vectors", lambda c: c.add([[None] * DIMS]), TypeError, "real numbers"),
    ("NaN id", lambda c: c.add(np.ones((2, DIMS)), ids=[1.0, np.nan]), ValueError, "nan"),
    ("id beyond int64", lambda c: c.add(np.ones((1, DIMS)), ids=[2**63]), ValueError, "out of range"),
    ("negative id", lambda c: c.add(np.ones((1, DIMS)), ids=[-1]), ValueError, "out of range"),
    ("fractional id", lambda c: c.add(np.ones((1, DIMS)), ids=[1.5]), ValueError, "1.5"),
    ("str ids", lambda c: c.add(np.ones((1, DIMS)), ids=["a"]), TypeError, "integers"),
    ("ids count", lambda c: c.add(np.ones((2, DIMS)), ids=[100]), ValueError, "1 values for 2"),
    (
        "duplicate in call",
        lambda c: c.add(np.ones((3, DIMS)), ids=[100, 7000, 100]),
        ValueError,
        "duplicate id 100",
    ),
    (
        "duplicate of live",
        lambda c: c.add(np.ones((2, DIMS)), ids=[5000, 1001]),
        ValueError,
        "id 1001 .*already",
    ),
    (
        "unstorable value",
        lambda c: c.add(np.ones((1, DIMS)), metadata={"lnag": [{"en"}]}),
        ValueError,
        "row 0, metadata 'lnag': set values cannot be stored",
    ),
    (
        "column length",
        lambda c: c.add(np.ones((2, DIMS)), metadata={"lang": ["en"]}),
        ValueError,
        "1 values for 2",
    ),
    (
        "column value type",
        lambda c: c.add(np.ones((2, DIMS)), metadata={"year": [1, "x"]}),
        TypeError,
        "row 1, column 'year'",
    ),
    (
        "NaN real",
        lambda c: c.add(np.ones((1, DIMS)), metadata={"year": [1.5]}),
        ValueError,
        "row 0, column 'year'",
    ),
    ("bool mask", lambda c: c.search(np.ones(DIMS), allow=np.ones(len(c), bool)), TypeError, "boolean mask"),
    (
        "allow entries",
        lambda c: c.search(np.ones((2, DIMS)), allow=[None]),
        ValueError,
        "1 entries for 2 queries",
    ),
    ("where type", lambda c: c.search(np.ones(DIMS), where=5), TypeError, "where"),
    ("where syntax", lambda c: c.search(np.ones(DIMS), where="lang ="), ValueError, "where"),
    ("where column", lambda c: c.search(np.ones(DIMS), where="colour = 1"), ValueError, "colour"),
    ("params without where", lambda c: c.search(np.ones(DIMS), params=(1,)), ValueError, "params"),
    (
        "where drops",
        lambda c: c.search(np.ones(DIMS), where="1); DROP TABLE metadata; --"),
        ValueError,
        "where",
    ),
    (
        "where deletes",
        lambda c: c.search(np.ones(DIMS), where="(DELETE FROM metadata) IS NULL"),
        ValueError,
        "where",
    ),
    (
        "where attaches",
        lambda c: c.search(np.ones(DIMS), where="1); ATTACH 'x.db' AS x; --"),
        ValueError,
        "where",
    ),
    (
        "where reads the catalogue",
        lambda c: c.search(np.ones(DIMS), where="(SELECT count(*) FROM segments) >= 0"),
        ValueError,
        "not authorized",
    ),
    (
        "where reads the schema",
        lambda c: c.search(np.ones(DIMS), where="(SELECT count(*) FROM sqlite_master) >= 0"),
        ValueError,
        "not authorized",
    ),
    (
        "where pragma",
        lambda c: c.search(np.ones(DIMS), where="(SELECT * FROM pragma_table_info('segments')) IS NULL"),
        ValueError,
        "where",
    ),
    (
        "where ends in a comment",
        lambda c: c.search(np.ones(DIMS), where="1) LIMIT 1 /*"),
        ValueError,
        "not a complete expression",
    ),
    ("delete NaN", lambda c: c.delete([np.nan]), ValueError, "nan"),
    ("k", lambda c: c.search(np.ones(DIMS), k=-1), ValueError, "k"),
    ("queries width", lambda c: c.search(np.ones(DIMS + 1)), ValueError, "Query size"),
]


@pytest.mark.parametrize("call, kind, match", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_input_is_refused_and_changes_nothing(filled, call, kind, match):
    c, model = filled
    catalog = os.path.join(c.path, "catalog.sqlite")

    def state():
        db = sqlite3.connect(f"file:{catalog}?mode=ro", uri=True)
        try:
            tables = [t for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            return (
                sorted(os.listdir(c.path)),
                db.execute("SELECT * FROM sqlite_master").fetchall(),
                [db.execute(f"SELECT * FROM {t}").fetchall() for t in tables],
            )
        finally:
            db.close()

    before = state()
    with pytest.raises(kind, match=match):
        call(c)
    assert state() == before
    np.testing.assert_array_equal(c._state.snapshot.live_ids(), model.ids)


def test_create_refuses_a_used_path(tmp_path):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "x").write_text("keep")
    (tmp_path / "file").write_text("keep")
    for name in ("full", "file"):
        with pytest.raises(FileExistsError, match=name):
            Collection.create(tmp_path / name, 4)
    assert os.listdir(tmp_path / "full") == ["x"]
    (tmp_path / "empty").mkdir()
    Collection.create(tmp_path / "empty", 4).close()
    for bad, kind in ((0, ValueError), (2.0, TypeError)):
        with pytest.raises(kind):
            Collection.create(tmp_path / f"d{bad}", bad)
    with pytest.raises(ValueError, match="unknown type"):
        Collection.create(tmp_path / "m", 4, metadata={"a": "blob"})
    with pytest.raises(ValueError, match="bad column name"):
        Collection.create(tmp_path / "m2", 4, metadata={"id": "text"})
    with pytest.raises(FileNotFoundError):
        Collection(tmp_path / "nothing")


# --- One writer, many readers ---------------------------------------------------------------


def test_one_writer_at_a_time(tmp_path, filled):
    c, _ = filled
    start = time.monotonic()
    with pytest.raises(BlockingIOError, match=str(c.path)):
        Collection(c.path, "w")
    assert time.monotonic() - start < 1
    script = textwrap.dedent(f"""
        import time, quillmar
        start = time.monotonic()
        try:
            quillmar.Collection({str(c.path)!r}, 'w')
        except BlockingIOError as error:
            print(time.monotonic() - start, error)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    seconds, message = run.stdout.split(" ", 1)
    assert float(seconds) < 1 and str(c.path) in message
    with Collection(c.path) as reader:
        for write in (lambda r: r.add(np.ones((1, DIMS))), lambda r: r.delete([0]), lambda r: r.compact()):
            with pytest.raises(ValueError, match="reading only"):
                write(reader)
    c.close()
    with Collection(c.path, "w"):  # the lock went with the writer
        pass
    with pytest.raises(ValueError, match="closed"):
        c.search(np.ones(DIMS))


# Calls on a closed collection, each with an argument that is also wrong: the
# closed collection is what every one of them reports.
CLOSED_CALLS = {
    "search, unknown include": lambda c: c.search(np.ones(DIMS), include=["nope"]),
    "search, no queries": lambda c: c.search("x"),
    "range_search, bad threshold": lambda c: c.range_search(np.ones(DIMS), "x"),
    "get, no ids": lambda c: c.get(),
    "add, wrong width": lambda c: c.add(np.ones((1, DIMS + 1))),
    "search_text, bad k": lambda c: c.search_text("x", k=-1),
    "hybrid_search, bad fusion": lambda c: c.hybrid_search("x", np.ones(DIMS), fusion="nope"),
    "dims": lambda c: c.dims,
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_a_closed_collection_is_reported_before_the_arguments(tmp_path, call):
    c = Collection.create(tmp_path / "c", DIMS)
    c.close()
    with pytest.raises(ValueError, match="^the collection is closed$"):
        call(c)


def test_readers_keep_their_snapshot_until_refresh(tmp_path, filled):
    c, model = filled
    q = np.arange(DIMS, dtype=np.float32)
    reader = Collection(c.path)
    before = reader.search(q, 50)
    c.add(np.full((3, DIMS), 9.0))
    c.delete(model.ids[:10])
    c.compact()
    c.close()
    with Collection(c.path, "w"):  # removes the segments compaction replaced
        pass
    assert_same(reader.search(q, 50), before)
    assert len(reader) == len(model.rows)
    reader.refresh()
    assert len(reader) == len(model.rows) - 10 + 3
    assert reader.search(q, 1)[0][0] == reader._state.snapshot.live_ids()[-3]
    reader.close()


def test_next_writer_removes_strays_only(tmp_path, filled):
    c, _ = filled
    path = c.path
    c.close()
    registered = sorted(f for f in os.listdir(path) if f.endswith(".bin"))
    for stray in (".seg-00000099.tmp", ".seg-00000098.pending.bin"):
        (tmp_path / "c" / stray).write_bytes(b"\0" * 32)
    (tmp_path / "c" / "notes.txt").write_text("the user's")
    with Collection(path) as reader:  # a reader removes nothing
        assert len(os.listdir(path)) >= len(registered) + 3
        assert len(reader) > 0
    with Collection(path, "w"):
        pass
    left = sorted(os.listdir(path))
    assert [f for f in left if f.endswith(".bin")] == registered
    assert ".seg-00000099.tmp" not in left and "notes.txt" in left


# --- Faults ------------------------------------------------------------------------------


def _state(path):
    """Live ids in order and their vectors, as a reader opened now sees them."""
    with Collection(path) as c:
        ids = c._state.snapshot.live_ids().copy()
        return ids, c.get(ids) if len(ids) else np.empty((0, DIMS), np.float32)


def _registered(path):
    db = sqlite3.connect(f"file:{path}/catalog.sqlite?mode=ro", uri=True)
    try:
        return {f for (f,) in db.execute("SELECT file FROM segments")}
    finally:
        db.close()


def _plan(rng, model, count):
    """The next operations and the model after each (a list of states)."""
    ops, states = [], []
    for _ in range(count):
        kind = rng.choice(["add", "add", "delete", "compact", "upsert", "update"])
        if kind == "add":
            n = int(rng.integers(1, 40))
            vectors = rng.standard_normal((n, DIMS)).astype(np.float32)
            ids = None if rng.random() < 0.5 else (model.next_id + 5 + rng.permutation(n) * 2)
            new_ids = np.arange(model.next_id, model.next_id + n) if ids is None else ids
            model.add(new_ids, vectors)
            ops.append(("add", vectors, ids))
        elif kind == "delete":
            chosen = (
                rng.choice(model.ids, min(len(model.rows), int(rng.integers(0, 15))), replace=False)
                if len(model.rows)
                else np.array([], np.int64)
            )
            model.delete(chosen)
            ops.append(("delete", chosen, None))
        elif kind in ("upsert", "update") and len(model.rows):
            # Live ids (and, for an upsert, new ones): their rows replaced,
            # moved to the end of the live-row order.
            live = rng.choice(model.ids, min(len(model.rows), int(rng.integers(1, 6))), replace=False)
            ids = live if kind == "update" else np.concatenate([live, model.next_id + 3 + np.arange(2)])
            vectors = rng.standard_normal((ids.size, DIMS)).astype(np.float32)
            model.delete(ids)
            model.add(ids, vectors)
            ops.append((kind, vectors, ids))
        else:
            ops.append(("compact", None, None))
        states.append((model.ids.copy(), model.vectors.copy()))
    return ops, states


def _run_ops(path, ops, progress_fd):
    c = Collection(path, "w")
    for kind, a, b in ops:
        if kind == "add":
            c.add(a, ids=b)
        elif kind == "delete":
            c.delete(a)
        elif kind == "upsert":
            c.upsert(a, b)
        elif kind == "update":
            c.update(b, vectors=a)
        else:
            c.compact()
        os.write(progress_fd, b"x")
    c.close()


def _fork(target):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
        pid = os.fork()
    if pid == 0:
        try:
            target()
        finally:
            os._exit(0)
    return pid


def _round_seconds(tmp_path):
    """The median time, on this machine, from forking a writer to its end
    for one round of operations like those of the kill test."""
    rng = np.random.default_rng(12)
    path = str(tmp_path / "timing")
    Collection.create(path, DIMS).close()
    model = Model()
    seconds = []
    for _ in range(3):
        ops, _ = _plan(rng, model, 6)
        read_fd, write_fd = os.pipe()
        start = time.monotonic()
        pid = _fork(lambda ops=ops, write_fd=write_fd: _run_ops(path, ops, write_fd))
        os.close(write_fd)
        os.waitpid(pid, 0)
        seconds.append(time.monotonic() - start)
        os.close(read_fd)
    return sorted(seconds)[1]


def _kill_test(tmp_path, rounds):
    # The kills are spread over the time a round takes here, so that they land
    # inside the operations on a fast machine as on a slow one.
    window = _round_seconds(tmp_path)
    rng = np.random.default_rng(11)
    path = str(tmp_path / "c")
    Collection.create(path, DIMS).close()
    model = Model()
    states = [(model.ids.copy(), model.vectors.copy())]
    kills_inside = 0
    for _ in range(rounds):
        base_model = Model()
        base_model.rows, base_model.next_id = list(model.rows), model.next_id
        ops, after = _plan(rng, base_model, 6)
        candidates = [states[-1]] + after
        read_fd, write_fd = os.pipe()
        pid = _fork(lambda ops=ops, write_fd=write_fd: _run_ops(path, ops, write_fd))
        os.close(write_fd)
        time.sleep(float(rng.uniform(0, window)))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        done = 0
        while True:
            chunk = os.read(read_fd, 64)
            if not chunk:
                break
            done += len(chunk)
        os.close(read_fd)
        ids, vectors = _state(path)
        # Every operation that returned is there; the one under way is whole or absent.
        matches = [
            i
            for i in (done, done + 1)
            if i < len(candidates)
            and np.array_equal(candidates[i][0], ids)
            and np.array_equal(candidates[i][1], vectors)
        ]
        assert matches, f"state after a kill is none of those of ops {done} and {done + 1}"
        applied = matches[-1]
        kills_inside += applied < len(ops)
        # Carry on from the state the kill left.
        model = Model()
        model.rows = [(int(i), v, {}) for i, v in zip(*candidates[applied])]
        model.next_id = _next_id_after(path)
        states = [candidates[applied]]
        with Collection(path, "w"):  # the next writer cleans up
            pass
        names = set(os.listdir(path))
        expected = _registered(path) | {"catalog.sqlite", "lock"}
        assert names - {"catalog.sqlite-wal", "catalog.sqlite-shm"} == expected
    # Many kills landed inside the operations (not after the last one), which
    # is what the test is for.
    assert kills_inside >= rounds // 8, (kills_inside, rounds, window)


def _next_id_after(path):
    db = sqlite3.connect(f"file:{path}/catalog.sqlite?mode=ro", uri=True)
    try:
        return db.execute("SELECT value FROM collection WHERE key = 'last_id'").fetchone()[0] + 1
    finally:
        db.close()


def test_sigkill_during_writes_loses_nothing_that_returned(tmp_path):
    """A writer killed at random points of add, delete, compact, upsert and
    update leaves a collection that opens, holds every operation that
    returned and no part of the one under way, and no stray file after the
    next writer opens."""
    _kill_test(tmp_path, 40)


@pytest.mark.slow
def test_sigkill_during_writes_hundreds_of_times(tmp_path):
    _kill_test(tmp_path, 1000)


def test_full_disk_during_add_leaves_the_collection_as_it_was(tmp_path):
    mount = tmp_path / "small"
    mount.mkdir()
    if (
        os.geteuid() != 0
        or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)], capture_output=True
        ).returncode
        != 0
    ):
        pytest.skip("mounting a small tmpfs needs root")
    try:
        path = mount / "c"
        c = Collection.create(path, 256)
        first = c.add(np.ones((100, 256)))
        before = _state(path)
        listing = sorted(os.listdir(path))
        with pytest.raises(OSError) as raised:
            c.add(np.ones((2000, 256)))  # 2 MB: more than the disk holds
        assert raised.value.errno == errno.ENOSPC and str(path) in str(raised.value)
        assert sorted(os.listdir(path)) == listing
        assert len(c) == 100
        np.testing.assert_array_equal(np.sort(c.search(np.ones(256), 100)[0]), first)
        c.add(np.ones((10, 256)))  # space for a small one is still there
        c.close()
        after = _state(path)
        np.testing.assert_array_equal(after[0][:100], before[0])

        # The segment fits, but the catalogue's ids (8 bytes a row, twice the
        # segment's 4) do not: the commit fails, and the segment goes again.
        narrow = Collection.create(mount / "n", 1)
        narrow.add(np.ones((10, 1)))
        listing = sorted(os.listdir(mount / "n"))
        free = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
        with pytest.raises(OSError) as raised:
            narrow.add(np.ones((free // 6, 1)), ids=np.arange(100, 100 + free // 6))
        assert raised.value.errno == errno.ENOSPC
        assert sorted(os.listdir(mount / "n")) == listing
        assert len(narrow) == 10
        narrow.close()
        assert len(_state(mount / "n")[0]) == 10
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


_READER = textwrap.dedent("""
    import sys, os, tempfile, numpy as np, quillmar
    path, seconds = sys.argv[1], float(sys.argv[2])
    dims = 8
    def vector(i):
        return np.random.default_rng(int(i)).standard_normal(dims).astype(np.float32)
    q = np.linspace(-1, 1, dims, dtype=np.float32)
    seen = set()
    import time
    end = time.monotonic() + seconds
    c = quillmar.Collection(path)
    folder = tempfile.mkdtemp()
    checked = 0
    while time.monotonic() < end:
        c.refresh()
        ids = c._state.snapshot.live_ids()
        got = c.search(q, 10)
        seen.add(ids.tobytes())
        if len(ids):
            name = os.path.join(folder, "ref.bin")
            np.array([vector(i) for i in ids], "<f4").tofile(name)
            with quillmar.Index(name, dims) as index:
                f, s = index.search(q, min(10, len(ids)), threads=1)
            assert np.array_equal(ids[f], got[0]) and s.tobytes() == got[1].tobytes(), "inexact"
            checked += 1
    for state in seen:
        print(np.frombuffer(state, np.int64).tolist())
    print("checked", checked)
""")


def test_readers_in_other_processes_see_exact_states(tmp_path):
    """Readers in other processes search while a writer adds, deletes and
    compacts; every result is exact for a state the writer committed."""
    path = str(tmp_path / "c")
    c = Collection.create(path, DIMS)

    def vector(i):
        return np.random.default_rng(int(i)).standard_normal(DIMS).astype(np.float32)

    committed = {c._state.snapshot.live_ids().tobytes()}
    readers = [
        subprocess.Popen([sys.executable, "-c", _READER, path, "4"], stdout=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    rng = np.random.default_rng(5)
    end = time.monotonic() + 3.5
    while time.monotonic() < end:
        step = rng.random()
        if step < 0.5 or len(c) < 20:
            n = int(rng.integers(1, 30))
            ids = np.arange(c._state.next_id, c._state.next_id + n)
            c.add(np.array([vector(i) for i in ids]))
        elif step < 0.8:
            c.delete(rng.choice(c._state.snapshot.live_ids(), 10, replace=False))
        else:
            c.compact()
        committed.add(c._state.snapshot.live_ids().tobytes())
    c.close()
    for reader in readers:
        out, _ = reader.communicate(timeout=60)
        assert reader.returncode == 0
        lines = out.strip().splitlines()
        assert lines[-1].startswith("checked") and int(lines[-1].split()[1]) > 0
        for line in lines[:-1]:
            state = np.array(eval(line), np.int64).tobytes()
            assert state in committed


# --- The command line -------------------------------------------------------------------


def _cli(*args):
    return subprocess.run([sys.executable, "-m", "quillmar", *map(str, args)], capture_output=True, text=True)


def test_command_line(tmp_path):
    path = tmp_path / "docs"
    assert _cli("create", path, "-d", 4, "--dtype", "float16").returncode == 0
    data = np.arange(24, dtype=np.float64).reshape(6, 4) - 10
    np.save(tmp_path / "v.npy", data)
    np.save(tmp_path / "ids.npy", np.array([50, 30, 90, 10, 20, 80]))
    added = _cli("add", path, tmp_path / "v.npy", "--ids", tmp_path / "ids.npy")
    assert added.returncode == 0, added.stderr
    again = _cli("add", path, tmp_path / "v.npy", "--ids", tmp_path / "ids.npy")
    assert again.returncode == 1 and "already in the collection" in again.stderr
    assert _cli("add", path, tmp_path / "v.npy").returncode == 0  # ids 91 ... 96
    info = _cli("info", path).stdout
    for line in (
        "vectors:     12",
        "deleted:     0",
        "dimensions:  4",
        "stored type: float16",
        "segments:    1",  # the second add merged the first's rows
    ):
        assert line in info
    out = _cli("search", path, "--query=1,0,0,0", "-k", 3, "--where", "id < 60", "--json")
    assert out.returncode == 0, out.stderr
    with Collection(path) as c:
        ids, scores = c.search([1, 0, 0, 0], 3, where="id < 60")
    assert out.stdout == '{"ids": [%s], "scores": [%s]}\n' % (
        ", ".join(map(str, ids)),
        ", ".join(repr(float(s)) for s in scores),
    )
    wrong = _cli("search", path, "-d", 5, "--query=1,0,0,0")
    assert wrong.returncode == 1 and "4 dimensions" in wrong.stderr
    (tmp_path / "used").mkdir()
    (tmp_path / "used" / "x").write_text("keep")
    refused = _cli("create", tmp_path / "used", "-d", 4)
    assert refused.returncode == 1 and len(refused.stderr.splitlines()) == 1
    assert os.listdir(tmp_path / "used") == ["x"]
    no_width = _cli("search", tmp_path / "v.bin", "--query=1,0,0,0")
    assert no_width.returncode == 2 and "--dimensions" in no_width.stderr


def _json_rows(ids, scores):
    return "".join(
        '{"ids": [%s], "scores": [%s]}\n' % (", ".join(map(str, i)), ", ".join(repr(float(s)) for s in s_))
        for i, s_ in zip(ids, scores)
    )


@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_command_line_within_searches_the_collection_by_range(tmp_path, dtype):
    # Fault pinned: `quillmar search DIR --within T` ignored --within and
    # printed the top k.
    path = tmp_path / "docs"
    rng = np.random.default_rng(5)
    with Collection.create(path, 4, dtype=dtype, metadata={"tag": "integer"}) as c:
        c.add(rng.standard_normal((40, 4)), metadata={"tag": rng.integers(0, 3, 40)})
        c.delete(np.arange(0, 40, 6))
    queries = rng.standard_normal((3, 4))
    np.save(tmp_path / "q.npy", queries)
    for where in ((), ("--where", "tag != 1")):
        out = _cli("search", path, "--query-file", tmp_path / "q.npy", "--within", "0.5", "--json", *where)
        assert out.returncode == 0, out.stderr
        with Collection(path) as c:
            lims, ids, scores = c.range_search(queries, 0.5, where=where[1] if where else None)
        assert lims[-1] > 3  # more matches than the default k would show for some query
        want = _json_rows(
            [ids[lims[q] : lims[q + 1]] for q in range(3)], [scores[lims[q] : lims[q + 1]] for q in range(3)]
        )
        assert out.stdout == want


def test_command_line_dtype_of_a_collection_is_its_own(tmp_path):
    # Fault pinned: --dtype was ignored for a collection.
    path = tmp_path / "docs"
    with Collection.create(path, 4, dtype="float16") as c:
        c.add(np.eye(4))
    same = _cli("search", path, "--query=1,0,0,0", "-k", 1, "--dtype", "float16", "--json")
    assert same.returncode == 0 and same.stdout == '{"ids": [0], "scores": [1.0]}\n'
    for command in (("search", path, "--query=1,0,0,0"), ("info", path)):
        other = _cli(*command, "--dtype", "int8")
        assert other.returncode == 1 and other.stderr == (
            f"quillmar: error: {path}: the collection stores float16 values, not int8 "
            "(--dtype is the collection's own; leave it out)\n"
        )


@pytest.mark.parametrize("dtype", ["float16", "bfloat16"])
def test_add_of_float64_rounds_once_as_convert_does(tmp_path, dtype):
    # Values halfway between two float16 (or bfloat16) values once rounded
    # to float32: rounding twice would give the other neighbour.
    rng = np.random.default_rng(8)
    data = rng.standard_normal((64, 8)) * 1e3
    # Just above the midpoint of 1 and the next value: float32 rounds it to
    # the midpoint itself, which then rounds to even (1.0) in a second step.
    step = 2.0**-10 if dtype == "float16" else 2.0**-7
    data[0] = 1 + step / 2 + 2.0**-30
    np.save(tmp_path / "v.npy", data)
    assert _cli("create", tmp_path / "c", "-d", 8, "--dtype", dtype).returncode == 0
    added = _cli("add", tmp_path / "c", tmp_path / "v.npy")
    converted = _cli("convert", tmp_path / "v.npy", tmp_path / "v.bin", "--dtype", dtype)
    assert added.returncode == 0 and converted.returncode == 0, added.stderr + converted.stderr
    with Collection.create(tmp_path / "api", 8, dtype=dtype) as c:
        c.add(data)
    segment = (tmp_path / "c" / "seg-00000000.bin").read_bytes()
    assert (
        segment == (tmp_path / "v.bin").read_bytes() == (tmp_path / "api" / "seg-00000000.bin").read_bytes()
    )
