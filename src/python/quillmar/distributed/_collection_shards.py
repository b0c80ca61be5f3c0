"""``ShardedIndex.from_collection``: a collection's segments searched on the
workers of a Dask cluster.

Each segment file is a shard of a :class:`ShardedIndex` that the collection
shards hold (composition: the shards answer with external ids, the index
with rows). The client opens the collection for reading when the index is
made and keeps that snapshot (its segments, ids, deletions and metadata)
until :meth:`CollectionShards.close`: every search answers for that state,
with external ids, however the collection changes meanwhile. The workers
open the segment files by the same path, so the collection's directory must
be readable at that path on every worker. A search that meets a segment that
is gone (removed by a writer after a compaction) raises ``RuntimeError``
naming the shard: make a new index for the collection's new state.

Deleted rows, ``allow`` and ``where`` become the allowed global rows of the
index's search, which each worker passes to the native filtered search of
its segment; results merge by ``ShardedIndex``'s rule: better score first,
NaN last, equal scores by position in the live-row order of the segments.
"""

# mypy: allow-untyped-calls, allow-subclassing-any

from __future__ import annotations

import os
from typing import Any, Callable, Optional, Tuple, TypeVar

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from .._index import FaissNames
from ..checks import MetricLike, check_open, one_or_many, range_call, top_k_call
from ..collection import Collection

__all__ = ["CollectionShards"]

_Result = TypeVar("_Result")


class CollectionShards(FaissNames):
    """A collection's segments searched on a cluster, as of its making,
    answering with external ids. Made by :meth:`ShardedIndex.from_collection`
    (``index`` makes the :class:`ShardedIndex` over the segment files)."""

    def __init__(self, path: Any, index: Callable[[list[str], int, str], Any]) -> None:
        self._closed = True
        self._index: Any = None
        self._collection = Collection(path)
        try:
            c = self._collection
            self._snapshot = c.snapshot()
            if not self._snapshot.segments:
                raise ValueError(f"{c.path}: the collection holds no vectors")
            self._index = index(
                [os.path.join(c.path, seg.file) for seg in self._snapshot.segments], c.dims, c.dtype
            )
            self._closed = False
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

    def _on_segments(self, search: Callable[[], _Result]) -> _Result:
        """Runs a search of the index, a segment file that is gone named as such."""
        try:
            return search()
        except FileNotFoundError as error:
            raise RuntimeError(
                f"{error.strerror}: the segment file {error.filename} is gone (the collection was "
                "compacted since this index was made); make a new one"
            ) from None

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
        call = top_k_call(queries, self.dimensions, k, metric, 1)
        allowed = self._collection.allowed_rows(call.queries.shape[0], allow, where, params)
        rows, scores = self._on_segments(
            lambda: self._index.search(call.queries, call.k, call.metric, allowed)
        )
        return one_or_many(self._snapshot.ids_of(rows), scores, call.single)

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
        call = range_call(queries, self.dimensions, threshold, metric, 1)
        allowed = self._collection.allowed_rows(call.queries.shape[0], allow, where, params)
        lims, rows, scores = self._on_segments(
            lambda: self._index.range_search(call.queries, call.threshold, call.metric, allowed)
        )
        return lims, self._snapshot.ids_of(rows), scores

    def close(self) -> None:
        """Releases the segments from the workers' caches, and the snapshot."""
        self._closed = True
        if self._index is not None:
            self._index.close()
        self._collection.close()

    def __enter__(self) -> "CollectionShards":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = ", closed" if self._closed else ""
        return f"<CollectionShards {self._collection.path!r}{state}>"
