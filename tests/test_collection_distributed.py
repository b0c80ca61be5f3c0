"""ShardedIndex.from_collection: a collection's segments searched on a local
Dask cluster, as of the snapshot, with external ids and the same filters."""

import numpy as np
import pytest

pytest.importorskip(
    "distributed", reason="Dask's distributed scheduler is not installed (pip install '.[distributed]')"
)

import dask  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

from quillmar import Collection, SimilarityMetric  # noqa: E402
from quillmar.distributed import ShardedIndex  # noqa: E402

DIMS = 6


@pytest.fixture(scope="module")
def client():
    with (
        dask.config.set({"distributed.scheduler.work-stealing": False}),
        LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0", silence_logs=50
        ) as cluster,
        Client(cluster) as c,
    ):
        yield c


@pytest.fixture
def collection(tmp_path):
    """Three segments of distinct random vectors (no equal scores), shuffled
    ids, a metadata column, and deleted rows in two segments."""
    rng = np.random.default_rng(9)
    c = Collection.create(tmp_path / "c", DIMS, metadata={"tag": "integer"})
    for n in (90, 60, 40):  # each smaller than the one before: not merged
        ids = rng.choice(10**6, n, replace=False) + 10**6 * len(c._state.snapshot.segments)
        c.add(rng.standard_normal((n, DIMS)), ids=ids, metadata={"tag": rng.integers(0, 4, n)})
    c.delete(np.concatenate([c._state.snapshot.segments[0].ids[::5], c._state.snapshot.segments[2].ids[:30]]))
    yield c
    c.close()


@pytest.mark.parametrize("metric", [SimilarityMetric.DOT_PRODUCT, SimilarityMetric.EUCLIDEAN])
def test_from_collection_equals_the_collection_search(client, collection, metric):
    c = collection
    queries = np.random.default_rng(1).standard_normal((3, DIMS)).astype(np.float32)
    index = ShardedIndex.from_collection(c.path, client)
    try:
        live = c._state.snapshot.live_ids()
        cases = [
            dict(),
            dict(where="tag < ?", params=(2,)),
            dict(allow=np.array(live[::3])),
            dict(allow=[live[:4], None, np.array([], np.int64)], where="tag != 3"),
        ]
        for kwargs in cases:
            for k in (1, 10, 500):
                got = index.search(queries, k, metric, **kwargs)
                want = c.search(queries, k, metric, **kwargs)
                np.testing.assert_array_equal(got[0], want[0])
                assert got[1].tobytes() == want[1].tobytes()
        # A snapshot: later writes do not show.
        before = index.search(queries, 5, metric)
        c.add(np.full((2, DIMS), 100.0))
        after = index.search(queries, 5, metric)
        np.testing.assert_array_equal(after[0], before[0])
    finally:
        index.close()


def test_a_segment_removed_under_it_names_the_shard(client, collection, tmp_path):
    c = collection
    index = ShardedIndex.from_collection(c.path, client)
    try:
        c.compact()  # replaces segments 0 and 2
        c.close()
        with Collection(c.path, "w"):  # the next writer removes the replaced files
            pass
        with pytest.raises(RuntimeError, match=r"shard 0 \(.*seg-00000000\.bin\).*gone"):
            index.search(np.ones(DIMS), 3)
    finally:
        index.close()


@pytest.mark.parametrize("metric", [SimilarityMetric.DOT_PRODUCT, SimilarityMetric.EUCLIDEAN])
def test_from_collection_range_search_equals_the_collection_range_search(client, collection, metric):
    # Fault pinned: the shards' range search returned raw segment rows,
    # deleted ones included, instead of the live rows' ids.
    c = collection
    queries = np.random.default_rng(2).standard_normal((3, DIMS)).astype(np.float32)
    threshold = 0.0 if metric == SimilarityMetric.DOT_PRODUCT else 4.0
    index = ShardedIndex.from_collection(c.path, client)
    try:
        live = c._state.snapshot.live_ids()
        for kwargs in (dict(), dict(where="tag < ?", params=(2,)), dict(allow=[live[:9], None, live[5:]])):
            got = index.range_search(queries, threshold, metric, **kwargs)
            want = c.range_search(queries, threshold, metric, **kwargs)
            assert want[1].size > 0 and set(want[1]) <= set(live)
            for g, w in zip(got, want):
                np.testing.assert_array_equal(g, w)
            assert got[2].tobytes() == want[2].tobytes()
    finally:
        index.close()


@pytest.mark.parametrize("dtype", ["float16", "bfloat16", "int8"])
def test_from_collection_searches_every_stored_type(client, tmp_path, dtype):
    rng = np.random.default_rng(4)
    c = Collection.create(tmp_path / "c", DIMS, dtype=dtype)
    try:
        for n in (30, 12):
            c.add(rng.integers(-20, 20, (n, DIMS)))
        c.delete(np.arange(0, 42, 4))
        queries = rng.standard_normal((2, DIMS)).astype(np.float32)
        with ShardedIndex.from_collection(c.path, client) as index:
            got, want = index.search(queries, 50), c.search(queries, 50)
            np.testing.assert_array_equal(got[0], want[0])
            assert got[1].tobytes() == want[1].tobytes()
            got, want = index.range_search(queries, 0.0), c.range_search(queries, 0.0)
            for g, w in zip(got, want):
                np.testing.assert_array_equal(g, w)
    finally:
        c.close()
