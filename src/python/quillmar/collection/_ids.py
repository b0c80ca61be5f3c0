"""External ids: the checks of ids given by a caller, and finding the row of
an id in a segment."""

from __future__ import annotations

from typing import Any, Callable, List, Optional

import numpy as np
import numpy.typing as npt

from ..constants import ID_MAX
from ._segments import Segment

__all__ = ["allow_ids", "external_ids", "find_in", "unique_new_ids"]


def external_ids(value: object, name: str = "ids") -> npt.NDArray[np.int64]:
    """A 1-D sequence of external ids as int64: integers (or whole floats) in
    0 ... 2**63 - 1. A value of another kind is a TypeError; NaN, a fraction
    or an id out of range is a ValueError naming it."""
    if isinstance(value, (str, bytes, bytearray)) or np.ndim(value) == 0:  # type: ignore[arg-type]
        raise TypeError(f"{name} must be a 1-D sequence of integers, not {type(value).__name__}")
    try:
        array = np.asarray(value)
    except ValueError:  # ragged nesting
        raise ValueError(f"{name} must be a 1-D sequence of integers") from None
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {array.shape}")
    kind = array.dtype.kind
    if array.size == 0:
        if kind not in "iufO":
            raise TypeError(f"{name} must hold integers, not {array.dtype}")
        return np.empty(0, np.int64)
    if kind == "O":
        for i, v in enumerate(array):
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer)):
                raise TypeError(f"{name} must hold integers, not {type(v).__name__} (at {i})")
            if not 0 <= int(v) <= ID_MAX:
                raise ValueError(f"{name}: {int(v)} (at {i}) is out of range; ids are 0 ... 2**63 - 1")
        return array.astype(np.int64)
    if kind == "f":
        with np.errstate(invalid="ignore"):
            bad = ~(np.isfinite(array) & (array == np.trunc(array)) & (array >= 0) & (array < 2.0**63))
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(
                f"{name}: {array[i]!r} (at {i}) is not an id; ids are whole numbers in 0 ... 2**63 - 1"
            )
        return array.astype(np.int64)
    if kind not in "iu":
        raise TypeError(f"{name} must hold integers, not {array.dtype}")
    bad = array > ID_MAX if kind == "u" else array < 0
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name}: {int(array[i])} (at {i}) is out of range; ids are 0 ... 2**63 - 1")
    return array.astype(np.int64)


def _allowed_ids(entry: object, what: str) -> npt.NDArray[np.int64]:
    array = np.asarray(entry)
    if array.dtype.kind == "b":
        raise TypeError(
            f"{what}: a boolean mask cannot select rows of a collection; pass an array of external ids"
        )
    if array.ndim != 1:
        raise ValueError(f"{what} must be a 1-D array of ids, got shape {array.shape}")
    if array.dtype.kind not in "iu":
        if array.size == 0:
            return np.empty(0, np.int64)
        raise TypeError(f"{what} must hold integer ids, not {array.dtype}")
    if array.dtype.kind == "u":
        array = array[array <= ID_MAX]  # beyond every id: never live
    return array.astype(np.int64)


def allow_ids(allow: object, queries: int) -> Optional[List[npt.NDArray[np.int64]]]:
    """A collection's ``allow``: None (every live row), one NumPy array of
    external ids shared by every query, or a list or tuple with one entry per
    query (None for every live row, or an array of ids). Returns None, or one
    entry per query (a shared array is the same object in every entry; a None
    entry stays None). Ids need not be live."""
    if allow is None:
        return None
    if isinstance(allow, np.ndarray):
        shared = _allowed_ids(allow, "allow")
        return [shared] * queries
    if isinstance(allow, (list, tuple)):
        if len(allow) != queries:
            raise ValueError(
                f"allow has {len(allow)} entries for {queries} queries "
                "(a list or tuple holds one entry per query)"
            )
        return [
            None if entry is None else _allowed_ids(entry, f"allow[{i}]")  # type: ignore[misc]
            for i, entry in enumerate(allow)
        ]
    raise TypeError(
        f"allow must be None, a NumPy array of ids, or a list or tuple with one "
        f"entry per query, not {type(allow).__name__}"
    )


def find_in(
    seg: Segment,
    ids: npt.NDArray[np.int64],
    load_order: Callable[[str], npt.NDArray[np.int64]],
    keep_sorted: bool = False,
) -> npt.NDArray[np.int64]:
    """Each id's row in the segment, or -1 (deletions not considered).
    ``load_order`` reads the rows that sort a segment's ids (empty when they
    ascend) the first time they are needed; ``keep_sorted`` sorts the
    segment's ids for later lookups."""
    if seg.order is None:
        seg.order = load_order(seg.file)
    n = seg.rows
    rows: npt.NDArray[Any]  # shapes and dtypes are typed apart by NumPy releases
    if seg.order.size == 0:  # the ids ascend
        at = np.minimum(np.searchsorted(seg.ids, ids), n - 1)
        rows = at
    elif seg.sorted_ids is not None or keep_sorted or ids.size * 24 >= n:
        if seg.sorted_ids is None:
            seg.sorted_ids = seg.ids[seg.order]
        at = np.minimum(np.searchsorted(seg.sorted_ids, ids), n - 1)
        rows = seg.order[at]
    else:
        # A few ids: a binary search through the order, without sorting
        # the segment's ids (a gather of every row) first.
        lo: npt.NDArray[Any] = np.zeros(ids.size, np.int64)
        hi: npt.NDArray[Any] = np.full(ids.size, n, np.int64)
        while True:
            active = lo < hi
            if not active.any():
                break
            mid = (lo + hi) // 2
            right = active & (seg.ids[seg.order[np.minimum(mid, n - 1)]] < ids)
            lo = np.where(right, mid + 1, lo)
            hi = np.where(active & ~right, mid, hi)
        rows = seg.order[np.minimum(lo, n - 1)]
    return np.where(seg.ids[rows] == ids, rows, -1)


def unique_new_ids(ids: Any, n: int) -> npt.NDArray[np.int64]:
    """The ids given for ``n`` new rows, checked: as many as the rows, and
    no id twice."""
    new_ids = external_ids(ids)
    if new_ids.size != n:
        raise ValueError(f"ids has {new_ids.size} values for {n} vectors")
    order = np.argsort(new_ids, kind="stable")
    ranked = new_ids[order]
    same = np.flatnonzero(ranked[1:] == ranked[:-1])
    if same.size:
        at = int(np.min(order[same + 1]))  # the first repeat in the input's order
        raise ValueError(f"duplicate id {int(new_ids[at])} (at {at}): ids must be unique")
    return new_ids
