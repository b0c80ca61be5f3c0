"""Collections under application use: segments merged as they are written
(their count stays logarithmic whatever the history, every search exact),
and one Collection object shared by many threads."""

import json
import math
import subprocess
import sys
import threading

import numpy as np
import pytest
from test_collection import DIMS, METRICS, Model, assert_same, reference, vectors_with_ties

from quillmar import Collection


def _segments(c):
    return c.info()["segments"]


@pytest.mark.parametrize("history", ["single rows", "mixed sizes", "deletes between adds"])
def test_segments_stay_few_and_search_stays_exact(tmp_path, history):
    # Each add merges the small segments at the tail into its own file: after
    # hundreds of adds there are O(log rows) segments, the live rows keep
    # their order, and a search equals an Index over a file of the live rows.
    rng = np.random.default_rng(11)
    model = Model()
    c = Collection.create(tmp_path / "c", DIMS)
    most = 0
    for step in range(300):
        n = 1 if history == "single rows" else int(rng.integers(1, 40))
        v = vectors_with_ties(rng, n)
        model.add(c.add(v), v)
        if history == "deletes between adds" and step % 3 == 0 and len(model.rows) > 5:
            gone = rng.choice(model.ids, 3, replace=False)
            assert c.delete(gone) == model.delete(gone)
        most = max(most, _segments(c))
    bound = 2 * math.log2(max(2, c.info()["rows"] + c.info()["deleted"])) + 2
    assert most <= bound, (most, bound)
    queries = vectors_with_ties(rng, 4)
    for metric in METRICS:
        assert_same(c.search(queries, 7, metric), reference(tmp_path, model, queries, 7, metric))
    np.testing.assert_array_equal(c.snapshot().live_ids(), model.ids)
    c.close()
    with Collection(tmp_path / "c") as reader:  # the merged state is the one on disk
        assert_same(reader.search(queries, 5), reference(tmp_path, model, queries, 5, METRICS[2]))
    leftovers = sorted(p.name for p in (tmp_path / "c").iterdir() if p.suffix == ".bin")
    assert len(leftovers) == reader_segments(tmp_path / "c")


def reader_segments(path):
    with Collection(path) as c:
        return _segments(c)


def test_a_fully_deleted_segment_is_dropped_by_the_next_add(tmp_path):
    c = Collection.create(tmp_path / "c", DIMS)
    first = c.add(np.ones((100, DIMS), np.float32))
    c.add(np.ones((64, DIMS), np.float32))  # fewer rows than the first: not merged into it
    assert _segments(c) == 2
    c.delete(first)
    c.add(np.ones((1, DIMS), np.float32))  # not merged into the 64 either
    assert _segments(c) == 2  # the empty first segment is gone
    assert len(c) == 65
    c.close()


