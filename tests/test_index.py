"""quillmar.Index: the many-query search. Its contract: row i is exactly what
quillmar_core's vector_search returns for query i (indices, order, score
bits, NaN as NaN), whatever the number of queries and threads."""

import os
import pickle
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quillmar
from helpers import same_score
from quillmar import Index, SimilarityMetric, VectorSearchEngine

COS, EUC, DOT = SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN, SimilarityMetric.DOT_PRODUCT
ALL_METRICS = [COS, EUC, DOT, SimilarityMetric(5)]
BLOCK = 1024  # vectors per block of the scan
CHUNK = 8 * BLOCK  # eight blocks: a file that every thread of a search has blocks of
METRIC_HELP = (
    'a SimilarityMetric, its value 0, 1 or 2, or a name: "cosine" ("cos"), '
    '"euclidean" ("l2"), "dot_product" ("dot", "ip")'
)


def assert_rows_match_vector_search(path, d, queries, k, metric, ids, scores):
    engine = VectorSearchEngine(str(path), d)
    assert ids.dtype == np.int64 and scores.dtype == np.float32
    assert ids.shape == scores.shape == (len(queries), min(k, engine.total_vectors))
    for i, q in enumerate(queries):
        want = engine.vector_search(q.tolist(), k, metric).matches
        assert list(ids[i]) == [m.index for m in want], f"row {i}"
        for got, m in zip(scores[i], want):
            assert same_score(float(got), m.score), f"row {i}: {got!r} != {m.score!r}"


