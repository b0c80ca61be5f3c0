"""The public ``Collection``: its lifecycle (create, open, refresh, close,
verify), its settings, and the public face of its reads, searches and
writes, each delegated to the part that does it (see :mod:`._reads`,
:mod:`._searches`, :mod:`._writes` and :mod:`._appends`, over the shared
:mod:`._state`)."""

from __future__ import annotations

import errno
import functools
import json
import os
import sqlite3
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

from ..checks import MetricLike, count, metric_value
from ..dtypes import stored_type
from ..embed import settings_of
from ._appends import compact
from ._catalog import create_catalog
from ._documents import create_documents, tokenizer_name
from ._embedding import Embedder
from ._keys import create_keys
from ._metadata import column_spec
from ._reads import Reads
from ._searches import Searches
from ._snapshot import Allowed, Snapshot
from ._state import State
from ._where import DEFAULT_SECONDS, seconds_value
from ._writes import Metadata, Writer

__all__ = ["Collection"]

PathName = Union[str, "os.PathLike[str]"]

_Method = TypeVar("_Method", bound=Callable[..., Any])


def _locked(method: _Method) -> _Method:
    """Runs a method under the collection's lock: one thread at a time reads
    the catalogue or changes the state (searches scan outside it)."""

    @functools.wraps(method)
    def run(self: "Collection", *args: Any, **kwargs: Any) -> Any:
        with self._state.lock:
            return method(self, *args, **kwargs)

    return run  # type: ignore[return-value]


def _path_name(path: PathName) -> str:
    name = os.fspath(path)
    if not isinstance(name, str):
        raise TypeError(f"path must be a str or os.PathLike, not {type(name).__name__}")
    return name


