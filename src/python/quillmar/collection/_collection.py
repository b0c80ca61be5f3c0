"""The public ``Collection``: opening, reading, searching and writing, over
the catalogue, the segments and the snapshot."""

from __future__ import annotations

import dataclasses
import errno
import functools
import json
import os
import sqlite3
import threading
import uuid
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

from ..checks import MetricLike, count, k_value, metric_value, one_or_many, range_call, top_k_call
from ..constants import CHUNK_BYTES, ID_MAX
from ..dtypes import stored_type
from ..embed import embed_texts, from_settings, settings_of
from ..io import fsync_directory
from ._catalog import Catalog, blob, create_catalog, id_order, unpack
from ._documents import (
    create_documents,
    delete_documents,
    document_ids,
    document_list,
    match_expression,
    phrases_of,
    read_documents,
    text_matches,
    tokenizer_name,
    write_documents,
)
from ._extras import (
    chain,
    delete_extras,
    extras_columns,
    key_column,
    merged_rows,
    read_all_extras,
    read_extras,
    split_metadata,
    with_extras,
    write_extras,
)
from ._filters import Column, compile_filter, evaluate_filter
from ._fusion import FUSIONS, fuse
from ._ids import allow_ids, external_ids, unique_new_ids
from ._keys import create_keys, key_list, key_names, lookup_keys, write_keys
from ._metadata import (
    column_spec,
    id_table,
    metadata_rows,
    read_authorizer,
    read_metadata,
    rows_by_column,
    where_ids,
)
from ._segments import (
    OpenFiles,
    RowChunks,
    Segment,
    open_segment,
    pending_name,
    publish,
    segment_name,
    verify_file,
    write_merged,
    write_segment,
)
from ._snapshot import Allowed, Snapshot
from ._where import DEFAULT_SECONDS, seconds_value

__all__ = ["Collection"]

PathName = Union[str, "os.PathLike[str]"]

# Rows per segment at most: keeps each segment's id BLOB (8 bytes a row) well
# under SQLite's largest BLOB (1e9 bytes). A larger add writes several
# segments, registered in one transaction.
_SEGMENT_ROWS = 1 << 26
# Bytes of vectors that the merging of an add rewrites at most: larger
# segments stay as they are (a bounded pause per add; compact() merges them).
_MERGE_BYTES = 256 << 20
# What a search or a get may include beside ids and scores.
_FIELDS = ("metadata", "vectors", "documents")
# Times a reader retries taking a snapshot whose segment files a writer
# removed meanwhile (each retry sees a newer state).
_SNAPSHOT_TRIES = 20
# Bytes read at a time by verify().
_VERIFY_BYTES = 8 << 20


_Method = TypeVar("_Method", bound=Callable[..., Any])