def make_data(rng, n, d, profile):
    if profile == "ties":  # few distinct values: many equal scores
        return rng.integers(-2, 3, size=(n, d)).astype(np.float32)
    x = rng.standard_normal((n, d)).astype(np.float32)
    if profile == "special":
        specials = np.array([np.nan, np.inf, -np.inf, 3e38, -3e38, 0.0, -0.0, 1e-45], np.float32)
        mask = rng.random((n, d)) < 0.02
        x[mask] = rng.choice(specials, size=mask.sum())
        x[rng.integers(0, n, size=max(1, n // 50))] = 0.0  # zero vectors
    return x


CONTRACT_CASES = [
    # n, d, profile, nq, k, threads
    (1, 1, "plain", 3, 5, 2),
    (9, 3, "special", 4, 2, 3),
    (BLOCK - 1, 8, "ties", 5, 10, 2),
    (BLOCK, 17, "special", 2, BLOCK + 5, 2),
    (BLOCK + 1, 70, "plain", 1, 10, 2),
    (CHUNK + 3, 4, "special", 130, 7, 3),
    (2 * CHUNK + 5, 2, "ties", 1, 50, 2),
    (4 * CHUNK + 9, 3, "special", 1, 5, 2),  # a lone query over many blocks
    (3000, 384, "special", 9, 10, 2),
    (517, 33, "ties", 64, 1, 1),
    (3 * BLOCK + 7, 24, "ties", 50, BLOCK + 40, 2),  # split by queries; heaps fill across blocks
]


@pytest.mark.parametrize("n, d, profile, nq, k, threads", CONTRACT_CASES)
@pytest.mark.parametrize("metric", ALL_METRICS, ids=lambda m: f"metric{int(m)}")
def test_rows_equal_vector_search(tmp_path, n, d, profile, nq, k, threads, metric):
    rng = np.random.default_rng(n * 1000 + d)
    data = make_data(rng, n, d, profile)
    path = tmp_path / "v.bin"
    data.tofile(path)
    queries = make_data(rng, nq, d, profile)
    queries[0] = 0.0  # a zero query
    if nq > 2:
        queries[1] = data[rng.integers(n)]  # an exact match
    with Index(path, d) as index:
        ids, scores = index.search(queries, k, metric, threads=threads)
    assert_rows_match_vector_search(path, d, queries, k, metric, ids, scores)


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_results_do_not_depend_on_threads_or_batch(tmp_path, threads):
    rng = np.random.default_rng(3)
    data = make_data(rng, CHUNK + 100, 24, "ties")
    path = tmp_path / "v.bin"
    data.tofile(path)
    queries = make_data(rng, 40, 24, "ties")
    index = Index(path, 24)
    ids, scores = index.search(queries, 20, COS, threads=threads)
    one_ids, one_scores = index.search(queries, 20, COS, threads=1)
    assert np.array_equal(ids, one_ids) and np.array_equal(scores.view(np.uint32), one_scores.view(np.uint32))
    for i in (0, 17, 39):  # a query alone gives its row of the batch
        alone_ids, alone_scores = index.search(queries[i], 20, COS, threads=threads)
        assert np.array_equal(alone_ids, ids[i])
        assert np.array_equal(alone_scores.view(np.uint32), scores[i].view(np.uint32))


@pytest.fixture
def forced_split():
    """Forces the split of many-query searches; back to the rule afterwards."""
    from quillmar import _native

    yield _native.set_batch_split
    _native.set_batch_split("auto")


@pytest.mark.parametrize("split", ["rows", "queries", "auto"])
@pytest.mark.parametrize("threads", [2, 3])
def test_either_split_of_the_work_gives_the_rows_of_vector_search(tmp_path, forced_split, split, threads):
    rng = np.random.default_rng(11)
    data = make_data(rng, 2 * CHUNK + 9, 16, "special")
    path = tmp_path / "v.bin"
    data.tofile(path)
    queries = make_data(rng, 61, 16, "special")
    forced_split(split)
    with Index(path, 16) as index:
        for k in (3, BLOCK + 1):
            ids, scores = index.search(queries, k, EUC, threads=threads)
            assert_rows_match_vector_search(path, 16, queries, k, EUC, ids, scores)


def test_an_unknown_split_is_refused(forced_split):
    with pytest.raises(ValueError, match="split must be 'auto', 'rows' or 'queries', not 'cols'"):
        forced_split("cols")


def test_a_nan_never_hides_the_best_match(tmp_path):
    data = np.random.default_rng(1).standard_normal((3 * BLOCK, 8)).astype(np.float32)
    data[0, 2] = np.nan
    data[2500] = [9, 0, 0, 0, 0, 0, 0, 0]
    path = tmp_path / "v.bin"
    data.tofile(path)
    for metric in (COS, EUC, DOT):
        ids, scores = Index(path, 8).search([9, 0, 0, 0, 0, 0, 0, 0], 3, metric)
        assert ids[0] == 2500 and not np.isnan(scores).any()


@pytest.fixture
def small(tmp_path):
    data = np.arange(40, dtype=np.float32).reshape(10, 4)
    path = tmp_path / "small.bin"
    data.tofile(path)
    return path, data


@pytest.mark.parametrize(
    "queries",
    [
        np.array([1, 2, 3, 4], np.float32),
        np.array([[1, 2, 3, 4]], np.float64),
        np.array([[1, 2, 3, 4], [4, 3, 2, 1]], np.int32),
        np.array([[1, 2, 3, 4], [4, 3, 2, 1]], np.uint8),
        np.array([[1, 2, 3, 4], [4, 3, 2, 1]], np.float16),
        np.asfortranarray(np.array([[1, 2, 3, 4], [4, 3, 2, 1]], np.float32)),
        np.arange(16, dtype=np.float32).reshape(2, 8)[:, ::2],  # not contiguous
        [[0.1, 0.2, 0.3, 0.4]],
        (0.1, 1e300, -1e300, 2**70),  # beyond float32: +-inf; a big int
        [[2**64 + 1, 1, 2, 3]],  # an int beyond int64
        np.array([[0.1, 0.2, 0.3, 0.4]], np.longdouble),
    ],
    ids=lambda q: type(q).__name__ + str(getattr(q, "dtype", "")),
)
def test_query_inputs_round_as_vector_search_does(small, queries):
    path, _ = small
    ids, scores = Index(path, 4).search(queries, 3, DOT)
    array = np.asarray(queries, dtype=object) if isinstance(queries, (list, tuple)) else queries
    rows = [list(array)] if np.ndim(array) == 1 else [list(r) for r in array]
    engine = VectorSearchEngine(str(path), 4)
    if np.ndim(array) == 1:
        ids, scores = ids[None], scores[None]
    for row, row_ids, row_scores in zip(rows, ids, scores):
        want = engine.vector_search([float(v) if not isinstance(v, int) else v for v in row], 3, DOT)
        assert list(row_ids) == [m.index for m in want.matches]
        assert all(same_score(float(s), m.score) for s, m in zip(row_scores, want.matches))


def test_float32_input_is_used_as_given_and_shapes_follow_the_query(small):
    path, _ = small
    index = Index(path, 4)
    ids, scores = index.search(np.ones(4, np.float32), k=3)
    assert ids.shape == scores.shape == (3,)
    ids, scores = index.search(np.ones((5, 4), np.float32), k=30)
    assert ids.shape == (5, 10)  # k above the count: every vector
    ids, scores = index.search(np.ones((0, 4), np.float32), k=3)
    assert ids.shape == (0, 3)
    ids, scores = index.search(np.ones((2, 4)), k=0)
    assert ids.shape == scores.shape == (2, 0)
    ids, _ = index.search(np.ones((2, 4)), k=2**64 + 5)
    assert ids.shape == (2, 10)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"queries": [1, 2, 3]}, ValueError, "Query size (3) does not match engine dimensions (4)."),
        ({"queries": [1, 2, 3], "k": 0}, ValueError, "Query size (3) does not match engine dimensions (4)."),
        ({"queries": np.ones((2, 5))}, ValueError, "Query size (5) does not match engine dimensions (4)."),
        ({"queries": np.ones((1, 1, 4))}, ValueError, "queries must be a 1-D or 2-D array of numbers"),
        ({"queries": 3.0}, ValueError, "queries must be a 1-D or 2-D array of numbers"),
        ({"queries": [[1, 2, 3, 4], [1, 2]]}, ValueError, "queries must be a 1-D or 2-D array of numbers"),
        ({"queries": "1234"}, TypeError, "queries must be numbers, not str"),
        ({"queries": ["1", "2", "3", "4"]}, TypeError, "queries must hold real numbers, not <U1"),
        ({"queries": np.ones(4, complex)}, TypeError, "queries must hold real numbers, not complex128"),
        ({"queries": [1, 2, None, 4]}, TypeError, "queries must hold real numbers only"),
        ({"k": -1}, ValueError, "k must be at least 0, got -1"),
        ({"k": 2.0}, TypeError, "k must be an int, not float"),
        ({"k": True}, TypeError, "k must be an int, not bool"),
        ({"k": "3"}, TypeError, "k must be an int, not str"),
        ({"k": None}, TypeError, "k must be an int, not NoneType"),
        ({"metric": "manhattan"}, ValueError, f"unknown metric 'manhattan': expected {METRIC_HELP}"),
        ({"metric": "l2 "}, ValueError, f"unknown metric 'l2 ': expected {METRIC_HELP}"),
        ({"metric": 3}, ValueError, f"unknown metric 3: expected {METRIC_HELP}"),
        ({"metric": -1}, ValueError, f"unknown metric -1: expected {METRIC_HELP}"),
        ({"metric": np.int64(2**40)}, ValueError, f"unknown metric 1099511627776: expected {METRIC_HELP}"),
        ({"metric": True}, TypeError, f"metric must be {METRIC_HELP}, not bool"),
        ({"metric": np.bool_(False)}, TypeError, f"metric must be {METRIC_HELP}, not bool"),
        ({"metric": 1.0}, TypeError, f"metric must be {METRIC_HELP}, not float"),
        ({"metric": np.float32(2)}, TypeError, f"metric must be {METRIC_HELP}, not float32"),
        ({"metric": None}, TypeError, f"metric must be {METRIC_HELP}, not NoneType"),
        ({"threads": 0}, ValueError, "threads must be at least 1, got 0"),
        ({"threads": -2}, ValueError, "threads must be at least 1, got -2"),
        ({"threads": 1.5}, TypeError, "threads must be an int, not float"),
        ({"threads": True}, TypeError, "threads must be an int, not bool"),
        ({"threads": 2**31}, ValueError, "threads must be at most 2147483647, got 2147483648"),
        ({"threads": 2**64}, ValueError, "threads must be at most 2147483647, got 18446744073709551616"),
    ],
)
def test_refused_arguments(small, kwargs, error, message):
    path, _ = small
    args = {"queries": [1, 2, 3, 4], **kwargs}
    with pytest.raises(error) as info:
        Index(path, 4).search(**args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda index, q: index.search(q[:, :100], 3, "cosine"),
        lambda index, q: index.search(q[None], 3, "cosine"),
        lambda index, q: index.search(q.astype(complex), 3, "cosine"),
        lambda index, q: index.search(np.where(np.arange(128) == 5, "x", q.astype(object)), 3, "cosine"),
        lambda index, q: index.search(q.tolist() + [None], 3, "cosine"),
        lambda index, q: index.search(q, "3", "cosine"),
        lambda index, q: index.search(q, 3, "cosine", threads="2"),
        lambda index, q: index.search(q, 3, ["cosine"]),
        lambda index, q: index.search(q, 3, 7),
    ],
    ids=["width", "3-D", "complex", "objects", "ragged", "k", "threads", "metric", "metric value"],
)
def test_a_refusal_is_one_short_line_whatever_the_queries(tmp_path, call):
    # quillmar_core's binding describes a refused argument with every value of
    # the query (its message is its own); the package's checks say what is
    # wrong in one line.
    path = tmp_path / "v.bin"
    np.ones((8, 128), np.float32).tofile(path)
    queries = np.random.default_rng(2).standard_normal((4, 128)) * 1000
    with Index(path, 128) as index, pytest.raises((TypeError, ValueError)) as info:
        call(index, queries)
    message = str(info.value)
    assert "\n" not in message and len(message) < 200, message
    assert f"{queries[0, 0]:.3f}"[:6] not in message