def test_one_collection_object_serves_many_threads(tmp_path):
    # Searches (plain, filtered, allowed) and reads from 8 threads while the
    # writer adds and deletes from another: no error, and each result equals
    # the same call made alone on the state it saw (checked once the writes
    # stop, on the final state).
    rng = np.random.default_rng(5)
    c = Collection.create(tmp_path / "c", DIMS, metadata={"year": "integer"})
    v = vectors_with_ties(rng, 400)
    c.add(v, metadata={"year": [2000 + i % 30 for i in range(400)]})
    queries = vectors_with_ties(rng, 3)
    errors = []
    stop = threading.Event()

    def reader(seed):
        local = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                c.search(queries, 5, where="year >= ?", params=(2010,))
                c.search(queries[0], 3, allow=local.integers(0, 400, 50))
                live = c.snapshot().live_ids()
                if live.size:
                    some = live[:3]
                    try:
                        c.get(some)
                        c.metadata(some)
                    except KeyError:
                        pass  # deleted by the writer between the two calls
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for i in range(30):
        c.add(vectors_with_ties(rng, 5), metadata={"year": [2020] * 5})
        c.delete([i * 7])
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
    alone = c.search(queries, 5, where="year >= ?", params=(2010,))
    results = [None] * 8

    def same(slot):
        results[slot] = c.search(queries, 5, where="year >= ?", params=(2010,))

    threads = [threading.Thread(target=same, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert_same(got, alone)
    c.close()


# --- upsert, update, get, delete by filter ---------------------------------------


@pytest.fixture
def with_meta(tmp_path):
    """40 rows with two columns, one named as an SQL keyword, and its model."""
    rng = np.random.default_rng(3)
    model = Model()
    c = Collection.create(tmp_path / "c", DIMS, metadata={"order": "integer", "lang": "text"})
    v = vectors_with_ties(rng, 40)
    meta = {"order": list(range(40)), "lang": [["en", "de"][i % 2] for i in range(40)]}
    model.add(c.add(v, metadata=meta), v, meta)
    yield c, model, rng
    c.close()


def test_upsert_replaces_live_rows_and_appends_new_ones_in_one_step(tmp_path, with_meta):
    c, model, rng = with_meta
    ids = np.array([5, 17, 99, 3])  # 99 is new
    v = vectors_with_ties(rng, 4)
    c.upsert(v, ids, metadata={"order": [500, 501, 502, 503]})
    model.delete(ids)
    model.add(ids, v, {"order": [500, 501, 502, 503], "lang": [None] * 4})
    np.testing.assert_array_equal(c.ids(), model.ids)  # replaced rows move to the end
    queries = vectors_with_ties(rng, 3)
    for metric in METRICS:
        assert_same(c.search(queries, 9, metric), reference(tmp_path, model, queries, 9, metric))
    assert c.metadata([17, 99]) == {"order": [501, 502], "lang": [None, None]}
    np.testing.assert_array_equal(c.get([3]), v[3:4])
    assert len(c) == 41
    with pytest.raises(ValueError, match="duplicate id 7"):
        c.upsert(v[:2], [7, 7])
    assert len(c) == 41


def test_update_of_metadata_alone_keeps_rows_and_files(with_meta):
    c, model, _ = with_meta
    files = sorted(p.name for p in __import__("pathlib").Path(c.path).glob("seg-*.bin"))
    order = c.ids()
    c.update([4, 9], metadata={"lang": ["fr", None]})
    assert c.metadata([4, 9, 10]) == {"order": [4, 9, 10], "lang": ["fr", None, "en"]}
    np.testing.assert_array_equal(c.ids(), order)
    assert sorted(p.name for p in __import__("pathlib").Path(c.path).glob("seg-*.bin")) == files
    with pytest.raises(KeyError):
        c.update([4, 12345], metadata={"lang": ["x", "y"]})
    assert c.metadata([4])["lang"] == ["fr"]
    c.update([9], vectors=np.ones((1, DIMS)))  # the columns not given keep their values
    assert c.metadata([9]) == {"order": [9], "lang": [None]}
    np.testing.assert_array_equal(c.get([9]), np.ones((1, DIMS), np.float32))


def test_get_and_delete_by_filter(with_meta):
    c, model, _ = with_meta
    got = c.get(where='"order" >= ? AND lang = ?', params=(30, "en"), include=("vectors", "metadata"))
    np.testing.assert_array_equal(got["ids"], [30, 32, 34, 36, 38])
    np.testing.assert_array_equal(got["vectors"], model.vectors[30::2])
    assert got["metadata"][0] == {"order": 30, "lang": "en"}
    page = c.get(where="lang = 'de'", limit=3, offset=2)
    np.testing.assert_array_equal(page["ids"], [5, 7, 9])
    assert [m["order"] for m in page["metadata"]] == [5, 7, 9]
    assert c.get([8, 2], include=["metadata"])["metadata"] == [
        {"order": 8, "lang": "en"},
        {"order": 2, "lang": "en"},
    ]
    assert c.delete(where='"order" < 10 AND lang = ?', params=("de",)) == 5
    assert c.delete([1, 2, 3], where="lang = 'en'") == 1  # 1 and 3 are gone already
    assert len(c) == 34 and c.count() == 34
    assert not np.isin([1, 2, 3, 5, 7, 9], c.ids()).any()
    with pytest.raises(ValueError, match="where"):
        c.delete(where="nonsense ((")
    assert len(c) == 34


def test_search_can_include_metadata_and_vectors_without_padding(with_meta):
    c, model, rng = with_meta
    q = vectors_with_ties(rng, 2)
    plain_ids, plain_scores = c.search(q, 4, allow=[np.array([1, 2]), None])
    got = c.search(q, 4, allow=[np.array([1, 2]), None], include=("metadata", "vectors"))
    assert [len(r) for r in got["ids"]] == [2, 4]  # the short row is shorter, not padded
    np.testing.assert_array_equal(got["ids"][1], plain_ids[1])
    assert got["scores"][0].tobytes() == plain_scores[0, :2].tobytes()
    assert got["metadata"][0] == [{"order": int(i), "lang": ["en", "de"][int(i) % 2]} for i in got["ids"][0]]
    np.testing.assert_array_equal(got["vectors"][1], c.get(got["ids"][1]))
    one = c.search(q[0], 3, include=("metadata",))
    assert len(one["ids"]) == 3 and len(one["metadata"]) == 3
    with pytest.raises(ValueError, match="unknown field 'distances'"):
        c.search(q, 2, include=("distances",))


def test_the_collection_keeps_its_metric(tmp_path):
    rng = np.random.default_rng(1)
    v = rng.standard_normal((30, DIMS)).astype(np.float32)
    q = rng.standard_normal(DIMS).astype(np.float32)
    with Collection.create(tmp_path / "c", DIMS, metric="euclidean") as c:
        c.add(v)
        assert c.metric == METRICS[1]
    with Collection(tmp_path / "c") as c:
        assert c.info()["metric"] == "euclidean"
        assert_same(c.search(q, 5), c.search(q, 5, metric="euclidean"))
        assert c.search(q, 5)[1].tobytes() != c.search(q, 5, metric="dot")[1].tobytes()


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_nonfinite_vectors_are_refused_with_the_row_named(with_meta, bad):
    c, model, _ = with_meta
    v = np.ones((3, DIMS))
    v[2, 5] = bad
    before = (len(c), c.info()["segments"])
    for call in (lambda: c.add(v), lambda: c.upsert(v, [1, 2, 3]), lambda: c.update([1, 2, 3], vectors=v)):
        with pytest.raises(ValueError, match="row 2 holds"):
            call()
        assert (len(c), c.info()["segments"]) == before
    np.testing.assert_array_equal(c.ids(), model.ids)
    c.add(v, allow_nonfinite=True)
    assert len(c) == 43


# --- The command line -------------------------------------------------------------


def _cli(cwd, *args):
    return subprocess.run(
        [sys.executable, "-m", "quillmar", *map(str, args)], cwd=cwd, capture_output=True, text=True
    )


def test_command_line_metadata_get_delete_and_the_collections_metric(tmp_path):
    vectors = np.arange(24, dtype=np.float32).reshape(6, 4) - 10
    np.save(tmp_path / "v.npy", vectors)
    (tmp_path / "m.csv").write_text("lang,year\nen,2020\nde,2021\nen,\nfr,2023\nen,2024\nde,2025\n")
    (tmp_path / "m.jsonl").write_text('{"lang": "xx", "year": 1, "tags": ["a"]}\n{"year": 2}\n')
    made = _cli(
        tmp_path,
        "create",
        "docs",
        "-d",
        4,
        "--metric",
        "l2",
        "--column",
        "lang:text",
        "--column",
        "year:integer",
    )
    assert made.returncode == 0, made.stderr
    assert _cli(tmp_path, "add", "docs", "v.npy", "--metadata", "m.csv").returncode == 0
    np.save(tmp_path / "two.npy", vectors[:2])
    assert _cli(tmp_path, "add", "docs", "two.npy", "--metadata", "m.jsonl").returncode == 0
    got = _cli(tmp_path, "get", "docs", "--ids", "6", "--json")  # a key not declared, kept as given
    assert json.loads(got.stdout) == {"id": 6, "metadata": {"lang": "xx", "year": 1, "tags": ["a"]}}
    got = _cli(tmp_path, "get", "docs", "--where", "lang = 'en'", "--json")
    assert [json.loads(line) for line in got.stdout.splitlines()] == [
        {"id": 0, "metadata": {"lang": "en", "year": 2020}},
        {"id": 2, "metadata": {"lang": "en", "year": None}},
        {"id": 4, "metadata": {"lang": "en", "year": 2024}},
    ]
    rows = _cli(tmp_path, "get", "docs", "--ids", "7,1", "--vectors", "--json").stdout.splitlines()
    assert json.loads(rows[0]) == {
        "id": 7,
        "metadata": {"lang": None, "year": 2},
        "vector": vectors[1].tolist(),
    }
    missing = _cli(tmp_path, "get", "docs", "--ids", "99")
    assert missing.returncode == 1 and "id 99 is not in the collection" in missing.stderr
    gone = _cli(tmp_path, "delete", "docs", "--where", "year < 2022")
    assert gone.returncode == 0 and "deleted 4 rows" in gone.stdout, gone.stdout  # 0, 1, 6 and 7
    assert _cli(tmp_path, "delete", "docs", "--ids", "2,3,99").stdout.startswith("deleted 2 rows")
    assert _cli(tmp_path, "delete", "docs").returncode == 2
    out = _cli(tmp_path, "search", "docs", "--query=1,0,0,0", "-k", 2, "--json")
    with Collection(tmp_path / "docs") as c:
        assert "metric:      euclidean" in _cli(tmp_path, "info", "docs").stdout
        ids, scores = c.search([1, 0, 0, 0], 2, metric="euclidean")
    assert json.loads(out.stdout) == {"ids": ids.tolist(), "scores": [float(s) for s in scores]}
    bad = tmp_path / "bad.csv"
    bad.write_text("year\nsoon\n" + "1\n" * 5)
    refused = _cli(tmp_path, "add", "docs", "v.npy", "--metadata", "bad.csv")
    assert refused.returncode == 1 and "cannot hold 'soon'" in refused.stderr


# --- Structured filters ------------------------------------------------------------

FILTER_CASES = [
    # (filter, the SQL where it must equal)
    ({"lang": "en"}, "lang = 'en'"),
    ({"order": {"$gte": 10, "$lt": 20}}, '"order" >= 10 AND "order" < 20'),
    ({"lang": {"$ne": "en"}}, "lang IS NOT 'en'"),
    ({"lang": None}, "lang IS NULL"),
    ({"lang": {"$in": ["de", "fr"]}}, "lang IN ('de', 'fr')"),
    ({"lang": {"$nin": ["de"]}}, "lang IS NULL OR lang != 'de'"),
    ({"$or": [{"order": {"$lt": 3}}, {"lang": "fr"}]}, "\"order\" < 3 OR lang = 'fr'"),
    ({"$not": {"order": {"$gt": 5}}}, 'NOT ("order" > 5)'),
    (
        {"$and": [{"id": {"$in": [1, 2, 3, 30]}}, {"lang": {"$contains": "e"}}]},
        "id IN (1, 2, 3, 30) AND instr(lang, 'e')",
    ),
    ({"lang": "en", "order": {"$lte": np.int64(9)}}, "lang = 'en' AND \"order\" <= 9"),
]


@pytest.mark.parametrize("where, sql", FILTER_CASES, ids=[s for _, s in FILTER_CASES])
def test_structured_filters_keep_the_rows_of_the_same_sql(tmp_path, with_meta, where, sql):
    c, model, rng = with_meta
    c.update([7, 8], metadata={"lang": [None, "fr"]})
    expected = c.get(where=sql, include=())["ids"]
    np.testing.assert_array_equal(c.get(where=where, include=())["ids"], expected)
    q = vectors_with_ties(rng, 2)
    assert_same(c.search(q, 6, where=where), c.search(q, 6, where=sql))


BAD_FILTERS = [
    ({"lang": {"$regex": "e"}}, ValueError, r"where\.lang\.\$regex: unknown operator '\$regex'"),
    ({"$nor": []}, ValueError, r"unknown operator '\$nor'"),
    ({"colour": {"$lt": False}}, ValueError, r"where\.colour\.\$lt: True and False have no order"),
    ({"order": "ten"}, ValueError, r"where\.order\.\$eq: the field holds numbers, not str"),
    ({"lang": 3}, ValueError, "holds text, not int"),
    ({"order": {"$in": []}}, ValueError, "non-empty list"),
    ({"order": {"$contains": "1"}}, ValueError, "applies to a text column"),
    ({"$or": {"lang": "en"}}, ValueError, "non-empty list of filters"),
    ({"order": {"$gt": None}}, ValueError, "only be compared with"),
    ({"order": True}, ValueError, "True and False"),
    ({}, ValueError, "empty filter"),
]


@pytest.mark.parametrize("where, error, message", BAD_FILTERS, ids=[m for _, _, m in BAD_FILTERS])
def test_bad_structured_filters_are_clear_errors_and_change_nothing(with_meta, where, error, message):
    c, model, _ = with_meta
    with pytest.raises(error, match=message):
        c.delete(where=where)
    with pytest.raises(error, match=message):
        c.search(np.ones(DIMS), 3, where=where)
    assert len(c) == 40


# --- String ids --------------------------------------------------------------------


def test_string_ids_in_every_operation(tmp_path):
    # A collection created with ids="str" takes and returns str ids in every
    # call, and searches equal those of the same rows under int ids.
    rng = np.random.default_rng(8)
    v = vectors_with_ties(rng, 30)
    keys = [f"doc-{i}" for i in range(30)]
    s = Collection.create(tmp_path / "s", DIMS, ids="str", metadata={"n": "integer"})
    n = Collection.create(tmp_path / "n", DIMS, metadata={"n": "integer"})
    assert list(s.add(v, ids=keys, metadata={"n": list(range(30))})) == keys
    n.add(v, ids=np.arange(30), metadata={"n": list(range(30))})
    for c, gone, again in ((s, ["doc-3", "doc-9", "nope"], ["doc-4", "new"]), (n, [3, 9, 999], [4, 30])):
        assert c.delete(gone) == 2
        c.upsert(v[:2], again, metadata={"n": [100, 101]})
    as_int = {f"doc-{i}": i for i in range(30)} | {"new": 30}
    q = vectors_with_ties(rng, 3)
    got, expected = s.search(q, 6, where={"n": {"$gte": 2}}), n.search(q, 6, where={"n": {"$gte": 2}})
    assert [[as_int[k] for k in row] for row in got[0]] == expected[0].tolist()
    assert got[1].tobytes() == expected[1].tobytes()
    lims, ids, scores = s.range_search(q, 1.0, allow=["doc-1", "doc-2", "new"])
    assert set(ids) <= {"doc-1", "doc-2", "new"} and lims[-1] == len(ids)
    assert [as_int[k] for k in s.ids()] == n.ids().tolist()
    page = s.get(where="n >= 100", include=("metadata",))
    assert list(page["ids"]) == ["doc-4", "new"] and page["metadata"] == [{"n": 100}, {"n": 101}]
    assert s.metadata(["new"]) == {"n": [101]}
    s.update(["doc-0"], metadata={"n": [7]})
    assert s.get(["doc-0"], include=["metadata"])["metadata"] == [{"n": 7}]
    with pytest.raises(KeyError, match="doc-3"):
        s.get(["doc-3"])
    with pytest.raises(ValueError, match="'doc-5' .* already in the collection"):
        s.add(v[:1], ids=["doc-5"])
    with pytest.raises(TypeError, match="str ids"):
        s.add(v[:1], ids=[5])
    with pytest.raises(ValueError, match="duplicate id 'x'"):
        s.upsert(v[:2], ["x", "x"])
    auto = s.add(v[:2])  # new uuids
    assert len(auto) == 2 and all(isinstance(k, str) and len(k) == 36 for k in auto)
    s.close()
    n.close()
    with Collection(tmp_path / "s") as reader:  # the keys are in the catalogue
        assert reader.get(["doc-3", "doc-4"][1:], include=())["ids"].tolist() == ["doc-4"]
        with pytest.raises(KeyError):
            reader.get(["doc-3"])
    assert s.closed
    assert _cli(tmp_path, "get", "s", "--where", "n = 101", "--json").stdout.strip() == json.dumps(
        {"id": "new", "metadata": {"n": 101}}
    )


def test_structured_filters_follow_updates_deletes_and_nulls(tmp_path, with_meta):
    # The columnar copies the filters are evaluated over follow the writer's
    # changes, and NULL follows SQL's rules (NOT of unknown keeps nothing).
    c, model, rng = with_meta
    q = vectors_with_ties(rng, 2)
    cases = [
        ({"lang": "fr"}, "lang = 'fr'"),
        ({"$not": {"lang": "en"}}, "NOT (lang = 'en')"),
        ({"$or": [{"lang": None}, {"order": {"$gt": 35}}]}, 'lang IS NULL OR "order" > 35'),
        (
            {"$not": {"$and": [{"lang": "de"}, {"order": {"$lt": 20}}]}},
            "NOT (lang = 'de' AND \"order\" < 20)",
        ),
    ]
    for step in range(3):
        for where, sql in cases:
            assert_same(c.search(q, 40, where=where), c.search(q, 40, where=sql))
        if step == 0:
            c.update([1, 2, 3], metadata={"lang": ["fr", None, "fr"]})
        if step == 1:
            c.delete(where={"lang": "fr"})
            c.upsert(vectors_with_ties(rng, 2), [4, 77], metadata={"order": [None, 36]})


def test_metadata_as_one_dict_per_row(with_meta):
    c, _, rng = with_meta
    v = vectors_with_ties(rng, 3)
    ids = c.add(v, metadata=[{"lang": "xx", "order": 1}, None, {"order": 2}])
    assert c.metadata(ids) == {"order": [1, None, 2], "lang": ["xx", None, None]}
    (more,) = c.add(v[:1], metadata=[{"colour": "red", "lang": "yy"}])  # a key not declared
    assert c.get([more], include=("metadata",))["metadata"] == [
        {"order": None, "lang": "yy", "colour": "red"}
    ]
    with pytest.raises(ValueError, match="2 rows for 3 vectors"):
        c.add(v, metadata=[{}, {}])
    assert len(c) == 44


def test_text_and_hybrid_search_return_str_ids(tmp_path):
    with Collection.create(tmp_path / "s", DIMS, ids="str") as c:
        c.add(np.eye(DIMS)[:3], ids=["x", "y", "z"], documents=["red apple", "green pear", "red cherry"])
        ids, _ = c.search_text("red", 5)
        assert sorted(ids.tolist()) == ["x", "z"]
        fused, _ = c.hybrid_search("red", np.eye(DIMS)[1], k=3)
        assert set(fused.tolist()) == {"x", "y", "z"}
