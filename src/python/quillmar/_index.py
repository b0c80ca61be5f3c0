"""quillmar.Index: many queries against one mapped file, on every core."""

from __future__ import annotations

import os
from typing import Any, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from . import _native
from .checks import (
    MetricLike,
    allowed_rows,
    check_open,
    dimensions_value,
    one_or_many,
    range_call,
    row_numbers_fit,
    row_range,
    top_k_call,
)
from .dtypes import stored_type
from .io import open_mapping

FileName = Union[str, bytes, bytearray, "os.PathLike[str]", "os.PathLike[bytes]"]


class FaissNames:
    """The names users of faiss know, for a class with ``total_vectors`` and
    ``dimensions``: ``len(index)`` and ``index.ntotal`` are
    ``total_vectors``, ``index.d`` is ``dimensions``."""

    @property
    def total_vectors(self) -> int:
        raise NotImplementedError

    @property
    def dimensions(self) -> int:
        raise NotImplementedError

    def __len__(self) -> int:
        """``total_vectors``."""
        return self.total_vectors

    @property
    def ntotal(self) -> int:
        """``total_vectors`` (faiss's name)."""
        return self.total_vectors

    @property
    def d(self) -> int:
        """``dimensions`` (faiss's name)."""
        return self.dimensions


class Index(FaissNames):
    """An embeddings file mapped read-only, searched for many queries at once.

    ``Index(file_name, dimensions)`` opens and checks the file as
    ``VectorSearchEngine`` does (the same checks in the same order), and also
    accepts ``os.PathLike`` names. Where the engine refuses the file itself,
    the index says more: a file that cannot be opened, or is not a regular
    file, is an ``OSError`` naming it (``FileNotFoundError``,
    ``IsADirectoryError``, ``PermissionError``, ... as ``open`` raises), and
    a size that is not a whole number of vectors is a ``ValueError`` naming
    the file and the widths that fit. ``rows=(first_row, row_count)`` maps only
    that range of rows: the index then behaves as a file holding just those
    rows (ids run from 0 to ``row_count - 1``).

    ``dtype`` is the stored type of the file's values: ``"float32"`` (the
    default), ``"float16"``, ``"bfloat16"`` or ``"int8"`` (any case), or
    NumPy's float32, float16 or int8 (:mod:`quillmar.dtypes`). ``rows`` then
    counts vectors of that type. Every stored value widens exactly to
    float32 and is scored as a float32 file's would be: the results are bit
    for bit those of ``Index`` over the float32 file of the widened values.
    Another name or NumPy type is a ``ValueError`` listing the accepted
    names, a value of another kind a ``TypeError``; the width and the file
    name are checked before it.

    ``dimensions`` and the row numbers are ints (never bools): a width below
    1 is the engine's ``ValueError``, one above 2**64 - 1 an
    ``OverflowError``; a row range outside the file, negative or beyond any
    file included, is a ``ValueError`` after the file's own checks.

    Use it as a context manager, or call :meth:`close`.
    """

    def __init__(
        self,
        file_name: FileName,
        dimensions: int,
        rows: Optional[Tuple[int, int]] = None,
        *,
        dtype: Any = "float32",
    ) -> None:
        if isinstance(file_name, os.PathLike):
            file_name = os.fspath(file_name)
        dimensions = dimensions_value(dimensions)
        # The engine's width and name rules first, in its order; then the type.
        _native.check_file_name(file_name)
        if (
            isinstance(dtype, np.dtype) or (isinstance(dtype, type) and issubclass(dtype, np.generic))
        ) and np.dtype(dtype).str[0] == ">":
            # The file's values are read little-endian; a big-endian dtype
            # would name data this index cannot read as it is.
            raise ValueError(
                f"dtype {np.dtype(dtype).str!r} is big-endian, but files are read as little-endian "
                f"(write the file from array.astype({np.dtype(dtype).newbyteorder('<').str!r}))"
            )
        stored = stored_type(dtype)
        self._stored = stored
        if rows is None:
            self._mapping = open_mapping(file_name, dimensions, None, stored)
        else:
            first_row, row_count = row_range(rows)
            if not row_numbers_fit(first_row, row_count):
                # The file's own checks still come first.
                whole = open_mapping(file_name, dimensions, None, stored)
                whole.close()
                raise ValueError(
                    f"Row range ({first_row}, {row_count}) does not fit in the file's "
                    f"{whole.total_vectors} vectors."
                )
            self._mapping = open_mapping(file_name, dimensions, (first_row, row_count), stored)

    @property
    def dimensions(self) -> int:
        """Floats per vector."""
        return int(self._mapping.dimensions)

    @property
    def dtype(self) -> str:
        """The stored type's name: "float32", "float16", "bfloat16" or "int8"."""
        return self._stored.name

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
        return f"<quillmar.Index {state} {self.dtype}>"

    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        threads: Optional[int] = None,
        allow: Any = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The exact top ``k`` stored vectors of every query, best first.

        ``queries`` has shape ``(nq, dimensions)`` or ``(dimensions,)``, of
        any integer or floating dtype; a bool counts as 0 or 1, as
        ``vector_search`` takes it. ``metric`` is a ``SimilarityMetric``,
        its value 0, 1 or 2, or a name in any case: ``"cosine"`` (``"cos"``),
        ``"euclidean"`` (``"l2"``, the distance, not its square) or
        ``"dot_product"`` (``"dot"``, ``"ip"``).
        ``threads=None`` uses every CPU this process may run on; ``1`` uses
        the calling thread only. A search starts no more threads than it has
        blocks of work and at most 256 (a larger ``threads`` runs with that
        many); ``threads`` above 2**31 - 1 is a ``ValueError``.

        Returns ``(ids, scores)``: int64 and float32 arrays of shape
        ``(nq, min(k, total_vectors))`` (1-D for a 1-D query). Row ``i`` is
        exactly what ``VectorSearchEngine.vector_search(queries[i], k,
        metric)`` returns, index for index and bit for bit, whatever
        ``threads`` is. A NaN score ranks below every number.

        ``allow`` restricts the search to chosen rows: a 1-D NumPy array of
        row indices (any order, duplicates ignored), or a boolean mask of
        length ``total_vectors``, for every query; or a list or tuple with
        one entry per query, each ``None`` (every row), indices or a mask.
        Each query's row then equals the search of a file holding only its
        allowed rows in ascending order, with ids mapped back to this
        index's rows, bit for bit and in the same order among equal scores.
        There are ``min(k, m)`` columns, ``m`` the largest allowed count; a
        query with fewer allowed rows is padded with id -1 and score NaN. An
        index outside ``[0, total_vectors)`` (negative ones included) is an
        ``IndexError`` naming the first one; a mask of another length, or a
        list whose length is not the number of queries, a ``ValueError``.
        """
        check_open(self._mapping.closed)
        call = top_k_call(queries, self.dimensions, k, metric, threads)
        selections = allowed_rows(allow, self.total_vectors, call.queries.shape[0])
        k_cut = min(call.k, self.total_vectors)
        if selections is None:
            ids, scores = self._mapping.search(call.queries, k_cut, call.metric, call.threads)
        else:
            ids, scores = _native.search_segments(
                [self._mapping], call.queries, k_cut, call.metric, call.threads, selections
            )
        return one_or_many(ids, scores, call.single)

    def range_search(
        self,
        queries: npt.ArrayLike,
        threshold: float,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        threads: Optional[int] = None,
        allow: Any = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """Every stored vector within ``threshold`` of each query.

        A row is within range when its score is ``>= threshold`` (cosine,
        dot product) or ``<= threshold`` (Euclidean distance, not squared);
        a NaN score never is. ``threshold`` is rounded to float32 (through a
        double, as the queries are). ``queries``, ``metric``, ``threads`` and
        ``allow`` are as in :meth:`search`.

        Returns ``(lims, ids, scores)``: ``lims`` is int64 of length
        ``nq + 1`` (2 for a 1-D query), and the matches of query ``i`` are
        ``ids[lims[i]:lims[i+1]]`` (int64 rows) with the same slice of
        ``scores`` (float32, bit-identical to :meth:`search`'s), best first,
        equal scores by ascending row. Memory grows with the matches; a
        result too large for memory is a ``MemoryError``.
        """
        check_open(self._mapping.closed)
        call = range_call(queries, self.dimensions, threshold, metric, threads)
        selections = allowed_rows(allow, self.total_vectors, call.queries.shape[0])
        return _native.range_search_segments(
            [self._mapping], call.queries, float(call.threshold), call.metric, call.threads, selections
        )


def scan_variants() -> dict[str, str]:
    """The code path that runs each kind of scan on this CPU, for example
    ``{"single": "avx2", "single int8": "avx512", "batch": "avx512"}``: "single"
    is the one-query scan of float32 files, "single float16" (and so on) that
    of each other stored type, "batch" the scan of many queries."""
    return dict(_native.scan_variants())