@pytest.mark.parametrize(
    "metric, meant",
    [
        ("cosine", COS),
        ("COSINE", COS),
        ("cos", COS),
        ("Cos", COS),
        ("euclidean", EUC),
        ("Euclidean", EUC),
        ("l2", EUC),
        ("L2", EUC),
        ("dot_product", DOT),
        ("dot_PRODUCT", DOT),
        ("dot", DOT),
        ("ip", DOT),
        ("IP", DOT),
        (np.str_("l2"), EUC),
        (0, COS),
        (1, EUC),
        (2, DOT),
        (np.int64(0), COS),
        (np.uint8(1), EUC),
        (np.int32(2), DOT),
        (SimilarityMetric(7), SimilarityMetric(7)),  # unnamed: searches as dot product, as in the core
    ],
)
def test_metric_names_aliases_and_values(small, metric, meant):
    path, data = small
    index = Index(path, 4)
    query = data[3]
    # The three metrics rank this query's matches differently, so a name
    # taken for the wrong metric shows.
    by_enum = {m: index.search(query, 4, m) for m in (COS, EUC, DOT)}
    assert len({tuple(ids) for ids, _ in by_enum.values()}) == 3
    got = index.search(query, 4, metric)
    want = index.search(query, 4, meant)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1].view(np.uint32), want[1].view(np.uint32))
    # "l2" is the distance itself, not its square.
    if int(meant) == int(EUC):
        assert np.allclose(got[1], np.linalg.norm(data[got[0]] - query, axis=1))


