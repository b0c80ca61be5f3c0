"""Fusion of a vector ranking and a text ranking into one, in float64 in a
fixed order of operations, so equal inputs give equal results bit for bit.

Reciprocal rank fusion: ``score(d) = 1 / (k + rank_vector(d)) + 1 /
(k + rank_text(d))``, ranks counted from 1, a side where ``d`` is absent
adding nothing. Weighted fusion: ``score(d) = weight * v(d) + (1 - weight) *
t(d)``, ``v`` and ``t`` each side's scores scaled to [0, 1] over the side's
own list by min-max (1 for the best, 0 for the worst; every entry 1 when
they are all equal; smaller is better for Euclidean distance), absent 0.

Ties: a larger fused score first; among equal scores the better vector rank
(absent counts as last), then the better text rank, then the smaller id."""

from __future__ import annotations

from typing import Dict, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["FUSIONS", "fuse"]

FUSIONS = ("rrf", "weighted")


def _scaled(scores: npt.NDArray[np.float64], larger_better: bool) -> npt.NDArray[np.float64]:
    low, high = float(scores.min()), float(scores.max())
    if not high > low:
        return np.ones(scores.size, np.float64)
    if larger_better:
        return (scores - low) / (high - low)
    return (high - scores) / (high - low)


def fuse(
    vector: Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]],
    text: Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]],
    k: int,
    fusion: str,
    rrf_k: float,
    weight: float,
    vector_larger_better: bool,
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The top ``k`` of the fused rankings ``vector`` and ``text`` (each ids
    and scores, best first) as ids and fused scores, best first."""
    vector_ids, vector_scores = vector
    text_ids, text_scores = text
    if fusion == "rrf":
        vector_part = 1.0 / (rrf_k + np.arange(1, vector_ids.size + 1, dtype=np.float64))
        text_part = 1.0 / (rrf_k + np.arange(1, text_ids.size + 1, dtype=np.float64))
    else:
        vector_part = (
            weight * _scaled(vector_scores.astype(np.float64), vector_larger_better)
            if vector_ids.size
            else np.empty(0)
        )
        text_part = (1.0 - weight) * _scaled(text_scores, True) if text_ids.size else np.empty(0)
    fused: Dict[int, float] = {}
    vector_rank: Dict[int, int] = {}
    text_rank: Dict[int, int] = {}
    for rank, (i, part) in enumerate(zip(vector_ids.tolist(), vector_part.tolist())):
        fused[i] = part
        vector_rank[i] = rank
    for rank, (i, part) in enumerate(zip(text_ids.tolist(), text_part.tolist())):
        fused[i] = fused.get(i, 0.0) + part  # vector part first, then text: one order everywhere
        text_rank[i] = rank
    last = len(fused) + 1
    order = sorted(fused, key=lambda i: (-fused[i], vector_rank.get(i, last), text_rank.get(i, last), i))[:k]
    return np.array(order, dtype=np.int64), np.array([fused[i] for i in order], dtype=np.float64)
