"""The argument checks of every entry point of the package, and the one
search front.

Every search (``Index``, ``Collection``, ``ShardedIndex`` and a collection's
shards) takes its arguments through :func:`top_k_call` or
:func:`range_call` and shapes its result with :func:`one_or_many`, and the
command line takes its options through the same checks, so each refuses a
bad value with the same exception and the same words. Each function returns the value in the form the
native search takes, or raises ``TypeError`` (a value of the wrong kind) or
``ValueError`` (a value of the right kind out of range).
"""

from __future__ import annotations

import operator
import os
from typing import Any, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from .constants import SIZE_MAX, THREADS_MAX

__all__ = [
    "METRIC_NAMES",
    "RangeCall",
    "TopKCall",
    "one_or_many",
    "range_call",
    "top_k_call",
    "METRIC_VALUES",
    "MetricLike",
    "allowed_rows",
    "as_queries",
    "check_open",
    "count",
    "dimensions_value",
    "k_value",
    "metric_choices",
    "metric_value",
    "row_numbers_fit",
    "row_range",
    "thread_count",
    "threshold_value",
]

MetricLike = Union[SimilarityMetric, str, int]

#: Every name a metric may be given by, in any case: the names of the
#: members of ``SimilarityMetric`` and the short names users of other
#: libraries know.
#: ``"l2"`` is the Euclidean distance itself, not its square. The command
#: line's ``--metric`` takes the same names.
_SHORT_NAMES = {"cosine": ("cos",), "euclidean": ("l2",), "dot_product": ("dot", "ip")}
METRIC_NAMES = {
    alias: member
    for name, member in sorted(SimilarityMetric.__members__.items(), key=lambda item: int(item[1]))
    for alias in (name.lower(), *_SHORT_NAMES.get(name.lower(), ()))
}
#: The integers a metric may be given by: the values of the named members.
METRIC_VALUES = {int(m): m for m in METRIC_NAMES.values()}


def metric_choices() -> str:
    """The names of METRIC_NAMES grouped by metric, for messages and help:
    '"cosine" ("cos"), "euclidean" ("l2"), "dot_product" ("dot", "ip")'."""
    groups: dict[int, list[str]] = {}
    for name, metric in METRIC_NAMES.items():
        groups.setdefault(int(metric), []).append(f'"{name}"')
    return ", ".join(
        f"{names[0]} ({', '.join(names[1:])})" if len(names) > 1 else names[0] for names in groups.values()
    )


_METRIC_HELP = f"a SimilarityMetric, its value 0, 1 or 2, or a name: {metric_choices()}"
_SHAPE_MESSAGE = "queries must be a 1-D or 2-D array of numbers"


def metric_value(metric: object) -> int:
    """The value of a ``SimilarityMetric`` given as itself, by name (any case)
    or by its integer value (a Python or NumPy integer, 0 to 2). A
    ``SimilarityMetric`` of any value is taken as it is."""
    if isinstance(metric, SimilarityMetric):
        return int(metric)
    if isinstance(metric, str):
        try:
            return int(METRIC_NAMES[metric.lower()])
        except KeyError:
            raise ValueError(f"unknown metric {metric!r}: expected {_METRIC_HELP}") from None
    if isinstance(metric, (int, np.integer)) and not isinstance(metric, (bool, np.bool_)):
        value = int(metric)
        if value not in METRIC_VALUES:
            raise ValueError(f"unknown metric {value}: expected {_METRIC_HELP}")
        return value
    raise TypeError(f"metric must be {_METRIC_HELP}, not {type(metric).__name__}")


def count(value: object, name: str) -> int:
    """An integer argument (Python or NumPy integer, never a bool)."""
    # NumPy's bool has __index__ in NumPy 2.0 (deprecated, with a warning).
    if isinstance(value, (bool, np.bool_)) or not hasattr(value, "__index__"):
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
    if n > THREADS_MAX:
        raise ValueError(f"threads must be at most {THREADS_MAX}, got {n}")
    return n


