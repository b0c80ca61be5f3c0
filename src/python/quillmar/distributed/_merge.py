"""One merge of per-shard results, for top-k and range search: better score
first by the metric's rule from the native module, NaN last, equal scores by
global row."""

from __future__ import annotations

from typing import Any, List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from .._native import higher_is_better

__all__ = ["merge", "merge_ranges"]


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


def merge_ranges(
    parts: Sequence[Tuple[Any, Any, Any]], offsets: Sequence[int], nq: int, metric: SimilarityMetric
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Merges per-shard range results ``(lims, ids, scores)``, local ids
    shifted by each shard's offset, into one ``(lims, ids, scores)``, each
    query's matches ordered as :func:`merge` orders them."""
    best_high = higher_is_better(int(metric))
    all_ids: List[npt.NDArray[np.int64]] = []
    all_scores: List[npt.NDArray[np.float32]] = []
    for q in range(nq):
        ids = np.concatenate(
            [
                np.asarray(r_ids[lims[q] : lims[q + 1]], np.int64) + off
                for (lims, r_ids, _), off in zip(parts, offsets)
            ]
        )
        scores = np.concatenate(
            [np.asarray(r_scores[lims[q] : lims[q + 1]], np.float32) for (lims, _, r_scores) in parts]
        )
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
