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
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

try:
    from distributed import (  # type: ignore[import-not-found, unused-ignore]
        Client,
        Future,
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
        "pip install '.[distributed]'") from error

from quillmar import Index, SimilarityMetric
from quillmar.dtypes import stored_type
from quillmar.checks import (MetricLike, as_queries, check_open, count, dimensions_value, k_value,
                             metric_value)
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
        return type(error)(error.errno, f"{_describe(position, shard)}: {error.strerror}",
                           error.filename)
    message = f"{_describe(position, shard)}: {error}"
    if type(error) in (RuntimeError, ValueError, TypeError, MemoryError, OverflowError):
        return type(error)(message)
    return RuntimeError(message)


def _cache() -> ShardCache:
    plugin = get_worker().plugins.get(_PLUGIN_NAME)
    if not isinstance(plugin, ShardCache):
        raise RuntimeError(f"the worker has no {_PLUGIN_NAME!r} plugin; "
                           "construct a ShardedIndex on this client first")
    return plugin


def _open_shard(position: int, shard: _Shard, layout: _Layout) -> Tuple[str, int]:
    """Task: opens a shard on this worker; returns the worker's address and
    the shard's vector count."""
    try:
        return get_worker().address, _cache().open(shard, layout).total_vectors
    except Exception as error:
        raise _with_shard(position, shard, error) from None