def dimensions_value(dimensions: object) -> int:
    """The width of a file's vectors: an integer of at least 1 (the engine's
    words for one that is not), which the engine's 64-bit size holds."""
    n = count(dimensions, "dimensions")
    if n < 1:
        raise ValueError("Dimensions must be greater than 0.")
    if n > SIZE_MAX:
        raise OverflowError(f"dimensions must be at most {SIZE_MAX}, got {n}")
    return n


def row_range(rows: object) -> Tuple[int, int]:
    """``(first_row, row_count)`` as two integers (their range is the file's
    to check: see :func:`row_numbers_fit`)."""
    if not isinstance(rows, (tuple, list)) or len(rows) != 2:
        raise TypeError(f"rows must be a pair (first_row, row_count), not {rows!r}")
    return count(rows[0], "first_row"), count(rows[1], "row_count")


def row_numbers_fit(first_row: int, row_count: int) -> bool:
    """Whether both row numbers lie in 0 .. 2**64 - 1, the rows any file can
    have; a range outside it fits no file, and is refused as one that does not
    fit in the file at hand (after the file's own checks)."""
    return 0 <= first_row <= SIZE_MAX and 0 <= row_count <= SIZE_MAX


def check_open(closed: bool) -> None:
    """Refuses a search on a closed index."""
    if closed:
        raise ValueError("the index is closed")


def _is_real_number(value: object) -> bool:
    # A bool is 0 or 1 in a query, as VectorSearchEngine.vector_search takes it.
    return isinstance(value, (int, float, np.integer, np.floating, np.bool_))


