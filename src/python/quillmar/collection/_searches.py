"""A collection's searches: exact top-k and range over the snapshot (the
scans run outside the lock, on a snapshot held until they end), BM25 over
the documents, and the fusion of the two."""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from ..checks import MetricLike, k_value, one_or_many, range_call, top_k_call
from ._documents import match_expression, phrases_of, read_documents, text_matches
from ._embedding import Embedder
from ._fusion import FUSIONS, fuse
from ._reads import Reads, included
from ._snapshot import Allowed, Snapshot
from ._state import State

__all__ = ["Filters", "Searches"]

#: ``allow``, ``where``, ``params``, ``where_document`` and ``where_seconds``
#: of a search, as :meth:`Collection.search` takes them.
Filters = Tuple[Any, Any, Any, Any, Any]


class Searches:
    """The searches of the collection whose state is ``state``."""

    def __init__(self, state: State, reads: Reads, embedder: Embedder) -> None:
        self.state = state
        self.reads = reads
        self.embedder = embedder

    def _begin(
        self,
        queries: Any,
        make_call: Callable[..., Any],
        value: Any,
        metric: Any,
        threads: Any,
        filters: Filters,
    ) -> Tuple[Any, Snapshot, Allowed]:
        """The checked call (``make_call`` over the queries, ``value``, the
        metric and the threads), the snapshot held for its scan and each
        query's allowed rows."""
        state = self.state
        state.check_open()
        queries = self.embedder.queries(queries)
        call = make_call(queries, state.dims, value, state.metric if metric is None else metric, threads)
        with state.lock:
            state.check_open()
            allowed = self.reads.allowed_rows(call.queries.shape[0], *filters)
            snapshot = state.using_snapshot()
        return call, snapshot, allowed

    def _end(self, snapshot: Snapshot) -> None:
        with self.state.lock:
            snapshot.release()

    def _external(self, ids: npt.NDArray[np.int64]) -> Any:
        if not self.state.string_ids:
            return ids
        with self.state.lock:
            return self.state.external(ids)

    def search(self, queries: Any, k: Any, metric: Any, threads: Any, include: Any, filters: Filters) -> Any:
        """See :meth:`Collection.search`."""
        fields = included(include)
        call, snapshot, allowed = self._begin(queries, top_k_call, k, metric, threads, filters)
        try:
            ids, scores = snapshot.search(call.queries, call.k, call.metric, call.threads, allowed)
            if fields is not None:
                return self._with_fields(snapshot, ids, scores, fields, call.single)
        finally:
            self._end(snapshot)
        return one_or_many(self._external(ids), scores, call.single)

    def range_search(
        self, queries: Any, threshold: Any, metric: Any, threads: Any, filters: Filters
    ) -> Tuple[npt.NDArray[np.int64], Any, npt.NDArray[np.float32]]:
        """See :meth:`Collection.range_search`."""
        call, snapshot, allowed = self._begin(queries, range_call, threshold, metric, threads, filters)
        try:
            lims, ids, scores = snapshot.range_search(
                call.queries, call.threshold, call.metric, call.threads, allowed
            )
        finally:
            self._end(snapshot)
        return lims, self._external(ids), scores

    def _with_fields(
        self,
        snapshot: Snapshot,
        ids: npt.NDArray[np.int64],
        scores: npt.NDArray[np.float32],
        fields: Sequence[str],
        single: bool,
    ) -> Dict[str, Any]:
        """A top-k result as a dict: per query, its matches only (no padding),
        with the included fields (vectors from the snapshot searched)."""
        counts = (ids >= 0).sum(axis=1)
        out: Dict[str, Any] = {
            "ids": [ids[q, : counts[q]] for q in range(ids.shape[0])],
            "scores": [scores[q, : counts[q]] for q in range(ids.shape[0])],
        }
        state = self.state
        with state.lock:
            state.check_open()
            if "metadata" in fields:
                out["metadata"] = [self.reads.metadata_dicts(row) for row in out["ids"]]
            if "vectors" in fields:
                out["vectors"] = [snapshot.vectors(snapshot.live_rows(row)) for row in out["ids"]]
            if "documents" in fields:
                out["documents"] = [read_documents(state.reader, row) for row in out["ids"]]
            out["ids"] = [state.external(row) for row in out["ids"]]
        if single:
            return {name: value[0] for name, value in out.items()}
        return out

    def search_text(
        self, text: str, k: int, syntax: str, allow: Any, where: Any, params: Any, where_document: Any
    ) -> Tuple[Any, npt.NDArray[np.float64]]:
        """See :meth:`Collection.search_text` (under the lock)."""
        n = k_value(k)
        match = match_expression(text, syntax)
        allowed = self.reads.allowed_ids(allow, where, params, where_document)
        ids, scores = text_matches(self.state.reader, match, n, allowed, phrases_of(text, syntax))
        return self.state.external(ids), scores

    def hybrid_search(
        self,
        text: str,
        query: Optional[npt.ArrayLike],
        k: int,
        depth: Optional[int],
        text_depth: Optional[int],
        fusion: str,
        rrf_k: float,
        weight: float,
        syntax: str,
        metric: Optional[MetricLike],
        threads: Optional[int],
        filters: Tuple[Any, Any, Any, Any],
    ) -> Tuple[Any, npt.NDArray[np.float64]]:
        """See :meth:`Collection.hybrid_search` (under the lock); ``filters``
        are ``allow``, ``where``, ``params`` and ``where_document``."""
        state = self.state
        n = k_value(k)
        vector_depth = max(n, 50) if depth is None else k_value(depth)
        words_depth = max(n, 50) if text_depth is None else k_value(text_depth)
        if fusion not in FUSIONS:
            raise ValueError(f"fusion must be one of {', '.join(map(repr, FUSIONS))}, not {fusion!r}")
        for name, value in (("rrf_k", rrf_k), ("weight", weight)):
            if isinstance(value, (bool, np.bool_)) or not isinstance(
                value, (int, float, np.integer, np.floating)
            ):
                raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
        if not rrf_k >= 0:
            raise ValueError(f"rrf_k must be at least 0, got {rrf_k}")
        if not 0.0 <= weight <= 1.0:
            raise ValueError(f"weight must be between 0 and 1, got {weight}")
        match = match_expression(text, syntax)
        vector = self.embedder.embed([text])[0] if query is None else query
        call = top_k_call(
            vector, state.dims, vector_depth, state.metric if metric is None else metric, threads
        )
        if not call.single:
            raise ValueError("hybrid_search takes one query vector (1-D)")
        allowed_ids = self.reads.allowed_ids(*filters)
        allowed = self.reads.allowed_rows(1, *filters, "collection")
        ids, scores = state.snapshot.search(call.queries, call.k, call.metric, call.threads, allowed)
        keep = ids[0] >= 0
        vector_side = (ids[0][keep], scores[0][keep].astype(np.float64))
        text_side = text_matches(state.reader, match, words_depth, allowed_ids, phrases_of(text, syntax))
        larger_better = call.metric != int(SimilarityMetric.EUCLIDEAN)
        fused, fused_scores = fuse(
            vector_side, text_side, n, fusion, float(rrf_k), float(weight), larger_better
        )
        return state.external(fused), fused_scores
