"""Sharded search on a Dask cluster of two worker processes: exactness against
one quillmar.Index over the concatenated file (by the tie rule), errors that
name the shard, workers that die (one, or every worker of a cluster of one or
two), shard files replaced under the cache."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures import TimeoutError as FuturesTimeout

import numpy as np
import pytest

pytest.importorskip(
    "distributed", reason="Dask's distributed scheduler is not installed (pip install '.[distributed]')"
)

import dask  # noqa: E402
from distributed import Client, Event, LocalCluster  # noqa: E402

import quillmar  # noqa: E402
from helpers import ROOT  # noqa: E402
from quillmar import SimilarityMetric  # noqa: E402
from quillmar.distributed import ShardedIndex  # noqa: E402
from quillmar.distributed import _cluster as qd  # noqa: E402

METRICS = [SimilarityMetric.DOT_PRODUCT, SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN]
# Shard sizes that are multiples of no block or lane width; 1 is a shard of one vector.
SIZES = [37, 211, 1, 130]


@pytest.fixture(scope="module")
def client():
    # Work stealing off, so that where a task runs is decided once: the tests
    # that kill a worker queue the search's tasks behind a blocking task on it,
    # and stealing would move them (they may run elsewhere, for the retry) to
    # the idle worker, and the search would end without the dead worker.
    with (
        dask.config.set({"distributed.scheduler.work-stealing": False}),
        LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0", silence_logs=50
        ) as cluster,
        Client(cluster) as c,
    ):
        yield c


def wait_for_two_workers(client):
    client.wait_for_workers(2, timeout=60)


# --- the exactness rule --------------------------------------------------------


def score_groups(scores):
    """Positions of each distinct score of a row by value (NaN as one value, +0 as -0)."""
    groups = {}
    for position, s in enumerate(scores.tolist()):
        groups.setdefault("nan" if s != s else s + 0.0, []).append(position)
    return groups


def check_rule(ids, scores, ref_ids, ref_scores, all_scores):
    """Sharded (ids, scores) against the single index's, by the merge rule.

    all_scores[q] maps every stored vector's global index to its score for
    query q, so that members of the group cut at k are checked too."""
    assert ids.shape == scores.shape == ref_ids.shape and ids.dtype == np.int64
    assert scores.dtype == np.float32
    assert np.array_equal(scores, ref_scores, equal_nan=True), "scores differ"
    for q in range(ids.shape[0]):
        row, ref = ids[q].tolist(), ref_ids[q].tolist()
        assert len(set(row)) == len(row), f"query {q}: an index returned twice"
        got = np.array([all_scores[q][i] for i in row], dtype=np.float32)
        assert np.array_equal(got, scores[q], equal_nan=True), f"query {q}: an index with another score"
        if not row:
            continue
        last = float(scores[q][-1])
        for value, positions in score_groups(scores[q]).items():
            if value == "nan" and last != last or value == last:
                continue  # the group the cut at k touches
            assert {row[p] for p in positions} == {ref[p] for p in positions}, (q, value)


@pytest.mark.parametrize(
    "case, ok",
    [
        ("same", True),
        ("tie swapped", True),  # equal scores in another order
        ("cut member", True),  # another member of the group cut at k
        ("distinct swapped", False),
        ("wrong member", False),  # an index whose score is not the one shown
    ],
)
def test_check_rule_accepts_what_the_rule_allows_and_nothing_else(case, ok):
    all_scores = [{0: 3.0, 1: 2.0, 2: 2.0, 3: 1.0, 4: 1.0, 5: 0.5}]
    ref_ids, ref_scores = np.array([[0, 1, 2, 3]]), np.array([[3, 2, 2, 1]], dtype=np.float32)
    ids = {
        "same": [0, 1, 2, 3],
        "tie swapped": [0, 2, 1, 3],
        "cut member": [0, 1, 2, 4],
        "distinct swapped": [1, 0, 2, 3],
        "wrong member": [0, 1, 5, 3],
    }[case]
    got = np.array([ids], dtype=np.int64), np.array([[3, 2, 2, 1]], dtype=np.float32)
    if case == "distinct swapped":
        got = got[0], np.array([[2, 3, 2, 1]], dtype=np.float32)
    if ok:
        check_rule(*got, ref_ids, ref_scores, all_scores)
    else:
        with pytest.raises(AssertionError):
            check_rule(*got, ref_ids, ref_scores, all_scores)


def make_data(kind, rows, seed):
    rng = np.random.default_rng(seed)
    if kind == "continuous":
        return rng.standard_normal((rows, 19)).astype(np.float32)
    # Few distinct values: most scores tie. Zero vectors, -0.0 and NaN rows too.
    data = rng.integers(-1, 2, (rows, 5)).astype(np.float32)
    data[3] = 0.0
    data[7] = -0.0
    data[rng.choice(rows, 4, replace=False)] = np.nan
    return data


def make_queries(kind, nq, dimensions, seed):
    rng = np.random.default_rng(seed)
    if kind == "continuous":
        return rng.standard_normal((nq, dimensions)).astype(np.float32)
    return rng.integers(-1, 2, (nq, dimensions)).astype(np.float32)


@pytest.fixture
def layout(tmp_path):
    """Writes `data` as shards in one of three forms; returns the shard list and
    the rows they stand for, in concatenation order."""

    def make(data, form):
        if form == "files":
            shards, bounds = [], np.cumsum([0] + SIZES)
            for i in range(len(SIZES)):
                path = tmp_path / f"part-{i}.bin"
                data[bounds[i] : bounds[i + 1]].astype("<f4").tofile(path)
                shards.append(str(path) if i % 2 else path)  # str and os.PathLike
            return shards, data
        big = tmp_path / "all.bin"
        data.astype("<f4").tofile(big)
        if form == "ranges":
            bounds = np.cumsum([0] + SIZES)
            return [(big, int(bounds[i]), SIZES[i]) for i in range(len(SIZES))], data
        # Overlapping ranges with a gap, plus a whole file: the concatenation still decides.
        ranges = [(100, 60), (120, 90), (0, 1), (300, 79)]
        extra = tmp_path / "extra.bin"
        data[:13].astype("<f4").tofile(extra)
        shards = [(str(big), f, c) for f, c in ranges] + [extra]
        rows = np.concatenate([data[f : f + c] for f, c in ranges] + [data[:13]])
        return shards, rows

    return make


@pytest.mark.parametrize("form", ["files", "ranges", "overlaps"])
@pytest.mark.parametrize("kind", ["continuous", "ties"])
def test_matches_one_index_over_the_concatenation(client, tmp_path, layout, kind, form):
    data = make_data(kind, sum(SIZES), seed=11)
    shards, rows = layout(data, form)
    whole = tmp_path / "concatenated.bin"
    rows.astype("<f4").tofile(whole)
    with (
        quillmar.Index(whole, data.shape[1]) as single,
        ShardedIndex(client, shards, data.shape[1]) as sharded,
    ):
        assert sharded.total_vectors == single.total_vectors == len(rows)
        total = single.total_vectors
        for metric in METRICS:
            queries = make_queries(kind, 50, data.shape[1], seed=int(metric) + 5)
            all_ids, all_scores = single.search(queries, total, metric)
            table = [dict(zip(i.tolist(), s.tolist())) for i, s in zip(all_ids, all_scores)]
            # k below, at and above a shard's size (37, 211, 1, 130), and above the total.
            for nq, k in [(50, 0), (50, 5), (50, 37), (50, 250), (50, total + 3), (1, 5), (1, 250)]:
                got = sharded.search(queries[:nq], k, metric)
                want = single.search(queries[:nq], k, metric)
                check_rule(*got, *want, table[:nq])
            # A 1-D query gives 1-D results, as the local index does.
            ids, scores = sharded.search(queries[0], 7, metric)
            assert ids.shape == scores.shape == (7,)
            check_rule(
                ids[None], scores[None], *(a[None] for a in single.search(queries[0], 7, metric)), table[:1]
            )


def test_nan_scores_come_last_and_hide_no_number(client, write_bin):
    # Shard 0 holds only NaN vectors; the numbers of shard 1 must all rank above them.
    nan_shard = write_bin(np.full((6, 2), np.nan), "nan.bin")
    num_shard = write_bin([[1, 0], [3, 0], [2, 0]], "num.bin")
    with ShardedIndex(client, [nan_shard, num_shard], 2) as index:
        for metric, order in [
            ("dot_product", [7, 8, 6]),
            ("EUCLIDEAN", [6, 8, 7]),
            ("ip", [7, 8, 6]),
            ("L2", [6, 8, 7]),
            (np.int64(1), [6, 8, 7]),
            (2, [7, 8, 6]),
        ]:
            ids, scores = index.search([1, 0], 5, metric)
            assert ids[:3].tolist() == order
            assert np.isnan(scores[3:]).all() and not np.isnan(scores[:3]).any()


def test_large_queries_travel_scattered_and_give_the_same_answer(client, tmp_path, layout, monkeypatch):
    data = make_data("continuous", sum(SIZES), seed=3)
    shards, _ = layout(data, "files")
    queries = make_queries("continuous", 50, data.shape[1], seed=4)
    with ShardedIndex(client, shards, data.shape[1]) as index:
        inline = index.search(queries, 20, "cosine")
        monkeypatch.setattr(qd, "_SCATTER_BYTES", 0)
        scattered = index.search(queries, 20, "cosine")
    np.testing.assert_array_equal(inline[0], scattered[0])
    np.testing.assert_array_equal(inline[1], scattered[1])


# --- errors ----------------------------------------------------------------------


def within_a_minute(call):
    """call(), run on a thread so that a hang fails the test instead of the run."""
    with ThreadPoolExecutor(1) as pool:
        future = pool.submit(call)
        try:
            return future.result(timeout=60)
        except FuturesTimeout:
            pytest.fail("still running after 60 s")


def local_error(make):
    with pytest.raises(Exception) as info:
        make()
    return info.value


@pytest.mark.parametrize(
    "bad, label",
    [
        ("missing", "shard 1 ({path})"),
        ("wrong width", "shard 1 ({path})"),
        ("extension", "shard 1 ({path})"),
        ("empty range", "shard 1 ({path}, first_row 2, row_count 0)"),
        ("range past the end", "shard 1 ({path}, first_row 9, row_count 2)"),
        ("range beyond any file", "shard 1 ({path}, first_row 18446744073709551616, row_count 1)"),
        ("negative range", "shard 1 ({path}, first_row -1, row_count 2)"),
        ("fifo", "shard 1 ({path})"),
        ("directory", "shard 1 ({path})"),
    ],
)
def test_a_shard_that_cannot_be_opened_fails_construction_naming_it(client, write_bin, tmp_path, bad, label):
    good = write_bin(np.zeros((10, 4)), "good.bin")
    odd = write_bin(np.zeros(41), "odd.bin")  # 41 floats: no whole number of 4-float vectors
    shard, path, rows = {
        "missing": (tmp_path / "part-1.bin", tmp_path / "part-1.bin", None),
        "wrong width": (odd, odd, None),
        "extension": (tmp_path / "part-1.txt", tmp_path / "part-1.txt", None),
        "empty range": ((good, 2, 0), good, (2, 0)),
        "range past the end": ((good, 9, 2), good, (9, 2)),
        "range beyond any file": ((good, 2**64, 1), good, (2**64, 1)),
        "negative range": ((good, -1, 2), good, (-1, 2)),
        "fifo": (tmp_path / "fifo.bin", tmp_path / "fifo.bin", None),
        "directory": (tmp_path / "dir.bin", tmp_path / "dir.bin", None),
    }[bad]
    if bad == "fifo":
        os.mkfifo(path)  # no writer: an open that blocks would hang the worker
    elif bad == "directory":
        path.mkdir()
    expected = local_error(lambda: quillmar.Index(path, 4, rows=rows))
    assert type(expected) in (RuntimeError, ValueError, FileNotFoundError, IsADirectoryError, OSError)
    with pytest.raises(type(expected)) as info:
        within_a_minute(lambda: ShardedIndex(client, [good, shard, good], 4))
    if isinstance(expected, OSError):  # the shard goes before the system's text
        assert (info.value.errno, info.value.filename) == (expected.errno, expected.filename)
        assert info.value.strerror == f"{label.format(path=path)}: {expected.strerror}"
    else:
        assert str(info.value) == f"{label.format(path=path)}: {expected}"


def held(client, path):
    """The cache keys each worker holds for `path`."""
    return {
        worker: [key for key in keys if key[0] == str(path)]
        for worker, keys in client.run(
            lambda dask_worker: dask_worker.plugins[qd._PLUGIN_NAME].cached()
        ).items()
    }


def test_the_first_failing_shard_in_list_order_is_reported_and_nothing_stays_open(
    client, write_bin, tmp_path
):
    good = write_bin(np.zeros((3, 4)))
    with pytest.raises(
        FileNotFoundError, match=r"^\[Errno 2\] shard 1 \(.*b\.bin\): No such file or directory: "
    ):
        ShardedIndex(client, [good, tmp_path / "b.bin", good, tmp_path / "c.bin"], 4)
    assert all(keys == [] for keys in held(client, good).values())


@pytest.mark.parametrize(
    "shards, dimensions, error, message",
    [
        ([], 4, ValueError, "shards must name at least one shard"),
        ("a.bin", 4, TypeError, "shards must be a sequence"),
        (
            [("a.bin", 0)],
            4,
            TypeError,
            r"shard 0: expected a file name or \(file_name, first_row, row_count\)",
        ),
        ([("a.bin", 0, 1.5)], 4, TypeError, "shard 0: expected"),
        ([("a.bin", True, 1)], 4, TypeError, "shard 0: expected"),
        ([3], 4, TypeError, "shard 0: expected"),
        (["a.bin"], "4", TypeError, "^dimensions must be an int, not str$"),
        (["a.bin"], True, TypeError, "^dimensions must be an int, not bool$"),
        (["a.bin"], -3, ValueError, r"^Dimensions must be greater than 0\.$"),
        (
            ["a.bin"],
            2**64,
            OverflowError,
            "^dimensions must be at most 18446744073709551615, got 18446744073709551616$",
        ),
    ],
)
def test_malformed_arguments_fail_before_any_task(client, shards, dimensions, error, message):
    with pytest.raises(error, match=message):
        ShardedIndex(client, shards, dimensions)


@pytest.mark.parametrize(
    "queries, k, metric",
    [
        ([1, 2, 3], 2, "cosine"),  # wrong length
        ("abcd", 2, "cosine"),
        ([[1, 2, 3, 4], [1, 2]], 2, "cosine"),  # ragged
        ([1j, 2, 3, 4], 2, "cosine"),
        (np.zeros((1, 1, 4)), 2, "cosine"),
        ([1, 2, 3, 4], -1, "cosine"),
        ([1, 2, 3, 4], 2.0, "cosine"),
        ([1, 2, 3, 4], True, "cosine"),
        ([1, 2, 3, 4], 2, "manhattan"),
        ([1, 2, 3, 4], 2, 3),
        ([1, 2, 3, 4], 2, True),
        ([1, 2, 3, 4], 2, 1.0),
        (np.ones((4, 5)), 2, "l2"),
    ],
)
def test_search_argument_errors_are_the_local_index_errors(client, write_bin, queries, k, metric):
    path = write_bin(np.ones((5, 4)))
    expected = local_error(lambda: quillmar.Index(path, 4).search(queries, k, metric))
    with ShardedIndex(client, [path, path], 4) as index:
        with pytest.raises(type(expected)) as info:
            index.search(queries, k, metric)
    assert str(info.value) == str(expected)


def test_faiss_names_are_aliases(client, write_bin):
    path = write_bin(np.ones((5, 4)), "f.bin")
    with ShardedIndex(client, [path, (path, 1, 3)], 4) as index:
        assert len(index) == index.ntotal == index.total_vectors == 8
        assert index.d == index.dimensions == 4


def test_bool_query_values_are_0_and_1_as_in_the_local_index(client, write_bin):
    path = write_bin(np.arange(20.0).reshape(5, 4))
    queries = [[True, False, True, True], [np.False_, 1, 0.5, True]]
    with ShardedIndex(client, [(path, 0, 2), (path, 2, 3)], 4) as index:
        ids, scores = index.search(queries, 3)
    local_ids, local_scores = quillmar.Index(path, 4).search(np.asarray(queries, dtype=float), 3)
    assert np.array_equal(ids, local_ids) and np.array_equal(scores, local_scores)


def test_a_closed_index_refuses_searches_and_leaves_the_workers_caches(client, write_bin):
    path = write_bin(np.ones((5, 4)), "c.bin")
    index = ShardedIndex(client, [path], 4)
    assert sum(len(keys) for keys in held(client, path).values()) == 1
    index.close()
    index.close()
    assert all(keys == [] for keys in held(client, path).values())
    with pytest.raises(ValueError, match="^the index is closed$"):
        index.search([1, 2, 3, 4])


def test_shards_are_spread_over_the_workers_and_searched_where_they_were_opened(client, write_bin):
    paths = [write_bin(np.full((3, 2), i), f"spread-{i}.bin") for i in range(4)]

    def holders():
        return {str(path): sorted(w for w, keys in held(client, path).items() if keys) for path in paths}

    with ShardedIndex(client, paths, 2) as index:
        opened = holders()
        assert all(len(workers) == 1 for workers in opened.values())  # each shard on one worker
        assert sorted(w for workers in opened.values() for w in workers) == sorted(list(client.ncores()) * 2)
        for _ in range(3):
            assert index.search([1, 1], 3)[0].tolist() == [9, 10, 11]
        assert holders() == opened  # no shard opened a second time elsewhere


def test_a_cluster_without_workers_fails_at_once(write_bin):
    with LocalCluster(n_workers=0, processes=False, dashboard_address=":0") as cluster, Client(cluster) as c:
        with pytest.raises(RuntimeError, match="^the Dask cluster has no workers$"):
            ShardedIndex(c, [write_bin(np.ones((2, 2)))], 2)


def test_a_search_with_no_worker_left_fails_instead_of_waiting_for_ever(write_bin, monkeypatch):
    monkeypatch.setattr(qd, "_POLL_SECONDS", 0.1)
    monkeypatch.setattr(qd, "_NO_WORKERS_SECONDS", 0.5)
    path = write_bin(np.ones((2, 2)))
    with LocalCluster(n_workers=1, processes=False, dashboard_address=":0") as cluster, Client(cluster) as c:
        index = ShardedIndex(c, [path], 2)
        cluster.scale(0)
        deadline = time.monotonic() + 30
        while c.ncores():
            assert time.monotonic() < deadline, "the worker never left"
            time.sleep(0.05)
        with pytest.raises(RuntimeError, match=r"^the Dask cluster has had no workers for 0\.5 seconds$"):
            index.search([1, 1])
        # The search's tasks were cancelled, not left waiting for a worker.
        while c.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
            assert time.monotonic() < deadline, "tasks left on the scheduler"
            time.sleep(0.05)


# --- replaced files and dead workers -----------------------------------------------


def cached_objects(client, path):
    """id() of each worker's cached index for `path`."""

    def ids(dask_worker):
        plugin = dask_worker.plugins[qd._PLUGIN_NAME]
        return sorted(id(entry[0]) for key, entry in plugin._entries.items() if key[0] == path)

    return client.run(ids)


