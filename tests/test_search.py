"""vector_search end to end: argument conversion and refusal, the early
return, the length check, each metric's worked values, the heap's tie and NaN
orders, extreme values, and the diagnostics. (The randomised comparison with a
model search is in test_search_property.py.)"""

import array
import math

import numpy as np
import pytest

from helpers import (
    NO_BAD_ALLOC,
    SMALL_DIMS,
    SMALL_QUERY,
    AsFloat,
    AsIndex,
    FailsAtItem3,
    HugeLen,
    RaisingBool,
    RaisingFloat,
    RaisingIndex,
    RaisingIter,
    RaisingLen,
    pairs,
    raising_generator,
)
from quillmar_core import SimilarityMetric, VectorSearchEngine

DOT, COS, EUC = SimilarityMetric.DOT_PRODUCT, SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN
NAN = float("nan")


def f32(x):
    return float(np.float32(x))


def indices(result):
    return [m.index for m in result.matches]


@pytest.fixture
def engine_of(write_bin):
    """An engine over the given rows (a 2-D list); width-1 rows for plain score lists."""

    def make(rows):
        rows = np.asarray(rows, dtype=np.float32)
        if rows.ndim == 1:
            rows = rows[:, None]
        return VectorSearchEngine(str(write_bin(rows)), rows.shape[1])

    return make


def ranked_by_score(engine_of, scores, k, metric):
    # Width-1 vectors: the dot product with [1] and the distance from [0] are the values themselves.
    engine = engine_of([abs(s) if metric == EUC else s for s in scores])
    return indices(engine.vector_search([0.0 if metric == EUC else 1.0], k, metric))


@pytest.mark.parametrize(
    "scores, k, metric, expected",
    [
        ([0.5, 0.9, 0.1, 0.7, 0.3], 3, DOT, [1, 3, 0]),
        ([0.5, 0.9, 0.1, 0.7, 0.3], 3, EUC, [2, 4, 0]),
        ([2.0] * 12, 10, DOT, [3, 1, 4, 7, 5, 8, 9, 6, 2, 0]),
        ([2.0] * 12, 10, EUC, [3, 1, 4, 7, 5, 8, 9, 6, 2, 0]),
        ([2.0] * 4, 4, DOT, [3, 1, 2, 0]),
        ([2.0] * 4, 4, EUC, [3, 1, 2, 0]),
        ([2, 1, 2, 3, 2], 2, DOT, [3, 2]),
        # A NaN score ranks below every number; NaNs among themselves keep the tie order.
        ([1, NAN, 3, 2, 5, 0.5], 10, DOT, [4, 2, 3, 0, 5, 1]),
        ([NAN, 1, 2, 3, -1], 1, DOT, [3]),  # a NaN at the top is displaced by any number
        ([NAN, 1, NAN, 3, 2], 2, DOT, [3, 4]),
        ([NAN, 3, 1, 2], 2, EUC, [2, 3]),
        ([1, NAN, 3, NAN], 1, DOT, [2]),  # a later NaN never enters
        ([NAN, -math.inf], 1, DOT, [1]),
        ([NAN, math.inf], 1, EUC, [1]),
        ([NAN] * 5, 3, DOT, [2, 1, 0]),  # as five equal numbers
        ([2.0] * 5, 3, DOT, [2, 1, 0]),
        ([0.5, 0.9, 0.1], 10, DOT, [1, 0, 2]),  # k above the count: all, ranked
    ],
)
def test_ranking_order(engine_of, scores, k, metric, expected):
    assert ranked_by_score(engine_of, scores, k, metric) == expected


def test_metric_worked_values(engine_of):
    engine = engine_of([[4, 5, 6]])
    query = [1, 2, 3]
    assert pairs(engine.vector_search(query, 1, DOT)) == [(0, 32.0)]
    assert pairs(engine.vector_search(query, 1, EUC)) == [(0, f32(np.sqrt(np.float32(27))))]
    assert pairs(engine.vector_search(query, 1, COS)) == [(0, f32(0.9746318))]


