"""The argument checks of every entry point of the package.

``Index.search``, ``ShardedIndex.search`` and the command line take their
arguments through these functions, so each refuses a bad value with the same
exception and the same words. Each function returns the value in the form the
native search takes, or raises ``TypeError`` (a value of the wrong kind) or
``ValueError`` (a value of the right kind out of range).
"""

from __future__ import annotations

import operator
import os
from typing import Tuple, Union

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

__all__ = [
    "METRIC_NAMES",
    "MetricLike",
    "as_queries",
    "check_open",
    "count",
    "k_value",
    "metric_value",
    "row_range",
    "thread_count",
]

MetricLike = Union[SimilarityMetric, str]

#: The names a metric may be given by (any case), and what each means.
METRIC_NAMES = {
    "cosine": SimilarityMetric.COSINE,
    "euclidean": SimilarityMetric.EUCLIDEAN,
    "dot_product": SimilarityMetric.DOT_PRODUCT,
}
_METRIC_HELP = 'a SimilarityMetric or one of "cosine", "euclidean", "dot_product"'
_SHAPE_MESSAGE = "queries must be a 1-D or 2-D array of numbers"


def metric_value(metric: object) -> int:
    """The value of a ``SimilarityMetric`` given as itself or by name."""
    if isinstance(metric, SimilarityMetric):
        return int(metric)
    if isinstance(metric, str):
        try:
            return int(METRIC_NAMES[metric.lower()])
        except KeyError:
            raise ValueError(f"unknown metric {metric!r}: expected {_METRIC_HELP}") from None
    raise TypeError(f"metric must be {_METRIC_HELP}, not {type(metric).__name__}")


def count(value: object, name: str) -> int:
    """An integer argument (Python or NumPy integer, never a bool)."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return operator.index(value)


def k_value(k: object) -> int:
    """The number of matches asked for: an integer of at least 0."""
    n = count(k, "k")
    if n < 0:
        raise ValueError(f"k must be at least 0, got {n}")
    return n


def thread_count(threads: object) -> int:
    """Threads to search with: None for every CPU this process may run on."""
    if threads is None:
        return max(1, len(os.sched_getaffinity(0)))
    n = count(threads, "threads")
    if n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    return n


def row_range(rows: object) -> Tuple[int, int]:
    """``(first_row, row_count)`` as two integers (their range is the file's to check)."""
    if not isinstance(rows, (tuple, list)) or len(rows) != 2:
        raise TypeError(f"rows must be a pair (first_row, row_count), not {rows!r}")
    return count(rows[0], "first_row"), count(rows[1], "row_count")


def check_open(closed: bool) -> None:
    """Refuses a search on a closed index."""
    if closed:
        raise ValueError("the index is closed")


def _is_real_number(value: object) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
        value, (bool, np.bool_)
    )


def as_queries(queries: object, dimensions: int) -> Tuple[npt.NDArray[np.float32], bool]:
    """The queries as a C-contiguous (nq, dimensions) float32 array, and
    whether they came as a single 1-D query. Each value is rounded to float32
    as quillmar_core rounds a Python number: through a double."""
    if isinstance(queries, (str, bytes, bytearray)):
        raise TypeError(f"queries must be numbers, not {type(queries).__name__}")
    try:
        array = np.asarray(queries)
    except ValueError:  # ragged nesting
        raise ValueError(_SHAPE_MESSAGE) from None
    kind = array.dtype.kind
    if kind == "O":
        if not all(_is_real_number(v) for v in array.flat):
            raise TypeError("queries must hold real numbers only")
        array = array.astype(np.float64)
    elif kind in "iu" or (kind == "f" and array.dtype != np.float32):
        array = array.astype(np.float64)  # exact for every int and float up to double
    elif kind != "f":
        raise TypeError(f"queries must hold real numbers, not {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(_SHAPE_MESSAGE)
    single = array.ndim == 1
    if single:
        array = array.reshape(1, -1)
    if array.shape[1] != dimensions:
        raise ValueError(
            f"Query size ({array.shape[1]}) does not match engine dimensions ({dimensions})."
        )
    if array.dtype != np.float32:
        with np.errstate(over="ignore"):  # beyond float32: +-inf, as quillmar_core gives
            array = array.astype(np.float32)
    return np.ascontiguousarray(array), single


# --- Collections -------------------------------------------------------------

from typing import List, Optional  # noqa: E402  (kept with the checks that use them)

__all__ += ["ID_MAX", "allow_ids", "external_ids"]

#: The largest external id of a collection (ids are 0 ... 2**63 - 1).
ID_MAX = 2**63 - 1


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
            raise ValueError(f"{name}: {array[i]!r} (at {i}) is not an id; ids are whole numbers "
                             "in 0 ... 2**63 - 1")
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
        raise TypeError(f"{what}: a boolean mask cannot select rows of a collection; "
                        "pass an array of external ids")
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
            raise ValueError(f"allow has {len(allow)} entries for {queries} queries "
                             "(a list or tuple holds one entry per query)")
        return [None if entry is None else _allowed_ids(entry, f"allow[{i}]")  # type: ignore[misc]
                for i, entry in enumerate(allow)]
    raise TypeError(f"allow must be None, a NumPy array of ids, or a list or tuple with one "
                    f"entry per query, not {type(allow).__name__}")