@pytest.mark.parametrize("new_rows", [3, 5], ids=["same size", "grown"])
def test_a_replaced_shard_file_is_reopened_at_the_next_search(client, write_bin, tmp_path, new_rows):
    first = write_bin([[1.0, 0.0]] * 2, "first.bin")
    second = write_bin([[5.0, 0.0], [0.5, 0.0], [2.0, 0.0]], "second.bin")
    with ShardedIndex(client, [first, second], 2) as index:
        assert index.search([1, 0], 2)[0].tolist() == [2, 4]
        before = cached_objects(client, str(second))
        assert index.search([1, 0], 2)[0].tolist() == [2, 4]
        assert cached_objects(client, str(second)) == before  # unchanged file: the cache is used
        fresh = tmp_path / "fresh.bin"
        np.array([[0.1, 0.0]] * (new_rows - 1) + [[9.0, 0.0]], dtype="<f4").tofile(fresh)
        os.replace(fresh, second)
        ids, scores = index.search([1, 0], 2)
        assert ids.tolist() == [2 + new_rows - 1, 0] and scores.tolist() == [9.0, 1.0]
        assert index.total_vectors == 2 + new_rows
        assert cached_objects(client, str(second)) != before


def test_a_shard_file_removed_from_under_the_cache_fails_the_search(client, write_bin):
    path = write_bin(np.ones((3, 2)), "gone.bin")
    with ShardedIndex(client, [path], 2) as index:
        index.search([1, 1])
        path.unlink()
        with pytest.raises(
            FileNotFoundError, match=r"^\[Errno 2\] shard 0 \(.*gone\.bin\): No such file or directory: "
        ):
            index.search([1, 1])