class Collection:
    """Vectors with external int64 ids, metadata columns and exact search,
    kept in a directory (see :mod:`quillmar.collection` for its layout).

    ``Collection(path, mode="r")`` opens one for reading; ``mode="w"`` also
    takes the writer's lock (a second writer, in this process or another,
    gets ``BlockingIOError`` at once). :meth:`create` makes a new one. A
    collection is a context manager; :meth:`close` releases it. One
    ``Collection`` object serves any number of threads: searches scan in
    parallel without the interpreter lock, while reads of the catalogue and
    writes take the object's lock one at a time.
    """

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
        """Makes a new collection at ``path`` (which must not exist, or be an
        empty directory) and returns it opened for writing. ``metadata`` maps
        column names to ``"text"``, ``"integer"`` or ``"real"``; each column
        is indexed. ``tokenizer`` is the full-text index's: ``"unicode61"``
        (words, case and diacritics folded), ``"porter"`` (the same, English
        words reduced to their stems) or ``"trigram"`` (substrings of three
        characters). ``embedding`` is an embedding function (see
        :mod:`quillmar.embed`); its settings, when it has them, are recorded
        so that a later open embeds with the same model. ``metric`` is the collection's
        metric: the one searches use when they are given none. ``ids`` is
        ``"int"`` (int64 ids in 0 ... 2**63 - 1) or ``"str"`` (str ids, taken
        and returned by every call)."""
        path = _path_name(path)
        width = count(dims, "dims")
        if width < 1:
            raise ValueError(f"dims must be at least 1, got {width}")
        metric_id = metric_value(metric)
        if ids not in ("int", "str"):
            raise ValueError(f"ids must be 'int' or 'str', not {ids!r}")
        tokenizer = tokenizer_name(tokenizer)
        if embedding is not None and not callable(embedding):
            raise TypeError(f"embedding must be callable, not {type(embedding).__name__}")
        recorded = settings_of(embedding) if embedding is not None else None

        def extra(db: sqlite3.Connection) -> None:
            create_documents(db, tokenizer)
            db.execute("INSERT INTO collection VALUES ('metric', ?)", (metric_id,))
            db.execute("INSERT INTO collection VALUES ('ids', ?)", (ids,))
            if ids == "str":
                create_keys(db)
            if recorded is not None:
                db.execute("INSERT INTO collection VALUES ('embedding', ?)", (json.dumps(recorded),))

        create_catalog(path, width, stored_type(dtype), column_spec(metadata), extra)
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
        path = _path_name(path)
        self._state = state = State(path, str(mode), seconds)
        if not isinstance(mode, str):
            raise TypeError(f"mode must be 'r' or 'w', not {type(mode).__name__}")
        if mode not in ("r", "w"):
            raise ValueError(f"mode must be 'r' or 'w', not {mode!r}")
        self.path = path
        self.mode = mode
        if not os.path.isdir(path):
            if os.path.exists(path):
                raise NotADirectoryError(errno.ENOTDIR, "not a collection directory", path)
            raise FileNotFoundError(errno.ENOENT, "no such collection", path)
        try:
            state.open()
            self._embedder = Embedder(path, state.dims, embedding, state.recorded("embedding"))
            state.start()
        except sqlite3.DatabaseError as error:
            self.close()
            raise ValueError(f"{path}: the collection's catalogue cannot be read ({error})") from None
        except BaseException:
            self.close()
            raise
        self._reads = Reads(state)
        self._searches = Searches(state, self._reads, self._embedder)
        self._writer = Writer(state, self._reads, self._embedder)

    # --- settings

    @property
    def tokenizer(self) -> str:
        """The full-text index's tokenizer."""
        self._state.check_open()
        return str(self._state.recorded("tokenizer") or "unicode61")

    @property
    def embedding(self) -> Any:
        """The embedding function (None: the collection embeds nothing)."""
        self._state.check_open()
        return self._embedder.function()

    def embed(self, texts: Sequence[str], progress: Optional[bool] = None) -> npt.NDArray[np.float32]:
        """``texts`` embedded by the collection's embedding function, in
        batches, as float32 ``(len(texts), dims)``."""
        self._state.check_open()
        return self._embedder.embed(texts, progress)

    @property
    def where_seconds(self) -> Optional[float]:
        """The time budget of a ``where`` in seconds (None: no limit), unless
        a call gives its own; 30 s by default."""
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
        self._state.check_open()
        return self._state.dims

    @property
    def dtype(self) -> str:
        """The stored type's name: "float32", "float16", "bfloat16" or "int8"."""
        self._state.check_open()
        return self._state.stored.name

    @property
    def id_kind(self) -> str:
        """``"int"`` or ``"str"``: the kind of ids the collection takes and returns."""
        self._state.check_open()
        return "str" if self._state.string_ids else "int"

    @property
    def metric(self) -> SimilarityMetric:
        """The collection's metric, set at :meth:`create`: the default of
        searches and of the command line."""
        self._state.check_open()
        return SimilarityMetric(self._state.metric)

    @property
    def columns(self) -> Dict[str, str]:
        """The metadata columns and their SQLite types."""
        self._state.check_open()
        return dict(self._state.columns)

    # --- lifecycle

    @_locked
    def snapshot(self) -> Snapshot:
        """The state that searches and reads see (segments, offsets, ids and
        deletions), as of the open, the last :meth:`refresh` or this writer's
        last change. It stays valid until the collection changes or closes."""
        self._state.check_open()
        return self._state.snapshot

    @_locked
    def refresh(self) -> None:
        """Moves a reader to the collection's latest state (a writer is
        always at its own latest state)."""
        self._state.check_open()
        if self.mode == "r":
            self._state.load()

    @_locked
    def __len__(self) -> int:
        self._state.check_open()
        return len(self._state.snapshot)

    @_locked
    def info(self) -> Dict[str, Any]:
        """Counts and settings: live and deleted rows, dimensions, stored
        type, segments and columns, and the size of the catalogue's ``-wal``
        (``wal_bytes``: it stays small unless a reader elsewhere holds an
        old snapshot for long; see docs/reliability.md)."""
        state = self._state
        state.check_open()
        live = len(state.snapshot)
        return {
            "path": self.path,
            "rows": live,
            "deleted": state.snapshot.total_rows - live,
            "dims": state.dims,
            "dtype": state.stored.name,
            "metric": SimilarityMetric(state.metric).name.lower(),
            "segments": len(state.snapshot.segments),
            "columns": dict(state.columns),
            "wal_bytes": state.catalog.wal_bytes() if state.catalog is not None else 0,
        }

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

    @_locked
    def close(self) -> None:
        """Releases the files, the catalogue and (for a writer) the lock."""
        self._state.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @_locked
    def verify(self) -> Dict[str, Any]:
        """Reads every byte of every segment of the snapshot and checks it,
        and each segment's ids and deletion bitmap, against the checksums the
        catalogue recorded when they were written. Returns ``{"segments":
        count, "bytes": read, "damaged": [files], "unchecked": [files]}``:
        ``damaged`` names each segment whose file or catalogue parts do not
        match, ``unchecked`` each one written before the catalogue kept
        checksums (read, but nothing to compare with)."""
        self._state.check_open()
        return self._state.verify()

    # --- reading

    @_locked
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
        """``get(ids)``: the stored vectors of ``ids``, widened to float32,
        shape ``(len(ids), dims)``, in the order of ``ids``; an id that is not
        live is a KeyError.

        With ``where``, ``include``, ``limit`` or ``offset``: a dict of the
        rows chosen, ``"ids"`` (int64) and each included field (``"vectors"``,
        float32, one row each; ``"metadata"``, a dict per row, the default
        ``include``). The rows are those of ``ids`` in their order (each must
        be live), or every live row in live-row order, restricted by
        ``where`` (an SQL expression with ``params``, as in :meth:`search`),
        then ``offset`` rows skipped and at most ``limit`` kept."""
        self._state.check_open()
        return self._reads.get(ids, where, params, include, limit, offset)

    @_locked
    def ids(self) -> npt.NDArray[np.int64]:
        """The live ids, in live-row order (the order of searches' ties)."""
        self._state.check_open()
        return self._state.external(self._state.snapshot.live_ids().copy())  # type: ignore[no-any-return]

    def count(self) -> int:
        """The number of live rows (as ``len``)."""
        return len(self)

    @_locked
    def metadata(self, ids: Any, columns: Optional[Sequence[str]] = None) -> Dict[str, List[Any]]:
        """The metadata of ``ids``: a dict of column name to a list with one
        value per id (None for NULL), in the order of ``ids``. ``columns``
        chooses columns (default: all). An id that is not live is a KeyError."""
        self._state.check_open()
        return self._reads.metadata(ids, columns)

    @_locked
    def documents(self, ids: Any) -> List[Optional[str]]:
        """The text of each of ``ids`` (None where a row has none), in the
        order of ``ids``. An id that is not live is a KeyError."""
        self._state.check_open()
        return self._reads.documents(ids)

    @_locked
    def allowed_rows(
        self,
        nq: int,
        allow: Any = None,
        where: Any = None,
        params: Any = (),
        where_document: Any = None,
        where_seconds: Any = "collection",
    ) -> Allowed:
        """The global rows of :meth:`snapshot` that each of ``nq`` queries may
        match (ascending), or None for every row: the live rows, restricted by
        ``allow``, ``where`` and ``where_document`` as in :meth:`search`."""
        self._state.check_open()
        return self._reads.allowed_rows(nq, allow, where, params, where_document, where_seconds)

    # --- searching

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
        """The exact top ``k`` live rows of every query, as external ids and
        scores, best first. A query that is a str (or a list of str) is
        embedded by the collection's embedding function first.

        The result equals, bit for bit in ids and scores, an ``Index`` search
        over one float32 file of the live rows (segments in the order of the
        ``add`` calls, then rows in order), restricted to the allowed rows,
        with row numbers mapped to ids. ``allow`` is an array of ids shared by
        every query, or a list or tuple of one entry per query (None or an
        array of ids); ids that are not live are ignored. ``where`` is an SQL
        boolean expression over the metadata columns and ``id``, with
        ``params`` bound by SQLite; with ``allow`` too, a row must satisfy
        both. The result has ``min(k, m)`` columns, ``m`` the largest allowed
        count over the queries; shorter rows are padded with id -1 and score
        NaN. A 1-D query gives 1-D results. ``metric`` defaults to the
        collection's. ``where_document`` keeps rows whose text satisfies it
        (see :meth:`search_text`).

        With ``include`` (any of ``"metadata"`` and ``"vectors"``), the result
        is a dict instead: ``"ids"`` and ``"scores"`` hold one list per query,
        each as long as that query's matches (no padding), and each included
        field one entry per match (``"metadata"``: a dict per match;
        ``"vectors"``: a float32 array per query). A 1-D query gives the lists
        of its one query.

        A ``where`` runs within a time budget, ``where_seconds`` (the
        collection's :attr:`where_seconds` unless given; None for no limit):
        past it the search raises ``TimeoutError``. It may call the comparison,
        string, math, date and JSON functions of SQLite and no others, and
        Ctrl-C stops it.
        """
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
        """Every allowed live row within ``threshold`` of each query:
        ``(lims, ids, scores)``, the matches of query ``i`` being
        ``ids[lims[i]:lims[i+1]]``. Within range means a score ``>=
        threshold`` (cosine, dot product) or ``<= threshold`` (Euclidean
        distance); a NaN score never is. ``threshold`` is rounded to float32.
        Each query's matches come best first, equal scores in live-row order
        (segments, then rows), not id order. ``metric`` defaults to the
        collection's."""
        filters = (allow, where, params, where_document, where_seconds)
        return self._searches.range_search(queries, threshold, metric, threads, filters)

    @_locked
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
        """The top ``k`` rows by BM25 for ``text`` over the documents, as ids
        and scores, best first; rows without text never match.

        A score is FTS5's ``bm25()`` negated: larger is better, and it is
        positive for every match. Equal scores come by ascending id. With
        ``syntax="words"`` (the default) ``text`` is plain words: each is
        matched as written (quoted), any of them may match; with
        ``syntax="fts5"`` it is an FTS5 query (AND, OR, NOT, NEAR, phrases,
        prefixes), and a malformed one is a ValueError naming the problem.
        ``allow``, ``where`` and ``params`` filter as in :meth:`search`;
        ``where_document`` is ``{"$contains": s}``, ``{"$not_contains": s}``
        (a case-sensitive substring of the text) or ``$and`` / ``$or`` of a
        list of them."""
        self._state.check_open()
        return self._searches.search_text(text, k, syntax, allow, where, params, where_document)

    @_locked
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
        """The top ``k`` rows of the exact vector search for ``query`` (by
        default ``text`` embedded by the collection's embedding function)
        fused with the BM25 search for ``text``: ids and fused scores
        (float64), best first.

        The vector side takes its best ``depth`` rows and the text side its
        best ``text_depth`` (both default to ``max(k, 50)``); the filters
        apply to both sides. ``fusion="rrf"`` (reciprocal rank fusion) scores
        a row ``1 / (rrf_k + r_v) + 1 / (rrf_k + r_t)``, ranks from 1, a side
        where it is absent adding nothing; ``fusion="weighted"`` scores it
        ``weight * v + (1 - weight) * t``, each side's scores scaled to [0, 1]
        by min-max over its own list (absent: 0). Equal fused scores come in
        order of the vector rank, then the text rank, then the id. The
        result is the same, bit for bit, on every machine and thread
        count."""
        self._state.check_open()
        return self._searches.hybrid_search(
            text,
            query,
            k,
            depth,
            text_depth,
            fusion,
            rrf_k,
            weight,
            syntax,
            metric,
            threads,
            (allow, where, params, where_document),
        )

    # --- writing

    @_locked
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
        """Appends ``vectors`` (a 2-D array of real numbers, converted to the
        stored type by the rules of ``quillmar convert``) and returns their ids
        (int64). Without ``ids``, ids continue from the largest id ever used,
        plus one. ``metadata`` maps column names to one value per row (None
        for NULL); a column not given holds NULL. ``documents`` is one text
        per row (None: none), stored and indexed for :meth:`search_text` in
        the same transaction as the rows. Without ``vectors``, the documents
        are embedded by the collection's embedding function (in batches, with
        a progress bar for long inputs, or as ``progress`` says). A NaN or
        infinite value is a ValueError naming its row, unless
        ``allow_nonfinite``. On any error nothing is written."""
        self._state.check_writer()
        new_ids = self._writer.add(vectors, ids, metadata, documents, progress, allow_nonfinite)
        return self._state.external(new_ids)  # type: ignore[no-any-return]

    @_locked
    def add_blocks(
        self, blocks: Iterable[npt.NDArray[Any]], rows: int, ids: Any = None
    ) -> npt.NDArray[np.int64]:
        """Appends ``rows`` vectors read from ``blocks``, 2-D arrays of real
        numbers of the collection's width taken in order (for inputs larger
        than memory), each value converted to the stored type in one step by
        the rules of ``quillmar convert``. ``ids`` and the result are as in
        :meth:`add`; the rows hold no metadata. On any error nothing is
        written."""
        self._state.check_writer()
        return self._state.external(self._writer.add_blocks(blocks, rows, ids))  # type: ignore[no-any-return]

    @_locked
    def upsert(
        self,
        vectors: npt.ArrayLike,
        ids: Any,
        metadata: Metadata = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> npt.NDArray[np.int64]:
        """Inserts or replaces the rows of ``ids``: a live id's old row (its
        vector, metadata and document) is deleted and the new one appended,
        in one transaction, so the replaced rows move to the end of the
        live-row order. Arguments as in :meth:`add` (``ids`` and ``vectors``
        are required). On any error nothing changes."""
        self._state.check_writer()
        new_ids = self._writer.upsert(vectors, ids, metadata, documents, allow_nonfinite)
        return self._state.external(new_ids)  # type: ignore[no-any-return]

    @_locked
    def update(
        self,
        ids: Any,
        vectors: Optional[npt.ArrayLike] = None,
        metadata: Metadata = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> None:
        """Changes rows that are live (an id that is not is a KeyError, and
        nothing changes). ``metadata`` and ``documents`` alone set the given
        columns and texts in place (a None text removes one), in one
        transaction, without rewriting vectors (the other columns keep their
        values, the rows their place). With ``vectors``, the rows are
        replaced as :meth:`upsert` replaces them, keeping the values of the
        columns and the texts not given."""
        self._state.check_writer()
        self._writer.update(ids, vectors, metadata, documents, allow_nonfinite)

    @_locked
    def delete(self, ids: Any = None, *, where: Any = None, params: Any = ()) -> int:
        """Marks rows deleted and returns how many were live (each counted
        once): the rows of ``ids`` (unknown ids are ignored), or those that
        ``where`` keeps (an SQL expression with ``params``, as in
        :meth:`search`), or the rows of ``ids`` that ``where`` keeps when both
        are given."""
        self._state.check_writer()
        return self._writer.delete(ids, where, params)

    @_locked
    def compact(self) -> None:
        """Rewrites the collection as few segments as it can: runs of
        neighbouring segments are merged into one file each (up to 2^26 rows),
        deleted rows left out, the order of the live rows kept, and all of it
        registered in one transaction. A segment that is alone in its run and
        has no deleted row stays as it is. Readers that are open keep working
        on what they opened; the replaced files are removed after the commit
        (a reader that has them open keeps reading them)."""
        self._state.check_writer()
        compact(self._state)
