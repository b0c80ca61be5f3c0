"""The catalogue of a collection: its SQLite schema, the writer's lock, the
read snapshot, write transactions (and what a failed commit really did), and
the removal of files that no row names."""

from __future__ import annotations

import errno
import fcntl
import os
import re
import sqlite3
import urllib.parse
import zlib
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ..dtypes import StoredType, stored_type
from ..io import calls, fsync_directory
from ._strays import CATALOG, sort_files

__all__ = ["CATALOG", "LOCK", "Catalog", "blob", "int64s", "unpack"]

LOCK = "lock"
_FORMAT = 1
#: The size a ``-wal`` is cut back to when it starts over.
WAL_LIMIT = 1 << 20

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


# Checksums (CRC-32, zlib's) of each segment's parts, kept by triggers, so
# that every statement that writes a part records its sum in the same
# transaction: ``ids``, ``id_order`` and ``bitmap`` over their BLOBs (checked
# at open), ``vectors`` over the file (checked by ``verify``), taken from the
# sums the writer noted as it wrote the file. A catalogue made before them
# gets them when a writer first opens it; its older parts have none.
_CHECKSUMS = """
CREATE TABLE IF NOT EXISTS checksums (
    file TEXT NOT NULL, part TEXT NOT NULL, crc32 INTEGER NOT NULL, PRIMARY KEY (file, part)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS checksum_vectors AFTER INSERT ON segments BEGIN
    INSERT OR REPLACE INTO checksums
        SELECT NEW.file, 'vectors', s FROM (SELECT quillmar_vector_sum(NEW.file) AS s) WHERE s IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS checksum_vectors_moved AFTER UPDATE OF file ON segments BEGIN
    DELETE FROM checksums WHERE file = OLD.file AND part = 'vectors';
    INSERT OR REPLACE INTO checksums
        SELECT NEW.file, 'vectors', s FROM (SELECT quillmar_vector_sum(NEW.file) AS s) WHERE s IS NOT NULL;
END;
CREATE TRIGGER IF NOT EXISTS checksum_vectors_gone AFTER DELETE ON segments BEGIN
    DELETE FROM checksums WHERE file = OLD.file AND part = 'vectors';
END;
CREATE TRIGGER IF NOT EXISTS checksum_ids AFTER INSERT ON segment_ids BEGIN
    INSERT OR REPLACE INTO checksums VALUES (NEW.file, 'ids', quillmar_crc32(NEW.ids));
    INSERT OR REPLACE INTO checksums VALUES (NEW.file, 'id_order', quillmar_crc32(NEW.id_order));
END;
CREATE TRIGGER IF NOT EXISTS checksum_ids_gone AFTER DELETE ON segment_ids BEGIN
    DELETE FROM checksums WHERE file = OLD.file AND part IN ('ids', 'id_order');
END;
CREATE TRIGGER IF NOT EXISTS checksum_bitmap AFTER INSERT ON deletions BEGIN
    INSERT OR REPLACE INTO checksums VALUES (NEW.file, 'bitmap', quillmar_crc32(NEW.bitmap));
END;
CREATE TRIGGER IF NOT EXISTS checksum_bitmap_changed AFTER UPDATE ON deletions BEGIN
    INSERT OR REPLACE INTO checksums VALUES (NEW.file, 'bitmap', quillmar_crc32(NEW.bitmap));
END;
CREATE TRIGGER IF NOT EXISTS checksum_bitmap_gone AFTER DELETE ON deletions BEGIN
    DELETE FROM checksums WHERE file = OLD.file AND part = 'bitmap';
END;
"""


def crc32(data: Optional[bytes]) -> int:
    """The checksum of a BLOB (0 for NULL)."""
    return 0 if data is None else zlib.crc32(data)


def blob(array: npt.NDArray[Any]) -> bytes:
    """int64 values as a little-endian BLOB."""
    return np.ascontiguousarray(array, dtype="<i8").tobytes()


def int64s(data: bytes) -> npt.NDArray[np.int64]:
    """A BLOB of little-endian int64 values as an array."""
    return np.frombuffer(data, dtype="<i8").astype(np.int64, copy=False)  # no copy on little-endian


def unpack(deleted: Optional[bytes], rows: int) -> Optional[npt.NDArray[np.bool_]]:
    """A deletion bitmap as one bool per row (None: nothing deleted)."""
    if deleted is None:
        return None
    return np.unpackbits(np.frombuffer(deleted, np.uint8), count=rows, bitorder="little").astype(bool)