def kill_worker_during_search(client, index, queries):
    """Queues the search's tasks behind a blocking task on one worker, kills that
    worker's process, and returns what the search returned or raised."""
    pids = client.run(os.getpid)
    victim = sorted(pids)[0]
    release = Event()
    blocker = client.submit(release.wait, 60, workers=[victim], allow_other_workers=False, pure=False)
    outcome = {}

    def run():
        try:
            outcome["result"] = index.search(queries, 10, "euclidean")
        except Exception as error:  # noqa: BLE001 - reported to the test
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.monotonic() + 30
    while not any("_search_shard" in str(key) for key in client.processing().get(victim, ())):
        assert time.monotonic() < deadline, "the search never reached the worker"
        time.sleep(0.02)
    os.kill(pids[victim], signal.SIGKILL)
    thread.join(60)
    assert not thread.is_alive(), "the search hung after its worker died"
    release.set()
    client.cancel(blocker)
    wait_for_two_workers(client)
    return outcome


def sharded_fixture(tmp_path, rows=600, dimensions=8):
    data = np.random.default_rng(5).standard_normal((rows, dimensions)).astype(np.float32)
    whole = tmp_path / "whole.bin"
    data.astype("<f4").tofile(whole)
    shards = [(whole, 0, 101), (whole, 101, 250), (whole, 351, 249)]
    queries = np.random.default_rng(6).standard_normal((20, dimensions)).astype(np.float32)
    return whole, shards, queries, dimensions