def _search_shard(position: int, shard: _Shard, layout: _Layout, queries: npt.NDArray[Any], k: int,
                  metric: SimilarityMetric, siblings: int,
                  ) -> Tuple[str, Tuple[int, npt.NDArray[Any], npt.NDArray[Any]]]:
    """Task: the top `k` of every query in one shard, with the worker's address
    and the shard's vector count (which places its local ids in the
    concatenation). The worker's threads are shared among the `siblings`
    shards of this search placed on it, which its thread pool runs at once."""
    try:
        index = _cache().open(shard, layout)
        worker = get_worker()
        nthreads = worker.state.nthreads
        threads = max(1, nthreads // max(1, min(siblings, nthreads)))
        ids, scores = index.search(queries, k=k, metric=metric, threads=threads)
        return worker.address, (index.total_vectors, ids, scores)
    except Exception as error:
        raise _with_shard(position, shard, error) from None


def _as_shard(position: int, spec: Any) -> _Shard:
    if isinstance(spec, (str, os.PathLike)):
        return (os.fspath(spec), None, None)
    if isinstance(spec, (tuple, list)) and len(spec) == 3 and isinstance(spec[0], (str, os.PathLike)):
        try:
            return (os.fspath(spec[0]), count(spec[1], "first_row"), count(spec[2], "row_count"))
        except TypeError:
            pass
    raise TypeError(f"shard {position}: expected a file name or (file_name, first_row, row_count), "
                    f"got {spec!r}")


def merge(parts: Sequence[Tuple[npt.NDArray[Any], npt.NDArray[Any]]], offsets: Sequence[int], k: int,
          metric: SimilarityMetric) -> Tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """Merges per-shard results, each (ids, scores) of shape (nq, k_s) ranked
    best first, into the top `k` of each row by global index (local id plus the
    shard's offset). Order: better score first (lower for EUCLIDEAN, higher
    otherwise), NaN last, equal scores by global index; +0.0 equals -0.0."""
    ids = np.concatenate([np.asarray(i, dtype=np.int64) + off for (i, _), off in zip(parts, offsets)],
                         axis=1)
    scores = np.concatenate([np.asarray(s, dtype=np.float32) for _, s in parts], axis=1)
    key = -scores if higher_is_better(int(metric)) else scores
    order = np.lexsort((ids, key), axis=-1)[:, :k]  # NaN sorts last, -NaN too
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(scores, order, axis=1)


class ShardedIndex:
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
    tasks elsewhere; when Dask gives up (``distributed.scheduler.allowed-
    failures``), the search raises RuntimeError naming the shard. The index
    stays usable either way. While the cluster has no worker at all, a search
    waits for one for 30 seconds, then raises RuntimeError.
    """

    def __init__(self, client: Client, shards: Sequence[ShardSpec], dimensions: int, *,
                 dtype: Any = "float32") -> None:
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

    def _run(self, task: Callable[..., Any], *args: Any, share_threads: bool = False) -> List[Any]:
        """Runs `task(position, shard, (dimensions, dtype), *args)` for every shard on
        its worker (with the number of shards placed on that worker appended
        when `share_threads`). Returns the results in shard order, or raises
        the first failure in shard order once every task has ended (no partial
        result, nothing left running)."""
        client = self._client
        # A task whose worker has left runs on any other (loose restriction);
        # each task reports where it ran, which is where its shard now lives.
        placement = self._placement
        futures = []
        for i, shard in enumerate(self._shards):
            siblings = (placement.count(placement[i]),) if share_threads else ()
            futures.append(client.submit(task, i, shard, self._layout(), *args, *siblings,
                                         pure=False, workers=[placement[i]],
                                         allow_other_workers=True))
        try:
            self._wait(futures)
            for position, future in enumerate(futures):
                if future.status == "error":
                    error = future.exception()
                    if isinstance(error, KilledWorker):
                        raise RuntimeError(
                            f"{_describe(position, self._shards[position])}: the workers running this "
                            f"shard's task died and Dask gave up retrying it ({error})") from error
                    raise error
            results = client.gather(futures)
            self._placement = [address for address, _ in results]
            return [result for _, result in results]
        finally:
            running = [f for f in futures if not f.done()]
            if running:
                client.cancel(running)

    def _wait(self, futures: List[Future[Any]]) -> None:
        """Waits for every task to end. Tasks wait for a worker while the
        cluster has none; after _NO_WORKERS_SECONDS of that, raises
        RuntimeError instead of waiting for ever."""
        without_workers = 0.0
        while True:
            try:
                wait(futures, timeout=_POLL_SECONDS)
                return
            except DaskTimeoutError:
                if self._client.ncores():
                    without_workers = 0.0
                    continue
                without_workers += _POLL_SECONDS
                if without_workers >= _NO_WORKERS_SECONDS:
                    raise RuntimeError(f"the Dask cluster has had no workers for "
                                       f"{_NO_WORKERS_SECONDS:g} seconds") from None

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

    # faiss's names, as on Index: len(index) and ntotal are total_vectors, d is dimensions.

    def __len__(self) -> int:
        """``total_vectors``."""
        return self.total_vectors

    @property
    def ntotal(self) -> int:
        """``total_vectors`` (faiss's name)."""
        return self.total_vectors

    @property
    def d(self) -> int:
        """``dimensions`` (faiss's name)."""
        return self._dimensions

    @property
    def shard_sizes(self) -> Tuple[int, ...]:
        """Each shard's vector count, in list order."""
        return tuple(self._counts)

    def search(self, queries: npt.ArrayLike, k: int = 10,
               metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
               ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The `k` best stored vectors of every query over all shards.

        Takes the arguments of :meth:`quillmar.Index.search` except
        ``threads``: each worker shares the threads Dask gave it (``dask
        worker --nthreads``) among the shards of the search placed on it.
        Returns ``(ids, scores)``, int64 global indices and float32 scores of
        shape ``(nq, min(k, total_vectors))``, 1-D for a 1-D query, each row
        best first.
        """
        check_open(self._closed)
        # The local index's checks, in its order and words, before any task.
        array, single = as_queries(queries, self._dimensions)
        k = k_value(k)
        resolved = SimilarityMetric(metric_value(metric))
        payload: Any = array
        if array.nbytes > _SCATTER_BYTES:
            payload = self._client.scatter(array, broadcast=True, hash=False)
        results = self._run(_search_shard, payload, k, resolved, share_threads=True)
        self._counts = [count for count, _, _ in results]
        offsets = np.cumsum([0] + self._counts[:-1]).tolist()
        ids, scores = merge([(i, s) for _, i, s in results], offsets, k, resolved)
        if single:
            return ids[0], scores[0]
        return ids, scores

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
        return (f"<ShardedIndex {len(self._shards)} shards, {self.total_vectors} vectors of "
                f"{self._dimensions} {self._dtype} values{', closed' if self._closed else ''}>")