@pytest.mark.parametrize(
    "queries",
    [
        [True, False, True, False],
        [[True, 0.5, 1, False], [np.True_, np.False_, 2.5, -1]],
        np.array([[True, False, False, True]]),
    ],
)
def test_bool_query_values_are_0_and_1_as_vector_search_takes_them(small, queries):
    # One rule for the package and the core: a query value is a real number,
    # and a bool is the number 0 or 1.
    path, _ = small
    engine = VectorSearchEngine(str(path), 4)
    ids, scores = Index(path, 4).search(queries, k=3)
    rows = np.atleast_2d(np.asarray(queries, dtype=object))
    ids, scores = np.atleast_2d(ids), np.atleast_2d(scores)
    for row, row_ids, row_scores in zip(rows, ids, scores):
        want = engine.vector_search(list(row), 3, DOT)
        assert list(row_ids) == [m.index for m in want.matches]
        assert all(same_score(float(s), m.score) for s, m in zip(row_scores, want.matches))


@pytest.mark.parametrize(
    "dimensions, error, message",
    [
        (True, TypeError, "dimensions must be an int, not bool"),
        (np.True_, TypeError, "dimensions must be an int, not bool"),
        (4.0, TypeError, "dimensions must be an int, not float"),
        ("4", TypeError, "dimensions must be an int, not str"),
        (-1, ValueError, "Dimensions must be greater than 0."),
        (-(2**70), ValueError, "Dimensions must be greater than 0."),
        (2**64, OverflowError, "dimensions must be at most 18446744073709551615, got 18446744073709551616"),
    ],
)
@pytest.mark.parametrize("rows", [None, (0, 1)])
def test_a_width_that_is_not_a_count_is_refused_in_one_line(small, dimensions, error, message, rows):
    # Counts refuse bools everywhere; a width outside the engine's range is
    # refused before the name is looked at, as the engine refuses 0.
    path, _ = small
    for name in (path, None, "missing.txt"):
        with pytest.raises(error) as info:
            Index(name, dimensions, rows=rows)
        assert str(info.value) == message