def test_a_worker_killed_mid_search_gives_the_right_answer_after_the_retry(client, tmp_path):
    whole, shards, queries, d = sharded_fixture(tmp_path)
    with quillmar.Index(whole, d) as single, ShardedIndex(client, shards, d) as index:
        want = single.search(queries, 10, "euclidean")
        table = [dict(zip(i.tolist(), s.tolist())) for i, s in zip(*single.search(queries, 600, "euclidean"))]
        outcome = kill_worker_during_search(client, index, queries)
        assert "error" not in outcome, outcome.get("error")
        check_rule(*outcome["result"], *want, table)
        check_rule(*index.search(queries, 10, "euclidean"), *want, table)  # and the next one


def test_when_dask_gives_up_on_a_shard_the_error_names_it_and_the_index_recovers(client, tmp_path):
    whole, shards, queries, d = sharded_fixture(tmp_path)
    before = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.allowed_failures)

    def set_allowed(n):
        client.run_on_scheduler(lambda dask_scheduler: setattr(dask_scheduler, "allowed_failures", n))

    with quillmar.Index(whole, d) as single, ShardedIndex(client, shards, d) as index:
        set_allowed(0)  # the first death of a task's worker is final
        try:
            outcome = kill_worker_during_search(client, index, queries)
        finally:
            set_allowed(before)
        error = outcome.get("error")
        assert isinstance(error, RuntimeError), outcome
        assert str(error).startswith("shard ") and "died and Dask gave up retrying it" in str(error)
        table = [dict(zip(i.tolist(), s.tolist())) for i, s in zip(*single.search(queries, 600, "euclidean"))]
        check_rule(*index.search(queries, 10, "euclidean"), *single.search(queries, 10, "euclidean"), table)


