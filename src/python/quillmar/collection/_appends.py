"""The segment side of a collection's writes: new segments written and
registered (merging the small ones before them as they come), deletion
bitmaps, and compaction. Each registers everything in one transaction
after the files are durable, and on a failure leaves the state to be
re-read (see :mod:`quillmar.collection`)."""

from __future__ import annotations

import contextlib
import dataclasses
import sqlite3
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ..io import fsync_directory
from ._catalog import blob, id_order
from ._documents import delete_documents
from ._extras import delete_extras
from ._keys import write_keys
from ._segments import RowChunks, Segment, publish, segment_name, write_merged
from ._state import State

__all__ = ["KeyRows", "SEGMENT_ROWS", "append", "compact", "deletion_masks", "write_deletions"]

# Rows per segment at most: keeps each segment's id BLOB (8 bytes a row) well
# under SQLite's largest BLOB (1e9 bytes). A larger add writes several
# segments, registered in one transaction.
SEGMENT_ROWS = 1 << 26
# Bytes of vectors that the merging of an add rewrites at most: larger
# segments stay as they are (a bounded pause per add; compact() merges them).
_MERGE_BYTES = 256 << 20

#: The str ids first stored by a write, and their row ids.
KeyRows = Optional[Tuple[List[str], npt.NDArray[np.int64]]]
#: A segment file written: its name, rows and ids.
_Written = Tuple[str, int, npt.NDArray[np.int64]]


def deletion_masks(state: State, rows: npt.NDArray[np.int64]) -> Dict[int, npt.NDArray[np.bool_]]:
    """The new deletion mask of each segment (by index) that holds some of
    the global ``rows``."""
    masks: Dict[int, npt.NDArray[np.bool_]] = {}
    if rows.size == 0:
        return masks
    for i, seg in enumerate(state.snapshot.segments):
        local = rows[(rows >= seg.offset) & (rows < seg.offset + seg.rows)] - seg.offset
        if local.size:
            mask = np.zeros(seg.rows, bool) if seg.deleted is None else seg.deleted.copy()
            mask[local] = True
            masks[i] = mask
    return masks


def write_deletions(db: sqlite3.Connection, masks: Iterable[Tuple[str, npt.NDArray[np.bool_]]]) -> None:
    """Records each segment file's deletion bitmap."""
    for file, mask in masks:
        db.execute(
            "INSERT OR REPLACE INTO deletions VALUES (?, ?, ?)",
            (file, int(np.count_nonzero(mask)), np.packbits(mask, bitorder="little").tobytes()),
        )


