"""The state one open collection shares between its parts: the lock, the
catalogue, the settings, the snapshot (taken, re-taken after a failed write,
replaced after a write) and the mapping between the caller's ids and row
ids. The reads, searches and writes each hold a reference to it."""

from __future__ import annotations

import contextlib
import errno
import json
import os
import sqlite3
import threading
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple

import numpy as np
import numpy.typing as npt

from quillmar_core import SimilarityMetric

from ..checks import MetricLike, count, metric_value
from ..dtypes import StoredType, stored_type
from ..embed import settings_of
from ._catalog import Catalog, create_catalog, unpack
from ._documents import create_documents, tokenizer_name
from ._ids import external_ids
from ._keys import create_keys, key_list, key_names, lookup_keys
from ._metadata import column_spec, read_authorizer
from ._segments import OpenFiles, Segment, open_segment, pending_name, verify_file
from ._snapshot import Snapshot

__all__ = ["State", "create", "unlink"]

# Times a reader retries taking a snapshot whose segment files a writer
# removed meanwhile (each retry sees a newer state).
_SNAPSHOT_TRIES = 20
# Bytes read at a time by verify().
_VERIFY_BYTES = 8 << 20


def _joined(a: npt.NDArray[np.int64], b: Optional[npt.NDArray[np.int64]]) -> npt.NDArray[np.int64]:
    return a if b is None or b.size == 0 else np.concatenate([a, b.astype(np.int64, copy=False)])


def unlink(path: str) -> None:
    """Removes a file, if it is there."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def create(
    path: str,
    dims: int,
    dtype: Any,
    metadata: Optional[Mapping[str, str]],
    metric: MetricLike,
    tokenizer: str,
    embedding: Any,
    ids: str,
) -> None:
    """Makes a new collection's directory and catalogue (see :meth:`Collection.create`)."""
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


