"""quillmar.Collection: vectors with stable 64-bit ids, appends, deletes and
metadata filters, kept crash-safe in a directory.

A collection is a directory holding

- ``seg-NNNNNNNN.bin``: the segments, raw vectors files in the collection's
  stored type (each one openable by :class:`quillmar.Index`), never changed
  once written;
- ``catalog.sqlite`` (with SQLite's ``-wal``, ``-shm`` and ``-journal``
  companions): the catalogue, in WAL mode. It records the width and stored
  type, the segments in the order of the ``add`` calls that wrote them, each
  segment's external ids as one int64 BLOB (and, when they do not ascend, the
  order that sorts them), each segment's deleted rows as one bitmap BLOB, and
  the user's metadata columns (one table row per vector, for collections that
  have columns);
- ``lock``: an empty file that the one writer holds an ``flock`` on.

Opening reads a handful of BLOBs per segment and no per-row table.

A write goes in this order: the segment is written to a temporary name (which
never ends in ``.bin``), flushed with ``fsync``, renamed, and its directory
flushed; only then is it registered, with its ids and metadata, in one SQLite
transaction. A crash in between leaves a file no row names, which the next
writer removes when it opens, as it removes the segments that ``compact``
replaced. Deletes and compactions are single transactions too.

A reader holds an SQLite read transaction from its open (or its last
:meth:`Collection.refresh`) on, so everything it reads, segments, ids,
deletions and metadata, is the state as of that moment, whatever writers do
meanwhile; segment files are held open, so a compaction's removal of them
does not disturb it.
"""

from __future__ import annotations

import errno
import fcntl
import os
import re
import sqlite3
import tempfile
import urllib.parse
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from . import _native
from ._index import Index
from .checks import (
    ID_MAX,
    MetricLike,
    allow_ids,
    as_queries,
    count,
    external_ids,
    k_value,
    metric_value,
    thread_count,
)
from .dtypes import StoredType, encode, stored_type, widen

__all__ = ["Collection"]

PathName = Union[str, "os.PathLike[str]"]

CATALOG = "catalog.sqlite"
LOCK = "lock"
_FORMAT = 1
_SEGMENT = re.compile(r"seg-(\d{8,})\.bin")
_TEMPORARY = re.compile(r"\.seg-(\d{8,})\.tmp")
_SQLITE_FILES = {CATALOG, CATALOG + "-wal", CATALOG + "-shm", CATALOG + "-journal"}
_COLUMN_TYPES = ("text", "integer", "real")
_COLUMN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Rows per segment at most: keeps each segment's id BLOB (8 bytes a row) well
# under SQLite's largest BLOB (1e9 bytes). A larger add writes several
# segments, registered in one transaction.
_SEGMENT_ROWS = 1 << 26
# Bytes of vectors converted and written per step.
_CHUNK_BYTES = 32 * 2**20
# Times a reader retries taking a snapshot whose segment files a writer
# removed meanwhile (each retry sees a newer state).
_SNAPSHOT_TRIES = 20

_SCHEMA = """
CREATE TABLE collection (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE columns (name TEXT PRIMARY KEY, type TEXT NOT NULL, ordinal INTEGER NOT NULL);
CREATE TABLE segments (
    position INTEGER PRIMARY KEY,   -- the order of the add calls
    file TEXT NOT NULL UNIQUE,
    rows INTEGER NOT NULL
);
CREATE TABLE segment_ids (          -- written once per segment file
    file TEXT PRIMARY KEY,
    ids BLOB NOT NULL,              -- int64, little-endian, one per row
    id_order BLOB                   -- int64 row numbers that sort ids (NULL when ids ascend)
);
CREATE TABLE deletions (            -- a row of its own, so a delete rewrites no id BLOB
    file TEXT PRIMARY KEY,
    deleted_rows INTEGER NOT NULL,
    bitmap BLOB NOT NULL            -- one bit per row, little bit order
);
"""


def _blob(array: npt.NDArray[Any]) -> bytes:
    return np.ascontiguousarray(array, dtype="<i8").tobytes()


def _int64s(blob: bytes) -> npt.NDArray[np.int64]:
    return np.frombuffer(blob, dtype="<i8").astype(np.int64, copy=False)  # no copy on little-endian


def _unpack(deleted: Optional[bytes], rows: int) -> Optional[npt.NDArray[np.bool_]]:
    """A deletion bitmap as one bool per row (None: nothing deleted)."""
    if deleted is None:
        return None
    return np.unpackbits(np.frombuffer(deleted, np.uint8), count=rows, bitorder="little").astype(bool)


