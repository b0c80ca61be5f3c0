"""quillmar.Index: many queries against one mapped file, on every core."""

from __future__ import annotations

import operator
import os
from typing import Any, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from . import _native

FileName = Union[str, bytes, bytearray, "os.PathLike[str]", "os.PathLike[bytes]"]
MetricLike = Union[SimilarityMetric, str]

_METRIC_NAMES = {
    "cosine": SimilarityMetric.COSINE,
    "euclidean": SimilarityMetric.EUCLIDEAN,
    "dot_product": SimilarityMetric.DOT_PRODUCT,
}
_METRIC_HELP = 'a SimilarityMetric or one of "cosine", "euclidean", "dot_product"'
_SHAPE_MESSAGE = "queries must be a 1-D or 2-D array of numbers"


def _metric_value(metric: object) -> int:
    if isinstance(metric, SimilarityMetric):
        return int(metric)
    if isinstance(metric, str):
        try:
            return int(_METRIC_NAMES[metric.lower()])
        except KeyError:
            raise ValueError(f"unknown metric {metric!r}: expected {_METRIC_HELP}") from None
    raise TypeError(f"metric must be {_METRIC_HELP}, not {type(metric).__name__}")


def _count(value: object, name: str) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return operator.index(value)


def _threads(threads: object) -> int:
    if threads is None:
        return max(1, len(os.sched_getaffinity(0)))
    n = _count(threads, "threads")
    if n < 1:
        raise ValueError(f"threads must be at least 1, got {n}")
    return n


def _is_real_number(value: object) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
        value, (bool, np.bool_)
    )


def _as_queries(queries: object, dimensions: int) -> Tuple[npt.NDArray[np.float32], bool]:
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


class Index:
    """An embeddings file mapped read-only, searched for many queries at once.

    ``Index(file_name, dimensions)`` opens and checks the file exactly as
    ``VectorSearchEngine`` does (same checks, order and messages), and also
    accepts ``os.PathLike`` names. ``rows=(first_row, row_count)`` maps only
    that range of rows: the index then behaves as a file holding just those
    rows (ids run from 0 to ``row_count - 1``).

    Use it as a context manager, or call :meth:`close`.
    """

    def __init__(
        self,
        file_name: FileName,
        dimensions: int,
        rows: Optional[Tuple[int, int]] = None,
    ) -> None:
        if isinstance(file_name, os.PathLike):
            file_name = os.fspath(file_name)
        if rows is None:
            self._mapping = _native.Mapping(file_name, dimensions)
        else:
            first_row, row_count = _count(rows[0], "first_row"), _count(rows[1], "row_count")
            if first_row < 0 or row_count < 0:
                # The file's own checks still come first.
                whole = _native.Mapping(file_name, dimensions)
                whole.close()
                raise ValueError(
                    f"Row range ({first_row}, {row_count}) does not fit in the file's "
                    f"{whole.total_vectors} vectors."
                )
            self._mapping = _native.Mapping(file_name, dimensions, first_row, row_count)

    @property
    def dimensions(self) -> int:
        """Floats per vector."""
        return int(self._mapping.dimensions)

    @property
    def total_vectors(self) -> int:
        """Vectors in the file (or in the row range)."""
        return int(self._mapping.total_vectors)

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return bool(self._mapping.closed)

    def close(self) -> None:
        """Releases the index at once. The mapping itself is released when
        the last search running on it ends; later searches raise
        ``ValueError("the index is closed")``."""
        self._mapping.close()

    def __enter__(self) -> "Index":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.total_vectors} x {self.dimensions}"
        return f"<quillmar.Index {state}>"

    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        threads: Optional[int] = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The exact top ``k`` stored vectors of every query, best first.

        ``queries`` has shape ``(nq, dimensions)`` or ``(dimensions,)``, of
        any integer or floating dtype. ``metric`` is a ``SimilarityMetric``
        or ``"cosine"``, ``"euclidean"`` or ``"dot_product"`` (any case).
        ``threads=None`` uses every CPU this process may run on; ``1`` uses
        the calling thread only.

        Returns ``(ids, scores)``: int64 and float32 arrays of shape
        ``(nq, min(k, total_vectors))`` (1-D for a 1-D query). Row ``i`` is
        exactly what ``VectorSearchEngine.vector_search(queries[i], k,
        metric)`` returns, index for index and bit for bit, whatever
        ``threads`` is. A NaN score ranks below every number.
        """
        if self._mapping.closed:
            raise ValueError("the index is closed")
        array, single = _as_queries(queries, self.dimensions)
        count = _count(k, "k")
        if count < 0:
            raise ValueError(f"k must be at least 0, got {count}")
        metric_value = _metric_value(metric)
        n_threads = _threads(threads)
        ids, scores = self._mapping.search(
            array, min(count, self.total_vectors), metric_value, n_threads
        )
        if single:
            return ids[0], scores[0]
        return ids, scores


def scan_variants() -> dict[str, str]:
    """The code path that runs each kind of scan on this CPU, for example
    ``{"single": "avx2"}``."""
    return dict(_native.scan_variants())