def _merge_start(state: State, segments: List[Segment], rows: int) -> int:
    """The first of the last segments that an add of ``rows`` rows merges
    into its new segment (``len(segments)``: none)."""
    if rows > SEGMENT_ROWS:
        return len(segments)
    row_bytes = state.dims * state.stored.itemsize
    most = min(SEGMENT_ROWS, max(1, _MERGE_BYTES // row_bytes))
    j, total = len(segments), rows
    while j > 0:
        live = segments[j - 1].live
        if live > total or total + live > most:
            break
        total += live
        j -= 1
    return j


@contextlib.contextmanager
def _new_files(state: State, written: List[_Written], opened: List[Segment]) -> Iterator[None]:
    """Runs the body that writes the files ``written`` (and opens them as
    ``opened``) and registers them: on a failure closes them, removes those
    the catalogue does not register and re-reads the state; else renames them
    into place."""
    try:
        yield
    except BaseException:
        for seg in opened:
            seg.close()
        state.after_failure([file for file, _, _ in written])
        raise
    publish(state.path, [file for file, _, _ in written])


def _segment_count(db: sqlite3.Connection, file: str) -> int:
    """How many segments the catalogue registers under the name ``file`` (for
    a transaction's check of whether it took effect)."""
    return int(db.execute("SELECT count(*) FROM segments WHERE file = ?", (file,)).fetchone()[0])


def _live_ids(segments: Sequence[Segment]) -> List[npt.NDArray[np.int64]]:
    return [seg.ids if seg.deleted is None else seg.ids[~seg.deleted] for seg in segments]


def append(
    state: State,
    new_ids: npt.NDArray[np.int64],
    blocks: Iterable[npt.NDArray[Any]],
    rows_of_metadata: Optional[List[Tuple[Any, ...]]],
    also: Optional[Callable[[sqlite3.Connection], None]] = None,
    replacing: Optional[npt.NDArray[np.int64]] = None,
    key_rows: KeyRows = None,
) -> None:
    """Writes the vectors of ``blocks`` (``new_ids.size`` rows in all) as
    new segments and registers them, with their ids, metadata and new str
    ids (and what ``also`` writes), in one transaction. Nothing is
    registered on any failure.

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
        return
    current = state.snapshot.segments
    masks = deletion_masks(state, np.empty(0, np.int64) if replacing is None else replacing)
    # The segments as they will be once the rows are deleted (copies: the
    # snapshot's own change only after the commit).
    old = [dataclasses.replace(seg, deleted=masks[i]) if i in masks else seg for i, seg in enumerate(current)]
    start = _merge_start(state, old, n)
    merged = old[start:]
    dropped = [seg for seg in old[:start] if seg.live == 0]
    kept_at = [i for i, seg in enumerate(old[:start]) if seg.live > 0]
    kept = [current[i] for i in kept_at]
    deletions = [(current[i].file, masks[i]) for i in kept_at if i in masks]
    gone_ids = None if replacing is None else state.snapshot.all_ids()[replacing]
    written: List[_Written] = []
    opened: List[Segment] = []
    number = state.next_segment
    assert state.catalog is not None
    sums = state.catalog.vector_sums  # for the trigger that records them at the commit
    with _new_files(state, written, opened):
        first = 0
        chunks = RowChunks(iter(blocks))
        while first < n:
            stop = min(n, first + SEGMENT_ROWS)
            file = segment_name(number)
            ahead = merged if first == 0 else []  # the merged rows go into the first file
            ids = np.concatenate(_live_ids(ahead) + [new_ids[first:stop]])
            sums[file] = write_merged(state.path, file, ahead, chunks, state.stored, first, stop - first)
            written.append((file, int(ids.size), ids))
            number += 1
            first = stop
        fsync_directory(state.path)
        # Everything that can fail is done before the commit: after it,
        # only the object's own state changes.
        for file, rows, ids in written:
            opened.append(state.open_segment(file, rows, ids, None))
        next_id = max(state.next_id, int(new_ids.max()) + 1)
        replaced = [seg.file for seg in merged + dropped]
        _commit_segments(
            state, written, rows_of_metadata, number, next_id, replaced, also, deletions, gone_ids, key_rows
        )
    for i in kept_at:
        if i in masks:
            current[i].deleted = masks[i]
    state.remove_files([seg.file for seg in merged + dropped])
    state.changed(kept + opened, new_ids)


def _commit_segments(
    state: State,
    written: List[_Written],
    rows_of_metadata: Optional[List[Tuple[Any, ...]]],
    next_segment: int,
    next_id: int,
    replaced: Sequence[str],
    also: Optional[Callable[[sqlite3.Connection], None]],
    deletions: Sequence[Tuple[str, npt.NDArray[np.bool_]]],
    gone_ids: Optional[npt.NDArray[np.int64]],
    key_rows: KeyRows,
) -> None:
    def work(db: sqlite3.Connection) -> None:
        if key_rows is not None and key_rows[0]:
            write_keys(db, *key_rows)
        for file in replaced:
            for table in ("segments", "segment_ids", "deletions"):
                db.execute(f"DELETE FROM {table} WHERE file = ?", (file,))
        write_deletions(db, deletions)
        if gone_ids is not None and gone_ids.size:
            if state.columns:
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

    assert state.catalog is not None
    state.catalog.transaction(
        work,
        check=lambda db: _segment_count(db, written[0][0]) > 0,
    )
    state.next_segment = next_segment
    state.next_id = next_id


def compact(state: State) -> None:
    """See :meth:`Collection.compact`."""
    segments = state.snapshot.segments
    runs: List[List[Segment]] = []
    total = 0
    for seg in segments:
        if seg.live == 0:
            continue
        if runs and total + seg.live <= SEGMENT_ROWS:
            runs[-1].append(seg)
            total += seg.live
        else:
            runs.append([seg])
            total = seg.live
    rewrite = [run for run in runs if len(run) > 1 or run[0].deleted is not None and run[0].deleted.any()]
    dropped = [seg for seg in segments if seg.live == 0]
    if not rewrite and not dropped:
        return
    number = state.next_segment
    written: List[_Written] = []
    opened: List[Segment] = []
    assert state.catalog is not None
    sums = state.catalog.vector_sums  # for the trigger that records them at the commit
    replacement: Dict[int, Segment] = {}
    with _new_files(state, written, opened):
        for run in rewrite:
            file = segment_name(number)
            number += 1
            ids = np.concatenate(_live_ids(run))
            sums[file] = write_merged(state.path, file, run, RowChunks(iter(())), state.stored, 0, 0)
            written.append((file, int(ids.size), ids))
            new = state.open_segment(file, int(ids.size), ids, None)
            opened.append(new)
            replacement[id(run[0])] = new
        fsync_directory(state.path)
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
                    db.execute("INSERT INTO segment_ids VALUES (?, ?, ?)", (file, blob(ids), id_order(ids)))
                else:
                    db.execute("DELETE FROM segments WHERE file = ?", (old,))
            db.execute("UPDATE collection SET value = ? WHERE key = 'next_segment'", (number,))

        first = replaced[0]
        state.catalog.transaction(
            work,
            check=lambda db: _segment_count(db, first) == 0,
        )
    state.next_segment = number
    gone = {id(seg) for run in rewrite for seg in run} | {id(seg) for seg in dropped}
    kept: List[Segment] = []
    for seg in segments:
        if id(seg) in replacement:
            kept.append(replacement[id(seg)])
        elif id(seg) not in gone:
            kept.append(seg)
    state.remove_files(replaced)
    state.changed(kept)
