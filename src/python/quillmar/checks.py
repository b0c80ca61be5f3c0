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
    "METRIC_VALUES",
    "MetricLike",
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
    return ", ".join(f"{names[0]} ({', '.join(names[1:])})" if len(names) > 1 else names[0]
                     for names in groups.values())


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
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return operator.index(value)


def k_value(k: object) -> int:
    """The number of matches asked for: an integer of at least 0."""
    n = count(k, "k")
    if n < 0:
        raise ValueError(f"k must be at least 0, got {n}")
    return n


#: The largest ``threads`` a search takes. The native search itself starts no
#: more threads than it has blocks of work, and at most 256: a larger request
#: runs with that many.
THREADS_MAX = 2**31 - 1
# The largest width and row number a file can be opened with (the engine's
# 64-bit sizes).
_SIZE_MAX = 2**64 - 1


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
    if n > _SIZE_MAX:
        raise OverflowError(f"dimensions must be at most {_SIZE_MAX}, got {n}")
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
    return 0 <= first_row <= _SIZE_MAX and 0 <= row_count <= _SIZE_MAX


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
        raise ValueError(
            f"Query size ({array.shape[1]}) does not match engine dimensions ({dimensions})."
        )
    if array.dtype != np.float32:
        with np.errstate(over="ignore"):  # beyond float32: +-inf, as quillmar_core gives
            array = array.astype(np.float32)
    return np.ascontiguousarray(array), single