def _fsync_directory(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _disk_error(error: sqlite3.Error, path: str) -> BaseException:
    """An SQLite failure of a write, as the OSError it stands for where there is one."""
    text = str(error)
    if "disk is full" in text:
        return OSError(errno.ENOSPC, "No space left on device (the catalogue could not be written)", path)
    if "disk I/O error" in text:
        return OSError(errno.EIO, "Input/output error (the catalogue could not be written)", path)
    return error


class _SegmentFile:
    """A segment's file held open and read with positional reads: a file that
    shrinks under a reader is an error rather than a fault of a mapped read,
    and the file stays readable after a writer removes its name."""

    def __init__(self, path: str, rows: int, dims: int, container: np.dtype[Any]) -> None:
        self.path = path
        self.shape = (rows, dims)
        self.dtype = container
        self.row_bytes = dims * container.itemsize
        self.fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        size = os.fstat(self.fd).st_size
        if size != rows * self.row_bytes:
            os.close(self.fd)
            raise ValueError(
                f"{path}: {size} bytes, but the catalogue registers {rows} rows of "
                f"{self.row_bytes} bytes (was the file changed?)"
            )

    def _read(self, view: memoryview, offset: int) -> None:
        done = 0
        while done < len(view):
            n = os.preadv(self.fd, [view[done:]], offset + done)
            if n == 0:
                raise ValueError(
                    f"{self.path}: the file is shorter than when it was opened (was it changed?)"
                )
            done += n

    def span(self, first: int, last: int) -> npt.NDArray[Any]:
        """Rows ``first`` to ``last`` (exclusive)."""
        out = np.empty((last - first, self.shape[1]), self.dtype)
        self._read(out.data.cast("B"), first * self.row_bytes)
        return out

    def take(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[Any]:
        """The rows at ascending row numbers ``rows``: read one by one when
        they are sparse, as one span when they are dense."""
        first, last = int(rows[0]), int(rows[-1]) + 1
        if rows.size * 4 >= last - first:
            dense: npt.NDArray[Any] = self.span(first, last)[rows - first]
            return dense
        out = np.empty((rows.size, self.shape[1]), self.dtype)
        view = out.data.cast("B")
        for i, row in enumerate(rows.tolist()):
            self._read(view[i * self.row_bytes : (i + 1) * self.row_bytes], row * self.row_bytes)
        return out

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


@dataclass
class _Segment:
    """One registered segment as a snapshot sees it."""

    file: str
    rows: int
    ids: npt.NDArray[np.int64]
    deleted: Optional[npt.NDArray[np.bool_]]
    reader: _SegmentFile
    stored: StoredType
    index: Optional[Index] = None  # the mapping searched in place (float32 segments)
    offset: int = 0  # rows of the segments before this one
    # The rows that sort ids (None: not read yet; an empty array: ids ascend),
    # and the sorted ids themselves once a large lookup needed them.
    order: Optional[npt.NDArray[np.int64]] = field(default=None, repr=False)
    sorted_ids: Optional[npt.NDArray[np.int64]] = field(default=None, repr=False)

    @property
    def live(self) -> int:
        return self.rows - (0 if self.deleted is None else int(np.count_nonzero(self.deleted)))

    def close(self) -> None:
        self.reader.close()
        if self.index is not None:
            self.index.close()


def _read_authorizer(enabled: List[bool]) -> Any:
    """An SQLite authorizer that, while ``enabled[0]``, lets a statement read
    the metadata table and call functions, and nothing else."""

    def authorize(
        action: int, arg1: Optional[str], arg2: Optional[str], database: Optional[str], source: Optional[str]
    ) -> int:
        if not enabled[0]:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_SELECT or action == sqlite3.SQLITE_FUNCTION:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_READ and arg1 == "metadata" and database in ("main", None):
            return sqlite3.SQLITE_OK
        return sqlite3.SQLITE_DENY

    return authorize


# --- The search over segments --------------------------------------------------


def _gather(segments: Sequence[_Segment], positions: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
    """The rows at ascending global ``positions``, widened to float32, in order."""
    dims = segments[0].reader.shape[1] if segments else 0
    out = np.empty((positions.size, dims), np.float32)
    done = 0
    for seg in segments:
        stored = seg.stored
        step = max(1, _CHUNK_BYTES // (dims * stored.itemsize))
        lo, hi = np.searchsorted(positions, [seg.offset, seg.offset + seg.rows])
        if lo == hi:
            continue
        local = positions[lo:hi] - seg.offset
        for start in range(0, local.size, step):
            part = local[start : start + step]
            block = seg.reader.take(part)
            out[done : done + part.size] = block if stored.name == "float32" else widen(block, stored)
            done += part.size
    return out


def _search_gathered(
    vectors: npt.NDArray[np.float32], queries: npt.NDArray[np.float32], k: int, metric: int, threads: int
) -> Tuple[Any, Any]:
    with tempfile.TemporaryDirectory(prefix="quillmar-") as folder:
        name = os.path.join(folder, "rows.bin")
        vectors.tofile(name)
        with Index(name, vectors.shape[1]) as index:
            return index.search(queries, k, SimilarityMetric(metric), threads)


def _groups(
    allowed: Optional[Sequence[Optional[npt.NDArray[np.int64]]]], nq: int
) -> List[Tuple[Optional[npt.NDArray[np.int64]], List[int]]]:
    """Queries that share one set of allowed rows (the same array object)."""
    if allowed is None:
        return [(None, list(range(nq)))]
    groups: Dict[int, Tuple[Optional[npt.NDArray[np.int64]], List[int]]] = {}
    for q, rows in enumerate(allowed):
        groups.setdefault(id(rows), (rows, []))[1].append(q)
    return list(groups.values())


def _in_place(segments: Sequence[_Segment]) -> Optional[List[Any]]:
    """The mappings of the segments when every one is mapped in place (float32
    segments): the native search then scans them as one file, with one
    admission and each query's allowed rows. None otherwise."""
    if not segments or any(seg.index is None for seg in segments):
        return None
    return [seg.index._mapping for seg in segments if seg.index is not None]


def _search_segments(
    segments: Sequence[_Segment],
    queries: npt.NDArray[np.float32],
    k: int,
    metric: int,
    threads: int,
    allowed: Optional[Sequence[Optional[npt.NDArray[np.int64]]]],
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """The top ``k`` of each query over the rows of ``segments`` taken as one
    file (segments in order, then rows in order), restricted per query to
    ``allowed[q]`` (ascending unique global row numbers; None: every row).
    Each segment gives its file (``seg.reader.path``, held open as
    ``seg.reader.fd``), ``rows``, ``stored`` type and ``offset`` (the global
    number of its first row). ``metric`` is a ``SimilarityMetric`` value.

    Returns global row numbers and scores of shape ``(nq, min(k, m))``, ``m``
    the largest allowed count; a query with fewer allowed rows is padded with
    -1 and NaN. Query ``q``'s row equals ``Index.search`` over a file of just
    its allowed rows, mapped back to global row numbers, bit for bit.

    Segments mapped in place (float32) are searched by the native search over
    several segments, with one admission and each query's allowed rows. Other
    stored types are, for now, gathered (widened to float32) into one
    temporary file and searched with ``Index``: exact by construction, but it
    reads and copies every allowed row on every call.
    """
    total = sum(seg.rows for seg in segments)
    mappings = _in_place(segments)
    if mappings is not None:
        return _native.search_segments(mappings, queries, min(k, total), metric, threads, allowed)
    nq = queries.shape[0]
    sizes = [total if rows is None else rows.size for rows in (allowed if allowed is not None else [None])]
    columns = min(k, max(sizes, default=0)) if nq else 0
    ids = np.full((nq, columns), -1, np.int64)
    scores = np.full((nq, columns), np.nan, np.float32)
    if columns == 0:
        return ids, scores
    for rows, members in _groups(allowed, nq):
        n = total if rows is None else rows.size
        if n == 0:
            continue
        cut = min(k, n)
        if rows is None and len(segments) == 1 and segments[0].index is not None:
            found, found_scores = segments[0].index.search(
                queries[members], cut, SimilarityMetric(metric), threads
            )
        else:
            positions = np.arange(total, dtype=np.int64) if rows is None else rows
            found, found_scores = _search_gathered(
                _gather(segments, positions), queries[members], cut, metric, threads
            )
            found = positions[found]
        ids[members, :cut] = found
        scores[members, :cut] = found_scores
    return ids, scores


def _range_search_segments(
    segments: Sequence[_Segment],
    queries: npt.NDArray[np.float32],
    threshold: np.float32,
    metric: int,
    threads: int,
    allowed: Optional[Sequence[Optional[npt.NDArray[np.int64]]]],
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Every allowed row within ``threshold`` of each query: ``(lims, rows,
    scores)`` with global row numbers, each query's matches best first and
    equal scores by ascending row. Scores are the search's, bit for bit.

    Like :func:`_search_segments`: natively over segments mapped in place,
    otherwise by gathering each set of allowed rows into a temporary file.
    """
    mappings = _in_place(segments)
    if mappings is not None:
        return _native.range_search_segments(mappings, queries, float(threshold), metric, threads, allowed)
    nq = queries.shape[0]
    per_query: List[Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]] = [
        (np.empty(0, np.int64), np.empty(0, np.float32))
    ] * nq
    total = sum(seg.rows for seg in segments)
    lower_is_better = metric == int(SimilarityMetric.EUCLIDEAN)
    for rows, members in _groups(allowed, nq):
        positions = np.arange(total, dtype=np.int64) if rows is None else rows
        if positions.size == 0:
            continue
        found, found_scores = _search_gathered(
            _gather(segments, positions), queries[members], positions.size, metric, threads
        )
        for j, q in enumerate(members):
            s = found_scores[j]
            keep = (s <= threshold) if lower_is_better else (s >= threshold)  # NaN: never
            r, s = positions[found[j][keep]], s[keep]
            order = np.lexsort((r, s if lower_is_better else -s))
            per_query[q] = (r[order], s[order])
    lims = np.zeros(nq + 1, np.int64)
    lims[1:] = np.cumsum([r.size for r, _ in per_query])
    rows_out = np.concatenate([r for r, _ in per_query]) if nq else np.empty(0, np.int64)
    scores_out = np.concatenate([s for _, s in per_query]) if nq else np.empty(0, np.float32)
    return lims, rows_out.astype(np.int64), scores_out.astype(np.float32)


# --- The collection -------------------------------------------------------------


class Collection:
    """Vectors with external int64 ids, metadata columns and exact search,
    kept in a directory (see the module's documentation for its layout).

    ``Collection(path, mode="r")`` opens one for reading; ``mode="w"`` also
    takes the writer's lock (a second writer, in this process or another,
    gets ``BlockingIOError`` at once). :meth:`create` makes a new one. A
    collection is a context manager; :meth:`close` releases it. One
    ``Collection`` object is for one thread at a time.
    """

    @classmethod
    def create(
        cls,
        path: PathName,
        dims: int,
        *,
        dtype: Any = "float32",
        metadata: Optional[Mapping[str, str]] = None,
    ) -> "Collection":
        """Makes a new collection at ``path`` (which must not exist, or be an
        empty directory) and returns it opened for writing. ``metadata`` maps
        column names to ``"text"``, ``"integer"`` or ``"real"``; each column
        is indexed."""
        path = os.fspath(path)
        if not isinstance(path, str):
            raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
        width = count(dims, "dims")
        if width < 1:
            raise ValueError(f"dims must be at least 1, got {width}")
        stored = stored_type(dtype)
        columns = _column_spec(metadata)
        if os.path.lexists(path):
            if not os.path.isdir(path) or os.path.islink(path):
                raise FileExistsError(errno.EEXIST, "exists and is not a directory", path)
            if os.listdir(path):
                raise FileExistsError(errno.ENOTEMPTY, "directory is not empty", path)
        else:
            os.makedirs(path)
        with open(os.path.join(path, LOCK), "x"):
            pass
        db = sqlite3.connect(os.path.join(path, CATALOG), isolation_level=None)
        try:
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("BEGIN IMMEDIATE")
            for statement in _SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            definitions = "".join(f', "{name}" {kind.upper()}' for name, kind in columns)
            db.execute(f"CREATE TABLE metadata (id INTEGER PRIMARY KEY{definitions})")
            for ordinal, (name, kind) in enumerate(columns):
                db.execute("INSERT INTO columns VALUES (?, ?, ?)", (name, kind, ordinal))
                db.execute(f'CREATE INDEX "metadata_{name}" ON metadata ("{name}")')
            db.executemany(
                "INSERT INTO collection VALUES (?, ?)",
                [
                    ("format", _FORMAT),
                    ("dims", width),
                    ("dtype", stored.name),
                    ("last_id", -1),
                    ("next_segment", 0),
                ],
            )
            db.execute("COMMIT")
        finally:
            db.close()
        _fsync_directory(path)
        return cls(path, mode="w")

    def __init__(self, path: PathName, mode: str = "r") -> None:
        self._closed = True
        self._segments: List[_Segment] = []
        self._lock_fd = -1
        self._rw: Optional[sqlite3.Connection] = None
        self._ro: Optional[sqlite3.Connection] = None
        self._ids_table: Optional[sqlite3.Connection] = None
        path = os.fspath(path)
        if not isinstance(path, str):
            raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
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
        catalog = os.path.join(path, CATALOG)
        if not os.path.isfile(catalog):
            raise ValueError(f"{path}: not a collection (no {CATALOG})")
        try:
            if mode == "w":
                self._take_lock()
                self._rw = sqlite3.connect(catalog, isolation_level=None, timeout=30)
                self._rw.execute("PRAGMA synchronous=FULL")
            uri = "file:" + urllib.parse.quote(os.path.abspath(catalog)) + "?mode=ro"
            self._ro = sqlite3.connect(uri, uri=True, isolation_level=None, timeout=30)
            self._authorizing = [False]
            self._ro.set_authorizer(_read_authorizer(self._authorizing))
            self._closed = False
            self._load_settings()
            if mode == "w":
                self._remove_strays()
            self._load()
            if mode == "w":
                # A writer looks ids up for every delete and every add with
                # ids: it sorts them now rather than on its first delete
                # (about 0.3 s and 8 bytes a row for 10M unordered ids).
                self._sort_new_ids()
        except BaseException:
            self.close()
            raise

    # --- opening and snapshots

    def _take_lock(self) -> None:
        name = os.path.join(self.path, LOCK)
        self._lock_fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(self._lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._lock_fd)
            self._lock_fd = -1
            raise BlockingIOError(
                errno.EWOULDBLOCK,
                "the collection is open for writing elsewhere (one writer at a time)",
                self.path,
            ) from None

    def _load_settings(self) -> None:
        assert self._ro is not None
        try:
            settings = dict(self._ro.execute("SELECT key, value FROM collection").fetchall())
            columns = self._ro.execute("SELECT name, type FROM columns ORDER BY ordinal").fetchall()
        except sqlite3.DatabaseError as error:
            raise ValueError(f"{self.path}: not a readable collection catalogue ({error})") from None
        if settings.get("format") != _FORMAT:
            raise ValueError(
                f"{self.path}: catalogue format {settings.get('format')!r} is not "
                f"one this version reads ({_FORMAT})"
            )
        self._dims = int(settings["dims"])
        self._stored = stored_type(settings["dtype"])
        self._columns: Dict[str, str] = {name: kind for name, kind in columns}

    def _begin_snapshot(self) -> None:
        assert self._ro is not None
        if self._ro.in_transaction:
            self._ro.execute("COMMIT")
        self._ro.execute("BEGIN")
        # The read transaction starts at its first read.
        last_id, self._next_segment = (
            int(v)
            for v in self._ro.execute(
                "SELECT (SELECT value FROM collection WHERE key = 'last_id'), "
                "(SELECT value FROM collection WHERE key = 'next_segment')"
            ).fetchone()
        )
        self._next_id = last_id + 1  # the largest id ever used, plus one

    def _load(self) -> None:
        """Takes a new snapshot: the segments, their ids and deletions. A
        segment already open is kept (a file's rows and ids never change;
        only its deletions do)."""
        assert self._ro is not None
        for _ in range(_SNAPSHOT_TRIES):
            self._begin_snapshot()
            rows = self._ro.execute(
                "SELECT file, rows, bitmap FROM segments LEFT JOIN deletions USING (file) ORDER BY position"
            ).fetchall()
            known = {seg.file: seg for seg in self._segments}
            segments: List[_Segment] = []
            opened: List[_Segment] = []
            try:
                for file, n, deleted in rows:
                    seg = known.get(file)
                    if seg is None:
                        (ids,) = self._ro.execute(
                            "SELECT ids FROM segment_ids WHERE file = ?", (file,)
                        ).fetchone()
                        seg = self._open_segment(file, n, _int64s(ids), deleted)
                        opened.append(seg)
                    else:
                        seg.deleted = _unpack(deleted, n)
                    segments.append(seg)
            except FileNotFoundError:  # removed by a writer since: a newer state exists
                for seg in opened:
                    seg.close()
                continue
            self._set_segments(segments)
            return
        raise RuntimeError(f"{self.path}: could not take a consistent snapshot (segments kept disappearing)")

    def _open_segment(
        self, file: str, rows: int, ids: npt.NDArray[np.int64], deleted: Optional[bytes]
    ) -> _Segment:
        name = os.path.join(self.path, file)
        reader = _SegmentFile(name, rows, self._dims, self._stored.container)
        try:
            index = Index(name, self._dims) if self._stored.name == "float32" else None
        except BaseException:
            reader.close()
            raise
        return _Segment(file, rows, ids, _unpack(deleted, rows), reader, self._stored, index)

    def _set_segments(self, segments: List[_Segment]) -> None:
        old = {id(seg) for seg in segments}
        for seg in self._segments:
            if id(seg) not in old:
                seg.close()
        offset = 0
        for seg in segments:
            seg.offset = offset
            offset += seg.rows
        self._segments = segments
        self._cache: Dict[str, Any] = {}
        if self._ids_table is not None:
            self._ids_table.close()
            self._ids_table = None

    def refresh(self) -> None:
        """Moves a reader to the collection's latest state (a writer is
        always at its own latest state)."""
        self._check_open()
        if self.mode == "r":
            self._load()

    def _remove_strays(self) -> None:
        """Removes what no registered row names: temporary files of writes
        that did not finish, and segments replaced by compaction."""
        assert self._ro is not None
        self._begin_snapshot()
        registered = {file for (file,) in self._ro.execute("SELECT file FROM segments")}
        removed = False
        for name in os.listdir(self.path):
            if _TEMPORARY.fullmatch(name) or (_SEGMENT.fullmatch(name) and name not in registered):
                try:
                    os.unlink(os.path.join(self.path, name))
                    removed = True
                except FileNotFoundError:
                    pass
        if removed:
            _fsync_directory(self.path)

    # --- state

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the collection is closed")

    def _check_writer(self) -> None:
        self._check_open()
        if self.mode != "w":
            raise ValueError(
                f"{self.path}: the collection is open for reading only (open it with mode='w' to change it)"
            )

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
    def columns(self) -> Dict[str, str]:
        """The metadata columns and their SQLite types."""
        self._check_open()
        return dict(self._columns)

    def __len__(self) -> int:
        self._check_open()
        return sum(seg.live for seg in self._segments)

    def info(self) -> Dict[str, Any]:
        """Counts and settings: live and deleted rows, dimensions, stored
        type, segments and columns."""
        self._check_open()
        live = len(self)
        return {
            "path": self.path,
            "rows": live,
            "deleted": sum(seg.rows for seg in self._segments) - live,
            "dims": self._dims,
            "dtype": self._stored.name,
            "segments": len(self._segments),
            "columns": dict(self._columns),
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

    def close(self) -> None:
        """Releases the files, the catalogue and (for a writer) the lock."""
        was_open = not self._closed
        self._closed = True
        for seg in self._segments:
            seg.close()
        self._segments = []
        if self._ids_table is not None:
            self._ids_table.close()
            self._ids_table = None
        if self._ro is not None:
            self._ro.close()
            self._ro = None
        if self._rw is not None:
            self._rw.close()
            self._rw = None
        if self._lock_fd >= 0:
            if was_open:
                try:
                    self._remove_strays_quietly()
                except OSError:
                    pass
            os.close(self._lock_fd)
            self._lock_fd = -1

    def _remove_strays_quietly(self) -> None:
        uri = "file:" + urllib.parse.quote(os.path.abspath(os.path.join(self.path, CATALOG))) + "?mode=ro"
        db = sqlite3.connect(uri, uri=True, isolation_level=None)
        try:
            registered = {file for (file,) in db.execute("SELECT file FROM segments")}
        finally:
            db.close()
        for name in os.listdir(self.path):
            if _TEMPORARY.fullmatch(name) or (_SEGMENT.fullmatch(name) and name not in registered):
                try:
                    os.unlink(os.path.join(self.path, name))
                except FileNotFoundError:
                    pass

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # --- finding rows by id

    def _find_in(
        self, seg: _Segment, ids: npt.NDArray[np.int64], keep_sorted: bool = False
    ) -> npt.NDArray[np.int64]:
        """Each id's row in the segment, or -1 (deletions not considered).
        ``keep_sorted`` sorts the segment's ids for later lookups."""
        if seg.order is None:
            assert self._ro is not None
            (blob,) = self._ro.execute(
                "SELECT id_order FROM segment_ids WHERE file = ?", (seg.file,)
            ).fetchone()
            seg.order = np.empty(0, np.int64) if blob is None else _int64s(blob)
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

    def _locate(self, ids: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """The global row of each live id, -1 for an id that is not live."""
        found = np.full(ids.size, -1, np.int64)
        if ids.size == 0:
            return found
        for seg in self._segments:
            rows = self._find_in(seg, ids)
            hit = rows >= 0
            if seg.deleted is not None:
                hit &= ~seg.deleted[np.maximum(rows, 0)]
            found[hit] = seg.offset + rows[hit]
        return found

    def _live_rows(self, ids: Any, name: str = "ids") -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """Ids and their global rows; an id that is not live is a KeyError."""
        wanted = external_ids(ids, name)
        rows = self._locate(wanted)
        missing = np.flatnonzero(rows < 0)
        if missing.size:
            raise KeyError(int(wanted[missing[0]]))
        return wanted, rows

    def _all_ids(self) -> npt.NDArray[np.int64]:
        if "ids" not in self._cache:
            self._cache["ids"] = (
                np.concatenate([seg.ids for seg in self._segments])
                if self._segments
                else np.empty(0, np.int64)
            )
        return self._cache["ids"]  # type: ignore[no-any-return]

    def _live_positions(self) -> Optional[npt.NDArray[np.int64]]:
        """Global rows that are live, ascending; None when no row is deleted."""
        if "live" not in self._cache:
            if all(seg.deleted is None for seg in self._segments):
                self._cache["live"] = None
            else:
                self._cache["live"] = np.concatenate(
                    [
                        np.arange(seg.rows, dtype=np.int64) + seg.offset
                        if seg.deleted is None
                        else np.flatnonzero(~seg.deleted) + seg.offset
                        for seg in self._segments
                    ]
                )
        return self._cache["live"]  # type: ignore[no-any-return]

    def _live_ids(self) -> npt.NDArray[np.int64]:
        """The live ids, in live-row order (segments, then rows)."""
        live = self._live_positions()
        ids = self._all_ids()
        return ids if live is None else ids[live]

    # --- reading

    def get(self, ids: Any) -> npt.NDArray[np.float32]:
        """The stored vectors of ``ids``, widened to float32, shape ``(len(ids), dims)``,
        in the order of ``ids``. An id that is not live is a KeyError."""
        self._check_open()
        _, rows = self._live_rows(ids)
        out = np.empty((rows.size, self._dims), np.float32)
        order = np.argsort(rows, kind="stable")
        if rows.size:
            out[order] = _gather(self._segments, rows[order])
        return out

    def metadata(self, ids: Any, columns: Optional[Sequence[str]] = None) -> Dict[str, List[Any]]:
        """The metadata of ``ids``: a dict of column name to a list with one
        value per id (None for NULL), in the order of ``ids``. ``columns``
        chooses columns (default: all). An id that is not live is a KeyError."""
        self._check_open()
        if columns is None:
            names = list(self._columns)
        else:
            if isinstance(columns, str):
                raise TypeError("columns must be a sequence of column names, not a str")
            names = list(columns)
            for name in names:
                if not isinstance(name, str):
                    raise TypeError(f"a column name must be a str, not {type(name).__name__}")
                if name not in self._columns:
                    raise ValueError(
                        f"unknown metadata column {name!r}; the collection has {_listing(self._columns)}"
                    )
        wanted, _ = self._live_rows(ids)
        if not names:
            return {}
        assert self._ro is not None
        selected = ", ".join(f'"{n}"' for n in names)
        values: Dict[int, Tuple[Any, ...]] = {}
        unique = np.unique(wanted)
        for start in range(0, unique.size, 500):
            part = [int(i) for i in unique[start : start + 500]]
            marks = ", ".join("?" * len(part))
            for row in self._ro.execute(f"SELECT id, {selected} FROM metadata WHERE id IN ({marks})", part):
                values[row[0]] = row[1:]
        empty = (None,) * len(names)
        rows = [values.get(int(i), empty) for i in wanted]
        return {name: [row[c] for row in rows] for c, name in enumerate(names)}

    # --- filters

    def _where_ids(self, where: object, params: Any) -> npt.NDArray[np.int64]:
        """The live ids whose metadata satisfy the SQL expression ``where``,
        evaluated read-only."""
        if not isinstance(where, str):
            raise TypeError(f"where must be a str (an SQL expression), not {type(where).__name__}")
        if isinstance(params, (str, bytes)) or not isinstance(params, (Sequence, Mapping)):
            raise TypeError(f"params must be a sequence or a mapping, not {type(params).__name__}")
        db = self._ro if self._columns else self._id_table()
        assert db is not None
        # The newlines end a "--" comment in the expression before the closing
        # parenthesis; an unterminated "/*" comment or string, which would
        # swallow it (and leave "1) LIMIT 1" a valid clause), is refused.
        if not sqlite3.complete_statement(f"SELECT (\n{where}\n);"):
            raise ValueError(
                f"where {where!r}: not a complete expression (an unterminated comment or string?)"
            )
        statement = f"SELECT id FROM metadata WHERE (\n{where}\n)"
        self._authorizing[0] = True
        try:
            found = db.execute(statement, params).fetchall()
        except (sqlite3.Error, sqlite3.Warning) as error:
            raise ValueError(f"where {where!r}: {error}") from None
        finally:
            self._authorizing[0] = False
        return np.array([row[0] for row in found], dtype=np.int64)

    def _id_table(self) -> sqlite3.Connection:
        """For a collection without metadata columns: the live ids in a
        table of their own (in memory), so that a ``where`` can use ``id``."""
        if self._ids_table is None:
            db = sqlite3.connect(":memory:", isolation_level=None)
            db.execute("CREATE TABLE metadata (id INTEGER PRIMARY KEY)")
            db.execute("BEGIN")
            db.executemany("INSERT INTO metadata VALUES (?)", ((int(i),) for i in np.sort(self._live_ids())))
            db.execute("COMMIT")
            db.set_authorizer(_read_authorizer(self._authorizing))
            self._ids_table = db
        return self._ids_table

    def _allowed(
        self, allow: Any, where: Any, params: Any, nq: int
    ) -> Optional[List[Optional[npt.NDArray[np.int64]]]]:
        """The allowed global rows of each query (ascending), or None for
        every row of every segment (nothing deleted, no filter)."""
        per_query = allow_ids(allow, nq)
        where_rows = None
        if where is not None:
            where_rows = np.unique(self._locate(self._where_ids(where, params)))
            where_rows = where_rows[where_rows >= 0]
        elif params is not None and not (isinstance(params, (tuple, list, dict)) and not params):
            raise ValueError("params are given without a where")
        live = self._live_positions()
        if per_query is None and where_rows is None:
            if live is None:
                return None
            return [live] * nq
        base = where_rows if where_rows is not None else live
        if per_query is None:
            assert base is not None
            return [base] * nq
        converted: Dict[int, Optional[npt.NDArray[np.int64]]] = {}
        out: List[Optional[npt.NDArray[np.int64]]] = []
        total = sum(seg.rows for seg in self._segments)
        for entry in per_query:
            key = id(entry)
            if key not in converted:
                if entry is None:
                    converted[key] = base if base is not None else np.arange(total, dtype=np.int64)
                else:
                    rows = np.unique(self._locate(entry))
                    rows = rows[rows >= 0]
                    if where_rows is not None:
                        rows = np.intersect1d(rows, where_rows, assume_unique=True)
                    converted[key] = rows
            out.append(converted[key])
        return out

    # --- searching

    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        threads: Optional[int] = None,
        allow: Any = None,
        where: Optional[str] = None,
        params: Any = (),
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The exact top ``k`` live rows of every query, as external ids and
        scores, best first.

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
        NaN. A 1-D query gives 1-D results.
        """
        self._check_open()
        array, single = as_queries(queries, self._dims)
        n = k_value(k)
        metric_id = metric_value(metric)
        workers = thread_count(threads)
        allowed = self._allowed(allow, where, params, array.shape[0])
        rows, scores = _search_segments(self._segments, array, n, metric_id, workers, allowed)
        ids = np.where(rows >= 0, self._all_ids()[np.maximum(rows, 0)] if rows.size else rows, -1)
        ids = ids.astype(np.int64)
        if single:
            return ids[0], scores[0]
        return ids, scores

    def range_search(
        self,
        queries: npt.ArrayLike,
        threshold: float,
        metric: MetricLike = SimilarityMetric.DOT_PRODUCT,
        threads: Optional[int] = None,
        allow: Any = None,
        where: Optional[str] = None,
        params: Any = (),
    ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """Every allowed live row within ``threshold`` of each query:
        ``(lims, ids, scores)``, the matches of query ``i`` being
        ``ids[lims[i]:lims[i+1]]``. Within range means a score ``>=
        threshold`` (cosine, dot product) or ``<= threshold`` (Euclidean
        distance); a NaN score never is. ``threshold`` is rounded to float32.
        Each query's matches come best first, equal scores in live-row order
        (segments, then rows), not id order."""
        self._check_open()
        array, _ = as_queries(queries, self._dims)
        if isinstance(threshold, (bool, np.bool_)) or not isinstance(
            threshold, (int, float, np.integer, np.floating)
        ):
            raise TypeError(f"threshold must be a real number, not {type(threshold).__name__}")
        with np.errstate(over="ignore"):
            limit = np.float32(np.float64(threshold))
        metric_id = metric_value(metric)
        workers = thread_count(threads)
        allowed = self._allowed(allow, where, params, array.shape[0])
        lims, rows, scores = _range_search_segments(self._segments, array, limit, metric_id, workers, allowed)
        return lims, self._all_ids()[rows] if rows.size else rows, scores

    # --- writing

    def add(
        self, vectors: npt.ArrayLike, ids: Any = None, metadata: Optional[Mapping[str, Sequence[Any]]] = None
    ) -> npt.NDArray[np.int64]:
        """Appends ``vectors`` (a 2-D array of real numbers, converted to the
        stored type by the rules of ``quillmar convert``) and returns their ids
        (int64). Without ``ids``, ids continue from the largest id ever used,
        plus one. ``metadata`` maps column names to one value per row (None
        for NULL); a column not given holds NULL. On any error nothing is
        written."""
        self._check_writer()
        array = _as_vectors(vectors, self._dims)
        n = array.shape[0]
        new_ids = self._new_ids(ids, n)
        rows = self._metadata_rows(metadata, new_ids)
        blocks = (
            array[start : start + step]
            for step in [max(1, _CHUNK_BYTES // (self._dims * 8))]
            for start in range(0, n, step)
        )
        self._append(new_ids, blocks, rows)
        return new_ids

    def _new_ids(self, ids: Any, n: int) -> npt.NDArray[np.int64]:
        if ids is None:
            if n and self._next_id + n - 1 > ID_MAX:
                raise ValueError(
                    f"no ids left: the next id would be {self._next_id}, and "
                    f"{n} ids beyond it exceed 2**63 - 1; pass ids"
                )
            return np.arange(self._next_id, self._next_id + n, dtype=np.int64)
        new_ids = external_ids(ids)
        if new_ids.size != n:
            raise ValueError(f"ids has {new_ids.size} values for {n} vectors")
        order = np.argsort(new_ids, kind="stable")
        ranked = new_ids[order]
        same = np.flatnonzero(ranked[1:] == ranked[:-1])
        if same.size:
            at = int(np.min(order[same + 1]))  # the first repeat in the input's order
            raise ValueError(f"duplicate id {int(new_ids[at])} (at {at}): ids must be unique")
        if n and ranked[0] < self._next_id:
            live = np.flatnonzero(self._locate(new_ids) >= 0)
            if live.size:
                at = int(live[0])
                raise ValueError(f"id {int(new_ids[at])} (at {at}) is already in the collection")
        return new_ids

    def _metadata_rows(
        self, metadata: Any, new_ids: npt.NDArray[np.int64]
    ) -> Optional[List[Tuple[Any, ...]]]:
        n = new_ids.size
        if metadata is None:
            metadata = {}
        if not isinstance(metadata, Mapping):
            raise TypeError(
                f"metadata must be a mapping of column name to values, not {type(metadata).__name__}"
            )
        columns: List[List[Any]] = []
        for name in metadata:
            if not isinstance(name, str):
                raise TypeError(f"a metadata column name must be a str, not {type(name).__name__}")
            if name not in self._columns:
                raise ValueError(
                    f"unknown metadata column {name!r}; the collection has {_listing(self._columns)}"
                )
        for name, kind in self._columns.items():
            if name not in metadata:
                columns.append([None] * n)
                continue
            values = metadata[name]
            if isinstance(values, (str, bytes)) or not hasattr(values, "__len__"):
                raise TypeError(
                    f"metadata {name!r} must be a sequence with one value per row, "
                    f"not {type(values).__name__}"
                )
            if len(values) != n:
                raise ValueError(f"metadata {name!r} has {len(values)} values for {n} vectors")
            columns.append([_cell(v, kind, row, name) for row, v in enumerate(values)])
        if not self._columns:
            return None
        return list(zip((int(i) for i in new_ids), *columns))

    def _append(
        self,
        new_ids: npt.NDArray[np.int64],
        blocks: Iterable[npt.NDArray[Any]],
        metadata_rows: Optional[List[Tuple[Any, ...]]],
    ) -> None:
        """Writes the vectors of ``blocks`` (``new_ids.size`` rows in all) as
        new segments and registers them, with their ids and metadata, in one
        transaction. Nothing is registered on any failure."""
        n = new_ids.size
        if n == 0:
            return
        written: List[Tuple[str, int, npt.NDArray[np.int64]]] = []
        number = self._next_segment
        try:
            start = 0
            chunks = _rows_of(iter(blocks))
            while start < n:
                stop = min(n, start + _SEGMENT_ROWS)
                file = f"seg-{number:08d}.bin"
                self._write_segment(file, chunks, start, stop - start)
                written.append((file, stop - start, new_ids[start:stop]))
                number += 1
                start = stop
            _fsync_directory(self.path)
            self._commit_segments(written, metadata_rows, number, max(self._next_id, int(new_ids.max()) + 1))
        except BaseException:
            self._recover([file for file, _, _ in written])
            raise
        for file, rows, ids in written:
            seg = self._open_segment(file, rows, ids, None)
            self._segments.append(seg)
        self._set_segments(self._segments)
        self._begin_snapshot()
        self._sort_new_ids()

    def _write_segment(self, file: str, chunks: "_RowChunks", first_row: int, rows: int) -> None:
        """Writes ``rows`` rows from ``chunks`` to ``file`` by way of a temporary
        name, each value encoded in the stored type, flushed before the rename."""
        temp = os.path.join(self.path, f".{file[:-4]}.tmp")
        final = os.path.join(self.path, file)
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        try:
            try:
                done = 0
                while done < rows:
                    block = chunks.take(rows - done)
                    raw = block if chunks.raw else _encode(block, self._stored, first_row + done)
                    view = np.ascontiguousarray(raw).data.cast("B")
                    while view:
                        view = view[os.write(fd, view) :]
                    done += block.shape[0]
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(temp, final)
        except OSError as error:
            _unlink(temp)
            raise OSError(error.errno, error.strerror, self.path) from None
        except BaseException:
            _unlink(temp)
            raise

    def _commit_segments(
        self,
        written: List[Tuple[str, int, npt.NDArray[np.int64]]],
        metadata_rows: Optional[List[Tuple[Any, ...]]],
        next_segment: int,
        next_id: int,
    ) -> None:
        def work(db: sqlite3.Connection) -> None:
            position = db.execute("SELECT coalesce(max(position), -1) FROM segments").fetchone()[0]
            for file, rows, ids in written:
                position += 1
                order = None
                if rows > 1 and not bool(np.all(ids[1:] > ids[:-1])):
                    order = _blob(np.argsort(ids, kind="stable"))
                db.execute("INSERT INTO segments VALUES (?, ?, ?)", (position, file, rows))
                db.execute("INSERT INTO segment_ids VALUES (?, ?, ?)", (file, _blob(ids), order))
            if metadata_rows:
                marks = ", ".join("?" * len(metadata_rows[0]))
                db.executemany(f"INSERT INTO metadata VALUES ({marks})", metadata_rows)
            db.execute("UPDATE collection SET value = ? WHERE key = 'next_segment'", (next_segment,))
            db.execute("UPDATE collection SET value = ? WHERE key = 'last_id'", (next_id - 1,))

        self._transaction(
            work,
            check=lambda db: (
                db.execute("SELECT count(*) FROM segments WHERE file = ?", (written[0][0],)).fetchone()[0] > 0
            ),
        )
        self._next_segment = next_segment
        self._next_id = next_id

    def _transaction(self, work: Any, check: Any) -> None:
        """Runs ``work`` in one write transaction. When the commit reports a
        failure, ``check`` (run on the catalogue as it then is) says whether
        the transaction took effect after all."""
        db = self._rw
        assert db is not None
        try:
            db.execute("BEGIN IMMEDIATE")
            try:
                work(db)
                db.execute("COMMIT")
            except BaseException:
                if db.in_transaction:
                    db.execute("ROLLBACK")
                raise
        except sqlite3.Error as error:
            try:
                if check(db):
                    return
            except sqlite3.Error:
                pass
            raise _disk_error(error, self.path) from None

    def _recover(self, files: List[str]) -> None:
        """After a failed write: removes the new files that no row names, and
        takes the state from the catalogue again (a transaction that was cut
        short after its commit took effect)."""
        try:
            assert self._rw is not None
            if self._rw.in_transaction:
                self._rw.execute("ROLLBACK")
            registered = {file for (file,) in self._rw.execute("SELECT file FROM segments")}
        except sqlite3.Error:
            return  # the next writer removes what is not registered
        for file in files:
            if file not in registered:
                _unlink(os.path.join(self.path, file))
        try:
            self._load()
        except Exception:
            pass

    def delete(self, ids: Any) -> int:
        """Marks the rows of ``ids`` deleted and returns how many of them were
        live (each counted once). Unknown ids are ignored."""
        self._check_writer()
        wanted = np.unique(external_ids(ids))
        rows = self._locate(wanted)
        hit = rows >= 0
        rows, gone = rows[hit], wanted[hit]
        if rows.size == 0:
            return 0
        masks: Dict[int, npt.NDArray[np.bool_]] = {}
        for i, seg in enumerate(self._segments):
            local = rows[(rows >= seg.offset) & (rows < seg.offset + seg.rows)] - seg.offset
            if local.size:
                mask = np.zeros(seg.rows, bool) if seg.deleted is None else seg.deleted.copy()
                mask[local] = True
                masks[i] = mask

        def work(db: sqlite3.Connection) -> None:
            for i, mask in masks.items():
                seg = self._segments[i]
                db.execute(
                    "INSERT OR REPLACE INTO deletions VALUES (?, ?, ?)",
                    (seg.file, int(np.count_nonzero(mask)), np.packbits(mask, bitorder="little").tobytes()),
                )
            if self._columns:
                db.executemany("DELETE FROM metadata WHERE id = ?", ((int(i),) for i in gone))

        first = next(iter(masks))
        expected = int(np.count_nonzero(masks[first]))
        try:
            self._transaction(
                work,
                check=lambda db: (
                    db.execute(
                        "SELECT coalesce((SELECT deleted_rows FROM deletions WHERE file = ?), 0)",
                        (self._segments[first].file,),
                    ).fetchone()[0]
                    == expected
                ),
            )
        except BaseException:
            self._recover([])
            raise
        for i, mask in masks.items():
            self._segments[i].deleted = mask
        self._set_segments(self._segments)
        self._begin_snapshot()
        return int(rows.size)

    def compact(self) -> None:
        """Rewrites the segments that have deleted rows without them, keeping
        the order of the rest, and registers them in one transaction. Readers
        that are open keep working on what they opened; the replaced files are
        removed when the next writer opens (or this one closes)."""
        self._check_writer()
        plan: List[Tuple[_Segment, Optional[str], npt.NDArray[np.int64]]] = []
        number = self._next_segment
        written: List[str] = []
        try:
            for seg in self._segments:
                if seg.deleted is None or not seg.deleted.any():
                    continue
                keep = np.flatnonzero(~seg.deleted)
                if keep.size == 0:
                    plan.append((seg, None, keep))
                    continue
                file = f"seg-{number:08d}.bin"
                number += 1
                self._copy_rows(seg, keep, file)
                written.append(file)
                plan.append((seg, file, keep))
            if not plan:
                return
            _fsync_directory(self.path)

            def work(db: sqlite3.Connection) -> None:
                for seg, file, keep in plan:
                    for table in ("segment_ids", "deletions"):
                        db.execute(f"DELETE FROM {table} WHERE file = ?", (seg.file,))
                    if file is None:
                        db.execute("DELETE FROM segments WHERE file = ?", (seg.file,))
                        continue
                    ids = seg.ids[keep]
                    order = None
                    if ids.size > 1 and not bool(np.all(ids[1:] > ids[:-1])):
                        order = _blob(np.argsort(ids, kind="stable"))
                    db.execute(
                        "UPDATE segments SET file = ?, rows = ? WHERE file = ?",
                        (file, int(keep.size), seg.file),
                    )
                    db.execute("INSERT INTO segment_ids VALUES (?, ?, ?)", (file, _blob(ids), order))
                db.execute("UPDATE collection SET value = ? WHERE key = 'next_segment'", (number,))

            first = plan[0][0].file
            self._transaction(
                work,
                check=lambda db: (
                    db.execute("SELECT count(*) FROM segments WHERE file = ?", (first,)).fetchone()[0] == 0
                ),
            )
        except BaseException:
            self._recover(written)
            raise
        self._next_segment = number
        replaced = {id(seg): (file, keep) for seg, file, keep in plan}
        segments: List[_Segment] = []
        for seg in self._segments:
            if id(seg) not in replaced:
                segments.append(seg)
                continue
            new_file, keep = replaced[id(seg)]
            if new_file is not None:
                segments.append(self._open_segment(new_file, int(keep.size), seg.ids[keep], None))
        self._set_segments(segments)
        self._begin_snapshot()
        self._sort_new_ids()

    def _sort_new_ids(self) -> None:
        """A writer keeps every segment's ids sorted for its lookups."""
        for seg in self._segments:
            if seg.order is None:
                self._find_in(seg, np.empty(0, np.int64), keep_sorted=True)

    def _copy_rows(self, seg: _Segment, keep: npt.NDArray[np.int64], file: str) -> None:
        step = max(1, _CHUNK_BYTES // (self._dims * self._stored.itemsize))

        def blocks() -> Iterator[npt.NDArray[Any]]:
            for start in range(0, keep.size, step):
                yield seg.reader.take(keep[start : start + step])

        self._write_segment(file, _rows_of(blocks(), raw=True), 0, int(keep.size))


# --- Helpers of add -----------------------------------------------------------------


class _RowChunks:
    """Takes rows from an iterator of 2-D blocks, at most a given count at a time."""

    def __init__(self, blocks: Iterator[npt.NDArray[Any]], raw: bool) -> None:
        self._blocks = blocks
        self._pending: Optional[npt.NDArray[Any]] = None
        self.raw = raw  # blocks already hold the stored type's values

    def take(self, most: int) -> npt.NDArray[Any]:
        while self._pending is None or self._pending.shape[0] == 0:
            self._pending = next(self._blocks)
        block, self._pending = self._pending[:most], self._pending[most:]
        return block


def _rows_of(blocks: Iterator[npt.NDArray[Any]], raw: bool = False) -> _RowChunks:
    return _RowChunks(blocks, raw)


def _encode(block: npt.NDArray[Any], stored: StoredType, first_row: int) -> npt.NDArray[Any]:
    """A block of input rows as the stored type's values (by the rules of
    ``convert``; a refused value is a ValueError naming its row and column)."""
    if block.dtype == stored.container and stored.name != "bfloat16":
        # Already the stored type (float32, float16, int8): nothing to round.
        return np.ascontiguousarray(block)
    return encode(block, stored, first_row)


def _as_vectors(vectors: Any, dims: int) -> npt.NDArray[Any]:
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
    return array


def _column_spec(metadata: Any) -> List[Tuple[str, str]]:
    if metadata is None:
        return []
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must map column names to types, not {type(metadata).__name__}")
    out = []
    seen = set()
    for name, kind in metadata.items():
        if not isinstance(name, str) or not isinstance(kind, str):
            raise TypeError("metadata must map column names (str) to types (str)")
        if not _COLUMN_NAME.fullmatch(name) or name.lower() == "id":
            raise ValueError(
                f"bad column name {name!r}: use letters, digits and _ (not starting "
                "with a digit), and not 'id'"
            )
        if name.lower() in seen:
            raise ValueError(f"column {name!r} is given twice (names ignore case)")
        seen.add(name.lower())
        if kind.lower() not in _COLUMN_TYPES:
            raise ValueError(
                f"column {name!r}: unknown type {kind!r}; expected "
                f"{', '.join(repr(t) for t in _COLUMN_TYPES)}"
            )
        out.append((name, kind.lower()))
    return out


def _cell(value: Any, kind: str, row: int, column: str) -> Any:
    """One metadata value as SQLite stores it in a column of ``kind``."""
    if value is None:
        return None
    if kind == "text":
        if isinstance(value, (str, np.str_)):
            return str(value)
    elif isinstance(value, (bool, np.bool_)):
        pass
    elif kind == "integer":
        if isinstance(value, (int, np.integer)):
            if not -(2**63) <= int(value) < 2**63:
                raise ValueError(
                    f"row {row}, column {column!r}: {int(value)} does not fit in a 64-bit integer"
                )
            return int(value)
        if isinstance(value, (float, np.floating)):
            if not float(value).is_integer():
                raise ValueError(
                    f"row {row}, column {column!r}: {value!r} is not a whole number (an integer column)"
                )
            return int(value)
    elif isinstance(value, (int, float, np.integer, np.floating)):  # real
        if value != value:
            raise ValueError(
                f"row {row}, column {column!r}: NaN cannot be stored (SQLite would "
                "make it NULL); pass None for a missing value"
            )
        return float(value)
    raise TypeError(
        f"row {row}, column {column!r}: a {kind} column takes "
        f"{'a str' if kind == 'text' else 'a number'} or None, not "
        f"{type(value).__name__}"
    )


def _listing(columns: Mapping[str, str]) -> str:
    if not columns:
        return "no metadata columns"
    return "columns " + ", ".join(repr(c) for c in columns)


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