@pytest.mark.parametrize(
    "stored, query, expected",
    [
        ([1, 1], [1, 1], 1 + 2**-23),  # not clamped
        ([1, 1, 1], [1, 1, 1], 1.0),
        ([1, 2, 3], [1, 2, 3], 1 - 2**-24),
        ([NAN, 1], [0, 0], 0.0),  # zero query wins over a NaN
        ([0, 0], [1, 2], 0.0),
        ([-0.0, -0.0], [1, 2], 0.0),
        ([2**-75, -(2**-75)], [1, 2], 0.0),  # squares underflow to exactly zero
    ],
)
def test_cosine_values(engine_of, stored, query, expected):
    (match,) = engine_of([stored]).vector_search(query, 1, COS).matches
    assert match.score == expected
    assert math.copysign(1, match.score) == math.copysign(1, expected)


def test_cosine_just_above_the_underflow_threshold_is_scored(engine_of):
    above = float(np.nextafter(np.float32(2**-75), np.float32(1)))
    (match,) = engine_of([[above, 0.0]]).vector_search([1, 2], 1, COS).matches
    assert match.score != 0.0 and math.isfinite(match.score)


@pytest.mark.parametrize("metric", [DOT, EUC])
def test_nan_in_query_gives_nan_scores(engine_of, metric):
    result = engine_of([[1, 2], [3, 4]]).vector_search([1, NAN], 5, metric)
    assert len(result.matches) == 2 and all(math.isnan(m.score) for m in result.matches)


@pytest.mark.parametrize("metric", [DOT, EUC, COS])
@pytest.mark.parametrize("nan_at", [0, 1, 1023])
def test_a_nan_early_in_a_large_file_never_hides_the_best_match(tmp_path, metric, nan_at):
    rng = np.random.default_rng(7)
    data = rng.standard_normal((3000, 8)).astype(np.float32)
    query = [100, 0, 0, 0, 0, 0, 0, 0]
    data[2500] = query  # the best match under every metric
    data[nan_at, 3] = np.nan
    path = tmp_path / "nan.bin"
    data.tofile(path)
    engine = VectorSearchEngine(str(path), 8)
    matches = engine.vector_search(query, 3, metric).matches
    assert matches[0].index == 2500
    assert not any(math.isnan(m.score) for m in matches)


@pytest.mark.parametrize(
    "rows, query, k, expected",
    [
        # (3e38, -3e38) . (2, 2) = inf + -inf = NaN from finite data
        ([[3e38, -3e38], [1, 1], [2, 2]], [2, 2], 1, [(2, 8.0)]),
        ([[3e38, -3e38], [1, 1], [2, 2]], [2, 2], 3, [(2, 8.0), (1, 4.0), (0, NAN)]),
    ],
)
def test_nan_from_overflow_ranks_last(engine_of, rows, query, k, expected):
    got = pairs(engine_of(rows).vector_search(query, k, DOT))
    assert [i for i, _ in got] == [i for i, _ in expected]
    for (_, a), (_, b) in zip(got, expected):
        assert a == b or (math.isnan(a) and math.isnan(b))


def test_defaults(engine_of):
    engine = engine_of(np.arange(30, dtype=np.float32).reshape(15, 2))
    result = engine.vector_search([1, 1])
    assert indices(result) == list(range(14, 4, -1))
    assert pairs(result) == pairs(engine.vector_search([1, 1], 10, DOT, False))
    d = result.diagnostics
    assert (d.search_time, d.total_vectors, d.vectors_per_second, d.similarity_metric_used) == (
        0.0,
        0,
        0.0,
        None,
    )


def test_keyword_calls_in_any_order(engine_of):
    engine = engine_of([[1, 0], [0, 1], [1, 1]])
    expected = pairs(engine.vector_search([1, 0], 2, EUC, True))
    got = engine.vector_search(show_diagnostics=True, similarity_metric=EUC, max_results=2, query=[1, 0])
    assert pairs(got) == expected == [(0, 0.0), (2, 1.0)]


