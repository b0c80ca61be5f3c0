"""The one search front: every search (Index, Collection, ShardedIndex and a
collection's shards) refuses the same bad argument with the same exception
and the same words, and shapes its result the same way."""

from __future__ import annotations

import re

import numpy as np
import pytest

from quillmar import Collection, Index

DIMS = 4
ROWS = np.arange(40, dtype=np.float32).reshape(10, DIMS) / 7


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("front")
    ROWS.tofile(folder / "rows.bin")
    with Collection.create(folder / "c", DIMS) as c:
        c.add(ROWS)
    return folder


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed", reason="needs the 'distributed' extra")
    with (
        distributed.LocalCluster(
            n_workers=1, processes=True, threads_per_worker=1, dashboard_address=":0", silence_logs=50
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


def _index(files, request):
    return Index(files / "rows.bin", DIMS)


def _collection(files, request):
    return Collection(files / "c")


# The client first: without the distributed extra its fixture skips, before
# quillmar.distributed would refuse to import.
def _sharded(files, request):
    client = request.getfixturevalue("client")
    from quillmar.distributed import ShardedIndex

    return ShardedIndex(client, [str(files / "rows.bin")], DIMS)


def _collection_shards(files, request):
    client = request.getfixturevalue("client")
    from quillmar.distributed import ShardedIndex

    return ShardedIndex.from_collection(files / "c", client)


FRONTS = {
    "Index": _index,
    "Collection": _collection,
    "ShardedIndex": _sharded,
    "CollectionShards": _collection_shards,
}

GOOD = np.ones(DIMS)
# (method, arguments, exception, message): the same for every front.
BAD_CALLS = [
    ("search", (np.ones(3), 2), ValueError, "Query size (3) does not match engine dimensions (4)."),
    ("search", ("abcd", 2), TypeError, "queries must be numbers, not str"),
    ("search", ([[1, 2], [3]], 2), ValueError, "queries must be a 1-D or 2-D array of numbers"),
    ("search", (GOOD, -1), ValueError, "k must be at least 0, got -1"),
    ("search", (GOOD, 1.5), TypeError, "k must be an int, not float"),
    ("search", (GOOD, True), TypeError, "k must be an int, not bool"),
    ("search", (GOOD, 2, "manhattan"), ValueError, "unknown metric 'manhattan'"),
    ("search", (GOOD, 2, 7), ValueError, "unknown metric 7"),
    ("search", (GOOD, 2, 1.0), TypeError, "metric must be a SimilarityMetric"),
    ("range_search", (GOOD, float("nan")), ValueError, "threshold must be a number, not NaN"),
    ("range_search", (GOOD, "0.5"), TypeError, "threshold must be a real number, not str"),
    ("range_search", (GOOD, None), TypeError, "threshold must be a real number, not NoneType"),
    ("range_search", (GOOD, True), TypeError, "threshold must be a real number, not bool"),
    (
        "range_search",
        (np.ones((2, 5)), 0.5),
        ValueError,
        "Query size (5) does not match engine dimensions (4).",
    ),
    ("range_search", (GOOD, 0.5, "l3"), ValueError, "unknown metric 'l3'"),
]


@pytest.fixture(params=list(FRONTS))
def front(request, files):
    searcher = FRONTS[request.param](files, request)
    yield searcher
    searcher.close()


@pytest.mark.parametrize(("method", "args", "error", "words"), BAD_CALLS)
def test_every_front_refuses_a_bad_argument_alike(front, method, args, error, words):
    # Fault pinned: Collection.range_search(q, nan) returned no matches.
    with pytest.raises(error, match=f"^{re.escape(words)}") as raised:
        getattr(front, method)(*args)
    assert type(raised.value) is error


def test_every_front_shapes_its_results_alike(front):
    # Ids 0..9 are both the rows of the file and the collection's ids.
    ids, scores = front.search(GOOD, 3)
    assert ids.shape == scores.shape == (3,) and ids.dtype == np.int64 and scores.dtype == np.float32
    np.testing.assert_array_equal(ids, [9, 8, 7])
    many_ids, many_scores = front.search(np.stack([GOOD, -GOOD]), 20)
    assert many_ids.shape == many_scores.shape == (2, 10)
    np.testing.assert_array_equal(many_ids[0], np.arange(10)[::-1])
    lims, found, found_scores = front.range_search(GOOD, float(ROWS[8] @ GOOD))
    np.testing.assert_array_equal(lims, [0, 2])
    np.testing.assert_array_equal(found, [9, 8])
    assert found_scores.tobytes() == scores[:2].tobytes()
