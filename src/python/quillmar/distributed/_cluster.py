"""The cluster plumbing of sharded search: the worker-local cache of opened
shards, the tasks that search a shard, and a set of shards placed on the
workers, whose ``run`` submits one task per shard, retries lost ones and
gathers the results in shard order."""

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

from quillmar_core import SimilarityMetric

from .._index import Index
from ..checks import Selections, count

__all__ = [
    "Client",
    "get_worker",
    "ShardCache",
    "ShardSet",
    "as_shard",
    "search_threads",
    "split_allow",
    "worker_cache",
    "with_shard",
]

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


def with_shard(position: int, shard: _Shard, error: BaseException) -> BaseException:
    """`error` with the shard named in front of its message, of the same type
    when that type is one the local index raises."""
    if isinstance(error, OSError) and error.errno is not None:  # FileNotFoundError and its kin
        return type(error)(error.errno, f"{_describe(position, shard)}: {error.strerror}", error.filename)
    message = f"{_describe(position, shard)}: {error}"
    if type(error) in (RuntimeError, ValueError, TypeError, MemoryError, OverflowError):
        return type(error)(message)
    return RuntimeError(message)


def worker_cache() -> ShardCache:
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
        return get_worker().address, worker_cache().open(shard, layout).total_vectors
    except Exception as error:
        raise with_shard(position, shard, error) from None


def _search_shard(
    position: int,
    shard: _Shard,
    layout: _Layout,
    method: str,
    queries: npt.NDArray[Any],
    value: Any,
    metric: SimilarityMetric,
    allow: Selections,
    siblings: int,
) -> Tuple[str, Tuple[Any, ...]]:
    """Task: ``Index.search`` (``method`` "search", ``value`` k) or
    ``Index.range_search`` (``value`` the threshold) of every query in one
    shard, restricted to its per-query local rows ``allow`` (None for every
    row). Returns the worker's address, and the shard's vector count (which
    places its local ids in the concatenation) followed by the search's
    arrays. The worker's threads are shared among the ``siblings`` shards of
    this search placed on it, which its thread pool runs at once."""
    try:
        index = worker_cache().open(shard, layout)
        worker = get_worker()
        found = getattr(index, method)(queries, value, metric, search_threads(worker, siblings), allow)
        return worker.address, (index.total_vectors, *found)
    except Exception as error:
        raise with_shard(position, shard, error) from None


def search_threads(worker: Any, siblings: int) -> int:
    nthreads = worker.state.nthreads
    return int(max(1, nthreads // max(1, min(siblings, nthreads))))


def split_allow(selections: Selections, counts: Sequence[int]) -> List[Selections]:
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


def as_shard(position: int, spec: Any) -> _Shard:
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


class ShardSet:
    """Shards of ``dimensions`` values of the stored type ``dtype`` (its
    name), placed round-robin on the workers of ``client`` present now."""

    def __init__(self, client: Client, shards: Sequence[_Shard], dimensions: int, dtype: str) -> None:
        self.client = client
        self.shards = list(shards)
        self.layout: _Layout = (dimensions, dtype)
        self.placement: List[str] = []
        self.place()

    def place(self) -> None:
        """Spreads the shards round-robin over the workers present."""
        workers = sorted(self.client.ncores())
        if not workers:
            raise RuntimeError("the Dask cluster has no workers")
        self.placement = [workers[i % len(workers)] for i in range(len(self.shards))]

    def run(
        self,
        task: Callable[..., Any],
        *args: Any,
        share_threads: bool = False,
        scatter: bool = False,
        scatter_at: int = 0,
        per_shard: Optional[Sequence[Any]] = None,
    ) -> List[Any]:
        """Runs `task(position, shard, (dimensions, dtype), *args)` for every shard on
        its worker (with the shard's own entry of `per_shard` appended when
        given, then the number of shards placed on that worker when
        `share_threads`; with ``args[scatter_at]`` scattered to every worker
        first when `scatter`). Returns the results in shard order, or raises the
        first failure in shard order once every task has ended (no partial
        result, nothing left running).

        Dask retries a task whose worker dies on another worker. Two losses it
        does not recover from are taken care of here by submitting the shard's
        task again, at most `allowed-failures` times per shard: a task whose
        scattered input was lost with every worker holding it (Dask cancels
        it), and a task left in no-worker, restricted to a dead worker, after
        every worker died (Dask keeps it there when a new worker joins)."""
        client = self.client
        count = len(self.shards)
        values = list(args)
        # Each shard's current task, and the worker it is restricted to.
        # Dask's Future takes a type argument in recent releases and none in
        # 2024.8 (the last for Python 3.9), so the futures are typed as Any.
        futures: List[Any] = []
        targets = list(self.placement)
        losses = [0] * count
        suspects: Set[int] = set()  # seen stuck at the last poll
        without_workers_since: Optional[float] = None
        allowed: Optional[int] = None

        def submit(i: int) -> Any:
            placement = self.placement
            targets[i] = placement[i]
            siblings = (placement.count(placement[i]),) if share_threads else ()
            own = (per_shard[i],) if per_shard is not None else ()
            return client.submit(
                task,
                i,
                self.shards[i],
                self.layout,
                *values,
                *own,
                *siblings,
                pure=False,
                workers=[placement[i]],
                allow_other_workers=True,
            )

        try:
            if scatter:
                values[scatter_at] = client.scatter(args[scatter_at], broadcast=True, hash=False)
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
                            f"{_describe(i, self.shards[i])}: the workers running this shard's task "
                            f"died and the search gave up retrying it (every worker holding the task "
                            f"or its queries was lost {losses[i]} times; "
                            f"distributed.scheduler.allowed-failures is {allowed})"
                        )
                client.cancel([futures[i] for i in stuck])
                live = sorted(workers)
                self.placement = [
                    address if address in workers else live[i % len(live)]
                    for i, address in enumerate(self.placement)
                ]
                if scatter and lost:
                    values[scatter_at] = client.scatter(args[scatter_at], broadcast=True, hash=False)
                for i in retry:
                    futures[i] = submit(i)
            for position, future in enumerate(futures):
                if future.status == "error":
                    error = future.exception()
                    if isinstance(error, KilledWorker):
                        raise RuntimeError(
                            f"{_describe(position, self.shards[position])}: the workers running this "
                            f"shard's task died and Dask gave up retrying it ({error})"
                        ) from error
                    raise error
            results = client.gather(futures)
            self.placement = [address for address, _ in results]
            return [result for _, result in results]
        finally:
            running = [f for f in futures if not f.done()]
            if running:
                client.cancel(running)

    def register(self) -> None:
        """Registers the worker-local cache of shards on the cluster."""
        self.client.register_plugin(ShardCache(), name=_PLUGIN_NAME)

    def release(self) -> None:
        """Drops these shards from the workers' caches."""
        keys = [(name, first, count, self.layout) for name, first, count in self.shards]

        def drop(dask_worker: Any) -> None:
            plugin = dask_worker.plugins.get(_PLUGIN_NAME)
            if isinstance(plugin, ShardCache):
                plugin.drop(keys)

        try:
            self.client.run(drop)
        except Exception:  # a cluster that went away holds no mappings to release
            pass
