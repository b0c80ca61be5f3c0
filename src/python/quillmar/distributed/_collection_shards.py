"""``ShardedIndex.from_collection``: a collection's segments searched on the
workers of a Dask cluster.

Each segment file is a shard. The client opens the collection for reading
when the index is made and keeps that snapshot (its segments, ids, deletions
and metadata) until :meth:`CollectionShards.close`: every search answers for
that state, with external ids, however the collection changes meanwhile. The
workers open the segment files by the same path, so the collection's
directory must be readable at that path on every worker. A search that meets
a segment that is gone (removed by a writer after a compaction) raises
``RuntimeError`` naming the shard: make a new index for the collection's new
state.

Deleted rows, ``allow`` and ``where`` become per-shard allowed rows, which
each worker passes to the native filtered search of its segment. Shard
results merge by ``ShardedIndex``'s rule: better score first, NaN last,
equal scores by position in the live-row order of the collection's segments.
"""

# mypy: allow-untyped-calls, allow-subclassing-any

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from .._index import FaissNames, Index
from ..checks import MetricLike, check_open, one_or_many, range_call, top_k_call
from ..collection import Collection
from ._cluster import (
    _SCATTER_BYTES,
    ShardSet,
    _open_shard,
    get_worker,
    search_threads,
    with_shard,
    worker_cache,
)
from ._merge import merge, merge_ranges

__all__ = ["CollectionShards"]

# The allowed rows of a search as the tasks take them: None (every row), or
# ``(sets, which)``: query ``q`` may take the ascending global rows
# ``sets[which[q]]``.
_Shared = Optional[Tuple[List[Any], List[int]]]


def _open_segment(position: int, shard: Any, layout: Tuple[int, str]) -> Index:
    try:
        return worker_cache().open(shard, layout)
    except FileNotFoundError:
        raise RuntimeError(
            f"the segment file {shard[0]} is gone (the collection was compacted "
            "since this index was made); make a new one"
        ) from None


def _local_allow(shared: _Shared, first: int, n: int, nq: int) -> Optional[List[npt.NDArray[np.int64]]]:
    """Each query's allowed rows of the segment whose global rows are
    ``first`` to ``first + n``, as its own rows (each distinct set cut once)."""
    if shared is None:
        return None
    sets, which = shared
    cut: Dict[int, npt.NDArray[np.int64]] = {}
    out = []
    for q in range(nq):
        if which[q] not in cut:
            entry = sets[which[q]]
            lo, hi = np.searchsorted(entry, [first, first + n])
            cut[which[q]] = np.asarray(entry[lo:hi], np.int64) - first
        out.append(cut[which[q]])
    return out


def _search_segment_shard(
    position: int,
    shard: Any,
    layout: Tuple[int, str],
    queries: npt.NDArray[Any],
    k: int,
    metric: SimilarityMetric,
    shared: _Shared,
    offsets: Sequence[int],
    siblings: int,
) -> Tuple[str, Tuple[int, npt.NDArray[Any], npt.NDArray[Any]]]:
    """Task: the top ``k`` of every query among the allowed rows of one
    segment, as local rows padded to ``min(k, rows)`` columns with -1 and NaN."""
    try:
        index = _open_segment(position, shard, layout)
        worker = get_worker()
        n = index.total_vectors
        allow = _local_allow(shared, offsets[position], n, queries.shape[0])
        found, found_scores = index.search(
            queries, min(k, n), metric, search_threads(worker, siblings), allow
        )
        width = min(k, n)
        ids = np.full((queries.shape[0], width), -1, np.int64)
        scores = np.full((queries.shape[0], width), np.nan, np.float32)
        ids[:, : found.shape[1]] = found
        scores[:, : found.shape[1]] = found_scores
        return worker.address, (n, ids, scores)
    except Exception as error:
        raise with_shard(position, shard, error) from None


def _range_search_segment_shard(
    position: int,
    shard: Any,
    layout: Tuple[int, str],
    queries: npt.NDArray[Any],
    threshold: float,
    metric: SimilarityMetric,
    shared: _Shared,
    offsets: Sequence[int],
    siblings: int,
) -> Tuple[str, Tuple[int, Any, Any, Any]]:
    """Task: every allowed row of one segment within ``threshold`` of each
    query, as local rows."""
    try:
        index = _open_segment(position, shard, layout)
        worker = get_worker()
        n = index.total_vectors
        allow = _local_allow(shared, offsets[position], n, queries.shape[0])
        lims, ids, scores = index.range_search(
            queries, threshold, metric, search_threads(worker, siblings), allow
        )
        return worker.address, (n, lims, ids, scores)
    except Exception as error:
        raise with_shard(position, shard, error) from None


