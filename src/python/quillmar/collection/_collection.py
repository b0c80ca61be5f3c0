"""The public ``Collection``: its lifecycle (create, open, refresh, close,
verify), its settings, and the public face of its reads, searches and
writes, each delegated to the part that does it (see :mod:`._reads`,
:mod:`._searches`, :mod:`._writes` and :mod:`._appends`, over the shared
:mod:`._state`)."""

from __future__ import annotations

import functools
import os
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
    overload,
)

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from ..checks import MetricLike
from ._appends import compact
from ._embedding import Embedder
from ._reads import Reads
from ._searches import Searches
from ._snapshot import Allowed, Snapshot
from ._state import State, create
from ._where import DEFAULT_SECONDS, seconds_value
from ._writes import Metadata, Writer

__all__ = ["Collection"]

PathName = Union[str, "os.PathLike[str]"]

_Method = TypeVar("_Method", bound=Callable[..., Any])


def _under_lock(check: Callable[[State], None]) -> Callable[[_Method], _Method]:
    """Runs a method under the collection's lock (one thread at a time reads
    the catalogue or changes the state; searches scan outside it), once
    ``check`` has passed."""

    def wrap(method: _Method) -> _Method:
        @functools.wraps(method)
        def run(self: "Collection", *args: Any, **kwargs: Any) -> Any:
            with self._state.lock:
                check(self._state)
                return method(self, *args, **kwargs)

        return run  # type: ignore[return-value]

    return wrap


_reading = _under_lock(State.check_open)
_writing = _under_lock(State.check_writer)


def _path_name(path: PathName) -> str:
    name = os.fspath(path)
    if not isinstance(name, str):
        raise TypeError(f"path must be a str or os.PathLike, not {type(name).__name__}")
    return name


