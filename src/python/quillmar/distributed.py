"""Exact search over shards of vectors held by the workers of a Dask cluster.

A shard is a ``.bin`` file, or a row range ``(file_name, first_row,
row_count)`` of one. The global index of a vector is its position in the
concatenation of the shards, in the order given. Each search runs one ordinary
Dask task per shard: the worker searches its shard with
:meth:`quillmar.Index.search` and returns the top ``k`` of every query, and the
client merges them by the search's order (better score first, NaN last; equal
scores by global index). Workers keep the shards they opened in a worker-local
cache (:class:`ShardCache`, a ``WorkerPlugin``), so later searches send only
the queries and the per-shard results. Every shard file must be readable, at
the same name, on every worker that may run its task.

Scores equal those of one :class:`quillmar.Index` over the concatenated file,
position by position. Among equal scores the order is by global index rather
than the single heap's order, and where the cut at ``k`` falls inside a group
of equal scores, which members make it may differ.
"""

# Dask's API is partly untyped; without the distributed extra it is Any.
# mypy: allow-untyped-calls, allow-subclassing-any

from __future__ import annotations

import os
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, Union

import numpy as np
import numpy.typing as npt

try:
    import dask  # type: ignore[import-not-found, unused-ignore]
    from distributed import (  # type: ignore[import-not-found, unused-ignore]
        CancelledError,
        Client,
        KilledWorker,
        get_worker,
        wait,
    )
    from distributed import TimeoutError as DaskTimeoutError  # type: ignore[import-not-found, unused-ignore]
    from distributed.diagnostics.plugin import WorkerPlugin  # type: ignore[import-not-found, unused-ignore]
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "quillmar.distributed needs Dask's distributed scheduler (the 'distributed' extra): "
        "pip install 'dask[distributed]', or in a checkout of quillmar, "
        "pip install '.[distributed]'"
    ) from error

from quillmar import Index, SimilarityMetric
from quillmar.checks import (
    MetricLike,
    Selections,
    allowed_rows,
    as_queries,
    check_open,
    count,
    dimensions_value,
    k_value,
    metric_value,
    threshold_value,
)
from quillmar._index import FaissNames
from quillmar.dtypes import stored_type
from quillmar._native import higher_is_better

__all__ = ["ShardCache", "ShardedIndex"]

PathName = Union[str, "os.PathLike[str]"]
ShardSpec = Union[PathName, Tuple[PathName, int, int]]
# (file name, first row, row count); None for a whole file.
_Shard = Tuple[str, Optional[int], Optional[int]]
# What identifies an opened shard on a worker.
# What every shard shares: the width and the stored type's name.
_Layout = Tuple[int, str]
_Key = Tuple[str, Optional[int], Optional[int], _Layout]
# Identity of a file's contents: device, inode, size, modification time.
_Signature = Tuple[int, int, int, int]

_PLUGIN_NAME = "quillmar-shards"
# Queries larger than this are scattered to the workers once per search
# instead of travelling inside each shard's task.
_SCATTER_BYTES = 1 << 20
# While the cluster has no worker, a search checks every _POLL_SECONDS and
# gives up after _NO_WORKERS_SECONDS (a nanny restarts a dead worker sooner).
_POLL_SECONDS = 2.0
_NO_WORKERS_SECONDS = 30.0


