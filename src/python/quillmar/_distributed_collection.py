"""``ShardedIndex.from_collection``: a collection's segments searched on the
workers of a Dask cluster.

Each segment file is a shard. The client opens the collection for reading
when the index is made and keeps that snapshot (its segments, ids, deletions
and metadata) until :meth:`close`: every search answers for that state, with
external ids, however the collection changes meanwhile. The workers open the
segment files by the same path, so the collection's directory must be
readable at that path on every worker. A search that meets a segment that is
gone (removed by a writer after a compaction) raises ``RuntimeError`` naming
the shard: make a new index for the collection's new state.

Deleted rows, ``allow`` and ``where`` become per-shard allowed rows. A
worker searches a shard whose rows are all allowed in place; otherwise it
gathers the allowed rows into a temporary file and searches that (the
filtered native search replaces this). Shard results merge by
``ShardedIndex``'s rule: better score first, NaN last, equal scores by
position in the live-row order of the collection's segments.
"""

# mypy: allow-untyped-calls, allow-subclassing-any

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from .checks import MetricLike, as_queries, check_open, k_value, metric_value
from .collection import Collection, _search_gathered, _SegmentFile
from distributed import get_worker  # type: ignore[import-not-found, unused-ignore]

from .distributed import _SCATTER_BYTES, ShardedIndex, _cache, _with_shard

# Sorts after every real row in the merge; becomes the padding id -1.
_PADDING = np.iinfo(np.int64).max


def _search_segment_shard(
    position: int,
    shard: Any,
    layout: Tuple[int, str],
    queries: npt.NDArray[Any],
    k: int,
    metric: SimilarityMetric,
    allowed: Optional[Tuple[List[Any], List[int]]],
    offsets: Sequence[int],
    siblings: int,
) -> Tuple[str, Tuple[int, npt.NDArray[Any], npt.NDArray[Any]]]:
    """Task: the top ``k`` of every query among the allowed rows of one
    segment, as local rows padded with -1 and NaN. ``allowed`` is None (every
    row), or ``(sets, which)``: query ``q`` may take the ascending global rows
    ``sets[which[q]]``."""
    try:
        name = shard[0]
        try:
            index = _cache().open(shard, layout)
        except FileNotFoundError:
            raise RuntimeError(
                f"the segment file {name} is gone (the collection was compacted "
                "since this index was made); make a new one"
            ) from None
        worker = get_worker()
        nthreads = worker.state.nthreads
        threads = max(1, nthreads // max(1, min(siblings, nthreads)))
        n = index.total_vectors
        first = offsets[position]
        nq = queries.shape[0]
        width = min(k, n)
        ids = np.full((nq, width), -1, np.int64)
        scores = np.full((nq, width), np.nan, np.float32)
        groups: Dict[int, Tuple[Any, List[int]]] = {}
        for q in range(nq):
            entry = None if allowed is None else allowed[0][allowed[1][q]]
            groups.setdefault(id(entry), (entry, []))[1].append(q)
        for entry, members in groups.values():
            if width == 0:
                break
            if entry is None:
                local = None
            else:
                lo, hi = np.searchsorted(entry, [first, first + n])
                local = np.asarray(entry[lo:hi], np.int64) - first
                if local.size == 0:
                    continue
            cut = min(width, n if local is None else local.size)
            if local is None or local.size == n:
                found, found_scores = index.search(queries[members], cut, metric, threads)
            else:
                segment = _SegmentFile(name, n, layout[0], np.dtype("<f4"))
                try:
                    rows = segment.take(local)
                finally:
                    segment.close()
                found, found_scores = _search_gathered(rows, queries[members], cut, int(metric), threads)
                found = local[found]
            ids[members, :cut] = found
            scores[members, :cut] = found_scores
        return worker.address, (n, ids, scores)
    except Exception as error:
        raise _with_shard(position, shard, error) from None


class CollectionShards(ShardedIndex):
    """A :class:`ShardedIndex` over a collection's segments, as of its making,
    answering with external ids. Made by :meth:`ShardedIndex.from_collection`."""

    def __init__(self, client: Any, path: Any) -> None:
        self._collection = Collection(path)
        try:
            c = self._collection
            if c.dtype != "float32":
                raise ValueError(
                    f"{c.path}: from_collection searches float32 collections for now "
                    f"(this one stores {c.dtype})"
                )
            if not c._segments:
                raise ValueError(f"{c.path}: the collection holds no vectors")
            self._offsets = [seg.offset for seg in c._segments]
            super().__init__(client, [os.path.join(c.path, seg.file) for seg in c._segments], c.dims)
        except BaseException:
            self._collection.close()
            raise

    @property
    def total_vectors(self) -> int:
        """Live vectors in the snapshot."""
        return len(self._collection)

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
        array, single = as_queries(queries, self._dimensions)
        k = k_value(k)
        resolved = SimilarityMetric(metric_value(metric))
        collection = self._collection
        allowed = collection._allowed(allow, where, params, array.shape[0])
        total = sum(seg.rows for seg in collection._segments)
        counts = (
            [total] * array.shape[0] if allowed is None else [total if a is None else a.size for a in allowed]
        )
        payload: Any = array
        if array.nbytes > _SCATTER_BYTES:
            payload = self._client.scatter(array, broadcast=True, hash=False)
        shared: Any = None
        if allowed is not None:
            # Each distinct set once (a shared allow-list, the live rows), by position.
            sets: List[Any] = []
            seen: Dict[int, int] = {}
            which = []
            for entry in allowed:
                if id(entry) not in seen:
                    seen[id(entry)] = len(sets)
                    sets.append(np.arange(total, dtype=np.int64) if entry is None else entry)
                which.append(seen[id(entry)])
            if sum(a.nbytes for a in sets) > _SCATTER_BYTES:
                sets = self._client.scatter(sets, broadcast=True, hash=False)
            shared = (sets, which)
        results = self._run(
            _search_segment_shard, payload, k, resolved, shared, self._offsets, share_threads=True
        )
        parts_ids = []
        for (_, ids, _), offset in zip(results, self._offsets):
            parts_ids.append(np.where(ids < 0, _PADDING, ids + offset))
        rows = np.concatenate(parts_ids, axis=1)
        scores = np.concatenate([s for _, _, s in results], axis=1)
        key = scores if resolved == SimilarityMetric.EUCLIDEAN else -scores
        width = min(k, max(counts, default=0))
        order = np.lexsort((rows, key), axis=-1)[:, :width]  # NaN last, padding after it
        rows = np.take_along_axis(rows, order, axis=1)
        scores = np.take_along_axis(scores, order, axis=1)
        padding = rows == _PADDING
        ids = collection._all_ids()[np.where(padding, 0, rows)] if rows.size else rows
        ids = np.where(padding, -1, ids).astype(np.int64)
        scores = np.where(padding, np.float32(np.nan), scores).astype(np.float32)
        if single:
            return ids[0], scores[0]
        return ids, scores

    def close(self) -> None:
        super().close()
        self._collection.close()


def from_collection(path: Any, client: Any) -> CollectionShards:
    return CollectionShards(client, path)