def test_faiss_names_are_aliases(small):
    path, _ = small
    with Index(path, 4) as index:
        assert len(index) == index.ntotal == index.total_vectors == 10
        assert index.d == index.dimensions == 4
    with Index(path, 4, rows=(2, 5)) as index:
        assert len(index) == index.ntotal == 5


def test_construction_checks_match_the_engine(tmp_path, small):
    # The engine's checks, in its order and words, where they concern the
    # arguments; the file's own faults are told as Python's file functions
    # tell them (below).
    path, _ = small
    for name, d in [
        (str(path), 0),
        (None, 4),
        (str(tmp_path / "x.txt"), 4),
        (str(tmp_path / "missing.txt"), 0),
    ]:
        with pytest.raises(Exception) as core_error:
            VectorSearchEngine(name, d)
        with pytest.raises(type(core_error.value)) as ours:
            Index(name, d)
        assert str(ours.value) == str(core_error.value)


@pytest.mark.parametrize(
    "make, error, strerror",
    [
        (lambda p: None, FileNotFoundError, "No such file or directory"),
        (lambda p: p.mkdir(), IsADirectoryError, "Is a directory"),
        (lambda p: os.mkfifo(p), OSError, "not a regular file"),
    ],
    ids=["missing", "directory", "fifo"],
)
def test_a_file_that_cannot_be_opened_is_an_os_error_naming_it(tmp_path, make, error, strerror):
    path = tmp_path / "data.bin"
    make(path)
    for rows in (None, (0, 1), (50, 0), (-1, 2)):  # the file's faults before the range's
        with pytest.raises(error) as info:
            Index(path, 4, rows=rows)
        assert info.value.filename == str(path)
        assert info.value.strerror == strerror


@pytest.mark.skipif(os.geteuid() == 0, reason="root may read any file")
def test_an_unreadable_file_is_a_permission_error(tmp_path):
    path = tmp_path / "data.bin"
    np.zeros(4, np.float32).tofile(path)
    path.chmod(0)
    with pytest.raises(PermissionError):
        Index(path, 4)


@pytest.mark.parametrize(
    "floats, extra_bytes, d, message",
    [
        (0, 0, 4, "{p}: the file is empty"),
        (2, 2, 1, "{p}: 10 bytes is not a whole number of float32 values (4 bytes each)"),
        (
            24,
            0,
            5,
            "{p}: 96 bytes (24 floats) is not a whole number of vectors of 5 dimensions; "
            "dimensions that fit: 1, 2, 3, 4, 6, 8, 12, 24",
        ),
        (
            3,
            0,
            2**62,
            "{p}: 12 bytes (3 floats) is not a whole number of vectors of 4611686018427387904 "
            "dimensions; dimensions that fit: 1, 3",
        ),
    ],
)
def test_a_size_that_does_not_fit_names_the_widths_that_do(tmp_path, floats, extra_bytes, d, message):
    path = tmp_path / "data.bin"
    path.write_bytes(b"\0" * (4 * floats + extra_bytes))
    with pytest.raises(ValueError) as info:
        Index(path, d)
    assert str(info.value) == message.format(p=path)


@pytest.mark.parametrize("name", ["good.bin\0.txt", b"good.bin\0.txt", bytearray(b"good.bin\0.txt")])
def test_an_embedded_nul_is_refused(small, name, monkeypatch):
    path, _ = small
    monkeypatch.chdir(path.parent)
    with pytest.raises(ValueError, match="embedded null byte"):
        Index(name, 4)
    with pytest.raises(ValueError, match="Dimensions must be greater than 0."):
        Index(name, 0)  # the width is checked first


def test_names_as_paths_bytes_and_bytearray(small):
    path, _ = small
    for name in (path, str(path), os.fsencode(path), bytearray(os.fsencode(path))):
        assert Index(name, 4).total_vectors == 10
    with pytest.raises(TypeError, match="file_name must be a str, bytes, bytearray or os.PathLike, not int"):
        Index(5, 4)


ROW_CASES = [(0, 10), (3, 4), (9, 1), (1, 9)]