class CollectionShards(FaissNames):
    """A collection's segments searched on a cluster, as of its making,
    answering with external ids. Made by :meth:`ShardedIndex.from_collection`."""

    def __init__(self, client: Any, path: Any) -> None:
        self._closed = True
        self._set: Optional[ShardSet] = None
        self._collection = Collection(path)
        try:
            c = self._collection
            snapshot = c.snapshot()
            if not snapshot.segments:
                raise ValueError(f"{c.path}: the collection holds no vectors")
            self._snapshot = snapshot
            self._offsets = snapshot.offsets
            shards = [(os.path.join(c.path, seg.file), None, None) for seg in snapshot.segments]
            self._set = ShardSet(client, shards, c.dims, c.dtype)
            self._closed = False
            self._set.register()
            self._set.run(_open_shard)
        except BaseException:
            self.close()
            raise

    @property
    def total_vectors(self) -> int:
        """Live vectors in the snapshot."""
        return len(self._collection)

    @property
    def dimensions(self) -> int:
        """Values per vector."""
        return self._collection.dims

    @property
    def dtype(self) -> str:
        """The collection's stored type."""
        return self._collection.dtype

    def _shared(self, allow: Any, where: Any, params: Any, nq: int) -> Tuple[_Shared, int]:
        """The allowed rows as the tasks take them, scattered to the workers
        when large, and the largest allowed count."""
        allowed = self._collection.allowed_rows(nq, allow, where, params)
        total = self._snapshot.total_rows
        if allowed is None:
            return None, total
        sets: List[Any] = []
        seen: Dict[int, int] = {}
        which = []
        for entry in allowed:
            if id(entry) not in seen:
                seen[id(entry)] = len(sets)
                sets.append(np.arange(total, dtype=np.int64) if entry is None else entry)
            which.append(seen[id(entry)])
        most = max((s.size for s in sets), default=0)
        if sum(a.nbytes for a in sets) > _SCATTER_BYTES:
            assert self._set is not None
            sets = self._set.client.scatter(sets, broadcast=True, hash=False)
        return (sets, which), most

    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        allow: Any = None,
        where: Optional[str] = None,
        params: Any = (),
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The ``k`` best live rows of every query, as external ids and
        scores; ``allow``, ``where`` and ``params`` as in
        :meth:`quillmar.Collection.search`. Short rows are padded with -1 and NaN."""
        check_open(self._closed)
        assert self._set is not None
        call = top_k_call(queries, self.dimensions, k, metric, 1)
        array, k, resolved = call.queries, call.k, SimilarityMetric(call.metric)
        shared, most = self._shared(allow, where, params, array.shape[0])
        results = self._set.run(
            _search_segment_shard,
            array,
            k,
            resolved,
            shared,
            self._offsets,
            share_threads=True,
            scatter=array.nbytes > _SCATTER_BYTES,
        )
        rows, scores = merge([(i, s) for _, i, s in results], self._offsets, min(k, most), resolved)
        ids = np.where(rows < 0, -1, self._snapshot.all_ids()[np.maximum(rows, 0)] if rows.size else rows)
        return one_or_many(ids.astype(np.int64), scores, call.single)

    def range_search(
        self,
        queries: npt.ArrayLike,
        threshold: float,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        allow: Any = None,
        where: Optional[str] = None,
        params: Any = (),
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """Every allowed live row within ``threshold`` of each query, as
        :meth:`quillmar.Collection.range_search`: ``(lims, ids, scores)``
        with external ids."""
        check_open(self._closed)
        assert self._set is not None
        call = range_call(queries, self.dimensions, threshold, metric, 1)
        array, limit, resolved = call.queries, float(call.threshold), SimilarityMetric(call.metric)
        shared, _ = self._shared(allow, where, params, array.shape[0])
        results = self._set.run(
            _range_search_segment_shard,
            array,
            limit,
            resolved,
            shared,
            self._offsets,
            share_threads=True,
            scatter=array.nbytes > _SCATTER_BYTES,
        )
        lims, rows, scores = merge_ranges([r[1:] for r in results], self._offsets, array.shape[0], resolved)
        return lims, self._snapshot.all_ids()[rows], scores

    def close(self) -> None:
        """Releases the segments from the workers' caches, and the snapshot."""
        if not self._closed and self._set is not None:
            self._set.release()
        self._closed = True
        self._collection.close()

    def __enter__(self) -> "CollectionShards":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = ", closed" if self._closed else ""
        return f"<CollectionShards {self._collection.path!r}{state}>"
