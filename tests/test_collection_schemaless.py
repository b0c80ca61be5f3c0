"""Schemaless metadata: keys not declared at create, kept per row as JSON,
read back with the same keys and value types, reached by the structured
filters (compiled to SQL for get/delete, evaluated with NumPy for search) by
the same rules as a plain-Python evaluation over the rows, and refused
whole when a value cannot be stored."""

import math

import numpy as np
import pytest

from quillmar import Collection

DIMS = 3

# Rows of the filter table: every JSON type a key may hold, a key missing,
# null, numbers on both sides of 2**53 (where int and float differ), and
# strings that look like numbers; under "v", lists (of strings, numbers,
# bools, mixed, empty, nested) beside a string, a dict and null.
ROWS = [
    {"k": 1, "n": 2**53 + 1, "s": "apple", "flag": True, "lang": "en", "year": 2020, "v": ["a", "bc"]},
    {"k": 1.0, "n": 9007199254740992.0, "s": "banana", "flag": False, "lang": "de", "v": [1, 2.5, 2**53 + 1]},
    {"k": True, "n": -3, "s": "1", "year": 2021, "v": [True, "x"]},
    {"k": "1", "n": 2.5, "flag": None, "lang": "en", "year": 2022, "v": []},
    {"k": None, "n": 0, "s": "", "tags": ["a", "b"], "v": "a bc"},
    {"s": "cherry pie", "flag": True, "lang": "fr", "year": 2019, "v": [[1], ["d"], "c", {"a": 1}]},
    {"k": False, "n": 7, "nested": {"a": 1}, "v": [False, 0, 9007199254740992.0]},
    {"k": 0, "n": -0.5, "s": "Apple", "v": [1.0, "1", None, ""]},
    {"v": None},
    {"k": "apple", "n": 10**18, "s": "an apple", "flag": False, "year": 2024, "v": {"a": "a", "x": 1}},
]

FILTERS = [
    {"k": 1},
    {"k": {"$eq": 1.0}},
    {"k": True},
    {"k": False},
    {"k": "1"},
    {"k": None},
    {"k": {"$ne": None}},
    {"k": {"$ne": 1}},
    {"k": {"$ne": True}},
    {"k": {"$gt": 0}},
    {"k": {"$gte": 0, "$lt": 1}},
    {"k": {"$lte": "b"}},
    {"k": {"$in": [1, "apple", False]}},
    {"k": {"$nin": [1, True]}},
    {"n": {"$gt": 9007199254740992.0}},
    {"n": {"$gte": 2**53 + 1}},
    {"n": {"$lt": 2**53}},
    {"n": {"$eq": 2**53}},
    {"n": {"$gt": 2.4, "$lte": 7}},
    {"n": {"$lt": -0.25}},
    {"n": {"$gt": math.inf}},
    {"n": {"$lt": 1e19}},
    {"s": {"$contains": "pple"}},
    {"s": {"$contains": ""}},
    {"s": {"$gt": "b"}},
    {"s": {"$in": ["1", "banana"]}},
    {"flag": True},
    {"flag": {"$ne": False}},
    {"tags": None},
    {"tags": {"$ne": "a"}},
    {"nested": {"$eq": 1}},
    {"nowhere": 1},
    {"nowhere": None},
    {"nowhere": {"$nin": [1]}},
    {"$not": {"k": 1}},
    {"$not": {"k": {"$gt": 0}}},
    {"$or": [{"k": 1}, {"s": {"$contains": "pie"}}]},
    {"$and": [{"lang": "en"}, {"n": {"$gt": 0}}]},
    {"$or": [{"lang": {"$ne": "en"}}, {"year": {"$gte": 2022}}]},
    {"$not": {"$or": [{"flag": True}, {"year": {"$lt": 2021}}]}},
    {"lang": "en", "k": {"$nin": ["1"]}},
    {"v": {"$contains": "a"}},
    {"v": {"$contains": "bc"}},
    {"v": {"$contains": "c"}},
    {"v": {"$contains": ""}},
    {"v": {"$contains": "1"}},
    {"v": {"$contains": "x"}},
    {"v": {"$contains": "d"}},
    {"v": {"$contains": 1}},
    {"v": {"$contains": 1.0}},
    {"v": {"$contains": 2.5}},
    {"v": {"$contains": 0}},
    {"v": {"$contains": 2**53 + 1}},
    {"v": {"$contains": 9007199254740992.0}},
    {"v": {"$contains": True}},
    {"v": {"$contains": False}},
    {"v": {"$contains": np.int64(1)}},
    {"tags": {"$contains": "b"}},
    {"k": {"$contains": 1}},
    {"s": {"$contains": 1}},
    {"nested": {"$contains": "a"}},
    {"nowhere": {"$contains": "a"}},
    {"$not": {"v": {"$contains": "a"}}},
    {"$not": {"v": {"$contains": 1}}},
    {"v": {"$contains": "x", "$ne": None}},
    {"$or": [{"v": {"$contains": True}}, {"v": {"$contains": "c"}}]},
    {"$and": [{"v": {"$contains": 1}}, {"$not": {"v": {"$contains": "1"}}}]},
    {"lang": {"$contains": "e"}},
]