@pytest.mark.parametrize("first, count", ROW_CASES)
def test_row_range_behaves_as_a_file_of_those_rows(tmp_path, first, count):
    # 1024 floats per row: each range starts at an offset that is not a page multiple.
    d = 1000
    data = np.random.default_rng(first).standard_normal((10, d)).astype(np.float32)
    whole = tmp_path / "whole.bin"
    part = tmp_path / "part.bin"
    data.tofile(whole)
    data[first : first + count].tofile(part)
    queries = data[:3] + 0.5
    with Index(whole, d, rows=(first, count)) as ranged, Index(part, d) as copy:
        assert ranged.total_vectors == count
        for metric in (COS, EUC, DOT):
            a = ranged.search(queries, 4, metric)
            b = copy.search(queries, 4, metric)
            assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


@pytest.mark.parametrize(
    "rows, message",
    [
        ((0, 0), "Row range (0, 0) is empty; the file holds 10 vectors."),
        ((5, 6), "Row range (5, 6) does not fit in the file's 10 vectors."),
        ((11, 1), "Row range (11, 1) does not fit in the file's 10 vectors."),
        ((2**64 - 1, 2), "Row range (18446744073709551615, 2) does not fit in the file's 10 vectors."),
        ((-1, 2), "Row range (-1, 2) does not fit in the file's 10 vectors."),
        ((3, -2), "Row range (3, -2) does not fit in the file's 10 vectors."),
        # Beyond the engine's 64-bit row numbers: no file has such rows.
        ((2**64, 1), "Row range (18446744073709551616, 1) does not fit in the file's 10 vectors."),
        ((0, 2**64), "Row range (0, 18446744073709551616) does not fit in the file's 10 vectors."),
        (
            (-(2**70), 2**70),
            "Row range (-1180591620717411303424, 1180591620717411303424) does not fit "
            "in the file's 10 vectors.",
        ),
    ],
)
def test_row_range_checks(small, rows, message):
    path, _ = small
    with pytest.raises(ValueError) as info:
        Index(path, 4, rows=rows)
    assert str(info.value) == message


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_an_index_cannot_be_pickled_under_any_protocol(small, protocol):
    # Protocols 0 and 1 used to end the process inside the binding library.
    path, _ = small
    with (
        Index(path, 4) as index,
        pytest.raises(TypeError, match="cannot pickle 'quillmar._native.Mapping' object"),
    ):
        pickle.dumps(index, protocol)


def test_close_and_use_after_close(small):
    path, data = small
    index = Index(path, 4)
    with index:
        assert not index.closed
    assert index.closed
    with pytest.raises(ValueError, match="the index is closed"):
        index.search(data[0])
    index.close()  # closing twice is harmless
    assert "closed" in repr(index)


def test_close_while_another_thread_searches(tmp_path):
    # Searches keep the mapping until they end: close() from another thread
    # returns at once, running searches finish with right answers, later
    # ones are refused.
    rng = np.random.default_rng(5)
    data = rng.standard_normal((40_000, 64)).astype(np.float32)
    path = tmp_path / "v.bin"
    data.tofile(path)
    queries = rng.standard_normal((16, 64)).astype(np.float32)
    index = Index(path, 64)
    want = index.search(queries, 5, threads=1)
    results, errors = [], []

    def worker():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                results.append(index.search(queries, 5, threads=2))
            except ValueError as e:
                errors.append(str(e))
                return

    t = threading.Thread(target=worker)
    t.start()
    while not results and t.is_alive():
        time.sleep(0.001)
    index.close()
    t.join(timeout=60)
    assert not t.is_alive()
    assert errors == ["the index is closed"]
    for ids, scores in results:
        assert np.array_equal(ids, want[0]) and np.array_equal(scores, want[1])


def queries_for_a_search_of(index, dims, seconds, threads, seed):
    """Queries enough for one search of `index` to take `seconds` on this
    machine: doubled from 8 until a timed search takes that long."""
    rng = np.random.default_rng(seed)
    nq = 8
    while True:
        queries = rng.standard_normal((nq, dims)).astype(np.float32)
        start = time.perf_counter()
        index.search(queries, 10, threads=threads)
        if time.perf_counter() - start >= seconds or nq >= 1 << 20:
            return queries
        nq *= 2