class ShardCache(WorkerPlugin):
    """The shards a worker has opened, reopened when their file is replaced.

    Registered on every worker (current and future) by :class:`ShardedIndex`.
    A cached shard is used while its file keeps the device, inode, size and
    modification time it had when it was opened; otherwise it is reopened, so
    an ``os.replace`` of a shard takes effect at the next search.
    """

    idempotent = True  # a second registration keeps the workers' caches

    def __init__(self) -> None:
        self._entries: Dict[_Key, Tuple[Index, Optional[_Signature]]] = {}
        self._lock: Optional[threading.Lock] = None

    def setup(self, worker: Any) -> None:
        self._entries = {}
        self._lock = threading.Lock()

    def teardown(self, worker: Any) -> None:
        # Dropping the references is enough: a search still running holds its
        # own, and the mapping goes with the last one.
        self._entries = {}

    def open(self, shard: _Shard, layout: _Layout) -> Index:
        """The index of `shard`, from the cache while its file is unchanged."""
        name, first_row, row_count = shard
        dimensions, dtype = layout
        key = (name, first_row, row_count, layout)
        assert self._lock is not None, "the plugin was not set up on this worker"
        with self._lock:
            signature = _signature(name)
            cached = self._entries.get(key)
            if cached is not None and signature is not None and cached[1] == signature:
                return cached[0]
            self._entries.pop(key, None)
            rows = None if first_row is None or row_count is None else (first_row, row_count)
            index = Index(name, dimensions, rows=rows, dtype=dtype)
            # Taken before the open: if the file was replaced in between, the
            # next search sees a changed signature and opens it again.
            self._entries[key] = (index, signature)
            return index

    def drop(self, keys: Sequence[_Key]) -> None:
        """Forgets the given shards (they are opened again when next searched)."""
        if self._lock is None:
            return
        with self._lock:
            for key in keys:
                self._entries.pop(key, None)

    def cached(self) -> List[_Key]:
        """The keys of the shards held, for inspection."""
        if self._lock is None:
            return []
        with self._lock:
            return list(self._entries)


def _signature(name: str) -> Optional[_Signature]:
    try:
        st = os.stat(name)
    except OSError:
        return None  # the open that follows reports the problem in its own words
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _describe(position: int, shard: _Shard) -> str:
    name, first_row, row_count = shard
    if first_row is None:
        return f"shard {position} ({name})"
    return f"shard {position} ({name}, first_row {first_row}, row_count {row_count})"


def _with_shard(position: int, shard: _Shard, error: BaseException) -> BaseException:
    """`error` with the shard named in front of its message, of the same type
    when that type is one the local index raises."""
    if isinstance(error, OSError) and error.errno is not None:  # FileNotFoundError and its kin
        return type(error)(error.errno, f"{_describe(position, shard)}: {error.strerror}", error.filename)
    message = f"{_describe(position, shard)}: {error}"
    if type(error) in (RuntimeError, ValueError, TypeError, MemoryError, OverflowError):
        return type(error)(message)
    return RuntimeError(message)


def _cache() -> ShardCache:
    plugin = get_worker().plugins.get(_PLUGIN_NAME)
    if not isinstance(plugin, ShardCache):
        raise RuntimeError(
            f"the worker has no {_PLUGIN_NAME!r} plugin; construct a ShardedIndex on this client first"
        )
    return plugin


def _allowed_failures(client: Client) -> int:
    """The scheduler's `distributed.scheduler.allowed-failures`, or the
    client's setting where the scheduler will not say."""
    try:
        return int(client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.allowed_failures))
    except Exception:  # a scheduler that refuses to run functions
        return int(dask.config.get("distributed.scheduler.allowed-failures"))


def _open_shard(position: int, shard: _Shard, layout: _Layout) -> Tuple[str, int]:
    """Task: opens a shard on this worker; returns the worker's address and
    the shard's vector count."""
    try:
        return get_worker().address, _cache().open(shard, layout).total_vectors
    except Exception as error:
        raise _with_shard(position, shard, error) from None


def _search_shard(
    position: int,
    shard: _Shard,
    layout: _Layout,
    queries: npt.NDArray[Any],
    k: int,
    metric: SimilarityMetric,
    allow: Selections,
    siblings: int,
) -> Tuple[str, Tuple[int, npt.NDArray[Any], npt.NDArray[Any]]]:
    """Task: the top `k` of every query in one shard (restricted to its
    per-query local rows `allow`, None for every row), with the worker's
    address and the shard's vector count (which places its local ids in the
    concatenation). The worker's threads are shared among the `siblings`
    shards of this search placed on it, which its thread pool runs at once."""
    try:
        index = _cache().open(shard, layout)
        worker = get_worker()
        threads = _threads(worker, siblings)
        ids, scores = index.search(queries, k=k, metric=metric, threads=threads, allow=allow)
        return worker.address, (index.total_vectors, ids, scores)
    except Exception as error:
        raise _with_shard(position, shard, error) from None