def test_allowed_failures_are_read_from_the_scheduler(client):
    before = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.allowed_failures)
    try:
        client.run_on_scheduler(lambda dask_scheduler: setattr(dask_scheduler, "allowed_failures", 7))
        assert qd._allowed_failures(client) == 7
    finally:
        client.run_on_scheduler(lambda dask_scheduler: setattr(dask_scheduler, "allowed_failures", before))


# --- every worker killed ---------------------------------------------------------------


@pytest.fixture(scope="module", params=[1, 2], ids=["1 worker", "2 workers"])
def dying_client(request):
    """A cluster of its own whose nannies restart the workers the tests kill
    (work stealing off, as for `client`). The cluster closes a nanny whose
    worker's name is absent lost-worker-timeout after any death of it: with the
    default 15 s, a kill in one test would close the nanny that the next test's
    kill, 15 s later, leaves without a worker, and no worker would come back."""
    with (
        dask.config.set(
            {"distributed.scheduler.work-stealing": False, "distributed.deploy.lost-worker-timeout": "1h"}
        ),
        LocalCluster(
            n_workers=request.param,
            processes=True,
            threads_per_worker=1,
            dashboard_address=":0",
            silence_logs=50,
        ) as cluster,
        Client(cluster) as c,
    ):
        yield c


