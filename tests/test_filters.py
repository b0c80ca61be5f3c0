"""Filtered search (``allow=``) and range search of ``quillmar.Index``.

The yardstick of both is a search over a file that holds only the allowed rows,
in ascending order, with the indices mapped back: ids, score bits and the order
of equal scores must match, for every metric, thread count, k and kind of
allow-list (sparse, dense, runs, masks, per query, empty), on data with ties
(repeated rows) and NaN.
"""

import numpy as np
import pytest

from quillmar import Index, _native
from quillmar_core import SimilarityMetric

METRICS = [SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN, SimilarityMetric.DOT_PRODUCT]
N, D = 3000, 12


def _data(seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((N, D)).astype(np.float32)
    x[rng.integers(0, N, 200)] = x[rng.integers(0, N, 200)]  # ties: repeated rows
    x[rng.integers(0, N, 40)] = 0.0  # zero vectors: cosine 0 for many rows
    x[rng.integers(0, N, 10), rng.integers(0, D, 10)] = np.nan
    x[:300] = np.round(x[:300])  # small integers: many equal dot products
    return x


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    x = _data(7)
    path = tmp_path_factory.mktemp("filters") / "data.bin"
    x.tofile(path)
    with Index(path, D) as index:
        yield x, index, tmp_path_factory.mktemp("subfiles")


def _rows(kind, rng):
    if kind == "sparse":
        return rng.choice(N, 25, replace=False)
    if kind == "dense":
        return np.flatnonzero(rng.random(N) < 0.8)
    if kind == "half":
        return rng.permutation(np.flatnonzero(rng.random(N) < 0.5))  # any order
    if kind == "runs":
        return np.flatnonzero((np.arange(N) // 100) % 4 == 1)
    if kind == "tiny":
        return np.array([N - 1, 3, 3, 3])  # duplicates ignored
    if kind == "empty":
        return np.array([], dtype=np.int64)
    raise AssertionError(kind)


KINDS = ["sparse", "dense", "half", "runs", "tiny", "empty"]


def _sub_search(x, rows, queries, k, metric, folder):
    """Index.search over a file of only `rows` (ascending), ids mapped back."""
    rows = np.unique(rows)
    if rows.size == 0:
        return np.empty((len(queries), 0), np.int64), np.empty((len(queries), 0), np.float32)
    path = folder / f"sub{rows.size}_{rows[0]}_{rows[-1]}.bin"
    x[rows].tofile(path)
    with Index(path, D) as sub:
        ids, scores = sub.search(queries, k=k, metric=metric, threads=1)
    return rows[ids], scores


def _assert_rows(ids, scores, want_ids, want_scores):
    m = want_ids.shape[0]
    np.testing.assert_array_equal(ids[:m], want_ids)
    assert (
        np.array_equal(scores[:m].view(np.uint32), want_scores.view(np.uint32))
        or np.array_equal(np.isnan(scores[:m]), np.isnan(want_scores))
        and np.array_equal(
            scores[:m][~np.isnan(scores[:m])].view(np.uint32),
            want_scores[~np.isnan(want_scores)].view(np.uint32),
        )
    )
    assert (ids[m:] == -1).all() and np.isnan(scores[m:]).all()


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("k", [1, 10, 500, 5000])
def test_filtered_search_equals_search_of_a_file_of_the_allowed_rows(stored, metric, threads, k):
    x, index, folder = stored
    rng = np.random.default_rng(int(metric) * 1000 + threads * 10 + k)
    queries = rng.standard_normal((4, D)).astype(np.float32)
    queries[1] = x[5]  # a stored row: ties with its repeats
    per_query = [_rows(KINDS[(i + k) % len(KINDS)], rng) for i in range(4)]
    per_query[2] = None  # every row for this one

    # One list for every query, each kind in turn, and a mask.
    for kind in KINDS:
        rows = _rows(kind, rng)
        ids, scores = index.search(queries, k=k, metric=metric, threads=threads, allow=rows)
        want_ids, want_scores = _sub_search(x, rows, queries, k, metric, folder)
        assert ids.shape == (4, min(k, np.unique(rows).size))
        for q in range(4):
            _assert_rows(ids[q], scores[q], want_ids[q], want_scores[q])
        mask = np.zeros(N, bool)
        mask[rows] = True
        mask_ids, mask_scores = index.search(queries, k=k, metric=metric, threads=threads, allow=mask)
        np.testing.assert_array_equal(mask_ids, ids)

    # One entry per query: columns from the largest count, short rows padded.
    ids, scores = index.search(queries, k=k, metric=metric, threads=threads, allow=per_query)
    sizes = [N if r is None else np.unique(r).size for r in per_query]
    assert ids.shape == (4, min(k, max(sizes)))
    for q, rows in enumerate(per_query):
        rows = np.arange(N) if rows is None else rows
        want_ids, want_scores = _sub_search(x, rows, queries[q : q + 1], k, metric, folder)
        _assert_rows(ids[q], scores[q], want_ids[0], want_scores[0])
        # The same query alone gives the same row.
        alone_ids, _ = index.search(
            queries[q], k=k, metric=metric, threads=threads, allow=per_query[q : q + 1]
        )
        np.testing.assert_array_equal(alone_ids, ids[q][: alone_ids.shape[0]])


@pytest.fixture
def block_scoring():
    yield _native.set_block_scoring
    _native.set_block_scoring("auto")


@pytest.mark.parametrize("way", ["whole", "united", "alone"])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_every_way_of_scoring_a_filtered_batch_gives_the_sub_file_rows(stored, block_scoring, way, threads):
    x, index, folder = stored
    rng = np.random.default_rng(threads)
    queries = rng.standard_normal((5, D)).astype(np.float32)
    queries[0] = x[5]  # ties with its repeats
    contiguous = np.arange(N // 3, N // 3 + N // 5)  # the other blocks are not needed
    per_query = [_rows("dense", rng), _rows("runs", rng), contiguous, None, _rows("half", rng)]
    block_scoring(way)
    for allow in (contiguous, _rows("half", rng), per_query):
        ids, scores = index.search(queries, k=20, threads=threads, allow=allow)
        for q in range(5):
            rows = allow if not isinstance(allow, list) else per_query[q]
            rows = np.arange(N) if rows is None else rows
            want_ids, want_scores = _sub_search(
                x, rows, queries[q : q + 1], 20, SimilarityMetric.DOT_PRODUCT, folder
            )
            _assert_rows(ids[q], scores[q], want_ids[0], want_scores[0])
    with pytest.raises(ValueError, match="way must be 'auto', 'whole', 'united' or 'alone', not 'some'"):
        block_scoring("some")


def test_allow_every_row_equals_the_unfiltered_search(stored):
    x, index, _ = stored
    queries = np.random.default_rng(3).standard_normal((5, D)).astype(np.float32)
    for metric in METRICS:
        want = index.search(queries, k=50, metric=metric)
        got = index.search(queries, k=50, metric=metric, allow=np.ones(N, bool))
        np.testing.assert_array_equal(got[0], want[0])
        got = index.search(queries, k=50, metric=metric, allow=[None] * 5)
        np.testing.assert_array_equal(got[0], want[0])


def test_equal_scores_follow_the_sub_file_heap_order_not_row_order(tmp_path):
    # Twenty identical rows, ten allowed: the order is that of the bounded
    # heap over the ten, mapped back (not ascending rows).
    x = np.ones((20, 4), np.float32)
    path = tmp_path / "same.bin"
    x.tofile(path)
    allowed = np.arange(0, 20, 2)
    with Index(path, 4) as index:
        ids, _ = index.search(np.ones(4), k=10, allow=allowed)
    np.testing.assert_array_equal(ids, allowed[[3, 1, 4, 7, 5, 8, 9, 6, 2, 0]])


@pytest.mark.parametrize(
    "allow, error, words",
    [
        (np.array([0, 5, N, -1]), IndexError, f"row index {N} is out of range for {N} vectors"),
        (np.array([-1, N]), IndexError, "row index -1 is out of range"),
        (np.zeros(N - 1, bool), ValueError, f"its length is {N - 1}, the index holds {N} vectors"),
        (np.zeros((2, 3), np.int64), ValueError, "must be 1-D"),
        (np.array([0.5]), TypeError, "integer row indices or bools, not float64"),
        ([np.array([1])], ValueError, "allow has 1 entries but there are 2 queries"),
        ((None, [1, 2]), TypeError, "allow[1] must be a NumPy array"),
        ([None, np.array([N + 3])], IndexError, f"allow[1]: row index {N + 3}"),
        ([1, 2], TypeError, "allow[0] must be a NumPy array"),
        ("rows", TypeError, "allow must be a NumPy array"),
    ],
)
def test_bad_allow(stored, allow, error, words):
    _, index, _ = stored
    queries = np.zeros((2, D), np.float32)
    with pytest.raises(error) as raised:
        index.search(queries, allow=allow)
    assert words in str(raised.value)
    with pytest.raises(error):
        index.range_search(queries, 0.0, allow=allow)


# --- range search ---------------------------------------------------------------


def _within(scores, threshold, metric):
    t = np.float32(threshold)
    return scores <= t if metric == SimilarityMetric.EUCLIDEAN else scores >= t


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("threads", [1, 2])
def test_range_search_equals_the_full_search_cut_at_the_threshold(stored, metric, threads):
    x, index, _ = stored
    rng = np.random.default_rng(int(metric) + 17 * threads)
    queries = rng.standard_normal((3, D)).astype(np.float32)
    queries[0] = np.round(x[7])  # many equal scores
    # Every row's score, from the search itself.
    all_ids, all_scores = index.search(queries, k=N, metric=metric)
    for allow in [
        None,
        _rows("sparse", rng),
        _rows("half", rng),
        [None, _rows("runs", rng), _rows("empty", rng)],
    ]:
        per_query = allow if isinstance(allow, list) else [allow] * 3
        for quantile in [0.01, 0.5]:
            finite = all_scores[~np.isnan(all_scores)]
            best = metric != SimilarityMetric.EUCLIDEAN
            threshold = float(np.quantile(finite, 1 - quantile if best else quantile))
            lims, ids, scores = index.range_search(
                queries, threshold, metric=metric, threads=threads, allow=allow
            )
            assert lims.dtype == np.int64 and ids.dtype == np.int64 and scores.dtype == np.float32
            assert lims.shape == (4,) and lims[0] == 0 and lims[-1] == ids.size == scores.size
            for q in range(3):
                rows = per_query[q]
                keep = _within(all_scores[q], threshold, metric)
                if rows is not None:
                    keep &= np.isin(all_ids[q], rows)
                want_rows, want_scores = all_ids[q][keep], all_scores[q][keep]
                order = np.lexsort((want_rows, -want_scores if best else want_scores))
                got_rows = ids[lims[q] : lims[q + 1]]
                got_scores = scores[lims[q] : lims[q + 1]]
                np.testing.assert_array_equal(got_rows, want_rows[order])
                np.testing.assert_array_equal(got_scores.view(np.uint32), want_scores[order].view(np.uint32))
                assert not np.isnan(got_scores).any()


def test_range_search_threshold_is_rounded_to_float32_and_inclusive(tmp_path):
    x = np.array([[1.0, 0.0], [0.1, 0.0], [0.2, 0.0]], np.float32)
    path = tmp_path / "r.bin"
    x.tofile(path)
    with Index(path, 2) as index:
        # Just above float32(0.2) as a double: rounded to float32(0.2), so
        # the row that scores exactly that is within range (>= is inclusive).
        lims, ids, scores = index.range_search([1.0, 0.0], float(np.float32(0.2)) + 1e-12)
        np.testing.assert_array_equal(lims, [0, 2])
        np.testing.assert_array_equal(ids, [0, 2])
        lims, ids, scores = index.range_search([1.0, 0.0], 0.1)
        np.testing.assert_array_equal(ids, [0, 2, 1])
        lims, ids, _ = index.range_search([1.0, 0.0], 0.9, metric="l2")
        np.testing.assert_array_equal(ids, [0, 2, 1])
        lims, ids, _ = index.range_search([1.0, 0.0], 0.8, metric="l2")
        np.testing.assert_array_equal(ids, [0, 2])
        lims, ids, _ = index.range_search(np.zeros((0, 2)), 0.1)
        np.testing.assert_array_equal(lims, [0])
        with pytest.raises(TypeError, match="threshold must be a real number"):
            index.range_search([1.0, 0.0], True)
        with pytest.raises(ValueError, match="NaN"):
            index.range_search([1.0, 0.0], float("nan"))


def test_native_segments_search_as_one_file(tmp_path):
    x = _data(11)
    cuts = [0, 700, 700, 1900, N]
    paths = []
    for i, (a, b) in enumerate(zip(cuts, cuts[1:])):
        if b > a:
            paths.append(tmp_path / f"seg{i}.bin")
            x[a:b].tofile(paths[-1])
    whole = tmp_path / "whole.bin"
    x.tofile(whole)
    mappings = [_native.Mapping(str(p), D) for p in paths]
    rng = np.random.default_rng(5)
    queries = rng.standard_normal((3, D)).astype(np.float32)
    with Index(whole, D) as index:
        for metric in METRICS:
            allow = [None, np.unique(rng.choice(N, 300)), np.flatnonzero(rng.random(N) < 0.6)]
            for threads in (1, 2):
                ids, scores = _native.search_segments(mappings, queries, 40, int(metric), threads, allow)
                want = index.search(queries, k=40, metric=metric, allow=allow)
                np.testing.assert_array_equal(ids, want[0])
                np.testing.assert_array_equal(scores.view(np.uint32), want[1].view(np.uint32))
                got = _native.range_search_segments(mappings, queries, 0.5, int(metric), threads, allow)
                want = index.range_search(queries, 0.5, metric=metric, allow=allow)
                for a, b in zip(got, want):
                    np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="strictly ascending"):
        _native.search_segments(mappings, queries, 5, 2, 1, [None, np.array([3, 2]), None])
    with pytest.raises(ValueError, match="outside"):
        _native.search_segments(mappings, queries, 5, 2, 1, [None, np.array([N]), None])
    mappings[1].close()
    with pytest.raises(ValueError, match="the index is closed"):
        _native.search_segments(mappings, queries, 5, 2, 1)


@pytest.mark.parametrize("dtype", ["float16", "bfloat16", "int8"])
@pytest.mark.parametrize("threads", [1, 2])
def test_filters_on_a_stored_type_equal_those_of_the_float32_file_of_its_widened_values(
    tmp_path, dtype, threads
):
    # The selected searches (gathered rows, dense blocks, the batch path) read
    # the stored type's rows: each copies and scores the same widened values
    # as the float32 file would.
    from quillmar.dtypes import STORED_TYPES, encode, widen

    stored = STORED_TYPES[dtype]
    rng = np.random.default_rng(11)
    x = np.round(rng.standard_normal((N, D)) * 20)  # whole numbers: int8 holds them, ties abound
    raw = encode(x, stored)
    raw.tofile(tmp_path / "typed.bin")
    widen(raw, stored).tofile(tmp_path / "wide.bin")
    queries = rng.standard_normal((40, D)).astype(np.float32)
    allows = [
        rng.choice(N, 30),
        np.flatnonzero(rng.random(N) < 0.7),
        [rng.choice(N, 5) if q % 3 else None for q in range(40)],
    ]
    with Index(tmp_path / "typed.bin", D, dtype=dtype) as typed, Index(tmp_path / "wide.bin", D) as wide:
        for metric in METRICS:
            for allow in allows:
                got = typed.search(queries, k=7, metric=metric, threads=threads, allow=allow)
                want = wide.search(queries, k=7, metric=metric, threads=threads, allow=allow)
                np.testing.assert_array_equal(got[0], want[0])
                assert got[1].tobytes() == want[1].tobytes()
                got_r = typed.range_search(queries, 0.5, metric=metric, threads=threads, allow=allow)
                want_r = wide.range_search(queries, 0.5, metric=metric, threads=threads, allow=allow)
                for a, b in zip(got_r, want_r):
                    assert a.tobytes() == b.tobytes()