BAD_CALL = "incompatible function arguments"


def search_case(id_, exc, text, marks=(), **kwargs):
    return pytest.param(kwargs, exc, text, id=id_, marks=marks)


SEARCH_CASES = [
    search_case("query None", TypeError, BAD_CALL, query=None),
    search_case("query float", TypeError, BAD_CALL, query=1.0),
    search_case("query str", TypeError, BAD_CALL, query="1234"),
    search_case("query bytes", TypeError, BAD_CALL, query=b"\x01\x02\x03\x04"),
    search_case("query dict", TypeError, BAD_CALL, query={0: 1.0, 1: 1.0, 2: 1.0, 3: 1.0}),
    search_case("query item str", TypeError, BAD_CALL, query=[1.0, 2.0, "x", 4.0]),
    search_case("query item numeric str", TypeError, BAD_CALL, query=[1.0, 2.0, "3", 4.0]),
    search_case("query item None", TypeError, BAD_CALL, query=[None] * SMALL_DIMS),
    search_case("query item complex", TypeError, BAD_CALL, query=[1j] * SMALL_DIMS),
    search_case("query item raising __float__", TypeError, BAD_CALL, query=[1.0, 2.0, RaisingFloat(), 4.0]),
    search_case("query item raising __index__", TypeError, BAD_CALL, query=[1.0, 2.0, RaisingIndex(), 4.0]),
    search_case("query item 10**400", TypeError, BAD_CALL, query=[10**400, 1, 1, 1]),
    search_case("query 2-D array", TypeError, BAD_CALL, query=np.ones((SMALL_DIMS, SMALL_DIMS))),
    search_case("query raising __iter__", TypeError, BAD_CALL, query=RaisingIter()),
    search_case("query fails at item 3", ZeroDivisionError, "item 3", query=FailsAtItem3(SMALL_QUERY)),
    search_case(
        "query raising generator", ZeroDivisionError, "generator", query=raising_generator(SMALL_QUERY)
    ),
    search_case("query raising __len__", ZeroDivisionError, "__len__", query=RaisingLen()),
    search_case(
        "query claims 2**40 items", MemoryError, "std::bad_alloc", marks=NO_BAD_ALLOC, query=HugeLen(2**40)
    ),
    search_case("query claims 2**62 items", ValueError, "vector::reserve", query=HugeLen()),
    search_case("query empty", ValueError, "Query size (0) does not match engine dimensions (4).", query=[]),
    search_case(
        "query 10**6 long",
        ValueError,
        "Query size (1000000) does not match engine dimensions (4).",
        query=np.zeros(10**6),
    ),
    search_case("max_results -1", TypeError, BAD_CALL, max_results=-1),
    search_case("max_results 2**64", TypeError, BAD_CALL, max_results=2**64),
    search_case("max_results float", TypeError, BAD_CALL, max_results=3.0),
    search_case("max_results nan", TypeError, BAD_CALL, max_results=math.nan),
    search_case("max_results inf", TypeError, BAD_CALL, max_results=math.inf),
    search_case("max_results None", TypeError, BAD_CALL, max_results=None),
    search_case("max_results str", TypeError, BAD_CALL, max_results="3"),
    search_case("max_results raising __index__", TypeError, BAD_CALL, max_results=RaisingIndex()),
    search_case("metric int", TypeError, BAD_CALL, similarity_metric=0),
    search_case("metric None", TypeError, BAD_CALL, similarity_metric=None),
    search_case("metric str", TypeError, BAD_CALL, similarity_metric="COSINE"),
    search_case("metric float", TypeError, BAD_CALL, similarity_metric=1.0),
    search_case("diagnostics str", TypeError, BAD_CALL, show_diagnostics="yes"),
    search_case("diagnostics empty list", TypeError, BAD_CALL, show_diagnostics=[]),
    search_case("diagnostics list", TypeError, BAD_CALL, show_diagnostics=[1]),
    search_case("diagnostics object", TypeError, BAD_CALL, show_diagnostics=object()),
    search_case("diagnostics raising __bool__", TypeError, BAD_CALL, show_diagnostics=RaisingBool()),
    search_case("unknown keyword", TypeError, BAD_CALL, k=3),
]