class State:
    """The shared state of the collection at ``path``, opened (``mode``
    ``"r"`` or ``"w"``) by :meth:`open` and :meth:`start`. Its callers hold
    ``lock`` around everything but the scans of a search."""

    def __init__(self, path: str, mode: Any, where_seconds: Optional[float]) -> None:
        if not isinstance(mode, str):
            raise TypeError(f"mode must be 'r' or 'w', not {type(mode).__name__}")
        if mode not in ("r", "w"):
            raise ValueError(f"mode must be 'r' or 'w', not {mode!r}")
        self.path = path
        self.mode = mode
        self.lock = threading.RLock()
        self.where_seconds = where_seconds
        self.string_ids = False
        self.closed = True
        self.files = OpenFiles()  # the segment files held open for reads of rows
        self.stale: Optional[BaseException] = None  # the failure that left the object behind its catalogue
        self.catalog: Optional[Catalog] = None
        self.snapshot = Snapshot([], self.id_order)
        self.ids_table: Optional[sqlite3.Connection] = None  # the live ids, for a where without columns
        self.dims = 0
        self.stored: StoredType
        self.columns: Dict[str, str] = {}
        self.metric = int(SimilarityMetric.DOT_PRODUCT)
        self.next_id = 0
        self.next_segment = 0

    @contextlib.contextmanager
    def opening(self) -> Iterator[None]:
        """Opens the catalogue and reads the settings, then runs the body; on
        any failure closes again (a catalogue SQLite cannot read: ValueError)."""
        path = self.path
        if not os.path.isdir(path):
            if os.path.exists(path):
                raise NotADirectoryError(errno.ENOTDIR, "not a collection directory", path)
            raise FileNotFoundError(errno.ENOENT, "no such collection", path)
        try:
            self._open()
            yield
        except sqlite3.DatabaseError as error:
            self.close()
            raise ValueError(f"{path}: the collection's catalogue cannot be read ({error})") from None
        except BaseException:
            self.close()
            raise

    def _open(self) -> None:
        self.catalog = Catalog(self.path, self.mode == "w", read_authorizer)
        self.closed = False
        self.dims, self.stored, self.columns = self.catalog.settings()
        # A catalogue written before collections kept a metric: the dot product.
        metric = self.recorded("metric")
        self.metric = int(SimilarityMetric.DOT_PRODUCT) if metric is None else metric_value(int(metric))
        self.string_ids = self.recorded("ids") == "str"

    def start(self) -> None:
        """Takes the first snapshot (a writer first sorts out the files of
        writes that did not finish)."""
        assert self.catalog is not None
        if self.mode == "w":
            self.catalog.remove_strays()
        self.load()
        if self.mode == "w":
            # A writer looks ids up for every delete and every add with
            # ids: it sorts them now rather than on its first delete
            # (about 0.3 s and 8 bytes a row for 10M unordered ids).
            self.snapshot.sort_ids()

    @property
    def reader(self) -> sqlite3.Connection:
        """The catalogue's connection that holds the snapshot's read transaction."""
        assert self.catalog is not None and self.catalog.reader is not None
        return self.catalog.reader

    def recorded(self, key: str) -> Any:
        """A setting of the ``collection`` table (None when not there)."""
        row = self.reader.execute("SELECT value FROM collection WHERE key = ?", (key,)).fetchone()
        return None if row is None else row[0]

    # --- checks

    def check_open(self) -> None:
        if self.closed:
            raise ValueError("the collection is closed")
        if self.stale is not None:
            self.reload()

    def checked(self) -> "State":
        """The state, once checked open."""
        self.check_open()
        return self

    def check_writer(self) -> None:
        self.check_open()
        if self.mode != "w":
            raise ValueError(
                f"{self.path}: the collection is open for reading only (open it with mode='w' to change it)"
            )

    # --- ids

    def internal(self, ids: Any, name: str = "ids") -> npt.NDArray[np.int64]:
        """A caller's ids as row ids: int64 ids checked, or str ids mapped
        (-1 for a str id never stored)."""
        if not self.string_ids:
            return external_ids(ids, name)
        return lookup_keys(self.reader, key_list(ids, name))

    def internal_live(self, ids: Any) -> npt.NDArray[np.int64]:
        """As :meth:`internal`, each one live (else a KeyError naming it)."""
        internal = self.internal(ids)
        rows = self.snapshot.locate(internal)
        missing = np.flatnonzero(rows < 0)
        if missing.size:
            at = int(missing[0])
            raise KeyError(key_list(ids)[at] if self.string_ids else int(internal[at]))
        return internal

    def external(self, ids: npt.NDArray[np.int64]) -> Any:
        """Row ids as the caller's: the int64 array itself, or an object array
        of the str ids (None for -1), of the same shape."""
        if not self.string_ids:
            return ids
        out = np.empty(ids.shape, dtype=object)
        out.ravel()[:] = key_names(self.reader, ids) if ids.size else []
        return out

    def allow_internal(self, allow: Any) -> Any:
        """``allow`` with str ids mapped (a list of str is one shared array)."""
        if not self.string_ids or allow is None:
            return allow
        if isinstance(allow, np.ndarray) or (
            isinstance(allow, (list, tuple)) and all(isinstance(a, (str, np.str_)) for a in allow)
        ):
            return self.internal(list(allow), "allow")
        if isinstance(allow, (list, tuple)):
            return [None if entry is None else self.internal(list(entry), "allow") for entry in allow]
        return allow

    # --- snapshots

    def id_order(self, file: str) -> npt.NDArray[np.int64]:
        assert self.catalog is not None
        rows = next((seg.rows for seg in self.snapshot.segments if seg.file == file), None)
        return self.catalog.id_order(file, rows)

    def begin_snapshot(self) -> None:
        assert self.catalog is not None
        self.next_id, self.next_segment = self.catalog.begin_snapshot()

    def load(self) -> None:
        """Takes a new snapshot: the segments, their ids and deletions. A
        segment already open is kept (a file's rows and ids never change;
        only its deletions do)."""
        catalog = self.catalog
        assert catalog is not None
        missing = ""
        for _ in range(_SNAPSHOT_TRIES):
            self.begin_snapshot()
            known = {seg.file: seg for seg in self.snapshot.segments}
            segments: List[Segment] = []
            opened: List[Segment] = []
            try:
                for file, n, deleted in catalog.segment_rows():
                    seg = known.get(file)
                    if seg is None:
                        seg = self.open_segment(file, n, catalog.segment_ids(file, n), deleted)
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
            self.set_segments(segments)
            return
        raise ValueError(
            f"{self.path}: the catalogue registers segment files that are not there ({missing}), "
            "and no newer state came: either writers kept replacing them, or the catalogue is "
            "older than the directory (a lost or damaged catalog.sqlite-wal) or a file was removed"
        )

    def open_segment(
        self, file: str, rows: int, ids: npt.NDArray[np.int64], deleted: Optional[bytes]
    ) -> Segment:
        return open_segment(
            self.path, file, rows, self.dims, self.stored, ids, unpack(deleted, rows), self.files
        )

    def set_segments(self, segments: List[Segment]) -> None:
        self.snapshot.close(keep=segments)
        self.snapshot = Snapshot(segments, self.id_order)
        if self.ids_table is not None:
            self.ids_table.close()
            self.ids_table = None

    def using_snapshot(self) -> Snapshot:
        """The current snapshot, held for a search that runs outside the lock
        (its segments stay open until the search releases it)."""
        snapshot = self.snapshot
        snapshot.all_ids()  # filled here, under the lock
        snapshot.use()
        return snapshot

    # --- after writes

    def reload(self) -> None:
        """Takes the state from the catalogue again, after a write failed
        part way (its transaction may or may not have taken effect). Until
        that succeeds, every call tries again first and raises what stops
        it, so the object never answers from a state the disk does not hold."""
        try:
            self.load()
            if self.mode == "w":
                self.snapshot.sort_ids()
        except BaseException as error:
            self.stale = error
            raise
        self.stale = None

    def after_failure(self, files: List[str]) -> None:
        """After a failed write: removes those of the new ``files`` that the
        catalogue does not register (when it can say), and re-reads the
        state (or marks the object to re-read it at its next call)."""
        assert self.catalog is not None
        self.catalog.vector_sums.clear()
        registered = self.catalog.registered_after_failure()
        if registered is not None:
            for file in files:
                if file not in registered:
                    unlink(os.path.join(self.path, pending_name(file)))
        self.stale = RuntimeError("a write failed")
        try:
            self.reload()
        except Exception:
            pass  # stays stale: the next call re-reads first

    def changed(self, segments: List[Segment], touched: Optional[npt.NDArray[np.int64]] = None) -> None:
        """A writer's new state, after its transaction (a failure here, with
        the transaction done, leaves the state to be re-read). ``touched``:
        the ids whose metadata the write set, besides those of new rows."""
        assert self.catalog is not None
        self.catalog.vector_sums.clear()
        old = self.snapshot
        base = self._carried(old)
        if base is not None:  # where each new row comes from, while the old offsets hold
            offsets = {id(seg): seg.offset for seg in old.segments}
            parts = [
                np.arange(offsets[id(seg)], offsets[id(seg)] + seg.rows)
                if id(seg) in offsets
                else old.locate(seg.ids)
                for seg in segments
            ]
            source = np.concatenate(parts) if parts else np.empty(0, np.int64)
        try:
            self.set_segments(segments)
            self.begin_snapshot()
            self.snapshot.sort_ids()
        except BaseException as error:
            self.stale = error
            raise
        if base is not None:
            columns, before, since = base
            source = np.where(source >= 0, before[np.maximum(source, 0)], -1)
            self.snapshot.pending = (columns, source, _joined(since, touched))

    def _carried(
        self, snapshot: Snapshot
    ) -> Optional[Tuple[Dict[str, Any], npt.NDArray[np.int64], npt.NDArray[np.int64]]]:
        """The columnar copies of the metadata that ``snapshot`` has or would
        carry over, as its pending carry (None: none). The copies are carried
        into a newer snapshot when it first needs one (:meth:`Reads._column`),
        so writes in between pay for none."""
        if snapshot.pending is not None:
            return snapshot.pending
        columns = snapshot.columns()
        if not columns:
            return None
        return columns, np.arange(snapshot.total_rows, dtype=np.int64), np.empty(0, np.int64)

    def metadata_set(self, touched: npt.NDArray[np.int64]) -> None:
        """After the writer set the metadata of ``touched`` in place (the
        snapshot's read transaction begun again)."""
        base = self._carried(self.snapshot)
        if base is not None:
            for name in base[0]:
                self.snapshot._cache.pop("column " + name, None)
            self.snapshot.pending = (base[0], base[1], _joined(base[2], touched))

    def remove_files(self, files: List[str]) -> None:
        """Removes segment files the catalogue no longer names, under either
        name (a reader that has them open keeps reading them; one that opens
        later sees a newer state). Done after the commit, so a failure here
        changes nothing: the next writer's open removes what is left. The
        directory is not flushed for it: a removal that a crash undoes leaves
        a file no row names, which that open removes too."""
        for file in files:
            # Under either name: one whose rename after its commit failed is
            # still pending.
            unlink(os.path.join(self.path, file))
            unlink(os.path.join(self.path, pending_name(file)))

    # --- counts, damage and closing

    def info(self) -> Dict[str, Any]:
        """See :meth:`Collection.info`."""
        live = len(self.snapshot)
        return {
            "path": self.path,
            "rows": live,
            "deleted": self.snapshot.total_rows - live,
            "dims": self.dims,
            "dtype": self.stored.name,
            "metric": SimilarityMetric(self.metric).name.lower(),
            "segments": len(self.snapshot.segments),
            "columns": dict(self.columns),
            "wal_bytes": self.catalog.wal_bytes() if self.catalog is not None else 0,
        }

    def verify(self) -> Dict[str, Any]:
        """See :meth:`Collection.verify`."""
        assert self.catalog is not None
        catalog = self.catalog
        damaged: List[str] = []
        unchecked: List[str] = []
        done = 0
        buffer = bytearray(_VERIFY_BYTES)
        for seg in self.snapshot.segments:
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
            damaged.extend(seg.file for seg in self.snapshot.segments if seg.file in str(error))
        return {
            "segments": len(self.snapshot.segments),
            "bytes": done,
            "damaged": sorted(set(damaged)),
            "unchecked": unchecked,
        }

    def close(self) -> None:
        """Releases the files, the catalogue and (for a writer) the lock."""
        was_open = not self.closed
        self.closed = True
        self.set_segments([])
        if self.catalog is not None:
            self.catalog.close(quietly=was_open)
            self.catalog = None