def _range_search_shard(
    position: int,
    shard: _Shard,
    layout: _Layout,
    queries: npt.NDArray[Any],
    threshold: float,
    metric: SimilarityMetric,
    allow: Selections,
    siblings: int,
) -> Tuple[str, Tuple[int, Any, Any, Any]]:
    """Task: the range search of every query in one shard, as _search_shard."""
    try:
        index = _cache().open(shard, layout)
        worker = get_worker()
        lims, ids, scores = index.range_search(
            queries, threshold, metric=metric, threads=_threads(worker, siblings), allow=allow
        )
        return worker.address, (index.total_vectors, lims, ids, scores)
    except Exception as error:
        raise _with_shard(position, shard, error) from None


def _threads(worker: Any, siblings: int) -> int:
    nthreads = worker.state.nthreads
    return int(max(1, nthreads // max(1, min(siblings, nthreads))))


def _split_allow(selections: Selections, counts: Sequence[int]) -> List[Selections]:
    """Global per-query rows (sorted) as each shard's local rows."""
    if selections is None:
        return [None] * len(counts)
    parts: List[Selections] = []
    start = 0
    cache: Dict[Tuple[int, int], Any] = {}
    for n in counts:
        local: List[Optional[npt.NDArray[np.int64]]] = []
        for rows in selections:
            if rows is None:
                local.append(None)
                continue
            key = (id(rows), start)
            if key not in cache:  # one array shared by every query: cut once
                lo, hi = np.searchsorted(rows, [start, start + n])
                cache[key] = rows[lo:hi] - start
            local.append(cache[key])
        parts.append(local)
        start += n
    return parts


def _as_shard(position: int, spec: Any) -> _Shard:
    if isinstance(spec, (str, os.PathLike)):
        return (os.fspath(spec), None, None)
    if isinstance(spec, (tuple, list)) and len(spec) == 3 and isinstance(spec[0], (str, os.PathLike)):
        try:
            return (os.fspath(spec[0]), count(spec[1], "first_row"), count(spec[2], "row_count"))
        except TypeError:
            pass
    raise TypeError(
        f"shard {position}: expected a file name or (file_name, first_row, row_count), got {spec!r}"
    )


def merge(
    parts: Sequence[Tuple[npt.NDArray[Any], npt.NDArray[Any]]],
    offsets: Sequence[int],
    k: int,
    metric: SimilarityMetric,
) -> Tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """Merges per-shard results, each (ids, scores) of shape (nq, k_s) ranked
    best first, into the top `k` of each row by global index (local id plus the
    shard's offset). Order: better score first (lower for EUCLIDEAN, higher
    otherwise), NaN last, equal scores by global index; +0.0 equals -0.0."""
    ids = np.concatenate([np.asarray(i, dtype=np.int64) + off for (i, _), off in zip(parts, offsets)], axis=1)
    scores = np.concatenate([np.asarray(s, dtype=np.float32) for _, s in parts], axis=1)
    # Padding (-1) of a filtered search stays -1 and sorts after every match.
    padding = np.concatenate([np.asarray(i) < 0 for i, _ in parts], axis=1)
    ids[padding] = -1
    key = -scores if higher_is_better(int(metric)) else scores
    order = np.lexsort((ids, key, padding), axis=-1)[:, :k]  # NaN sorts last, -NaN too
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(scores, order, axis=1)


class ShardedIndex(FaissNames):
    """Exact top-k search over shards held by the workers of a Dask cluster.

    ``shards`` lists ``.bin`` files of ``dimensions`` values per vector, all
    of the stored type ``dtype`` (as for :class:`quillmar.Index`), or row
    ranges ``(file_name, first_row, row_count)`` of such files; the global
    index of a vector is its position in their concatenation, in list order.
    Construction registers :class:`ShardCache` on the cluster and opens every
    shard on its worker at once; a shard that cannot be opened fails it with
    the local index's exception type and message, prefixed with the shard's
    position and name ("shard 2 (part-2.bin): Error opening file. Code: 2").

    Shards are placed round-robin on the workers present at construction. A
    shard whose worker has left runs on another worker, which opens it and
    keeps it from then on. If a worker dies during a search, Dask runs its
    tasks elsewhere; when every worker died, the search submits the lost tasks
    again once a worker has joined. When Dask or the search gives up
    (``distributed.scheduler.allowed-failures``), the search raises
    RuntimeError naming the shard. The index stays usable either way. While
    the cluster has no worker at all, a search waits for one for 30 seconds,
    then raises RuntimeError.
    """

    def __init__(
        self, client: Client, shards: Sequence[ShardSpec], dimensions: int, *, dtype: Any = "float32"
    ) -> None:
        if not isinstance(client, Client):
            raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
        if isinstance(shards, (str, os.PathLike)) or not isinstance(shards, Sequence):
            raise TypeError("shards must be a sequence of file names or (file_name, first_row, row_count)")
        self._client = client
        self._shards = [_as_shard(i, spec) for i, spec in enumerate(shards)]
        if not self._shards:
            raise ValueError("shards must name at least one shard")
        self._dimensions = dimensions_value(dimensions)
        self._dtype = stored_type(dtype).name
        self._closed = False
        self._counts: List[int] = []
        self._placement: List[str] = []
        self._place()
        client.register_plugin(ShardCache(), name=_PLUGIN_NAME)
        try:
            self._counts = self._run(_open_shard)
        except BaseException:
            self.close()  # the shards that did open are not kept
            raise

    # --- placement and gathering ---

    def _place(self) -> None:
        """Spreads the shards round-robin over the workers present."""
        workers = sorted(self._client.ncores())
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        self._placement = [workers[i % len(workers)] for i in range(len(self._shards))]

    def _run(
        self,
        task: Callable[..., Any],
        *args: Any,
        share_threads: bool = False,
        scatter: bool = False,
        per_shard: Optional[Sequence[Any]] = None,
    ) -> List[Any]:
        """Runs `task(position, shard, (dimensions, dtype), *args)` for every shard on
        its worker (with the shard's own entry of `per_shard` appended when
        given, then the number of shards placed on that worker when
        `share_threads`; with ``args[0]`` scattered to every worker first
        when `scatter`). Returns the results in shard order, or raises the
        first failure in shard order once every task has ended (no partial
        result, nothing left running).

        Dask retries a task whose worker dies on another worker. Two losses it
        does not recover from are taken care of here by submitting the shard's
        task again, at most `allowed-failures` times per shard: a task whose
        scattered input was lost with every worker holding it (Dask cancels
        it), and a task left in no-worker, restricted to a dead worker, after
        every worker died (Dask keeps it there when a new worker joins)."""
        client = self._client
        count = len(self._shards)
        values = list(args)
        # Each shard's current task, and the worker it is restricted to.
        # Dask's Future takes a type argument in recent releases and none in
        # 2024.8 (the last for Python 3.9), so the futures are typed as Any.
        futures: List[Any] = []
        targets = list(self._placement)
        losses = [0] * count
        suspects: Set[int] = set()  # seen stuck at the last poll
        without_workers_since: Optional[float] = None
        allowed: Optional[int] = None

        def submit(i: int) -> Any:
            placement = self._placement
            targets[i] = placement[i]
            siblings = (placement.count(placement[i]),) if share_threads else ()
            own = (per_shard[i],) if per_shard is not None else ()
            return client.submit(
                task,
                i,
                self._shards[i],
                self._layout(),
                *values,
                *own,
                *siblings,
                pure=False,
                workers=[placement[i]],
                allow_other_workers=True,
            )

        try:
            if scatter:
                values[0] = client.scatter(args[0], broadcast=True, hash=False)
            # A task whose worker has left runs on any other (loose restriction);
            # each task reports where it ran, which is where its shard now lives.
            for i in range(count):
                futures.append(submit(i))
            while True:
                try:
                    wait(futures, timeout=_POLL_SECONDS)
                except (DaskTimeoutError, CancelledError) as early:
                    # Its traceback holds this frame, and so the futures, in a
                    # cycle with Dask's frames: without it the tasks' results
                    # are released when the search returns, not at the next
                    # garbage collection.
                    early.__traceback__ = None
                lost = [i for i, f in enumerate(futures) if f.status == "cancelled"]
                if not lost and all(f.done() for f in futures):
                    break
                workers = client.ncores()
                if not workers:
                    now = time.monotonic()
                    if without_workers_since is None:
                        without_workers_since = now
                    elif now - without_workers_since >= _NO_WORKERS_SECONDS:
                        raise RuntimeError(
                            f"the Dask cluster has had no workers for {_NO_WORKERS_SECONDS:g} seconds"
                        )
                    if lost:
                        time.sleep(_POLL_SECONDS)  # the wait above returned at once
                    continue
                without_workers_since = None
                stuck: List[int] = []
                orphans = [i for i, f in enumerate(futures) if not f.done() and targets[i] not in workers]
                if orphans and not lost:
                    # An orphan that no worker is processing waits in no-worker.
                    processing = {key for keys in client.processing().values() for key in keys}
                    seen = {i for i in orphans if futures[i].key not in processing}
                    # Twice in a row, two polls apart: never a task between two states.
                    stuck = sorted(seen & suspects)
                    suspects = seen - set(stuck)
                else:
                    suspects = set()
                retry = sorted(set(lost) | set(stuck))
                if not retry:
                    continue
                if allowed is None:
                    allowed = _allowed_failures(client)
                for i in retry:
                    losses[i] += 1
                    if losses[i] > allowed:
                        raise RuntimeError(
                            f"{_describe(i, self._shards[i])}: the workers running this shard's task "
                            f"died and the search gave up retrying it (every worker holding the task "
                            f"or its queries was lost {losses[i]} times; "
                            f"distributed.scheduler.allowed-failures is {allowed})"
                        )
                client.cancel([futures[i] for i in stuck])
                live = sorted(workers)
                self._placement = [
                    address if address in workers else live[i % len(live)]
                    for i, address in enumerate(self._placement)
                ]
                if scatter and lost:
                    values[0] = client.scatter(args[0], broadcast=True, hash=False)
                for i in retry:
                    futures[i] = submit(i)
            for position, future in enumerate(futures):
                if future.status == "error":
                    error = future.exception()
                    if isinstance(error, KilledWorker):
                        raise RuntimeError(
                            f"{_describe(position, self._shards[position])}: the workers running this "
                            f"shard's task died and Dask gave up retrying it ({error})"
                        ) from error
                    raise error
            results = client.gather(futures)
            self._placement = [address for address, _ in results]
            return [result for _, result in results]
        finally:
            running = [f for f in futures if not f.done()]
            if running:
                client.cancel(running)

    def _layout(self) -> _Layout:
        return (self._dimensions, self._dtype)

    # --- public surface ---

    @property
    def dtype(self) -> str:
        """The stored type of every shard ("float32", "float16", "bfloat16", "int8")."""
        return self._dtype

    @property
    def dimensions(self) -> int:
        """Floats per vector, the same in every shard."""
        return self._dimensions

    @property
    def total_vectors(self) -> int:
        """Vectors in all shards, as counted at construction or at the last search."""
        return sum(self._counts)

    @property
    def shard_sizes(self) -> Tuple[int, ...]:
        """Each shard's vector count, in list order."""
        return tuple(self._counts)

    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        allow: Any = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The `k` best stored vectors of every query over all shards.

        Takes the arguments of :meth:`quillmar.Index.search` except
        ``threads``: each worker shares the threads Dask gave it (``dask
        worker --nthreads``) among the shards of the search placed on it.
        Returns ``(ids, scores)``, int64 global indices and float32 scores of
        shape ``(nq, min(k, total_vectors))``, 1-D for a 1-D query, each row
        best first.

        ``allow`` is as in :meth:`quillmar.Index.search`, in global row
        indices (per batch or per query); there are then ``min(k, m)``
        columns, ``m`` the largest allowed count, short rows padded with -1
        and NaN.
        """
        check_open(self._closed)
        # The local index's checks, in its order and words, before any task.
        array, single = as_queries(queries, self._dimensions)
        k = k_value(k)
        resolved = SimilarityMetric(metric_value(metric))
        selections = allowed_rows(allow, self.total_vectors, array.shape[0])
        results = self._run(
            _search_shard,
            array,
            k,
            resolved,
            share_threads=True,
            scatter=array.nbytes > _SCATTER_BYTES,
            per_shard=_split_allow(selections, self._counts),
        )
        self._counts = [count for count, _, _ in results]
        offsets = np.cumsum([0] + self._counts[:-1]).tolist()
        columns = k
        if selections is not None:
            columns = min(
                k, max((self.total_vectors if rows is None else rows.size for rows in selections), default=0)
            )
        ids, scores = merge([(i, s) for _, i, s in results], offsets, columns, resolved)
        if single:
            return ids[0], scores[0]
        return ids, scores

    def range_search(
        self,
        queries: npt.ArrayLike,
        threshold: float,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        allow: Any = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """Every stored vector within ``threshold`` of each query over all
        shards, as :meth:`quillmar.Index.range_search` (without ``threads``):
        ``(lims, ids, scores)`` with global row indices, each query's matches
        best first, equal scores by ascending global row."""
        check_open(self._closed)
        array, _ = as_queries(queries, self._dimensions)
        limit = float(threshold_value(threshold))
        resolved = SimilarityMetric(metric_value(metric))
        selections = allowed_rows(allow, self.total_vectors, array.shape[0])
        results = self._run(
            _range_search_shard,
            array,
            limit,
            resolved,
            share_threads=True,
            scatter=array.nbytes > _SCATTER_BYTES,
            per_shard=_split_allow(selections, self._counts),
        )
        self._counts = [count for count, _, _, _ in results]
        offsets = np.cumsum([0] + self._counts[:-1]).tolist()
        best_high = higher_is_better(int(resolved))
        nq = array.shape[0]
        all_ids: List[npt.NDArray[np.int64]] = []
        all_scores: List[npt.NDArray[np.float32]] = []
        for q in range(nq):
            ids = np.concatenate(
                [r_ids[lims[q] : lims[q + 1]] + off for (_, lims, r_ids, _), off in zip(results, offsets)]
            )
            scores = np.concatenate([r_scores[lims[q] : lims[q + 1]] for (_, lims, _, r_scores) in results])
            order = np.lexsort((ids, -scores if best_high else scores))
            all_ids.append(ids[order].astype(np.int64))
            all_scores.append(scores[order].astype(np.float32))
        lims_out = np.zeros(nq + 1, np.int64)
        lims_out[1:] = np.cumsum([a.size for a in all_ids])
        empty_ids, empty_scores = np.empty(0, np.int64), np.empty(0, np.float32)
        return (
            lims_out,
            np.concatenate(all_ids) if nq else empty_ids,
            np.concatenate(all_scores) if nq else empty_scores,
        )

    def close(self) -> None:
        """Releases this index's shards from the workers' caches. Idempotent."""
        if self._closed:
            return
        self._closed = True
        keys = [(name, first, count, self._layout()) for name, first, count in self._shards]

        def drop(dask_worker: Any) -> None:
            plugin = dask_worker.plugins.get(_PLUGIN_NAME)
            if isinstance(plugin, ShardCache):
                plugin.drop(keys)

        try:
            self._client.run(drop)
        except Exception:  # a cluster that went away holds no mappings to release
            pass

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (
            f"<ShardedIndex {len(self._shards)} shards, {self.total_vectors} vectors of "
            f"{self._dimensions} {self._dtype} values{', closed' if self._closed else ''}>"
        )

    @classmethod
    def from_collection(cls, path: PathName, client: Client) -> "ShardedIndex":
        """Searches the segments of the collection at ``path`` on the cluster:
        a snapshot as of the call, with external ids and the collection's
        filters (``allow``, ``where``, ``params``); see
        :mod:`quillmar._distributed_collection`."""
        from ._distributed_collection import CollectionShards

        return CollectionShards(client, path)