def kill_every_worker_during_search(client, index, queries):
    """Queues the search's tasks behind a blocking task on every worker, kills
    every worker's process, and returns what the search returned or raised and
    the seconds it took from the last death. The nannies bring the workers back."""
    workers = len(client.ncores())
    pids = client.run(os.getpid)
    release = Event()
    blockers = [
        client.submit(release.wait, 120, workers=[address], allow_other_workers=False, pure=False)
        for address in pids
    ]
    outcome = {}

    def run():
        try:
            outcome["result"] = index.search(queries, 10, "euclidean")
        except Exception as error:  # noqa: BLE001 - reported to the test
            outcome["error"] = error
        outcome["ended"] = time.monotonic()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 60
    while sum(
        str(key).startswith("_search_shard") for keys in client.processing().values() for key in keys
    ) < len(index.shard_sizes):
        assert time.monotonic() < deadline, "the search never reached the workers"
        time.sleep(0.02)
    for pid in pids.values():
        os.kill(pid, signal.SIGKILL)
    killed = time.monotonic()
    # The bound is the point; a hung search fails here instead of hanging the suite.
    thread.join(60 + 30)
    assert not thread.is_alive(), "the search hung after every worker died"
    release.set()
    client.cancel(blockers)
    client.wait_for_workers(workers, timeout=120)
    return outcome, outcome["ended"] - killed


