"""Randomised check of vector_search against a plain Python search.

The model below scores every vector with numpy.float32 scalars, one rounded
operation at a time in component order, keeps the best k in a binary heap
that follows the engine's push and pop steps, and extracts best first. The
engine (whatever block kernels this CPU selects) must agree on every index,
the order and the score bits. Examples come from a fixed seed.
"""

import math
import tempfile
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import quillmar_core as qc
from helpers import bits, same_score

F32 = np.float32
COSINE, EUCLIDEAN, DOT = 0, 1, 2
METRICS = {
    COSINE: qc.SimilarityMetric.COSINE,
    EUCLIDEAN: qc.SimilarityMetric.EUCLIDEAN,
    DOT: qc.SimilarityMetric.DOT_PRODUCT,
}


def model_score(metric, q, v, query_norm):
    if metric == COSINE:
        dot = F32(0.0)
        ss = F32(0.0)
        for x, y in zip(v, q):
            dot = F32(dot + F32(x * y))
            ss = F32(ss + F32(x * x))
        if query_norm == 0 or ss == 0:
            return F32(0.0)
        return F32(dot / F32(np.sqrt(ss) * query_norm))
    s = F32(0.0)
    if metric == EUCLIDEAN:
        for x, y in zip(v, q):
            t = F32(x - y)
            s = F32(s + F32(t * t))
        return F32(np.sqrt(s))
    for x, y in zip(v, q):
        s = F32(s + F32(y * x))
    return s


class ModelHeap:
    """The engine's bounded heap: worst kept match on top, same sift steps."""

    def __init__(self, higher_is_better):
        self.h = []
        self.higher = higher_is_better

    def better(self, a, b):  # a strictly better than b; a NaN is worse than every number
        if math.isnan(a[1]):
            return False
        if math.isnan(b[1]):
            return True
        return a[1] > b[1] if self.higher else a[1] < b[1]

    def raise_(self, hole, m):
        while hole > 0:
            parent = (hole - 1) // 2
            if not self.better(self.h[parent], m):
                break
            self.h[hole] = self.h[parent]
            hole = parent
        self.h[hole] = m

    def push(self, m):
        self.h.append(m)
        self.raise_(len(self.h) - 1, m)

    def pop(self):
        n = len(self.h)
        if n == 1:
            self.h.pop()
            return
        v = self.h[n - 1]
        b = n - 1
        limit = (b - 1) // 2
        hole = idx = 0
        while idx < limit:
            idx = 2 * idx + 2
            if self.better(self.h[idx], self.h[idx - 1]):
                idx -= 1
            self.h[hole] = self.h[idx]
            hole = idx
        if idx == limit and b % 2 == 0:
            self.h[hole] = self.h[b - 1]
            hole = b - 1
        self.raise_(hole, v)
        self.h.pop()


def model_search(vectors, query, k, metric):
    if k == 0 or len(vectors) == 0:
        return []
    query_norm = F32(0.0)
    if metric == COSINE:
        s = F32(0.0)
        for x in query:
            s = F32(s + F32(x * x))
        query_norm = F32(np.sqrt(s))
    heap = ModelHeap(metric != EUCLIDEAN)
    for i, v in enumerate(vectors):
        m = (i, model_score(metric, query, v, query_norm))
        if len(heap.h) < k:
            heap.push(m)
        elif heap.better(m, heap.h[0]):
            heap.pop()
            heap.push(m)
    out = [None] * len(heap.h)
    for pos in range(len(out) - 1, -1, -1):
        out[pos] = heap.h[0]
        heap.pop()
    return out


# Component values: small integers (many exact ties), ordinary floats, and the
# special values (signed zeros, subnormals, overflowing squares, inf, NaN).
component = st.one_of(
    st.integers(-3, 3).map(float),
    st.floats(-4.0, 4.0, width=32),
    st.sampled_from(
        [
            0.0,
            -0.0,
            1e-45,
            -1e-45,
            1e-40,
            2.0**-75,
            1e20,
            -1e20,
            3e38,
            float("inf"),
            float("-inf"),
            float("nan"),
        ]
    ),
    st.floats(width=32, allow_nan=True, allow_infinity=True),
)


@st.composite
def random_search(draw):
    d = draw(st.integers(1, 20))
    n = draw(st.one_of(st.integers(1, 40), st.integers(120, 280)))
    # Few special values in most cases, so that not every score is NaN.
    plain = st.one_of(st.integers(-3, 3).map(float), st.floats(-4.0, 4.0, width=32))
    values = (
        st.one_of(plain, plain, plain, plain, plain, plain, plain, component)
        if draw(st.booleans())
        else component
    )
    rows = draw(st.lists(st.lists(values, min_size=d, max_size=d), min_size=1, max_size=min(n, 40)))
    # Repeat the drawn rows to reach n vectors: exact duplicates, so ties.
    vectors = [rows[i % len(rows)] if i < len(rows) or draw(st.booleans()) else rows[0] for i in range(n)]
    query = draw(st.one_of(st.lists(values, min_size=d, max_size=d), st.just([0.0] * d)))
    k = draw(st.sampled_from([0, 1, 2, 3, 10, 100, n, n + 3]))
    metric = draw(st.sampled_from([COSINE, EUCLIDEAN, DOT]))
    return d, vectors, query, k, metric


@settings(
    derandomize=True,
    max_examples=150,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(case=random_search())
def test_search_agrees_with_the_model(case):
    d, vectors, query, k, metric = case
    data = np.asarray(vectors, dtype="<f4").reshape(len(vectors), d)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "v.bin"
        data.tofile(path)
        engine = qc.VectorSearchEngine(str(path), d)
        got = engine.vector_search(query, k, METRICS[metric], False).matches
        got = [(m.index, m.score) for m in got]
        del engine
    q32 = [F32(x) for x in query]
    rows32 = [[F32(x) for x in row] for row in data.tolist()]
    with np.errstate(all="ignore"):
        want = model_search(rows32, q32, k, metric)
    assert [i for i, _ in got] == [i for i, _ in want]
    for (i, a), (_, b) in zip(got, want):
        assert same_score(a, float(b)), (i, a, float(b))


@pytest.mark.parametrize("metric", [COSINE, EUCLIDEAN, DOT])
def test_model_matches_known_scores(metric):
    # The model itself is pinned to hand-checked values, so that a wrong
    # model cannot agree with a wrong engine.
    q = [F32(1), F32(2), F32(3)]
    v = [F32(4), F32(5), F32(6)]
    qn = F32(np.sqrt(F32(14)))
    expected = {COSINE: F32(0.9746318), EUCLIDEAN: F32(np.sqrt(F32(27))), DOT: F32(32)}[metric]
    assert bits(model_score(metric, q, v, qn)) == bits(expected)


def test_model_heap_tie_order():
    # Ten equal scores, k = 10: the engine's documented order.
    rows = [[F32(1.0)] for _ in range(12)]
    got = [i for i, _ in model_search(rows, [F32(1.0)], 10, DOT)]
    assert got == [3, 1, 4, 7, 5, 8, 9, 6, 2, 0]