def _locked(method: _Method) -> _Method:
    """Runs a method under the collection's lock: one thread at a time reads
    the catalogue or changes the state (searches scan outside it)."""

    @functools.wraps(method)
    def run(self: "Collection", *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            return method(self, *args, **kwargs)

    return run  # type: ignore[return-value]


class _Recorded:
    """The settings of the embedding function recorded at create, built into
    one on first use (a model loads only when something is embedded)."""

    def __init__(self, settings: Dict[str, Any]) -> None:
        self.settings = settings

    def build(self) -> Any:
        return from_settings(self.settings)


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
        self._lock = threading.RLock()
        self._string_ids = False
        self._key_rows: Optional[Tuple[List[str], npt.NDArray[np.int64]]] = None  # keys the next add stores
        self._closed = True
        self._files = OpenFiles()  # the segment files held open for reads of rows
        self._stale: Optional[BaseException] = None  # the failure that left the object behind its catalogue
        self._where_seconds = seconds_value(where_seconds)
        self._embedding: Any = None
        self._catalog: Optional[Catalog] = None
        self._snapshot = Snapshot([], self._id_order)
        self._ids_table: Optional[sqlite3.Connection] = None
        path = _path_name(path)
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
            self._catalog = Catalog(path, mode == "w", read_authorizer)
            self._closed = False
            self._dims, self._stored, self._columns = self._catalog.settings()
            self._embedding = self._chosen_embedding(embedding)
            self._metric = self._stored_metric()
            self._string_ids = self._recorded("ids") == "str"
            if mode == "w":
                self._catalog.remove_strays()
            self._load()
            if mode == "w":
                # A writer looks ids up for every delete and every add with
                # ids: it sorts them now rather than on its first delete
                # (about 0.3 s and 8 bytes a row for 10M unordered ids).
                self._snapshot.sort_ids()
        except sqlite3.DatabaseError as error:
            self.close()
            raise ValueError(f"{path}: the collection's catalogue cannot be read ({error})") from None
        except BaseException:
            self.close()
            raise

    # --- opening and snapshots

    def _stored_metric(self) -> int:
        """The collection's metric (a catalogue written before collections
        kept one: the dot product)."""
        assert self._catalog is not None and self._catalog.reader is not None
        row = self._catalog.reader.execute("SELECT value FROM collection WHERE key = 'metric'").fetchone()
        return int(SimilarityMetric.DOT_PRODUCT) if row is None else metric_value(int(row[0]))

    def _internal(self, ids: Any, name: str = "ids") -> npt.NDArray[np.int64]:
        """A caller's ids as row ids: int64 ids checked, or str ids mapped
        (-1 for a str id never stored)."""
        if not self._string_ids:
            return external_ids(ids, name)
        assert self._catalog is not None and self._catalog.reader is not None
        return lookup_keys(self._catalog.reader, key_list(ids, name))

    def _internal_live(self, ids: Any) -> npt.NDArray[np.int64]:
        """As :meth:`_internal`, each one live (else a KeyError naming it)."""
        internal = self._internal(ids)
        rows = self._snapshot.locate(internal)
        missing = np.flatnonzero(rows < 0)
        if missing.size:
            at = int(missing[0])
            raise KeyError(key_list(ids)[at] if self._string_ids else int(internal[at]))
        return internal

    def _external(self, ids: npt.NDArray[np.int64]) -> Any:
        """Row ids as the caller's: the int64 array itself, or an object array
        of the str ids (None for -1), of the same shape."""
        if not self._string_ids:
            return ids
        assert self._catalog is not None and self._catalog.reader is not None
        out = np.empty(ids.shape, dtype=object)
        out.ravel()[:] = key_names(self._catalog.reader, ids) if ids.size else []
        return out

    def _allow_internal(self, allow: Any) -> Any:
        """``allow`` with str ids mapped (a list of str is one shared array)."""
        if not self._string_ids or allow is None:
            return allow
        if isinstance(allow, np.ndarray) or (
            isinstance(allow, (list, tuple)) and all(isinstance(a, (str, np.str_)) for a in allow)
        ):
            return self._internal(list(allow), "allow")
        if isinstance(allow, (list, tuple)):
            return [None if entry is None else self._internal(list(entry), "allow") for entry in allow]
        return allow

    def _recorded(self, key: str) -> Any:
        assert self._catalog is not None and self._catalog.reader is not None
        row = self._catalog.reader.execute("SELECT value FROM collection WHERE key = ?", (key,)).fetchone()
        return None if row is None else row[0]

    def _chosen_embedding(self, embedding: Any) -> Any:
        """The embedding function: the one passed (checked against the one
        recorded at create), or the one recorded, built on first use."""
        text = self._recorded("embedding")
        recorded = None if text is None else json.loads(text)
        if embedding is None:
            return None if recorded is None else _Recorded(recorded)
        if not callable(embedding):
            raise TypeError(f"embedding must be callable, not {type(embedding).__name__}")
        given = settings_of(embedding)
        if recorded is not None and given is not None and given != recorded:
            raise ValueError(
                f"{self.path}: the collection was created with the embedding function {recorded}, not {given}"
            )
        return embedding

    @property
    def tokenizer(self) -> str:
        """The full-text index's tokenizer."""
        self._check_open()
        return str(self._recorded("tokenizer") or "unicode61")

    @property
    def embedding(self) -> Any:
        """The embedding function (None: the collection embeds nothing)."""
        self._check_open()
        if isinstance(self._embedding, _Recorded):
            self._embedding = self._embedding.build()
        return self._embedding

    def embed(self, texts: Sequence[str], progress: Optional[bool] = None) -> npt.NDArray[np.float32]:
        """``texts`` embedded by the collection's embedding function, in
        batches, as float32 ``(len(texts), dims)``."""
        function = self.embedding
        if function is None:
            raise ValueError(
                f"{self.path}: the collection has no embedding function (pass embedding= to "
                "create or open it, or pass vectors)"
            )
        if isinstance(texts, str) or not isinstance(texts, Sequence):
            raise TypeError(f"texts must be a list of str, not {type(texts).__name__}")
        for at, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"texts[{at}] must be a str, not {type(text).__name__}")
        return embed_texts(function, texts, self._dims, progress)

    def _id_order(self, file: str) -> npt.NDArray[np.int64]:
        assert self._catalog is not None
        rows = next((seg.rows for seg in self._snapshot.segments if seg.file == file), None)
        return self._catalog.id_order(file, rows)

    def _begin_snapshot(self) -> None:
        assert self._catalog is not None
        self._next_id, self._next_segment = self._catalog.begin_snapshot()

    def _load(self) -> None:
        """Takes a new snapshot: the segments, their ids and deletions. A
        segment already open is kept (a file's rows and ids never change;
        only its deletions do)."""
        catalog = self._catalog
        assert catalog is not None
        missing = ""
        for _ in range(_SNAPSHOT_TRIES):
            self._begin_snapshot()
            known = {seg.file: seg for seg in self._snapshot.segments}
            segments: List[Segment] = []
            opened: List[Segment] = []
            try:
                for file, n, deleted in catalog.segment_rows():
                    seg = known.get(file)
                    if seg is None:
                        seg = self._open_segment(file, n, catalog.segment_ids(file, n), deleted)
                        opened.append(seg)
                    else:
                        seg.deleted = unpack(deleted, n)
                    segments.append(seg)
            except FileNotFoundError as error:  # removed by a writer since: a newer state exists
                for seg in opened:
                    seg.close()
                missing = os.path.basename(str(error.filename))
                continue
            except BaseException:
                for seg in opened:
                    seg.close()
                raise
            self._set_segments(segments)
            return
        raise ValueError(
            f"{self.path}: the catalogue registers segment files that are not there ({missing}), "
            "and no newer state came: either writers kept replacing them, or the catalogue is "
            "older than the directory (a lost or damaged catalog.sqlite-wal) or a file was removed"
        )

    def _open_segment(
        self, file: str, rows: int, ids: npt.NDArray[np.int64], deleted: Optional[bytes]
    ) -> Segment:
        return open_segment(
            self.path, file, rows, self._dims, self._stored, ids, unpack(deleted, rows), self._files
        )

    def _set_segments(self, segments: List[Segment]) -> None:
        self._snapshot.close(keep=segments)
        self._snapshot = Snapshot(segments, self._id_order)
        if self._ids_table is not None:
            self._ids_table.close()
            self._ids_table = None

    @property
    def _segments(self) -> List[Segment]:
        return self._snapshot.segments

    def _live_ids(self) -> npt.NDArray[np.int64]:
        return self._snapshot.live_ids()

    def _locate(self, ids: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        return self._snapshot.locate(ids)

    @_locked
    def snapshot(self) -> Snapshot:
        """The state that searches and reads see (segments, offsets, ids and
        deletions), as of the open, the last :meth:`refresh` or this writer's
        last change. It stays valid until the collection changes or closes."""
        self._check_open()
        return self._snapshot

    @_locked
    def refresh(self) -> None:
        """Moves a reader to the collection's latest state (a writer is
        always at its own latest state)."""
        self._check_open()
        if self.mode == "r":
            self._load()

    # --- state

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the collection is closed")
        if self._stale is not None:
            self._reload()

    def _reload(self) -> None:
        """Takes the state from the catalogue again, after a write failed
        part way (its transaction may or may not have taken effect). Until
        that succeeds, every call tries again first and raises what stops
        it, so the object never answers from a state the disk does not hold."""
        try:
            self._load()
            if self.mode == "w":
                self._snapshot.sort_ids()
        except BaseException as error:
            self._stale = error
            raise
        self._stale = None

    def _after_failure(self, files: List[str]) -> None:
        """After a failed write: removes those of the new ``files`` that the
        catalogue does not register (when it can say), and re-reads the
        state (or marks the object to re-read it at its next call)."""
        assert self._catalog is not None
        self._catalog.vector_sums.clear()
        registered = self._catalog.registered_after_failure()
        if registered is not None:
            for file in files:
                if file not in registered:
                    _unlink(os.path.join(self.path, pending_name(file)))
        self._stale = RuntimeError("a write failed")
        try:
            self._reload()
        except Exception:
            pass  # stays stale: the next call re-reads first

    def _check_writer(self) -> None:
        self._check_open()
        if self.mode != "w":
            raise ValueError(
                f"{self.path}: the collection is open for reading only (open it with mode='w' to change it)"
            )

    @property
    def where_seconds(self) -> Optional[float]:
        """The time budget of a ``where`` in seconds (None: no limit), unless
        a call gives its own; 30 s by default."""
        return self._where_seconds

    @where_seconds.setter
    def where_seconds(self, seconds: Optional[float]) -> None:
        self._where_seconds = seconds_value(seconds)

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def dims(self) -> int:
        """Values per vector."""
        self._check_open()
        return self._dims

    @property
    def dtype(self) -> str:
        """The stored type's name: "float32", "float16", "bfloat16" or "int8"."""
        self._check_open()
        return self._stored.name

    @property
    def id_kind(self) -> str:
        """``"int"`` or ``"str"``: the kind of ids the collection takes and returns."""
        self._check_open()
        return "str" if self._string_ids else "int"

    @property
    def metric(self) -> SimilarityMetric:
        """The collection's metric, set at :meth:`create`: the default of
        searches and of the command line."""
        self._check_open()
        return SimilarityMetric(self._metric)

    @property
    def columns(self) -> Dict[str, str]:
        """The metadata columns and their SQLite types."""
        self._check_open()
        return dict(self._columns)

    @_locked
    def __len__(self) -> int:
        self._check_open()
        return len(self._snapshot)

    @_locked
    def info(self) -> Dict[str, Any]:
        """Counts and settings: live and deleted rows, dimensions, stored
        type, segments and columns, and the size of the catalogue's ``-wal``
        (``wal_bytes``: it stays small unless a reader elsewhere holds an
        old snapshot for long; see docs/reliability.md)."""
        self._check_open()
        live = len(self)
        return {
            "path": self.path,
            "rows": live,
            "deleted": self._snapshot.total_rows - live,
            "dims": self._dims,
            "dtype": self._stored.name,
            "metric": SimilarityMetric(self._metric).name.lower(),
            "segments": len(self._snapshot.segments),
            "columns": dict(self._columns),
            "wal_bytes": self._catalog.wal_bytes() if self._catalog is not None else 0,
        }

    def __repr__(self) -> str:
        if self._closed:
            return "<quillmar.Collection closed>"
        return (
            f"<quillmar.Collection {self.path!r} mode={self.mode!r}: {len(self)} x "
            f"{self._dims} {self._stored.name}>"
        )

    def __enter__(self) -> "Collection":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    @_locked
    def close(self) -> None:
        """Releases the files, the catalogue and (for a writer) the lock."""
        was_open = not self._closed
        self._closed = True
        self._snapshot.close()
        self._snapshot = Snapshot([], self._id_order)
        if self._ids_table is not None:
            self._ids_table.close()
            self._ids_table = None
        if self._catalog is not None:
            self._catalog.close(quietly=was_open)
            self._catalog = None

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # --- damage

    @_locked
    def verify(self) -> Dict[str, Any]:
        """Reads every byte of every segment of the snapshot and checks it,
        and each segment's ids and deletion bitmap, against the checksums the
        catalogue recorded when they were written. Returns ``{"segments":
        count, "bytes": read, "damaged": [files], "unchecked": [files]}``:
        ``damaged`` names each segment whose file or catalogue parts do not
        match, ``unchecked`` each one written before the catalogue kept
        checksums (read, but nothing to compare with)."""
        self._check_open()
        assert self._catalog is not None
        catalog = self._catalog
        damaged: List[str] = []
        unchecked: List[str] = []
        done = 0
        buffer = bytearray(_VERIFY_BYTES)
        for seg in self._snapshot.segments:
            try:
                catalog.segment_ids(seg.file, seg.rows)
                catalog.id_order(seg.file)
            except ValueError:
                damaged.append(seg.file)
                continue
            total, read = verify_file(seg, buffer)
            done += read
            expected = catalog.checksum(seg.file, "vectors")
            if expected is None:
                unchecked.append(seg.file)
            elif expected != total or read != seg.rows * seg.dims * seg.stored.itemsize:
                damaged.append(seg.file)
        try:
            catalog.segment_rows()  # the deletion bitmaps
        except ValueError as error:
            damaged.extend(seg.file for seg in self._snapshot.segments if seg.file in str(error))
        return {
            "segments": len(self._snapshot.segments),
            "bytes": done,
            "damaged": sorted(set(damaged)),
            "unchecked": unchecked,
        }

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
        self._check_open()
        if where is None and include is None and limit is None and offset == 0:
            if ids is None:
                raise TypeError("get needs ids, or a where, include, limit or offset")
            return self._snapshot.vectors(self._snapshot.live_rows(self._internal_live(ids)))
        fields = ("metadata",) if include is None else _include(include)
        assert fields is not None
        if ids is None:
            chosen = self._snapshot.live_ids()
            rows = self._snapshot.live_positions()
            if rows is None:
                rows = np.arange(self._snapshot.total_rows, dtype=np.int64)
        else:
            chosen = self._internal_live(ids)
            rows = self._snapshot.live_rows(chosen)
        if where is not None:
            keep = np.isin(chosen, self._where_matches(where, params))
            chosen, rows = chosen[keep], rows[keep]
        first = count(offset, "offset")
        last = chosen.size if limit is None else first + count(limit, "limit")
        chosen, rows = chosen[first:last], rows[first:last]
        out: Dict[str, Any] = {"ids": self._external(chosen)}
        if "vectors" in fields:
            out["vectors"] = self._snapshot.vectors(rows)
        if "metadata" in fields:
            out["metadata"] = self._metadata_dicts(chosen)
        if "documents" in fields:
            assert self._catalog is not None and self._catalog.reader is not None
            out["documents"] = read_documents(self._catalog.reader, chosen)
        return out

    def _metadata_dicts(self, ids: npt.NDArray[np.int64]) -> List[Dict[str, Any]]:
        """Each id's metadata as a dict of its columns (an empty dict without
        columns)."""
        assert self._catalog is not None and self._catalog.reader is not None
        if not self._columns or ids.size == 0:
            return with_extras([{} for _ in range(ids.size)], self._catalog.reader, ids)
        values = read_metadata(self._catalog.reader, list(self._columns), ids)
        names = list(values)
        declared = [dict(zip(names, row)) for row in zip(*(values[n] for n in names))]
        return with_extras(declared, self._catalog.reader, ids)

    @_locked
    def ids(self) -> npt.NDArray[np.int64]:
        """The live ids, in live-row order (the order of searches' ties)."""
        self._check_open()
        return self._external(self._snapshot.live_ids().copy())  # type: ignore[no-any-return]

    def count(self) -> int:
        """The number of live rows (as ``len``)."""
        return len(self)

    @_locked
    def metadata(self, ids: Any, columns: Optional[Sequence[str]] = None) -> Dict[str, List[Any]]:
        """The metadata of ``ids``: a dict of column name to a list with one
        value per id (None for NULL), in the order of ``ids``. ``columns``
        chooses columns or schemaless keys (default: the declared columns,
        then every key one of the rows has; None where a row has none). An id that is not live is a KeyError."""
        self._check_open()
        wanted = self._internal_live(ids)
        assert self._catalog is not None and self._catalog.reader is not None
        reader = self._catalog.reader
        return extras_columns(
            reader, self._columns, columns, wanted, lambda n: read_metadata(reader, n, wanted)
        )

    @_locked
    def documents(self, ids: Any) -> List[Optional[str]]:
        """The text of each of ``ids`` (None where a row has none), in the
        order of ``ids``. An id that is not live is a KeyError."""
        self._check_open()
        wanted = self._internal_live(ids)
        assert self._catalog is not None and self._catalog.reader is not None
        return read_documents(self._catalog.reader, wanted)

    # --- filters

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
        self._check_open()
        seconds = self._where_seconds if where_seconds == "collection" else seconds_value(where_seconds)
        per_query = allow_ids(self._allow_internal(allow), nq)
        matched = None
        kept_rows = None
        if isinstance(where, Mapping):  # a structured filter: NumPy over the snapshot's columns
            if params is not None and not (isinstance(params, (tuple, list, dict)) and not params):
                raise ValueError("params are given with a structured filter (its values are in the dict)")
            kept_rows = self._filter_rows(where)
        elif where is not None:
            matched = self._where_matches(where, params, seconds)
        elif params is not None and not (isinstance(params, (tuple, list, dict)) and not params):
            raise ValueError("params are given without a where")
        if where_document is not None:
            assert self._catalog is not None and self._catalog.reader is not None
            texts = document_ids(self._catalog.reader, where_document)
            if kept_rows is not None:
                matched, kept_rows = self._snapshot.all_ids()[kept_rows], None
            matched = texts if matched is None else np.intersect1d(matched, texts)
        return self._snapshot.allowed(per_query, matched, nq, kept_rows)

    def _filter_rows(self, where: Mapping[str, Any]) -> npt.NDArray[np.int64]:
        """The live global rows the structured filter ``where`` keeps,
        ascending: checked and compiled as for SQL (the same errors), then
        evaluated over columnar copies of the metadata that the snapshot
        keeps once read, so its cost follows the rows and not SQLite's."""
        compile_filter(where, self._columns)
        mask = evaluate_filter(where, self._columns, self._column)
        live = self._snapshot.live_positions()
        rows = np.flatnonzero(mask)
        return rows if live is None else np.intersect1d(rows, live, assume_unique=True)

    def _column(self, name: str) -> Column:
        """A metadata column over the snapshot's global rows (``id``: the ids)."""
        snapshot = self._snapshot
        cache = snapshot._cache  # the snapshot's own cache, dropped with it
        key = "column " + name
        if key not in cache:
            total = snapshot.total_rows
            if name == "id":
                cache[key] = Column(snapshot.all_ids(), np.zeros(total, bool))
            elif name not in self._columns:  # a schemaless key
                assert self._catalog is not None and self._catalog.reader is not None
                cache[key] = key_column(self._catalog.reader, total, snapshot.locate, name)
            else:
                assert self._catalog is not None and self._catalog.reader is not None
                found = self._catalog.reader.execute(f'SELECT id, "{name}" FROM metadata').fetchall()
                ids = np.fromiter((row[0] for row in found), np.int64, len(found))
                rows = snapshot.locate(ids)
                at = rows >= 0
                raw = [row[1] for row in found]
                null = np.ones(total, bool)
                kind = self._columns[name]
                if kind == "text":
                    values: Any = np.full(total, "", dtype=object)
                elif kind == "integer":
                    values = np.zeros(total, np.int64)
                else:
                    values = np.zeros(total, np.float64)
                picked = np.flatnonzero(at)
                present = [i for i in picked.tolist() if raw[i] is not None]
                targets = rows[present]
                values[targets] = [raw[i] for i in present]
                null[targets] = False
                if kind == "text":
                    values = values.astype(str)
                cache[key] = Column(values, null)
        return cache[key]  # type: ignore[no-any-return]

    def _where_matches(self, where: Any, params: Any, seconds: Any = "collection") -> npt.NDArray[np.int64]:
        """The ids whose metadata satisfies ``where`` (with ``params``), in
        the snapshot's catalogue, within ``seconds`` (by default the
        collection's budget)."""
        if seconds == "collection":
            seconds = self._where_seconds
        compiled = isinstance(where, Mapping)
        if compiled:  # a structured filter: compiled, then the same path
            if params is not None and not (isinstance(params, (tuple, list, dict)) and not params):
                raise ValueError("params are given with a structured filter (its values are in the dict)")
            where, params = compile_filter(where, self._columns)
        assert self._catalog is not None
        db = self._catalog.reader if self._columns else self._id_table()
        assert db is not None
        return where_ids(db, self._catalog.authorizing, where, params, seconds, compiled)

    def _allowed_ids(
        self, allow: Any, where: Optional[str], params: Any, where_document: Any
    ) -> Optional[npt.NDArray[np.int64]]:
        """The ids one query may match (None: every live row, no filter)."""
        if allow is None and where is None and where_document is None:
            self.allowed_rows(1, None, None, params)  # checks params
            return None
        rows = self.allowed_rows(1, allow, where, params, where_document)
        if rows is None or rows[0] is None:
            return None
        return np.sort(self._snapshot.all_ids()[rows[0]])

    def _id_table(self) -> sqlite3.Connection:
        if self._ids_table is None:
            assert self._catalog is not None
            assert self._catalog.reader is not None
            extras = read_all_extras(self._catalog.reader)
            self._ids_table = id_table(self._snapshot.live_ids(), self._catalog.authorizing, extras)
        return self._ids_table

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
        self._check_open()
        fields = _include(include)
        queries = self._embedded_queries(queries)
        call = top_k_call(queries, self._dims, k, self._metric if metric is None else metric, threads)
        with self._lock:
            allowed = self.allowed_rows(
                call.queries.shape[0], allow, where, params, where_document, where_seconds
            )
            snapshot = self._using_snapshot()
        try:
            ids, scores = snapshot.search(call.queries, call.k, call.metric, call.threads, allowed)
            if fields is not None:
                return self._with_fields(snapshot, ids, scores, fields, call.single)
        finally:
            with self._lock:
                snapshot.release()
        if self._string_ids:
            with self._lock:
                ids = self._external(ids)
        return one_or_many(ids, scores, call.single)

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
        self._check_open()
        queries = self._embedded_queries(queries)
        call = range_call(queries, self._dims, threshold, self._metric if metric is None else metric, threads)
        with self._lock:
            allowed = self.allowed_rows(
                call.queries.shape[0], allow, where, params, where_document, where_seconds
            )
            snapshot = self._using_snapshot()
        try:
            lims, ids, scores = snapshot.range_search(
                call.queries, call.threshold, call.metric, call.threads, allowed
            )
        finally:
            with self._lock:
                snapshot.release()
        if self._string_ids:
            with self._lock:
                ids = self._external(ids)
        return lims, ids, scores

    def _with_fields(
        self,
        snapshot: Snapshot,
        ids: npt.NDArray[np.int64],
        scores: npt.NDArray[np.float32],
        fields: Sequence[str],
        single: bool,
    ) -> Dict[str, Any]:
        """A top-k result as a dict: per query, its matches only (no padding),
        with the included fields (vectors from the snapshot searched)."""
        counts = (ids >= 0).sum(axis=1)
        out: Dict[str, Any] = {
            "ids": [ids[q, : counts[q]] for q in range(ids.shape[0])],
            "scores": [scores[q, : counts[q]] for q in range(ids.shape[0])],
        }
        with self._lock:
            self._check_open()
            if "metadata" in fields:
                out["metadata"] = [self._metadata_dicts(row) for row in out["ids"]]
            if "vectors" in fields:
                out["vectors"] = [snapshot.vectors(snapshot.live_rows(row)) for row in out["ids"]]
            if "documents" in fields:
                assert self._catalog is not None and self._catalog.reader is not None
                out["documents"] = [read_documents(self._catalog.reader, row) for row in out["ids"]]
            out["ids"] = [self._external(row) for row in out["ids"]]
        if single:
            return {name: value[0] for name, value in out.items()}
        return out

    def _using_snapshot(self) -> Snapshot:
        """The current snapshot, held for a search that runs outside the lock
        (its segments stay open until the search releases it)."""
        snapshot = self._snapshot
        snapshot.all_ids()  # filled here, under the lock
        snapshot.use()
        return snapshot

    def _embedded_queries(self, queries: Any) -> Any:
        texts = isinstance(queries, str) or (
            isinstance(queries, (list, tuple)) and queries and all(isinstance(q, str) for q in queries)
        )
        if not texts:
            return queries
        if self.embedding is None:
            # The words every search front uses for a query of text, and why.
            raise TypeError("queries must be numbers, not str (the collection has no embedding function)")
        return self.embed([queries])[0] if isinstance(queries, str) else self.embed(list(queries))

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
        self._check_open()
        n = k_value(k)
        match = match_expression(text, syntax)
        allowed = self._allowed_ids(allow, where, params, where_document)
        assert self._catalog is not None and self._catalog.reader is not None
        ids, scores = text_matches(self._catalog.reader, match, n, allowed, phrases_of(text, syntax))
        return self._external(ids), scores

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
        self._check_open()
        n = k_value(k)
        vector_depth = max(n, 50) if depth is None else k_value(depth)
        words_depth = max(n, 50) if text_depth is None else k_value(text_depth)
        if fusion not in FUSIONS:
            raise ValueError(f"fusion must be one of {', '.join(map(repr, FUSIONS))}, not {fusion!r}")
        for name, value in (("rrf_k", rrf_k), ("weight", weight)):
            if isinstance(value, (bool, np.bool_)) or not isinstance(
                value, (int, float, np.integer, np.floating)
            ):
                raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
        if not rrf_k >= 0:
            raise ValueError(f"rrf_k must be at least 0, got {rrf_k}")
        if not 0.0 <= weight <= 1.0:
            raise ValueError(f"weight must be between 0 and 1, got {weight}")
        match = match_expression(text, syntax)
        vector = self.embed([text])[0] if query is None else query
        call = top_k_call(
            vector, self._dims, vector_depth, self._metric if metric is None else metric, threads
        )
        if not call.single:
            raise ValueError("hybrid_search takes one query vector (1-D)")
        allowed_ids = self._allowed_ids(allow, where, params, where_document)
        allowed = self.allowed_rows(1, allow, where, params, where_document)
        ids, scores = self._snapshot.search(call.queries, call.k, call.metric, call.threads, allowed)
        keep = ids[0] >= 0
        vector_side = (ids[0][keep], scores[0][keep].astype(np.float64))
        assert self._catalog is not None and self._catalog.reader is not None
        text_side = text_matches(
            self._catalog.reader, match, words_depth, allowed_ids, phrases_of(text, syntax)
        )
        larger_better = call.metric != int(SimilarityMetric.EUCLIDEAN)
        fused, fused_scores = fuse(
            vector_side, text_side, n, fusion, float(rrf_k), float(weight), larger_better
        )
        return self._external(fused), fused_scores

    # --- writing

    @_locked
    def add(
        self,
        vectors: Optional[npt.ArrayLike] = None,
        ids: Any = None,
        metadata: Union[Mapping[str, Sequence[Any]], Sequence[Optional[Mapping[str, Any]]], None] = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        progress: Optional[bool] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> npt.NDArray[np.int64]:
        """Appends ``vectors`` (a 2-D array of real numbers, converted to the
        stored type by the rules of ``quillmar convert``) and returns their ids
        (int64). Without ``ids``, ids continue from the largest id ever used,
        plus one. ``metadata`` maps column names to one value per row (None
        for NULL), or is one dict per row; a column not given holds NULL,
        and a key that is no declared column is the row's schemaless
        metadata (str, int, float, bool, None, or lists and dicts of them). ``documents`` is one text
        per row (None: none), stored and indexed for :meth:`search_text` in
        the same transaction as the rows. Without ``vectors``, the documents
        are embedded by the collection's embedding function (in batches, with
        a progress bar for long inputs, or as ``progress`` says). A NaN or
        infinite value is a ValueError naming its row, unless
        ``allow_nonfinite``. On any error nothing is written."""
        self._check_writer()
        if vectors is None:
            if documents is None:
                raise TypeError("add needs vectors, or documents to embed")
            to_embed = document_list(documents, len(documents) if isinstance(documents, Sequence) else -1)
            if any(text is None for text in to_embed):
                raise ValueError("documents to embed must all be str (no None)")
            vectors = self.embed([str(text) for text in to_embed], progress)
        array = _as_vectors(vectors, self._dims, allow_nonfinite)
        n = array.shape[0]
        texts = None if documents is None else document_list(documents, n)
        new_ids = self._new_ids(ids, n)
        metadata, extras = split_metadata(self._columns, metadata, n)
        rows = metadata_rows(self._columns, metadata, new_ids)
        step = max(1, CHUNK_BYTES // (self._dims * 8))
        also = None
        if texts is not None:

            def also(db: sqlite3.Connection) -> None:
                create_documents(db, "unicode61")  # a collection made before documents: the default
                write_documents(db, new_ids, texts, fresh=True)  # new ids: no text yet

        steps = chain(also, None if extras is None else lambda db: write_extras(db, new_ids, extras))
        self._append(new_ids, (array[start : start + step] for start in range(0, n, step)), rows, steps)
        return self._external(new_ids)  # type: ignore[no-any-return]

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
        self._check_writer()
        new_ids = self._new_ids(ids, count(rows, "rows"))
        self._append(new_ids, blocks, metadata_rows(self._columns, None, new_ids))
        return self._external(new_ids)  # type: ignore[no-any-return]

    def _new_ids(self, ids: Any, n: int) -> npt.NDArray[np.int64]:
        if self._string_ids:
            keys = [str(uuid.uuid4()) for _ in range(n)] if ids is None else key_list(ids)
            internal = self._key_ids(keys, n)
            live = np.flatnonzero(self._snapshot.locate(internal) >= 0)
            if live.size:
                at = int(live[0])
                raise ValueError(f"id {keys[at]!r} (at {at}) is already in the collection")
            return internal
        if ids is None:
            if n and self._next_id + n - 1 > ID_MAX:
                raise ValueError(
                    f"no ids left: the next id would be {self._next_id}, and "
                    f"{n} ids beyond it exceed 2**63 - 1; pass ids"
                )
            return np.arange(self._next_id, self._next_id + n, dtype=np.int64)
        new_ids = unique_new_ids(ids, n)
        if n and int(new_ids.min()) < self._next_id:
            live = np.flatnonzero(self._snapshot.locate(new_ids) >= 0)
            if live.size:
                at = int(live[0])
                raise ValueError(f"id {int(new_ids[at])} (at {at}) is already in the collection")
        return new_ids

    def _key_ids(self, keys: List[str], n: int) -> npt.NDArray[np.int64]:
        """The row ids of str ids for ``n`` new rows: a key stored before keeps
        its number, a new one takes the next (written with the rows, see
        ``_key_rows``)."""
        if len(keys) != n:
            raise ValueError(f"ids has {len(keys)} values for {n} vectors")
        seen: Dict[str, int] = {}
        for at, key in enumerate(keys):
            if key in seen:
                raise ValueError(f"duplicate id {key!r} (at {at}): ids must be unique")
            seen[key] = at
        assert self._catalog is not None and self._catalog.reader is not None
        internal = lookup_keys(self._catalog.reader, keys)
        fresh = np.flatnonzero(internal < 0)
        if fresh.size and self._next_id + fresh.size - 1 > ID_MAX:
            raise ValueError("no ids left: the collection has used 2**63 row ids")
        internal[fresh] = np.arange(self._next_id, self._next_id + fresh.size, dtype=np.int64)
        self._key_rows = ([keys[i] for i in fresh.tolist()], internal[fresh])
        return internal

    def _append(
        self,
        new_ids: npt.NDArray[np.int64],
        blocks: Iterable[npt.NDArray[Any]],
        rows_of_metadata: Optional[List[Tuple[Any, ...]]],
        also: Optional[Callable[[sqlite3.Connection], None]] = None,
        replacing: Optional[npt.NDArray[np.int64]] = None,
    ) -> None:
        """Writes the vectors of ``blocks`` (``new_ids.size`` rows in all) as
        new segments and registers them, with their ids and metadata (and
        what ``also`` writes), in one transaction. Nothing is registered on
        any failure.

        Small segments are merged as they come: the live rows of the last
        segments that hold no more live rows than the rows written after
        them go into the new segment's file, ahead of the new rows (a binary
        counter of sizes: O(log rows) segments, each row rewritten O(log rows)
        times), so the order of the live rows is kept. Segments with no live
        row left are dropped in the same transaction.

        ``replacing``: global rows deleted in the same transaction (the old
        rows of an upsert), with their metadata."""
        n = new_ids.size
        if n == 0:
            self._key_rows = None
            return
        current = self._snapshot.segments
        masks = self._deletion_masks(np.empty(0, np.int64) if replacing is None else replacing)
        # The segments as they will be once the rows are deleted (copies: the
        # snapshot's own change only after the commit).
        old = [
            dataclasses.replace(seg, deleted=masks[i]) if i in masks else seg for i, seg in enumerate(current)
        ]
        start = self._merge_start(old, n)
        merged = old[start:]
        dropped = [seg for seg in old[:start] if seg.live == 0]
        kept_at = [i for i, seg in enumerate(old[:start]) if seg.live > 0]
        kept = [current[i] for i in kept_at]
        deletions = [(current[i].file, masks[i]) for i in kept_at if i in masks]
        gone_ids = None if replacing is None else self._snapshot.all_ids()[replacing]
        merged_ids = [seg.ids if seg.deleted is None else seg.ids[~seg.deleted] for seg in merged]
        written: List[Tuple[str, int, npt.NDArray[np.int64]]] = []
        opened: List[Segment] = []
        number = self._next_segment
        assert self._catalog is not None
        sums = self._catalog.vector_sums  # for the trigger that records them at the commit
        try:
            first = 0
            chunks = RowChunks(iter(blocks))
            while first < n:
                stop = min(n, first + _SEGMENT_ROWS)
                file = segment_name(number)
                if first == 0 and merged:
                    ids = np.concatenate(merged_ids + [new_ids[:stop]])
                    sums[file] = write_merged(self.path, file, merged, chunks, self._stored, 0, stop)
                else:
                    ids = new_ids[first:stop]
                    sums[file] = write_segment(self.path, file, chunks, self._stored, first, stop - first)
                written.append((file, int(ids.size), ids))
                number += 1
                first = stop
            fsync_directory(self.path)
            # Everything that can fail is done before the commit: after it,
            # only the object's own state changes.
            for file, rows, ids in written:
                opened.append(self._open_segment(file, rows, ids, None))
            next_id = max(self._next_id, int(new_ids.max()) + 1)
            replaced = [seg.file for seg in merged + dropped]
            self._commit_segments(
                written, rows_of_metadata, number, next_id, replaced, also, deletions, gone_ids
            )
        except BaseException:
            self._key_rows = None
            for seg in opened:
                seg.close()
            self._after_failure([file for file, _, _ in written])
            raise
        publish(self.path, [file for file, _, _ in written])
        for i in kept_at:
            if i in masks:
                current[i].deleted = masks[i]
        self._remove_files(seg.file for seg in merged + dropped)
        self._changed(kept + opened)

    def _deletion_masks(self, rows: npt.NDArray[np.int64]) -> Dict[int, npt.NDArray[np.bool_]]:
        """The new deletion mask of each segment (by index) that holds some of
        the global ``rows``."""
        masks: Dict[int, npt.NDArray[np.bool_]] = {}
        if rows.size == 0:
            return masks
        for i, seg in enumerate(self._snapshot.segments):
            local = rows[(rows >= seg.offset) & (rows < seg.offset + seg.rows)] - seg.offset
            if local.size:
                mask = np.zeros(seg.rows, bool) if seg.deleted is None else seg.deleted.copy()
                mask[local] = True
                masks[i] = mask
        return masks

    def _merge_start(self, segments: List[Segment], rows: int) -> int:
        """The first of the last segments that an add of ``rows`` rows merges
        into its new segment (``len(segments)``: none)."""
        if rows > _SEGMENT_ROWS:
            return len(segments)
        row_bytes = self._dims * self._stored.itemsize
        most = min(_SEGMENT_ROWS, max(1, _MERGE_BYTES // row_bytes))
        j, total = len(segments), rows
        while j > 0:
            live = segments[j - 1].live
            if live > total or total + live > most:
                break
            total += live
            j -= 1
        return j

    def _remove_files(self, files: Iterable[str]) -> None:
        """Removes segment files the catalogue no longer names, under either
        name (a reader that has them open keeps reading them; one that opens
        later sees a newer state). Done after the commit, so a failure here
        changes nothing: the next writer's open removes what is left."""
        removed = False
        for file in files:
            # Under either name: one whose rename after its commit failed is
            # still pending.
            _unlink(os.path.join(self.path, file))
            _unlink(os.path.join(self.path, pending_name(file)))
            removed = True
        if removed:
            try:
                fsync_directory(self.path)
            except OSError:
                pass

    def _changed(self, segments: List[Segment]) -> None:
        """A writer's new state, after its transaction (a failure here, with
        the transaction done, leaves the state to be re-read)."""
        assert self._catalog is not None
        self._catalog.vector_sums.clear()
        try:
            self._set_segments(segments)
            self._begin_snapshot()
            self._snapshot.sort_ids()
        except BaseException as error:
            self._stale = error
            raise

    def _commit_segments(
        self,
        written: List[Tuple[str, int, npt.NDArray[np.int64]]],
        rows_of_metadata: Optional[List[Tuple[Any, ...]]],
        next_segment: int,
        next_id: int,
        replaced: Sequence[str] = (),
        also: Optional[Callable[[sqlite3.Connection], None]] = None,
        deletions: Sequence[Tuple[str, npt.NDArray[np.bool_]]] = (),
        gone_ids: Optional[npt.NDArray[np.int64]] = None,
    ) -> None:
        key_rows, self._key_rows = self._key_rows, None

        def work(db: sqlite3.Connection) -> None:
            if key_rows is not None and key_rows[0]:
                write_keys(db, *key_rows)
            for file in replaced:
                for table in ("segments", "segment_ids", "deletions"):
                    db.execute(f"DELETE FROM {table} WHERE file = ?", (file,))
            for file, mask in deletions:
                db.execute(
                    "INSERT OR REPLACE INTO deletions VALUES (?, ?, ?)",
                    (file, int(np.count_nonzero(mask)), np.packbits(mask, bitorder="little").tobytes()),
                )
            if gone_ids is not None and gone_ids.size:
                if self._columns:
                    db.executemany("DELETE FROM metadata WHERE id = ?", ((int(i),) for i in gone_ids))
                delete_documents(db, gone_ids)
                delete_extras(db, gone_ids)
            position = db.execute("SELECT coalesce(max(position), -1) FROM segments").fetchone()[0]
            for file, rows, ids in written:
                position += 1
                db.execute("INSERT INTO segments VALUES (?, ?, ?)", (position, file, rows))
                db.execute("INSERT INTO segment_ids VALUES (?, ?, ?)", (file, blob(ids), id_order(ids)))
            if rows_of_metadata:
                marks = ", ".join("?" * len(rows_of_metadata[0]))
                db.executemany(f"INSERT INTO metadata VALUES ({marks})", rows_of_metadata)
            db.execute("UPDATE collection SET value = ? WHERE key = 'next_segment'", (next_segment,))
            db.execute("UPDATE collection SET value = ? WHERE key = 'last_id'", (next_id - 1,))
            if also is not None:
                also(db)

        assert self._catalog is not None
        self._catalog.transaction(
            work,
            check=lambda db: (
                db.execute("SELECT count(*) FROM segments WHERE file = ?", (written[0][0],)).fetchone()[0] > 0
            ),
        )
        self._next_segment = next_segment
        self._next_id = next_id

    @_locked
    def upsert(
        self,
        vectors: npt.ArrayLike,
        ids: Any,
        metadata: Union[Mapping[str, Sequence[Any]], Sequence[Optional[Mapping[str, Any]]], None] = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> npt.NDArray[np.int64]:
        """Inserts or replaces the rows of ``ids``: a live id's old row (its
        vector, metadata and document) is deleted and the new one appended,
        in one transaction, so the replaced rows move to the end of the
        live-row order. Arguments as in :meth:`add` (``ids`` and ``vectors``
        are required). On any error nothing changes."""
        self._check_writer()
        array = _as_vectors(vectors, self._dims, allow_nonfinite)
        n = array.shape[0]
        texts = None if documents is None else document_list(documents, n)
        new_ids = self._key_ids(key_list(ids), n) if self._string_ids else unique_new_ids(ids, n)
        metadata, extras = split_metadata(self._columns, metadata, n)
        rows = metadata_rows(self._columns, metadata, new_ids)
        also = None
        if texts is not None:

            def also(db: sqlite3.Connection) -> None:
                create_documents(db, "unicode61")  # a collection made before documents: the default
                write_documents(db, new_ids, texts)

        steps = chain(also, None if extras is None else lambda db: write_extras(db, new_ids, extras))
        old = self._snapshot.locate(new_ids)
        old = np.sort(old[old >= 0])
        step = max(1, CHUNK_BYTES // (self._dims * 8))
        try:
            self._append(
                new_ids,
                (array[start : start + step] for start in range(0, n, step)),
                rows,
                steps,
                replacing=old,
            )
        finally:
            self._key_rows = None
        return self._external(new_ids)  # type: ignore[no-any-return]

    @_locked
    def update(
        self,
        ids: Any,
        vectors: Optional[npt.ArrayLike] = None,
        metadata: Union[Mapping[str, Sequence[Any]], Sequence[Optional[Mapping[str, Any]]], None] = None,
        documents: Optional[Sequence[Optional[str]]] = None,
        *,
        allow_nonfinite: bool = False,
    ) -> None:
        """Changes rows that are live (an id that is not is a KeyError, and
        nothing changes). ``metadata`` and ``documents`` alone set the given
        columns and texts in place (a None text removes one), in one
        transaction, without rewriting vectors (the other columns keep their
        values, the rows their place); schemaless keys are merged into each
        row's (the keys given set, the others kept). With ``vectors``, the rows are
        replaced as :meth:`upsert` replaces them, keeping the values of the
        columns and the texts not given."""
        self._check_writer()
        wanted = self._internal_live(ids)
        unique_new_ids(wanted, wanted.size)
        texts = None if documents is None else document_list(documents, int(wanted.size))
        metadata, extras = split_metadata(self._columns, metadata, int(wanted.size))
        assert self._catalog is not None and self._catalog.reader is not None
        old_extras = (
            read_extras(self._catalog.reader, wanted) if extras is not None or vectors is not None else []
        )
        columns: Optional[Mapping[str, Sequence[Any]]] = (
            rows_by_column(metadata, wanted.size) if isinstance(metadata, (list, tuple)) else metadata
        )
        if vectors is None:
            if columns is None and texts is None and extras is None:
                return
            rows = None if columns is None else metadata_rows(self._columns, columns, wanted)
            given = [] if columns is None else [name for name in self._columns if name in columns]
            if (not given or rows is None) and texts is None and extras is None or wanted.size == 0:
                return
            patched = None if extras is None else merged_rows({}, old_extras, extras, wanted.size)
            positions = [1 + list(self._columns).index(name) for name in given]
            setting = ", ".join(f'"{name}" = ?' for name in given)
            values = [tuple(row[p] for p in positions) + (row[0],) for row in rows or []] if given else []

            def work(db: sqlite3.Connection) -> None:
                if values:
                    db.executemany(f"UPDATE metadata SET {setting} WHERE id = ?", values)
                if texts is not None:
                    create_documents(db, "unicode61")  # a collection made before documents: the default
                    write_documents(db, wanted, texts)
                write_extras(db, wanted, patched)

            assert self._catalog is not None
            try:
                self._catalog.transaction(work, check=lambda db: False)
            except BaseException:
                self._after_failure([])
                raise
            self._snapshot.forget_columns()
            if self._ids_table is not None:  # its copy of the schemaless metadata
                self._ids_table.close()
                self._ids_table = None
            self._begin_snapshot()
            return
        merged: Dict[str, Sequence[Any]] = {}
        if self._columns:
            assert self._catalog is not None and self._catalog.reader is not None
            merged = dict(read_metadata(self._catalog.reader, list(self._columns), wanted))
        merged.update(columns or {})
        if texts is None:  # the texts stay with their rows
            assert self._catalog is not None and self._catalog.reader is not None
            texts = read_documents(self._catalog.reader, wanted)
        self.upsert(
            vectors,
            ids if self._string_ids else wanted,
            merged_rows(merged, old_extras, extras, wanted.size),
            texts if any(t is not None for t in texts) else None,
            allow_nonfinite=allow_nonfinite,
        )

    @_locked
    def delete(self, ids: Any = None, *, where: Any = None, params: Any = ()) -> int:
        """Marks rows deleted and returns how many were live (each counted
        once): the rows of ``ids`` (unknown ids are ignored), or those that
        ``where`` keeps (an SQL expression with ``params``, as in
        :meth:`search`), or the rows of ``ids`` that ``where`` keeps when both
        are given."""
        self._check_writer()
        if ids is None and where is None:
            raise TypeError("delete needs ids, a where, or both")
        if ids is None:
            wanted = np.unique(self._where_matches(where, params))
        else:
            wanted = self._internal(ids)
            wanted = np.unique(wanted[wanted >= 0])
            if where is not None:
                wanted = np.intersect1d(wanted, self._where_matches(where, params), assume_unique=False)
        rows = self._snapshot.locate(wanted)
        hit = rows >= 0
        rows, gone = rows[hit], wanted[hit]
        if rows.size == 0:
            return 0
        segments = self._snapshot.segments
        masks = self._deletion_masks(rows)

        def work(db: sqlite3.Connection) -> None:
            for i, mask in masks.items():
                db.execute(
                    "INSERT OR REPLACE INTO deletions VALUES (?, ?, ?)",
                    (
                        segments[i].file,
                        int(np.count_nonzero(mask)),
                        np.packbits(mask, bitorder="little").tobytes(),
                    ),
                )
            if self._columns:
                db.executemany("DELETE FROM metadata WHERE id = ?", ((int(i),) for i in gone))
            delete_documents(db, gone)
            delete_extras(db, gone)

        first = next(iter(masks))
        expected = int(np.count_nonzero(masks[first]))
        assert self._catalog is not None
        try:
            self._catalog.transaction(
                work,
                check=lambda db: (
                    db.execute(
                        "SELECT coalesce((SELECT deleted_rows FROM deletions WHERE file = ?), 0)",
                        (segments[first].file,),
                    ).fetchone()[0]
                    == expected
                ),
            )
        except BaseException:
            self._after_failure([])
            raise
        for i, mask in masks.items():
            segments[i].deleted = mask
        self._changed(segments)
        return int(rows.size)

    @_locked
    def compact(self) -> None:
        """Rewrites the collection as few segments as it can: runs of
        neighbouring segments are merged into one file each (up to 2^26 rows),
        deleted rows left out, the order of the live rows kept, and all of it
        registered in one transaction. A segment that is alone in its run and
        has no deleted row stays as it is. Readers that are open keep working
        on what they opened; the replaced files are removed after the commit
        (a reader that has them open keeps reading them)."""
        self._check_writer()
        segments = self._snapshot.segments
        runs: List[List[Segment]] = []
        total = 0
        for seg in segments:
            if seg.live == 0:
                continue
            if runs and total + seg.live <= _SEGMENT_ROWS:
                runs[-1].append(seg)
                total += seg.live
            else:
                runs.append([seg])
                total = seg.live
        rewrite = [run for run in runs if len(run) > 1 or run[0].deleted is not None and run[0].deleted.any()]
        dropped = [seg for seg in segments if seg.live == 0]
        if not rewrite and not dropped:
            return
        number = self._next_segment
        written: List[Tuple[str, int, npt.NDArray[np.int64]]] = []
        opened: List[Segment] = []
        assert self._catalog is not None
        sums = self._catalog.vector_sums  # for the trigger that records them at the commit
        replacement: Dict[int, Segment] = {}
        try:
            for run in rewrite:
                file = segment_name(number)
                number += 1
                ids = np.concatenate(
                    [seg.ids if seg.deleted is None else seg.ids[~seg.deleted] for seg in run]
                )
                sums[file] = write_merged(self.path, file, run, RowChunks(iter(())), self._stored, 0, 0)
                written.append((file, int(ids.size), ids))
                new = self._open_segment(file, int(ids.size), ids, None)
                opened.append(new)
                replacement[id(run[0])] = new
            fsync_directory(self.path)
            replaced = [seg.file for run in rewrite for seg in run] + [seg.file for seg in dropped]
            firsts = {run[0].file: file for run, (file, _, _) in zip(rewrite, written)}
            news = {file: (rows, ids) for file, rows, ids in written}

            def work(db: sqlite3.Connection) -> None:
                for old in replaced:
                    for table in ("segment_ids", "deletions"):
                        db.execute(f"DELETE FROM {table} WHERE file = ?", (old,))
                    if old in firsts:  # the run's new file takes its first segment's place
                        file = firsts[old]
                        rows, ids = news[file]
                        db.execute("UPDATE segments SET file = ?, rows = ? WHERE file = ?", (file, rows, old))
                        db.execute(
                            "INSERT INTO segment_ids VALUES (?, ?, ?)", (file, blob(ids), id_order(ids))
                        )
                    else:
                        db.execute("DELETE FROM segments WHERE file = ?", (old,))
                db.execute("UPDATE collection SET value = ? WHERE key = 'next_segment'", (number,))

            first = replaced[0]
            self._catalog.transaction(
                work,
                check=lambda db: (
                    db.execute("SELECT count(*) FROM segments WHERE file = ?", (first,)).fetchone()[0] == 0
                ),
            )
        except BaseException:
            for seg in opened:
                seg.close()
            self._after_failure([file for file, _, _ in written])
            raise
        publish(self.path, [file for file, _, _ in written])
        self._next_segment = number
        gone = {id(seg) for run in rewrite for seg in run} | {id(seg) for seg in dropped}
        kept: List[Segment] = []
        for seg in segments:
            if id(seg) in replacement:
                kept.append(replacement[id(seg)])
            elif id(seg) not in gone:
                kept.append(seg)
        self._remove_files(replaced)
        self._changed(kept)


def _include(include: Optional[Sequence[str]]) -> Optional[Tuple[str, ...]]:
    """The fields a caller asked to include, checked (None: none asked)."""
    if include is None:
        return None
    if isinstance(include, str):
        include = (include,)
    fields = tuple(include)
    for name in fields:
        if name not in _FIELDS:
            raise ValueError(
                f"include: unknown field {name!r}; expected some of {', '.join(map(repr, _FIELDS))}"
            )
    return fields


def _as_vectors(vectors: Any, dims: int, allow_nonfinite: bool = True) -> npt.NDArray[Any]:
    if isinstance(vectors, (str, bytes, bytearray)):
        raise TypeError(f"vectors must be a 2-D array of numbers, not {type(vectors).__name__}")
    try:
        array = np.asarray(vectors)
    except ValueError:
        raise ValueError("vectors must be a 2-D array of numbers (rows of equal length)") from None
    if array.dtype.kind not in "fiu":
        raise TypeError(f"vectors must hold real numbers, not {array.dtype}")
    if array.ndim != 2:
        raise ValueError(f"vectors must be a 2-D array (rows, {dims}), got shape {array.shape}")
    if array.shape[1] != dims:
        raise ValueError(
            f"vectors have {array.shape[1]} values each, but the collection's vectors have {dims}"
        )
    if not allow_nonfinite and array.dtype.kind == "f":
        bad = ~np.isfinite(array)
        if bad.any():
            row, column = (int(v) for v in np.argwhere(bad)[0])
            raise ValueError(
                f"vectors: row {row} holds {array[row, column]!r} at {column}; NaN and infinite "
                "values are refused (pass allow_nonfinite=True to store them)"
            )
    return array


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