def search_tasks_left(client):
    """The search's tasks and scattered queries the scheduler still holds, with their states."""
    return client.run_on_scheduler(
        lambda dask_scheduler: sorted(
            (str(key), ts.state)
            for key, ts in dask_scheduler.tasks.items()
            if str(key).startswith(("_search_shard", "ndarray"))
        )
    )


# 2,000 queries of 96 floats travel inside the tasks, 3,000 (1.1 MiB) are
# scattered to the workers once: both ways are lost with the workers.
@pytest.mark.parametrize("nq", [2000, 3000], ids=["queries in the tasks", "queries scattered"])
def test_a_search_outlives_the_death_of_every_worker(dying_client, tmp_path, nq):
    data = np.random.default_rng(7).standard_normal((500, 96)).astype(np.float32)
    path = tmp_path / "whole.bin"
    data.astype("<f4").tofile(path)
    queries = np.random.default_rng(8).standard_normal((nq, 96)).astype(np.float32)
    assert (queries.nbytes > qd._SCATTER_BYTES) == (nq == 3000)
    with ShardedIndex(dying_client, [(path, 0, 260), (path, 260, 240)], 96) as index:
        want = index.search(queries, 10, "euclidean")
        outcome, seconds = kill_every_worker_during_search(dying_client, index, queries)
        assert "error" not in outcome, repr(outcome.get("error"))
        assert seconds < 60, f"the search took {seconds:.1f} s after the last worker died"
        # The merge is deterministic: the retried search gives the same arrays.
        np.testing.assert_array_equal(outcome["result"][0], want[0])
        np.testing.assert_array_equal(outcome["result"][1], want[1])
        np.testing.assert_array_equal(index.search(queries, 10, "euclidean")[0], want[0])
    deadline = time.monotonic() + 60
    while search_tasks_left(dying_client):
        assert time.monotonic() < deadline, search_tasks_left(dying_client)
        time.sleep(0.1)


@pytest.mark.parametrize("nq", [2000, 3000], ids=["queries in the tasks", "queries scattered"])
def test_when_every_worker_dies_too_often_the_error_names_the_shard(dying_client, tmp_path, nq, monkeypatch):
    # Dask's own count (allowed-failures 3) does not end these tasks after one
    # death; the search's count of the tasks it submitted again does, at 0.
    monkeypatch.setattr(qd, "_allowed_failures", lambda client: 0)
    data = np.random.default_rng(7).standard_normal((500, 96)).astype(np.float32)
    path = tmp_path / "whole.bin"
    data.astype("<f4").tofile(path)
    queries = np.random.default_rng(8).standard_normal((nq, 96)).astype(np.float32)
    with ShardedIndex(dying_client, [(path, 0, 260), (path, 260, 240)], 96) as index:
        want = index.search(queries, 10, "euclidean")
        outcome, seconds = kill_every_worker_during_search(dying_client, index, queries)
        error = outcome.get("error")
        assert isinstance(error, RuntimeError), outcome
        assert seconds < 60, f"the search took {seconds:.1f} s after the last worker died"
        assert re.match(
            rf"^shard [01] \({re.escape(str(path))}, first_row (0|260), row_count (260|240)\): "
            r"the workers running this shard's task died and the search gave up retrying it "
            r"\(every worker holding the task or its queries was lost 1 times; "
            r"distributed\.scheduler\.allowed-failures is 0\)$",
            str(error),
        ), str(error)
        got = index.search(queries, 10, "euclidean")  # the index stays usable
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


# --- the example ---------------------------------------------------------------------