def test_the_interpreter_lock_is_released_during_a_scan(tmp_path):
    rng = np.random.default_rng(6)
    data = rng.standard_normal((200_000, 64)).astype(np.float32)
    path = tmp_path / "v.bin"
    data.tofile(path)
    index = Index(path, 64)
    # Sized from this machine: a search long enough for a thread that wakes
    # every millisecond to run dozens of times if the lock is free.
    queries = queries_for_a_search_of(index, 64, 0.25, threads=1, seed=7)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    before = len(ticks)
    start = time.perf_counter()
    index.search(queries, 10, threads=1)
    seconds = time.perf_counter() - start
    during = len(ticks) - before
    done.set()
    t.join()
    # With the lock held the ticker could not run at all during the search.
    assert during > 5, (during, seconds)  # the other thread ran while the search scanned


@pytest.mark.parametrize("split", ["auto", "rows"])  # many queries on 2 threads: split by queries
def test_ctrl_c_stops_a_long_search(tmp_path, split):
    # A sparse file of zeros (cheap on disk), long to search for many queries.
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(1_000_000 * 256 * 4)
    script = textwrap.dedent(
        f"""
        import os, signal, sys, threading, time
        import numpy as np
        import quillmar
        from quillmar import _native
        _native.set_batch_split({split!r})
        index = quillmar.Index({str(path)!r}, 256)
        # Enough queries for a search of at least 20 s on this machine, timed
        # on 16 (twice: the first run faults the file in); the signal comes
        # after 0.5 s.
        for _ in range(2):
            start = time.monotonic()
            index.search(np.ones((16, 256), np.float32), 10, threads=2)
            seconds = time.monotonic() - start
        nq = max(200, min(200_000, int(16 * 20 / max(seconds, 1e-6))))
        queries = np.ones((nq, 256), np.float32)
        def interrupt():
            time.sleep(0.5)
            global sent
            sent = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        start = time.monotonic()
        try:
            index.search(queries, 10, threads=2)
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - sent, 3))
        else:
            print("finished", round(time.monotonic() - start, 3))
        ids, _ = index.search(queries[:1], 3, threads=2)  # still usable
        print("usable", list(ids[0]))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert lines[0].startswith("interrupted"), out.stdout
    assert float(lines[0].split()[1]) < 1.0
    assert lines[1].startswith("usable")


def test_package_surface():
    import quillmar_core

    for name in ("VectorSearchEngine", "SimilarityMetric", "SearchResult", "Diagnostics", "Match"):
        assert getattr(quillmar, name) is getattr(quillmar_core, name)
    from importlib.metadata import version

    assert quillmar.__version__ == version("quillmar")
    variants = quillmar.scan_variants()
    assert set(variants) == {"single", "single float16", "single bfloat16", "single int8", "batch"}
    assert set(variants.values()) <= {"avx2", "avx512", "neon", "baseline"}


# A handler that returns runs, during a search, each time the search checks
# for signals; a sender keeps one pending. Wide vectors put every stored vector
# in one chunk of the search (blocks of 16 vectors of more than 65,536
# floats), so a check made once per chunk would run the handler only after
# the search.
SIGNAL_COUNT_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import quillmar
    path, dims, nq, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    index = quillmar.Index(path, dims)
    queries = np.ones((nq, dims), np.float32)
    handled = []
    signal.signal(signal.SIGUSR1, lambda *_: handled.append(time.monotonic()))
    done = threading.Event()
    def send():
        while not done.is_set():
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.005)
    sender = threading.Thread(target=send)
    sender.start()
    start = time.monotonic()
    ids, _ = index.search(queries, 3, threads=threads)
    end = time.monotonic()
    done.set()
    sender.join()
    during = sum(start < t < end for t in handled)
    print(during, round(end - start, 3), ids.shape[0])
    """
)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_search_of_many_wide_vectors_checks_for_signals_as_it_goes(tmp_path, threads):
    dims, rows, nq = 65_600, 128, 1_000
    path = tmp_path / "wide.bin"
    with open(path, "wb") as f:
        f.truncate(rows * dims * 4)  # sparse: zeros
    out = subprocess.run(
        [sys.executable, "-c", SIGNAL_COUNT_CHILD, str(path), str(dims), str(nq), str(threads)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert out.returncode == 0, out.stderr
    during, seconds, rows_out = out.stdout.split()
    assert int(rows_out) == nq
    # The check delivers signals at most every 50 ms: a search of `seconds`
    # that checked as it went ran the handler about seconds / 0.05 times.
    assert int(during) >= max(2, int(float(seconds) / 0.05 / 3)), out.stdout
