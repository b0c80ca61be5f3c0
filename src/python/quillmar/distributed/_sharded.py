"""``ShardedIndex``: exact search over shards of vectors held by the workers
of a Dask cluster.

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

# mypy: allow-untyped-calls, allow-subclassing-any

from __future__ import annotations

import os
from typing import Any, List, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from .._index import FaissNames
from ..checks import (
    MetricLike,
    allowed_rows,
    check_open,
    dimensions_value,
    one_or_many,
    range_call,
    top_k_call,
)
from ..dtypes import stored_type
from ._cluster import (
    _SCATTER_BYTES,
    Client,
    ShardSet,
    _open_shard,
    _search_shard,
    as_shard,
    split_allow,
)
from ._collection_shards import CollectionShards
from ._merge import merge, merge_ranges

__all__ = ["ShardedIndex"]

PathName = Union[str, "os.PathLike[str]"]
ShardSpec = Union[PathName, Tuple[PathName, int, int]]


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
        self._closed = True
        parsed = [as_shard(i, spec) for i, spec in enumerate(shards)]
        if not parsed:
            raise ValueError("shards must name at least one shard")
        self._dimensions = dimensions_value(dimensions)
        self._dtype = stored_type(dtype).name
        self._counts: List[int] = []
        self._set = ShardSet(client, parsed, self._dimensions, self._dtype)
        self._closed = False
        self._set.register()
        try:
            self._counts = self._set.run(_open_shard)
        except BaseException:
            self.close()  # the shards that did open are not kept
            raise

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
        # The local index's checks, in its order and words, before any task;
        # the workers choose their own threads.
        call = top_k_call(queries, self._dimensions, k, metric, 1)
        array, k, resolved = call.queries, call.k, SimilarityMetric(call.metric)
        selections = allowed_rows(allow, self.total_vectors, array.shape[0])
        results, offsets = self._run_search("search", array, k, resolved, selections)
        columns = k
        if selections is not None:
            columns = min(
                k, max((self.total_vectors if rows is None else rows.size for rows in selections), default=0)
            )
        ids, scores = merge(results, offsets, columns, resolved)
        return one_or_many(ids, scores, call.single)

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
        call = range_call(queries, self._dimensions, threshold, metric, 1)
        array, limit, resolved = call.queries, float(call.threshold), SimilarityMetric(call.metric)
        selections = allowed_rows(allow, self.total_vectors, array.shape[0])
        results, offsets = self._run_search("range_search", array, limit, resolved, selections)
        return merge_ranges(results, offsets, array.shape[0], resolved)

    def _run_search(
        self, method: str, queries: npt.NDArray[Any], value: Any, metric: SimilarityMetric, selections: Any
    ) -> Tuple[List[Any], List[int]]:
        """Runs ``method`` on every shard; returns each shard's arrays and
        its offset in the concatenation (the counts as the workers found them)."""
        results = self._set.run(
            _search_shard,
            method,
            queries,
            value,
            metric,
            share_threads=True,
            scatter_at=1,
            scatter=queries.nbytes > _SCATTER_BYTES,
            per_shard=split_allow(selections, self._counts),
        )
        self._counts = [found[0] for found in results]
        return [found[1:] for found in results], np.cumsum([0] + self._counts[:-1]).tolist()

    def close(self) -> None:
        """Releases this index's shards from the workers' caches. Idempotent."""
        if self._closed:
            return
        self._closed = True
        self._set.release()

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (
            f"<ShardedIndex {len(self._set.shards)} shards, {self.total_vectors} vectors of "
            f"{self._dimensions} {self._dtype} values{', closed' if self._closed else ''}>"
        )

    @classmethod
    def from_collection(cls, path: PathName, client: Client) -> CollectionShards:
        """Searches the segments of the collection at ``path`` on the cluster:
        a snapshot as of the call, with external ids and the collection's
        filters (``allow``, ``where``, ``params``); see
        :class:`quillmar.distributed.CollectionShards`."""
        return CollectionShards(path, lambda files, dims, dtype: cls(client, files, dims, dtype=dtype))