def test_sharded_search_example_agrees_with_one_index(tmp_path):
    proc = subprocess.run(
        [
            sys.executable,
            str(ROOT / "examples" / "sharded_search.py"),
            "--vectors",
            "3001",
            "--dimensions",
            "24",
            "--directory",
            str(tmp_path),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "3 shards: part-0.bin 1000, part-1.bin 1000, part-2.bin 1001 vectors" in proc.stdout
    assert "agrees with one index over the concatenated file: True" in proc.stdout


# --- filters and range search ----------------------------------------------------


def test_sharded_filters_and_range_search_follow_the_merge_rule(client, write_bin):
    data = make_data("ties", sum(SIZES), 41)
    paths, start = [], 0
    for i, n in enumerate(SIZES):
        paths.append(write_bin(data[start : start + n], f"filter-{i}.bin"))
        start += n
    whole = write_bin(data, "filter-whole.bin")
    rng = np.random.default_rng(2)
    queries = rng.standard_normal((3, data.shape[1])).astype(np.float32)
    total = data.shape[0]
    allows = [
        rng.choice(total, 60),
        np.flatnonzero(rng.random(total) < 0.5),
        [None, np.array([0, 37, 247, 378]), np.array([], np.int64)],
    ]
    with ShardedIndex(client, paths, data.shape[1]) as sharded, quillmar.Index(whole, data.shape[1]) as index:
        for metric in METRICS:
            _, full = index.search(queries, k=total, metric=metric)
            all_ids, _ = index.search(queries, k=total, metric=metric)
            all_scores = [dict(zip(all_ids[q].tolist(), full[q].tolist())) for q in range(3)]
            for allow in allows:
                ids, scores = sharded.search(queries, k=8, metric=metric, allow=allow)
                ref_ids, ref_scores = index.search(queries, k=8, metric=metric, allow=allow)
                # Padding (-1, NaN) in the same places; numbered apart for the rule.
                np.testing.assert_array_equal(ids == -1, ref_ids == -1)
                pad = -1 - np.arange(ids.size).reshape(ids.shape)
                ids, ref_ids = np.where(ids == -1, pad, ids), np.where(ref_ids == -1, pad, ref_ids)
                padded = [{**s, **{int(p): float("nan") for p in pad[q]}} for q, s in enumerate(all_scores)]
                check_rule(ids, scores, ref_ids, ref_scores, padded)
                got = sharded.range_search(queries, 0.0, metric=metric, allow=allow)
                want = index.range_search(queries, 0.0, metric=metric, allow=allow)
                for a, b in zip(got, want):
                    np.testing.assert_array_equal(a, b)
        with pytest.raises(IndexError, match=f"row index {total} is out of range"):
            sharded.search(queries, allow=np.array([total]))


@pytest.mark.parametrize("dtype", ["float16", "int8"])
def test_shards_of_a_stored_type_match_the_float32_shards_of_their_widened_values(client, tmp_path, dtype):
    from quillmar.dtypes import STORED_TYPES, widen

    stored = STORED_TYPES[dtype]
    rng = np.random.default_rng(5)
    d = 8
    typed, wide = [], []
    for i, rows in enumerate(SIZES):
        values = rng.integers(-3, 4, size=(rows, d)) if dtype == "int8" else rng.standard_normal((rows, d))
        raw = values.astype(stored.container)
        typed.append(str(tmp_path / f"t{i}.bin"))
        wide.append(str(tmp_path / f"w{i}.bin"))
        raw.tofile(typed[i])
        widen(raw, stored).astype("<f4").tofile(wide[i])
    shards = [typed[0], (typed[1], 10, 150), typed[2], typed[3]]
    wide_shards = [wide[0], (wide[1], 10, 150), wide[2], wide[3]]
    with ShardedIndex(client, shards, d, dtype=dtype) as a, ShardedIndex(client, wide_shards, d) as b:
        assert a.dtype == dtype and b.dtype == "float32"
        assert a.total_vectors == b.total_vectors
        assert f"of {d} {dtype} values" in repr(a)
        queries = rng.standard_normal((20, d)).astype(np.float32)
        for metric in METRICS:
            for k in (1, 10, 400):
                got, want = a.search(queries, k, metric), b.search(queries, k, metric)
                np.testing.assert_array_equal(got[0], want[0])
                np.testing.assert_array_equal(got[1].view("<u4"), want[1].view("<u4"))
    with pytest.raises(ValueError, match='"float32", "float16", "bfloat16", "int8"'):
        ShardedIndex(client, shards, d, dtype="float64")