def id_order(ids: npt.NDArray[np.int64]) -> Optional[bytes]:
    """The BLOB of row numbers that sort ``ids``; None when they ascend."""
    if ids.size > 1 and not bool(np.all(ids[1:] > ids[:-1])):
        return blob(np.argsort(ids, kind="stable"))
    return None


def _disk_error(error: sqlite3.Error, path: str) -> BaseException:
    """An SQLite failure of a write, as the OSError it stands for where there is one."""
    text = str(error)
    if "disk is full" in text:
        return OSError(errno.ENOSPC, "No space left on device (the catalogue could not be written)", path)
    if "disk I/O error" in text:
        return OSError(errno.EIO, "Input/output error (the catalogue could not be written)", path)
    if "unable to open database file" in text:
        return OSError(errno.EIO, "the catalogue's files could not be opened (out of descriptors?)", path)
    if isinstance(error, sqlite3.DatabaseError):
        return ValueError(f"{path}: the catalogue cannot be written ({error}); is it damaged?")
    return error


def _read_only(path: str) -> sqlite3.Connection:
    """The catalogue opened for reading. On a read-only file system without
    the catalogue's ``-shm`` (which SQLite cannot create there), it is opened
    as immutable: nothing can change it there."""
    uri = "file:" + urllib.parse.quote(os.path.abspath(os.path.join(path, CATALOG))) + "?mode=ro"
    db = sqlite3.connect(uri, uri=True, isolation_level=None, timeout=30, check_same_thread=False)
    try:
        db.execute("SELECT 1 FROM sqlite_master LIMIT 1").fetchall()
    except sqlite3.DatabaseError as error:
        db.close()
        if not _read_only_file_system(path):  # a damaged schema: named, not a raw DatabaseError
            raise ValueError(f"{path}: the catalogue is damaged ({error})") from None
        # No -shm can be made there: nothing can change the catalogue, so it
        # is read as immutable (a damage then shows at the first read).
        db = sqlite3.connect(uri + "&immutable=1", uri=True, isolation_level=None, check_same_thread=False)
    return db


def _read_only_file_system(path: str) -> bool:
    try:
        return bool(os.statvfs(path).f_flag & os.ST_RDONLY)
    except (OSError, AttributeError):
        return False


def create_catalog(
    path: str,
    width: int,
    stored: StoredType,
    columns: Sequence[Tuple[str, str]],
    extra: Optional[Callable[[sqlite3.Connection], None]] = None,
) -> None:
    """Makes the directory ``path`` (which must not exist, or be an empty
    directory, or a link to one) a new collection: its lock file and its
    catalogue (``extra`` adds to it in the same transaction). All or
    nothing: on any failure, what it made is removed."""
    made = False
    if os.path.lexists(path):
        if not os.path.isdir(path):
            raise FileExistsError(errno.EEXIST, "exists and is not a directory", path)
        if os.listdir(path):
            raise FileExistsError(errno.ENOTEMPTY, "directory is not empty", path)
    else:
        os.makedirs(path)
        made = True
    try:
        _fill_catalog(path, width, stored, columns, extra)
    except BaseException as error:
        for name in (LOCK, CATALOG, CATALOG + "-wal", CATALOG + "-shm", CATALOG + "-journal"):
            try:
                os.unlink(os.path.join(path, name))
            except FileNotFoundError:
                pass
        if made:
            try:
                os.rmdir(path)
            except OSError:
                pass
        if isinstance(error, (OverflowError, sqlite3.Error)):
            raise ValueError(f"{path}: the collection cannot be created: {error}") from None
        raise


def _fill_catalog(
    path: str,
    width: int,
    stored: StoredType,
    columns: Sequence[Tuple[str, str]],
    extra: Optional[Callable[[sqlite3.Connection], None]],
) -> None:
    with open(os.path.join(path, LOCK), "x"):
        pass
    db = sqlite3.connect(os.path.join(path, CATALOG), isolation_level=None)
    try:
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("BEGIN IMMEDIATE")
        for statement in _SCHEMA.split(";"):
            if statement.strip():
                db.execute(statement)
        _add_checksums(db)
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
        if extra is not None:
            extra(db)
        db.execute("COMMIT")
    finally:
        db.close()
    fsync_directory(path)


