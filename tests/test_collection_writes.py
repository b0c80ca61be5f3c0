"""Collections under application use: segments merged as they are written
(their count stays logarithmic whatever the history, every search exact),
and one Collection object shared by many threads."""

import math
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