class Collection:
    """Vectors with int64 or str ids, metadata, documents and exact search in a
    directory (see :mod:`quillmar.collection`). ``mode="w"`` takes the writer's
    lock (a second writer: ``BlockingIOError`` at once). A context manager, for
    any number of threads (searches scan in parallel without the GIL)."""

    @classmethod
    def create(
        cls,
        path: PathName,
        dims: int,
        *,
        dtype: Any = "float32",
        metadata: Optional[Mapping[str, str]] = None,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        tokenizer: str = "unicode61",
        embedding: Any = None,
        ids: str = "int",
    ) -> "Collection":
        """Makes a new collection at ``path`` (absent, or an empty directory),
        opened for writing. ``metadata``: column names to ``"text"``,
        ``"integer"`` or ``"real"`` (each indexed); ``tokenizer``:
        ``"unicode61"``, ``"porter"`` or ``"trigram"``; ``embedding``: an
        embedding function, its settings recorded when it has them; ``metric``:
        the searches' default; ``ids``: ``"int"`` (0 ... 2**63 - 1) or ``"str"``."""
        path = _path_name(path)
        create(path, dims, dtype, metadata, metric, tokenizer, embedding, ids)
        return cls(path, mode="w", embedding=embedding)

    def __init__(
        self,
        path: PathName,
        mode: str = "r",
        embedding: Any = None,
        *,
        where_seconds: Optional[float] = DEFAULT_SECONDS,
    ) -> None:
        seconds = seconds_value(where_seconds)
        self._state = state = State(_path_name(path), mode, seconds)
        self.path: str = state.path
        self.mode: str = state.mode
        with state.opening():
            self._embedder = Embedder(state.path, state.dims, embedding, state.recorded("embedding"))
            state.start()
        self._reads = Reads(state)
        self._searches = Searches(state, self._reads, self._embedder)
        self._writer = Writer(state, self._reads, self._embedder)

    @property
    def tokenizer(self) -> str:
        """The full-text index's tokenizer."""
        return str(self._state.checked().recorded("tokenizer") or "unicode61")

    @property
    def embedding(self) -> Any:
        """The embedding function (None: the collection embeds nothing)."""
        self._state.check_open()
        return self._embedder.function()

    def embed(self, texts: Sequence[str], progress: Optional[bool] = None) -> npt.NDArray[np.float32]:
        """``texts`` embedded in batches, float32 ``(len(texts), dims)``."""
        self._state.check_open()
        return self._embedder.embed(texts, progress)

    @property
    def where_seconds(self) -> Optional[float]:
        """The default time budget of a ``where`` in seconds (None: no limit; 30 s)."""
        return self._state.where_seconds

    @where_seconds.setter
    def where_seconds(self, seconds: Optional[float]) -> None:
        self._state.where_seconds = seconds_value(seconds)

    @property
    def closed(self) -> bool:
        return self._state.closed

    @property
    def dims(self) -> int:
        """Values per vector."""
        return self._state.checked().dims

    @property
    def dtype(self) -> str:
        """The stored type's name: "float32", "float16", "bfloat16" or "int8"."""
        return self._state.checked().stored.name

    @property
    def id_kind(self) -> str:
        """``"int"`` or ``"str"``: the kind of ids the collection takes and returns."""
        return "str" if self._state.checked().string_ids else "int"

    @property
    def metric(self) -> SimilarityMetric:
        """The collection's metric, set at :meth:`create`: the searches' default."""
        return SimilarityMetric(self._state.checked().metric)

    @property
    def columns(self) -> Dict[str, str]:
        """The metadata columns and their SQLite types."""
        return dict(self._state.checked().columns)

    @_reading
    def snapshot(self) -> Snapshot:
        """The state searches and reads see (segments, offsets, ids, deletions)
        as of the open, the last :meth:`refresh` or this writer's last change."""
        return self._state.snapshot

    @_reading
    def refresh(self) -> None:
        """Moves a reader to the latest state (a writer is always at its own)."""
        if self.mode == "r":
            self._state.load()

    @_reading
    def __len__(self) -> int:
        return len(self._state.snapshot)

    @_reading
    def info(self) -> Dict[str, Any]:
        """Counts and settings: live and deleted rows, dims, dtype, metric,
        segments, columns and the catalogue's ``-wal`` bytes (docs/reliability.md)."""
        return self._state.info()

    def __repr__(self) -> str:
        if self._state.closed:
            return "<quillmar.Collection closed>"
        return (
            f"<quillmar.Collection {self.path!r} mode={self.mode!r}: {len(self)} x "
            f"{self._state.dims} {self._state.stored.name}>"
        )

    def __enter__(self) -> "Collection":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def close(self) -> None:
        """Releases the files, the catalogue and (for a writer) the lock."""
        with self._state.lock:
            self._state.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @_reading
    def verify(self) -> Dict[str, Any]:
        """Checks every segment of the snapshot, its ids and deletions against
        their checksums: ``{"segments", "bytes", "damaged": [...], "unchecked": [...]}``."""
        return self._state.verify()

    @_reading
    def get(
        self,
        ids: Any = None,
        *,
        where: Any = None,
        params: Any = (),
        include: Optional[Sequence[str]] = None,
        limit: Optional[int] = None,
        offset: int = 0,
    ) -> Any:
        """``get(ids)``: the vectors of live ``ids`` as float32 ``(len(ids), dims)``
        (an id not live: KeyError). With ``where``, ``include``, ``limit`` or
        ``offset``: a dict of ``"ids"`` and each included field (``"vectors"``,
        ``"metadata"`` (the default), ``"documents"``) for the rows of ``ids``
        or every live row, restricted by ``where``, then ``offset`` skipped and
        at most ``limit`` kept."""
        return self._reads.get(ids, where, params, include, limit, offset)

    @_reading
    def ids(self) -> npt.NDArray[np.int64]:
        """The live ids, in live-row order (the order of searches' ties)."""
        return self._state.external(self._state.snapshot.live_ids().copy())  # type: ignore[no-any-return]

    def count(self) -> int:
        """The number of live rows (as ``len``)."""
        return len(self)

    @_reading
    def metadata(self, ids: Any, columns: Optional[Sequence[str]] = None) -> Dict[str, List[Any]]:
        """The metadata of live ``ids``: each of ``columns`` (default: declared, then schemaless) to a value per id."""
        return self._reads.metadata(ids, columns)

    @_reading
    def documents(self, ids: Any) -> List[Optional[str]]:
        """The text of each of live ``ids`` (None: none), in their order."""
        return self._reads.documents(ids)

    @_reading
    def allowed_rows(
        self,
        nq: int,
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        where_document: Any = None,
        where_seconds: Any = "collection",
    ) -> Allowed:
        """The global rows of :meth:`snapshot` each of ``nq`` queries may match
        (ascending; None: every row), filtered as in :meth:`search`."""
        return self._reads.allowed_rows(nq, allow, where, params, where_document, where_seconds)

    @overload
    def search(
        self,
        queries: Any,
        k: int = 10,
        metric: Optional[MetricLike] = None,
        threads: Optional[int] = None,
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        include: None = None,
        where_document: Any = None,
        where_seconds: Any = "collection",
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...

    @overload
    def search(
        self,
        queries: Any,
        k: int = 10,
        metric: Optional[MetricLike] = None,
        threads: Optional[int] = None,
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        *,
        include: Sequence[str],
        where_document: Any = None,
        where_seconds: Any = "collection",
    ) -> Dict[str, Any]: ...

    def search(
        self,
        queries: Any,
        k: int = 10,
        metric: Optional[MetricLike] = None,
        threads: Optional[int] = None,
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        include: Optional[Sequence[str]] = None,
        where_document: Any = None,
        where_seconds: Any = "collection",
    ) -> Any:
        """The exact top ``k`` live rows of each query (a str is embedded), ids
        and scores best first, bit for bit an ``Index`` search over the live
        rows. Filters (a row passes all): ``allow`` (ids, shared or per query),
        ``where`` (SQL over the columns and ``id`` with ``params``, or a dict),
        ``where_document`` (see :meth:`search_text`). Short rows are padded with
        id -1 and NaN. ``include`` (``"metadata"``, ``"vectors"``,
        ``"documents"``) gives a dict of unpadded lists. A ``where`` runs within
        ``where_seconds`` (else ``TimeoutError``; see docs/collections.md)."""
        filters = (allow, where, params, where_document, where_seconds)
        return self._searches.search(queries, k, metric, threads, include, filters)

    def range_search(
        self,
        queries: npt.ArrayLike,
        threshold: float,
        metric: Optional[MetricLike] = None,
        threads: Optional[int] = None,
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        where_document: Any = None,
        where_seconds: Any = "collection",
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """Every allowed live row scoring ``>= threshold`` (cosine, dot product)
        or ``<= threshold`` (Euclidean), the threshold rounded to float32, never
        a NaN: ``(lims, ids, scores)``, query ``i``'s in ``lims[i]:lims[i+1]``
        best first, ties in live-row order. Filters as in :meth:`search`."""
        filters = (allow, where, params, where_document, where_seconds)
        return self._searches.range_search(queries, threshold, metric, threads, filters)

    @_reading
    def search_text(
        self,
        text: str,
        k: int = 10,
        *,
        syntax: str = "words",
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        where_document: Any = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """The top ``k`` rows by BM25 (``bm25()`` negated: larger is better)
        for ``text``, ids and scores, ties by ascending id. ``syntax="words"``:
        plain words, any may match; ``"fts5"``: an FTS5 query (a malformed one
        is a ValueError). Filters as in :meth:`search`; ``where_document`` is
        ``{"$contains": s}``, ``{"$not_contains": s}`` or ``$and``/``$or`` lists."""
        return self._searches.search_text(text, k, syntax, allow, where, params, where_document)

    @_reading
    def hybrid_search(
        self,
        text: str,
        query: Optional[npt.ArrayLike] = None,
        k: int = 10,
        *,
        depth: Optional[int] = None,
        text_depth: Optional[int] = None,
        fusion: str = "rrf",
        rrf_k: float = 60.0,
        weight: float = 0.5,
        syntax: str = "words",
        metric: Optional[MetricLike] = None,
        threads: Optional[int] = None,
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        where_document: Any = None,
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
        """The best ``depth`` rows of the vector search for ``query`` (default:
        ``text`` embedded) fused with the best ``text_depth`` of the BM25 search
        for ``text`` (both ``max(k, 50)`` by default, both filtered): top ``k``
        ids and float64 scores. ``fusion``: ``"rrf"`` (``1 / (rrf_k + rank)``
        summed) or ``"weighted"`` (``weight * v + (1 - weight) * t``, min-max
        scaled); ties by vector rank, text rank, id (docs/collections.md)."""
        sides = (depth, text_depth, fusion, rrf_k, weight, syntax, metric, threads)
        return self._searches.hybrid_search(text, query, k, *sides, (allow, where, params, where_document))

    @_writing
    def add(
        self,
        vectors: Optional[npt.ArrayLike] = None,
        ids: Any = None,
        metadata: Metadata = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        progress: Optional[bool] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> npt.NDArray[np.int64]:
        """Appends ``vectors`` (2-D, converted to the stored type as ``quillmar
        convert`` does) and returns their ids: ``ids``, or the largest id ever
        used plus one on. ``metadata``: key to values (None: NULL) or a dict per
        row, undeclared keys kept schemaless; ``documents``: a text per row,
        indexed in the same transaction (without ``vectors``, embedded). NaN or
        infinity: ValueError unless ``allow_nonfinite``. On any error nothing
        is written."""
        return self._writer.add(vectors, ids, metadata, documents, progress, allow_nonfinite)

    @_writing
    def add_blocks(
        self, blocks: Iterable[npt.NDArray[Any]], rows: int, ids: Any = None
    ) -> npt.NDArray[np.int64]:
        """Appends ``rows`` vectors read from the 2-D ``blocks`` in order (for
        inputs larger than memory), with no metadata; ``ids`` and the result as
        in :meth:`add`. On any error nothing is written."""
        return self._writer.add_blocks(blocks, rows, ids)

    @_writing
    def upsert(
        self,
        vectors: npt.ArrayLike,
        ids: Any,
        metadata: Metadata = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> npt.NDArray[np.int64]:
        """Inserts or replaces the rows of ``ids`` in one transaction (a live
        id's old row, metadata and text go; the new row is appended). Arguments
        as in :meth:`add`. On any error nothing changes."""
        return self._writer.upsert(vectors, ids, metadata, documents, allow_nonfinite)

    @_writing
    def update(
        self,
        ids: Any,
        vectors: Optional[npt.ArrayLike] = None,
        metadata: Metadata = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> None:
        """Changes live rows (else KeyError, nothing changed): ``metadata`` and
        ``documents`` alone are set in place (schemaless keys merged; a None
        text removes one); with ``vectors`` the rows are replaced as by
        :meth:`upsert`, keeping the columns and texts not given."""
        self._writer.update(ids, vectors, metadata, documents, allow_nonfinite)

    @_writing
    def delete(self, ids: Any = None, *, where: Any = None, params: Any = ()) -> int:
        """Deletes the rows of ``ids`` (unknown ignored), of ``where``, or both: returns how many."""
        return self._writer.delete(ids, where, params)

    @_writing
    def compact(self) -> None:
        """Merges runs of segments (up to 2^26 rows each), leaving deleted rows
        out and the live-row order kept, in one transaction; open readers keep
        what they opened."""
        compact(self._state)