@pytest.mark.parametrize("kwargs, exc, text", SEARCH_CASES)
def test_search_refuses(small_engine, still_usable, kwargs, exc, text):
    call = {"query": SMALL_QUERY, **kwargs}
    with pytest.raises(exc) as info:
        small_engine.vector_search(**call)
    if text == BAD_CALL:  # then the signature and the arguments given
        assert str(info.value).startswith(f"vector_search(): {BAD_CALL}. "), info.value
    else:
        assert text in str(info.value)


def test_search_refuses_missing_and_extra_arguments(small_engine, still_usable):
    with pytest.raises(TypeError):
        small_engine.vector_search()
    with pytest.raises(TypeError):
        small_engine.vector_search(SMALL_QUERY, 1, COS, True, 5)


ACCEPTED_EXTREMES = [
    # (id, kwargs, check on the result)
    ("max_results 2**64-1", {"max_results": 2**64 - 1}, lambda r: len(r.matches) == 6),
    ("max_results numpy uint64 max", {"max_results": np.uint64(2**64 - 1)}, lambda r: len(r.matches) == 6),
    (
        "metric 2**31-1",
        {"similarity_metric": SimilarityMetric(2**31 - 1), "show_diagnostics": True},
        lambda r: r.diagnostics.similarity_metric_used == "Dot Product",
    ),
    (
        "metric -2**31",
        {"similarity_metric": SimilarityMetric(-(2**31)), "show_diagnostics": True},
        lambda r: r.diagnostics.similarity_metric_used == "Dot Product",
    ),
    (
        "query of NaN",
        {"query": [math.nan] * SMALL_DIMS},
        lambda r: all(math.isnan(m.score) for m in r.matches),
    ),
    # 1e300 rounds to inf: inf * 1 = inf, inf * 0 = NaN, inf * -1 = -inf.
    (
        "query beyond float32",
        {"query": [1e300, 0, 0, 0]},
        lambda r: sorted(repr(m.score) for m in r.matches) == ["-inf", "inf", "inf", "nan", "nan", "nan"],
    ),
    (
        "query of float64 max, cosine",
        {"query": [1.7976931348623157e308] * SMALL_DIMS, "similarity_metric": COS},
        lambda r: all(math.isnan(m.score) for m in r.matches),
    ),
    (
        "query of subnormals, euclidean",
        {"query": [1e-45] * SMALL_DIMS, "similarity_metric": EUC},
        lambda r: len(r.matches) == 6,
    ),
]


@pytest.mark.parametrize(
    "kwargs, check", [c[1:] for c in ACCEPTED_EXTREMES], ids=[c[0] for c in ACCEPTED_EXTREMES]
)
def test_search_accepts_extreme_values(small_engine, still_usable, kwargs, check):
    result = small_engine.vector_search(**{"query": SMALL_QUERY, **kwargs})
    assert check(result)


@pytest.mark.parametrize(
    "query",
    [
        [0.5, 2],
        (0.5, 2.0),
        array.array("f", [0.5, 2]),
        np.array([0.5, 2], dtype=np.float64),
        (x for x in [0.5, 2]),
        map(float, [0.5, 2]),
        [AsFloat(0.5), AsIndex(2)],
        {0: 0.5, 1: 2}.values(),
    ],
)
def test_accepted_query_kinds_give_the_same_result(engine_of, query):
    engine = engine_of([[1, 0], [0, 1], [2, 2]])
    assert pairs(engine.vector_search(query, 3)) == [(2, 5.0), (1, 2.0), (0, 0.5)]


def test_query_items_are_rounded_to_single_precision(engine_of):
    (match,) = engine_of([[1.0]]).vector_search([0.1], 1).matches
    assert match.score == f32(0.1)