def _class(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "text"
    return "other"


def _equal(value, x):
    return _class(value) == _class(x) and value == x


def _leaf(value, op, x):
    """One operator over one row's value (None: missing or null), in SQL's
    three-valued logic: True, False or None (unknown)."""
    if isinstance(x, np.generic):
        x = x.item()
    if x is None:
        return (value is None) if op == "$eq" else (value is not None)
    if op in ("$ne", "$nin"):
        xs = [x] if op == "$ne" else x
        return value is None or not any(_equal(value, v) for v in xs)
    if value is None:
        return None
    if op == "$eq":
        return _equal(value, x)
    if op == "$in":
        return any(_equal(value, v) for v in x)
    if op == "$contains":  # a substring of a text, or an element of a list
        if isinstance(value, str):
            return isinstance(x, str) and x in value
        return isinstance(value, list) and any(_equal(v, x) for v in value)
    if _class(value) != _class(x):
        return False
    return {"$gt": value > x, "$gte": value >= x, "$lt": value < x, "$lte": value <= x}[op]


def _all(parts):
    return False if False in parts else None if None in parts else True


def _any(parts):
    return True if True in parts else None if None in parts else False


def expected(node, row):
    parts = []
    for key, value in node.items():
        if key == "$and":
            parts.append(_all([expected(v, row) for v in value]))
        elif key == "$or":
            parts.append(_any([expected(v, row) for v in value]))
        elif key == "$not":
            inner = expected(value, row)
            parts.append(None if inner is None else not inner)
        else:
            ops = value if isinstance(value, dict) else {"$eq": value}
            parts.append(_all([_leaf(row.get(key), op, x) for op, x in ops.items()]))
    return _all(parts)


DECLARED = {"lang": "text", "year": "integer"}


@pytest.fixture(params=["schemaless", "mixed"])
def table(request, tmp_path):
    """A collection of ROWS (str ids r0, r1, ...), without declared columns
    or with lang and year declared; one row deleted and written again, so
    the live rows are not in id order."""
    declared = DECLARED if request.param == "mixed" else None
    c = Collection.create(tmp_path / "c", DIMS, ids="str", metadata=declared)
    vectors = np.random.default_rng(0).standard_normal((len(ROWS), DIMS)).astype(np.float32)
    ids = [f"r{i}" for i in range(len(ROWS))]
    c.add(vectors, ids=ids, metadata=ROWS)
    c.delete(["r3"])
    c.add(vectors[3:4], ids=["r3"], metadata=[ROWS[3]])
    yield c
    c.close()


def _declared_view(c, row):
    """A row as get returns it: every declared column (None where not given)."""
    return {**{name: None for name in c.columns}, **row}


def test_rows_come_back_with_their_keys_and_types(table, tmp_path):
    got = table.get([f"r{i}" for i in range(len(ROWS))], include=("metadata",))["metadata"]
    for row, back in zip(ROWS, got):
        assert back == _declared_view(table, row)
        assert [type(v) for v in back.values()] == [type(v) for v in _declared_view(table, row).values()]
    hits = table.search(np.ones(DIMS, np.float32), k=len(ROWS), include=("metadata",))
    for id_, meta in zip(hits["ids"], hits["metadata"]):
        assert meta == _declared_view(table, ROWS[int(id_[1:])])
    columns = table.metadata(["r0", "r8", "r2"])
    assert columns["k"] == [1, None, True] and type(columns["k"][2]) is bool
    assert table.metadata(["r4"], columns=["tags", "year"]) == {"tags": [["a", "b"]], "year": [None]}
    path = table.path
    table.close()
    with Collection(path) as again:
        back = again.get(["r6", "r1"], include=("metadata",))["metadata"]
        assert back == [_declared_view(again, ROWS[6]), _declared_view(again, ROWS[1])]
        assert type(back[1]["k"]) is float and type(back[0]["k"]) is bool


@pytest.mark.parametrize("where", FILTERS, ids=[repr(f) for f in FILTERS])
def test_filters_keep_the_rows_a_plain_evaluation_keeps(table, where):
    keep = sorted(f"r{i}" for i, row in enumerate(ROWS) if expected(where, row) is True)
    by_sql = sorted(table.get(where=where, include=())["ids"].tolist())
    found = table.search(np.ones(DIMS, np.float32), k=len(ROWS), where=where, include=())["ids"]
    assert by_sql == keep
    assert sorted(found.tolist()) == keep


# Values and operands for the seeded random table of $contains: near misses
# of each other's types (1, 1.0, True, "1"), both sides of 2**53, nesting.
POOL = ["a", "ab", "b", "1", "", 1, 1.0, 0, True, False, 2**53, 2**53 + 1, 2.0**53, -0.5, None]


def _random_value(rng, depth=0):
    pick = rng.random()
    if pick < 0.3:
        return POOL[rng.integers(len(POOL))]
    if pick < 0.4:
        return "".join(rng.choice(["a", "b", "1"], rng.integers(0, 4)))
    if pick < 0.45 or depth > 1:
        return {"a": POOL[rng.integers(len(POOL))]}
    return [_random_value(rng, depth + 1) for _ in range(rng.integers(0, 5))]


@pytest.mark.parametrize("declared", [None, DECLARED])
def test_contains_over_random_lists_keeps_the_rows_a_plain_evaluation_keeps(tmp_path, declared):
    rng = np.random.default_rng(11)
    rows = [{"v": _random_value(rng)} if rng.random() < 0.9 else {} for _ in range(300)]
    with Collection.create(tmp_path / "c", DIMS, metadata=declared) as c:
        c.add(rng.standard_normal((len(rows), DIMS)), metadata=rows)
        c.delete(list(range(0, 300, 7)))  # deleted rows are not matched, nor their elements
        live = [i for i in range(300) if i % 7]
        for x in [p for p in POOL if p is not None]:
            for where in ({"v": {"$contains": x}}, {"$not": {"v": {"$contains": x}}}):
                keep = [i for i in live if expected(where, rows[i]) is True]
                assert sorted(c.get(where=where, include=())["ids"].tolist()) == keep, where
                found = c.search(np.ones(DIMS), k=300, where=where, include=())["ids"]
                assert sorted(found.tolist()) == keep, where


def test_sql_where_reads_the_keys_through_meta(table):
    got = table.get(
        where="json_extract(meta, '$.s') GLOB ? AND json_type(meta, '$.k') = 'integer'", params=("a*",)
    )
    assert got["ids"].tolist() == ["r0"]
    # json_each may read a list's elements (json_tree, like any other table, may not).
    each = "EXISTS (SELECT 1 FROM json_each(meta, '$.v') WHERE type = 'text' AND value = ?)"
    assert sorted(table.get(where=each, params=("c",), include=())["ids"].tolist()) == ["r5"]
    with pytest.raises(ValueError, match="json_tree"):
        table.get(where="EXISTS (SELECT 1 FROM json_tree(meta, '$.v'))")
    assert table.delete(where="json_extract(meta, '$.flag') = 1 AND id >= 0") == 2
    assert sorted(table.ids().tolist()) == [f"r{i}" for i in (1, 2, 3, 4, 6, 7, 8, 9)]


def test_metadata_given_by_column_and_new_keys_later(tmp_path):
    with Collection.create(tmp_path / "c", DIMS, metadata={"year": "integer"}) as c:
        c.add(np.eye(DIMS), metadata={"year": [1, 2, 3], "lang": ["en", None, "de"]})
        c.add(np.eye(DIMS)[:1], metadata=[{"colour": "red", "year": 4}])
        assert c.get(include=("metadata",))["metadata"] == [
            {"year": 1, "lang": "en"},
            {"year": 2, "lang": None},
            {"year": 3, "lang": "de"},
            {"year": 4, "colour": "red"},
        ]
        assert c.get(where={"colour": "red", "year": 4}, include=())["ids"].tolist() == [3]


@pytest.mark.parametrize("declared", [None, DECLARED])
def test_upsert_replaces_and_update_merges(tmp_path, declared):
    with Collection.create(tmp_path / "c", DIMS, ids="str", metadata=declared) as c:
        c.add(np.eye(DIMS), ids=["a", "b", "c"], metadata=[{"x": 1, "y": "old"}, {"x": 2}, None])
        c.upsert(np.eye(DIMS)[:1], ids=["a"], metadata=[{"z": True}])
        assert c.get(where={"z": True}, include=())["ids"].tolist() == ["a"]
        c.update(["b", "c"], metadata=[{"y": "new", "x": None}, {"w": [1.5]}])
        assert c.get(where={"y": "new"}, include=())["ids"].tolist() == ["b"]  # seen at once
        c.update(["b"], metadata={"lang": ["fr"]})  # declared or not: merged in
        c.update(["c"], vectors=np.ones((1, DIMS)), metadata=[{"v": 0}])
        want = {
            "a": {"z": True},
            "b": {"x": None, "y": "new", "lang": "fr"},
            "c": {"w": [1.5], "v": 0},
        }
        got = c.get(["a", "b", "c"], include=("metadata",))["metadata"]
        assert got == [_declared_view(c, want[i]) for i in "abc"]
        assert c.get(where={"x": {"$ne": None}}, include=())["ids"].tolist() == []
        assert c.search(np.ones(DIMS), 3, where={"v": 0}, include=())["ids"].tolist() == ["c"]
        c.delete(["a"])
        c.add(np.eye(DIMS)[:1], ids=["a"])  # a deleted row's keys went with it
        assert c.get(["a"], include=("metadata",))["metadata"] == [_declared_view(c, {})]
        assert c.get(where={"z": True}, include=())["ids"].tolist() == []


REFUSED = [
    ([{"tags": {1, 2}}], "row 0, metadata 'tags': set values cannot be stored"),
    ([{"ok": 1}, {"raw": b"x"}], "row 1, metadata 'raw': bytes values cannot be stored"),
    ([{"x": float("nan")}], r"row 0, metadata 'x': nan cannot be stored"),
    ([{"x": [1, {"y": float("inf")}]}], r"row 0, metadata 'x'\[1\]\['y'\]: inf cannot be stored"),
    ([{"x": 2**63}], "does not fit in a 64-bit integer"),
    ([{"x": {1: "a"}}], "a key of a stored dict must be a str"),
    ([{"x": "\ud800"}], "cannot be stored as UTF-8"),
    ({"x": [1, object()]}, "row 1, metadata 'x': object values cannot be stored"),
]


@pytest.mark.parametrize("metadata, message", REFUSED)
@pytest.mark.parametrize("call", ["add", "upsert", "update"])
def test_values_that_cannot_be_stored_change_nothing(tmp_path, metadata, message, call):
    with Collection.create(tmp_path / "c", DIMS, ids="str") as c:
        c.add(np.eye(DIMS)[:2], ids=["a", "b"], metadata=[{"keep": 1}, {}])
        n = len(metadata) if isinstance(metadata, list) else 2
        ids = ["a", "b"][:n]
        with pytest.raises(ValueError, match=message):
            if call == "add":
                c.add(np.ones((n, DIMS)), ids=["x", "y"][:n], metadata=metadata)
            elif call == "upsert":
                c.upsert(np.ones((n, DIMS)), ids=ids, metadata=metadata)
            else:
                c.update(ids, metadata=metadata)
        assert c.ids().tolist() == ["a", "b"]
        assert c.get(["a", "b"], include=("metadata", "vectors"))["metadata"] == [{"keep": 1}, {}]
        np.testing.assert_array_equal(c.get(["a", "b"]), np.eye(DIMS)[:2])


@pytest.mark.parametrize(
    "where, message",
    [
        ({"k": {"$gt": True}}, r"where\.k\.\$gt: True and False have no order"),
        ({"k": {"$in": [1, None]}}, r"where\.k\.\$in\[1\]: a schemaless key is compared with"),
        ({"k": {"$contains": None}}, r"where\.k\.\$contains: a schemaless key is compared with .* \(None\)"),
        ({"k": {"$contains": ["a"]}}, r"where\.k\.\$contains: .* not list \(\['a'\]\)"),
        ({"k": {"$contains": {"a": 1}}}, r"where\.k\.\$contains: .* not dict"),
        ({"k": {"$contains": float("nan")}}, "NaN matches nothing"),
        ({"k": {"$near": 3}}, "unknown operator '\\$near'"),
        ({'a"b': 1}, "cannot be filtered on"),
        ({"a\\b": 1}, "cannot be filtered on"),
        ({"k": float("nan")}, "NaN matches nothing"),
    ],
)
def test_bad_filters_on_keys_are_refused_by_both_paths(table, where, message):
    with pytest.raises(ValueError, match=message):
        table.get(where=where)
    with pytest.raises(ValueError, match=message):
        table.search(np.ones(DIMS), 2, where=where)


@pytest.mark.parametrize(
    "where, message",
    [
        ({"lang": {"$contains": 1}}, r"where\.lang\.\$contains: \$contains takes a str, not int"),
        ({"lang": {"$contains": ["e"]}}, r"\$contains takes a str, not list"),
        ({"year": {"$contains": "2"}}, r"\$contains applies to a text column, and 'year' is integer"),
    ],
)
def test_contains_on_declared_columns_stays_a_substring_of_text(tmp_path, where, message):
    with Collection.create(tmp_path / "c", DIMS, metadata=DECLARED) as c:
        c.add(np.eye(DIMS)[:2], metadata=[{"lang": "en", "year": 1}, {"lang": "de"}])
        assert c.get(where={"lang": {"$contains": "e"}}, include=())["ids"].tolist() == [0, 1]
        for call in (lambda: c.get(where=where), lambda: c.search(np.ones(DIMS), 2, where=where)):
            with pytest.raises(ValueError, match=message):
                call()


def test_keys_with_path_characters_are_filtered_as_written(tmp_path):
    keys = ["a.b", "x y", "[0]", "é", "", "$x"]
    with Collection.create(tmp_path / "c", DIMS) as c:
        c.add(np.eye(DIMS)[:2], metadata=[{k: i for i, k in enumerate(keys)}, {"a": {"b": 0}}])
        for i, key in enumerate(keys[:-1]):
            assert c.get(where={key: i}, include=())["ids"].tolist() == [0]
            assert c.search(np.ones(DIMS), 2, where={key: i}, include=())["ids"].tolist() == [0]
        assert c.get([0], include=("metadata",))["metadata"][0] == {k: i for i, k in enumerate(keys)}


def test_a_declared_column_named_meta_is_read_by_a_where(tmp_path):
    # No join with the schemaless metadata then: "meta" would be ambiguous.
    with Collection.create(tmp_path / "c", DIMS, metadata={"meta": "text"}) as c:
        c.add(np.eye(DIMS)[:2], metadata=[{"meta": "x", "lang": "en"}, {"meta": "y"}])
        assert c.get(where="meta = 'x'", include=())["ids"].tolist() == [0]
        assert c.get(where={"meta": "y"}, include=())["ids"].tolist() == [1]
        assert c.search(np.ones(DIMS), 2, where={"lang": "en"}, include=())["ids"].tolist() == [0]


# Filters of the write-history test: declared columns and schemaless keys,
# each read into its columnar copy before the next write.
HISTORY_FILTERS = [
    {"lang": "en"},
    {"year": {"$gte": 2021}},
    {"k": {"$in": [1, "x"]}},
    {"s": {"$contains": "a"}},
    {"v": {"$contains": 2}},
    {"$or": [{"k": None}, {"lang": {"$ne": "de"}}]},
]


def _history_row(rng):
    row = {}
    for key, pool in (
        ("lang", ["en", "de", None]),
        ("year", [2020, 2021, 2022]),
        ("k", [1, 1.0, "x", True, None]),
        ("s", ["a", "ab", "b", ""]),
        ("v", [[1, 2], [2.0], ["2"], 2]),
    ):
        if rng.random() < 0.7:
            row[key] = pool[rng.integers(len(pool))]
    return row


@pytest.mark.parametrize("seed", range(4))
def test_filters_stay_exact_over_any_write_history(tmp_path, seed):
    """The columnar copies of the metadata are carried from snapshot to
    snapshot over this object's writes (adds and their merges, upserts,
    updates in place and with vectors, deletes, compaction; one or several
    between searches): a search's filter keeps what a plain evaluation of
    the rows keeps, and what the SQL of get keeps."""
    rng = np.random.default_rng(seed)
    model = {}
    with Collection.create(tmp_path / "c", DIMS, metadata=DECLARED) as c:
        next_id = 0
        for step in range(60):
            op = rng.choice(["add", "add", "upsert", "update", "update_vectors", "delete", "compact"])
            live = sorted(model)
            if op == "add" or not live:
                n = int(rng.integers(1, 6))
                rows = [_history_row(rng) for _ in range(n)]
                ids = list(range(next_id, next_id + n))
                next_id += n
                c.add(rng.standard_normal((n, DIMS)), ids=ids, metadata=rows)
                model.update(zip(ids, rows))
            elif op == "delete":
                gone = [int(i) for i in rng.choice(live, min(len(live), 2), replace=False)]
                c.delete(gone)
                for i in gone:
                    del model[i]
            elif op == "compact":
                c.compact()
            else:
                chosen = [int(i) for i in rng.choice(live, min(len(live), 3), replace=False)]
                rows = [_history_row(rng) for _ in chosen]
                if op == "upsert":
                    c.upsert(rng.standard_normal((len(chosen), DIMS)), ids=chosen, metadata=rows)
                    model.update(zip(chosen, rows))
                else:
                    vectors = rng.standard_normal((len(chosen), DIMS)) if op == "update_vectors" else None
                    c.update(chosen, vectors=vectors, metadata=rows)
                    for i, row in zip(chosen, rows):
                        merged = {**model[i]}
                        merged.update(row)  # the keys it gives, declared or not
                        model[i] = merged
            if rng.random() < 0.4:
                continue  # several writes in a row: their carries are composed
            for where in HISTORY_FILTERS:
                keep = sorted(i for i, row in model.items() if expected(where, row) is True)
                found = c.search(np.ones(DIMS), k=max(1, len(model)), where=where, include=())["ids"]
                assert sorted(found.tolist()) == keep, (step, op, where)
                assert sorted(c.get(where=where, include=())["ids"].tolist()) == keep, (step, op, where)


def test_update_by_row_sets_only_the_declared_columns_each_row_names(tmp_path):
    with Collection.create(tmp_path / "c", DIMS, metadata=DECLARED) as c:
        c.add(
            np.ones((2, DIMS)),
            ids=[0, 1],
            metadata=[{"lang": "en", "year": 2020}, {"lang": "de", "year": 2021}],
        )
        c.update([0, 1], metadata=[{"year": 2022}, {"lang": "fr", "k": 1}])
        assert c.get([0, 1], include=("metadata",))["metadata"] == [
            {"lang": "en", "year": 2022},
            {"lang": "fr", "year": 2021, "k": 1},
        ]