def as_queries(queries: object, dimensions: int) -> Tuple[npt.NDArray[np.float32], bool]:
    """The queries as a C-contiguous (nq, dimensions) float32 array, and
    whether they came as a single 1-D query. Each value is rounded to float32
    as quillmar_core rounds a Python number: through a double. A value may be
    any real number; a bool is 0 or 1, as ``vector_search`` takes it."""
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
    elif kind in "biu" or (kind == "f" and array.dtype != np.float32):
        array = array.astype(np.float64)  # exact for every int and float up to double
    elif kind != "f":
        raise TypeError(f"queries must hold real numbers, not {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(_SHAPE_MESSAGE)
    single = array.ndim == 1
    if single:
        array = array.reshape(1, -1)
    if array.shape[1] != dimensions:
        raise ValueError(f"Query size ({array.shape[1]}) does not match engine dimensions ({dimensions}).")
    if array.dtype != np.float32:
        with np.errstate(over="ignore"):  # beyond float32: +-inf, as quillmar_core gives
            array = array.astype(np.float32)
    return np.ascontiguousarray(array), single


#: What ``allow`` becomes for the native search: None (every row of every
#: query), or one entry per query, each None (every row) or a strictly
#: ascending int64 array of rows.
Selections = Optional[List[Optional[npt.NDArray[np.int64]]]]


def _allowed_entry(entry: object, total: int, where: str) -> npt.NDArray[np.int64]:
    """One set of allowed rows as sorted unique int64 rows."""
    if not isinstance(entry, np.ndarray):
        raise TypeError(
            f"{where} must be a NumPy array of row indices or a boolean mask, not {type(entry).__name__}"
        )
    if entry.ndim != 1:
        raise ValueError(f"{where} must be 1-D, not of shape {entry.shape}")
    kind = entry.dtype.kind
    if kind == "b":
        if entry.shape[0] != total:
            raise ValueError(
                f"{where}: a boolean mask must have one entry per vector: "
                f"its length is {entry.shape[0]}, the index holds {total} vectors"
            )
        return np.flatnonzero(entry).astype(np.int64, copy=False)
    if kind not in "iu":
        raise TypeError(f"{where} must hold integer row indices or bools, not {entry.dtype}")
    # Two reductions first; the mask of faults only when there is one.
    if entry.size and (entry.min() < 0 or entry.max() >= total):
        bad = (entry < 0) | (entry >= total)
        first = entry[int(np.argmax(bad))]
        raise IndexError(f"{where}: row index {int(first)} is out of range for {total} vectors")
    rows = entry.astype(np.int64, copy=False)
    if rows.size > 1 and not (rows[1:] > rows[:-1]).all():
        # Sorted, duplicates dropped (np.unique is many times slower on large arrays).
        rows = np.sort(rows)
        keep = np.empty(rows.size, bool)
        keep[0] = True
        np.not_equal(rows[1:], rows[:-1], out=keep[1:])
        rows = rows[keep]
    return np.ascontiguousarray(rows)


def allowed_rows(allow: object, total: int, nq: int) -> Selections:
    """``allow`` of a search: None; a 1-D array of row indices (any order,
    duplicates ignored) or a boolean mask of length ``total``, for every query;
    or a list or tuple with one such entry (or None) per query. Returns the
    native form (see ``Selections``). An index outside ``[0, total)`` is an
    ``IndexError`` naming the first one in the array's order; a mask of
    another length, or a list of another length than ``nq``, a
    ``ValueError``."""
    if allow is None:
        return None
    if isinstance(allow, (list, tuple)):
        if len(allow) != nq:
            raise ValueError(
                f"allow has {len(allow)} entries but there are {nq} queries "
                "(a list or tuple gives one entry per query; pass rows shared "
                "by every query as one NumPy array)"
            )
        seen: dict[int, Optional[npt.NDArray[np.int64]]] = {}
        out: List[Optional[npt.NDArray[np.int64]]] = []
        for q, entry in enumerate(allow):
            if entry is None:
                out.append(None)
                continue
            if id(entry) not in seen:  # one array shared by several queries: checked once
                seen[id(entry)] = _allowed_entry(entry, total, f"allow[{q}]")
            out.append(seen[id(entry)])
        return out
    rows = _allowed_entry(allow, total, "allow")
    return [rows] * nq


def threshold_value(threshold: object) -> np.float32:
    """A range search's threshold: a real number, rounded to float32 through
    a double as the queries are (beyond the float32 range: an infinity)."""
    if isinstance(threshold, (bool, np.bool_)) or not isinstance(
        threshold, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"threshold must be a real number, not {type(threshold).__name__}")
    value = float(threshold)
    if value != value:
        raise ValueError("threshold must be a number, not NaN")
    with np.errstate(over="ignore"):
        return np.float32(value)


# --- The search front ----------------------------------------------------------


class TopKCall(NamedTuple):
    """A top-k search's arguments, checked: the queries as one C-contiguous
    (nq, dimensions) float32 array, whether they came as one 1-D query, and
    ``k``, the metric's value and the thread count."""

    queries: npt.NDArray[np.float32]
    single: bool
    k: int
    metric: int
    threads: int


class RangeCall(NamedTuple):
    """A range search's arguments, checked: the queries, the threshold
    rounded to float32, the metric's value and the thread count."""

    queries: npt.NDArray[np.float32]
    threshold: np.float32
    metric: int
    threads: int


def top_k_call(queries: object, dimensions: int, k: object, metric: object, threads: object) -> TopKCall:
    """The arguments of a top-k search, checked in one order for every
    front: the queries, ``k``, the metric, then the threads."""
    array, single = as_queries(queries, dimensions)
    return TopKCall(array, single, k_value(k), metric_value(metric), thread_count(threads))


def range_call(
    queries: object, dimensions: int, threshold: object, metric: object, threads: object
) -> RangeCall:
    """The arguments of a range search, checked in one order for every
    front: the queries, the threshold, the metric, then the threads."""
    array, _ = as_queries(queries, dimensions)
    limit = threshold_value(threshold)
    return RangeCall(array, limit, metric_value(metric), thread_count(threads))


def one_or_many(ids: Any, scores: Any, single: bool) -> Tuple[Any, Any]:
    """A top-k result shaped as the queries came: the first row of each
    array for a 1-D query, the 2-D arrays otherwise."""
    if single:
        return ids[0], scores[0]
    return ids, scores