def _add_checksums(db: sqlite3.Connection) -> None:
    """The checksum table and its triggers (in the caller's transaction)."""
    for statement in re.split(r";\s*\n(?=CREATE|$)", _CHECKSUMS):
        if statement.strip():
            db.execute(statement)


class Catalog:
    """The catalogue of the collection at ``path``, opened for reading, or
    with ``writer`` also for writing under the writer's lock.

    ``reader`` holds the read transaction of the current snapshot;
    ``authorizing[0]`` is set while a caller's where runs under its authorizer."""

    def __init__(self, path: str, writer: bool, authorizer: Callable[[List[bool]], Any]) -> None:
        self.path = path
        self.lock_fd = -1
        self.writer: Optional[sqlite3.Connection] = None
        self.reader: Optional[sqlite3.Connection] = None
        self.authorizing = [False]
        # The checksums of the files this writer wrote and has not yet
        # registered, for the trigger that records them.
        self.vector_sums: Dict[str, int] = {}
        self.checksummed = False  # whether the catalogue has its checksum table
        catalog = os.path.join(path, CATALOG)
        if not os.path.isfile(catalog):
            raise ValueError(f"{path}: not a collection (no {CATALOG})")
        try:
            if writer:
                self._take_lock()
                self.writer = sqlite3.connect(
                    catalog, isolation_level=None, timeout=30, check_same_thread=False
                )
                self.writer.execute("PRAGMA synchronous=FULL")
                # A -wal that grew while a reader held an old snapshot is
                # cut back to this size when it starts over.
                self.writer.execute(f"PRAGMA journal_size_limit={WAL_LIMIT}")
                self.writer.create_function("quillmar_crc32", 1, crc32, deterministic=True)
                self.writer.create_function("quillmar_vector_sum", 1, self.vector_sums.get)
                self._upgrade()
            self.reader = _read_only(path)
            self.checksummed = self._has_checksums()
            # The where's authorizer is installed only while a where runs.
        except sqlite3.DatabaseError as error:
            self.close(quietly=False)
            raise ValueError(f"{path}: not a readable collection catalogue ({error})") from None
        except BaseException:
            self.close(quietly=False)
            raise

    def _take_lock(self) -> None:
        name = os.path.join(self.path, LOCK)
        self.lock_fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(self.lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.lock_fd)
            self.lock_fd = -1
            raise BlockingIOError(
                errno.EWOULDBLOCK,
                "the collection is open for writing elsewhere (one writer at a time)",
                self.path,
            ) from None

    def settings(self) -> Tuple[int, StoredType, Dict[str, str]]:
        """The width, the stored type and the metadata columns."""
        assert self.reader is not None
        try:
            settings = dict(self.reader.execute("SELECT key, value FROM collection").fetchall())
            columns = self.reader.execute("SELECT name, type FROM columns ORDER BY ordinal").fetchall()
        except sqlite3.DatabaseError as error:
            raise ValueError(f"{self.path}: not a readable collection catalogue ({error})") from None
        if settings.get("format") != _FORMAT:
            raise ValueError(
                f"{self.path}: catalogue format {settings.get('format')!r} is not "
                f"one this version reads ({_FORMAT})"
            )
        try:
            dims, stored = int(settings["dims"]), stored_type(settings["dtype"])
            if dims < 1 or not all(isinstance(n, str) and isinstance(k, str) for n, k in columns):
                raise ValueError
        except (KeyError, TypeError, ValueError):
            raise ValueError(
                f"{os.path.join(self.path, CATALOG)}: the collection's settings are damaged "
                f"(dims {settings.get('dims')!r}, dtype {settings.get('dtype')!r})"
            ) from None
        return dims, stored, {name: kind for name, kind in columns}

    def begin_snapshot(self) -> Tuple[int, int]:
        """Starts a new read transaction; returns the next id (the largest
        ever used, plus one) and the next segment number."""
        assert self.reader is not None
        if self.reader.in_transaction:
            self.reader.execute("COMMIT")
        self.reader.execute("BEGIN")
        # The read transaction starts at its first read.
        try:
            last_id, next_segment = (
                int(v)
                for v in self.reader.execute(
                    "SELECT (SELECT value FROM collection WHERE key = 'last_id'), "
                    "(SELECT value FROM collection WHERE key = 'next_segment')"
                ).fetchone()
            )
        except (TypeError, ValueError):
            raise ValueError(
                f"{os.path.join(self.path, CATALOG)}: the collection's counters (last_id, next_segment) are damaged"
            ) from None
        return last_id + 1, next_segment

    def _upgrade(self) -> None:
        """Gives a catalogue made before checksums their table and triggers."""
        assert self.writer is not None
        if self._has_checksums(self.writer):
            return
        self.writer.execute("BEGIN IMMEDIATE")
        try:
            _add_checksums(self.writer)
            self.writer.execute("COMMIT")
        except BaseException:
            self.writer.execute("ROLLBACK")
            raise

    def _has_checksums(self, db: Optional[sqlite3.Connection] = None) -> bool:
        db = db or self.reader
        assert db is not None
        try:
            found = db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'checksums'")
            return found.fetchone() is not None
        except sqlite3.DatabaseError as error:
            raise ValueError(f"{self.path}: not a readable collection catalogue ({error})") from None

    def _damaged(self, what: str, file: str, why: str) -> ValueError:
        return ValueError(
            f"{os.path.join(self.path, CATALOG)}: the {what} of segment {file} is damaged ({why}); "
            "the collection cannot be read as it is"
        )

    def _checked(self, what: str, part: str, file: str, data: Optional[bytes]) -> None:
        """Checks a BLOB against its recorded checksum (when one is recorded)."""
        if not self.checksummed:
            return
        assert self.reader is not None
        row = self._recorded(file, part)
        if row is not None and row[0] != crc32(data):
            raise self._damaged(what, file, f"checksum {crc32(data):08x}, recorded {row[0]:08x}")

    def _recorded(self, file: str, part: str) -> Any:
        assert self.reader is not None
        try:
            return self.reader.execute(
                "SELECT crc32 FROM checksums WHERE file = ? AND part = ?", (file, part)
            ).fetchone()
        except sqlite3.DatabaseError as error:
            raise self._damaged(f"{part} checksum", file, str(error)) from None

    def checksum(self, file: str, part: str) -> Optional[int]:
        """The recorded checksum of a part of a segment (None: none recorded)."""
        if not self.checksummed:
            return None
        assert self.reader is not None
        row = self._recorded(file, part)
        return None if row is None else int(row[0])

    def segment_rows(self) -> List[Tuple[str, int, Optional[bytes]]]:
        """Each registered segment's file, rows and deletion bitmap, in
        order, each bitmap checked (its size and its checksum)."""
        assert self.reader is not None
        try:
            rows = self.reader.execute(
                "SELECT file, rows, bitmap FROM segments LEFT JOIN deletions USING (file) ORDER BY position"
            ).fetchall()
            for file, n, bitmap in rows:
                if not isinstance(file, str) or not isinstance(n, int) or n < 0:
                    raise self._damaged("row", str(file), f"file {file!r}, rows {n!r}")
                if bitmap is not None:
                    if not isinstance(bitmap, bytes) or len(bitmap) != (n + 7) // 8:
                        raise self._damaged("deletion bitmap", file, f"{len(bitmap)} bytes for {n} rows")
                    self._checked("deletion bitmap", "bitmap", file, bitmap)
        except sqlite3.DatabaseError as error:
            raise ValueError(f"{self.path}: the catalogue's segments cannot be read ({error})") from None
        return rows

    def _segment_blob(self, column: str, what: str, file: str) -> Optional[bytes]:
        assert self.reader is not None
        try:
            row = self.reader.execute(f"SELECT {column} FROM segment_ids WHERE file = ?", (file,)).fetchone()
        except sqlite3.DatabaseError as error:
            raise self._damaged(what, file, str(error)) from None
        if row is None:
            raise self._damaged(what, file, "no row holds it")
        data = row[0]
        if data is not None and (not isinstance(data, bytes) or len(data) % 8):
            raise self._damaged(what, file, f"a {type(data).__name__} of {len(data)} bytes, not int64 values")
        self._checked(what, column, file, data)
        return data

    def segment_ids(self, file: str, rows: Optional[int] = None) -> npt.NDArray[np.int64]:
        """A segment's ids, checked (their count, when ``rows`` is given, and
        their checksum)."""
        data = self._segment_blob("ids", "id array", file)
        if data is None or (rows is not None and len(data) != 8 * rows):
            raise self._damaged(
                "id array", file, f"{0 if data is None else len(data) // 8} ids for {rows} rows"
            )
        return int64s(data)

    def id_order(self, file: str, rows: Optional[int] = None) -> npt.NDArray[np.int64]:
        """The rows that sort a segment's ids (empty when they ascend),
        checked (their sum, and with ``rows`` their count and range)."""
        data = self._segment_blob("id_order", "id order", file)
        order = np.empty(0, np.int64) if data is None else int64s(data)
        if (
            rows is not None
            and order.size
            and (order.size != rows or int(order.min()) < 0 or int(order.max()) >= rows)
        ):
            raise self._damaged(
                "id order", file, f"{order.size} row numbers for {rows} rows, or out of range"
            )
        return order

    def remove_strays(self) -> None:
        """Sorts out the files of writes that did not finish, and removes
        what the catalogue proves it no longer needs (see :func:`sort_files`);
        refuses to go on when the catalogue is older than the segments."""
        assert self.reader is not None
        self.begin_snapshot()
        registered = {file for (file,) in self.reader.execute("SELECT file FROM segments")}
        (next_segment,) = self.reader.execute(
            "SELECT value FROM collection WHERE key = 'next_segment'"
        ).fetchone()
        if sort_files(self.path, registered, int(next_segment), refuse=True):
            fsync_directory(self.path)

    def transaction(self, work: Callable[[sqlite3.Connection], None], check: Any) -> None:
        """Runs ``work`` in one write transaction. When the commit reports a
        failure, ``check`` (run on the catalogue as it then is) says whether
        the transaction took effect after all."""
        db = self.writer
        assert db is not None
        try:
            calls.point("sqlite.begin")
            db.execute("BEGIN IMMEDIATE")
            try:
                work(db)
                calls.point("sqlite.commit")
                db.execute("COMMIT")
                calls.point("sqlite.committed")  # a failure reported after the commit took effect
            except BaseException:
                if db.in_transaction:
                    db.execute("ROLLBACK")
                raise
            self._checkpoint()
        except sqlite3.Error as error:
            try:
                if check(db):
                    return
            except sqlite3.Error:
                pass
            raise _disk_error(error, self.path) from None

    def _checkpoint(self) -> None:
        """Copies the ``-wal`` into the catalogue after a write, so that the
        next write starts the ``-wal`` over: this writer's own reader lets go
        of its snapshot first (its next one, taken after a complete
        checkpoint, reads the catalogue file alone). A reader elsewhere that
        holds an older snapshot keeps the frames after it, and the ``-wal``
        grows until it refreshes or closes. A failure changes nothing."""
        assert self.writer is not None and self.reader is not None
        try:
            if self.reader.in_transaction:
                self.reader.execute("COMMIT")
            self.writer.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
        except sqlite3.Error:
            pass

    def wal_bytes(self) -> int:
        """The size of the catalogue's ``-wal`` (0 when there is none)."""
        try:
            return os.stat(os.path.join(self.path, CATALOG + "-wal")).st_size
        except OSError:
            return 0

    def registered_after_failure(self) -> Optional[set[str]]:
        """After a failed write: the files the catalogue registers (None when
        it cannot be read; the next writer removes what is not registered)."""
        try:
            assert self.writer is not None
            if self.writer.in_transaction:
                self.writer.execute("ROLLBACK")
            return {file for (file,) in self.writer.execute("SELECT file FROM segments")}
        except sqlite3.Error:
            return None

    def close(self, quietly: bool = True) -> None:
        """Closes the connections and releases the lock (a writer first
        removes the files no row names)."""
        if self.reader is not None:
            self.reader.close()
            self.reader = None
        if self.writer is not None:
            self.writer.close()
            self.writer = None
        if self.lock_fd >= 0:
            if quietly:
                try:
                    db = _read_only(self.path)
                    try:
                        registered = {file for (file,) in db.execute("SELECT file FROM segments")}
                        (next_segment,) = db.execute(
                            "SELECT value FROM collection WHERE key = 'next_segment'"
                        ).fetchone()
                    finally:
                        db.close()
                    sort_files(self.path, registered, int(next_segment))
                except (OSError, sqlite3.Error):
                    pass
            os.close(self.lock_fd)
            self.lock_fd = -1