@pytest.mark.parametrize(
    "flag, gathered",
    [(None, False), (0, False), (1, True), (np.bool_(True), True), (0.0, False), (math.nan, True)],
)
def test_show_diagnostics_conversion(small_engine, still_usable, flag, gathered):
    diagnostics = small_engine.vector_search(SMALL_QUERY, 1, DOT, flag).diagnostics
    assert (diagnostics.total_vectors == 6) is gathered
    assert (diagnostics.similarity_metric_used == "Dot Product") is gathered


def test_wrong_query_length_message(engine_of):
    engine = engine_of(np.zeros((3, 4)))
    with pytest.raises(ValueError) as info:
        engine.vector_search([1, 2, 3], 1)
    assert str(info.value) == "Query size (3) does not match engine dimensions (4)."
    with pytest.raises(ValueError, match=r"^Query size \(0\) does not match engine dimensions \(4\)\.$"):
        engine.vector_search([], 1)


def test_zero_max_results_returns_at_once(engine_of):
    engine = engine_of(np.zeros((3, 4)))
    for query in ([1, 2, 3, 4], [1, 2, 3]):  # a wrong length is not reported
        result = engine.vector_search(query, 0, COS, True)
        d = result.diagnostics
        assert result.matches == []
        assert (d.search_time, d.total_vectors, d.vectors_per_second, d.similarity_metric_used) == (
            0.0,
            0,
            0.0,
            None,
        )


@pytest.mark.parametrize(
    "metric, name",
    [
        (COS, "Cosine Similarity"),
        (EUC, "Euclidean Distance"),
        (DOT, "Dot Product"),
        (SimilarityMetric(7), "Dot Product"),
    ],
)
def test_diagnostics_when_asked(engine_of, metric, name):
    engine = engine_of(np.ones((50, 3)))
    d = engine.vector_search([1, 2, 3], 3, metric, True).diagnostics
    assert d.similarity_metric_used == name
    assert d.total_vectors == 50
    assert d.search_time >= 0.0
    if d.search_time > 0:
        assert d.vectors_per_second == f32(50 / d.search_time)
    else:
        assert d.vectors_per_second == 0.0


def test_out_of_range_metric_ranks_as_dot_product(engine_of):
    engine = engine_of([[3, 0], [0, 1], [1, 1]])
    odd = SimilarityMetric(5)
    assert pairs(engine.vector_search([1, 2], 3, odd)) == pairs(engine.vector_search([1, 2], 3, DOT))
    assert pairs(engine.vector_search([1, 2], 3, SimilarityMetric(0))) == pairs(
        engine.vector_search([1, 2], 3, COS)
    )


def test_each_metric_on_a_small_file(engine_of):
    engine = engine_of([[1, 0, 0], [0, 2, 0], [1, 1, 1], [-1, 0, 0], [0, 0, 0]])
    q = [1.0, 0.5, 0.0]
    s = np.sqrt
    r = np.float32(s(np.float32(1.25)))  # |q|, and the distance of rows 2 and 4
    assert pairs(engine.vector_search(q, 5, DOT)) == [(2, 1.5), (0, 1.0), (1, 1.0), (4, 0.0), (3, -1.0)]
    assert pairs(engine.vector_search(q, 5, EUC)) == [
        (0, 0.5),
        (4, f32(r)),
        (2, f32(r)),
        (1, f32(s(np.float32(3.25)))),
        (3, f32(s(np.float32(4.25)))),
    ]
    assert pairs(engine.vector_search(q, 5, COS)) == [
        (0, f32(np.float32(1) / (np.float32(1) * r))),
        (2, f32(np.float32(1.5) / (np.float32(s(np.float32(3))) * r))),
        (1, f32(np.float32(1) / (np.float32(2) * r))),
        (4, 0.0),  # a zero vector scores 0, not NaN
        (3, f32(np.float32(-1) / (np.float32(1) * r))),
    ]
