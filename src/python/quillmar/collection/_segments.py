"""Segment files: raw vectors files in the collection's stored type, written
once under a temporary name and never changed, read with positional reads
(``quillmar.io``'s reader) and searched through the engine's mapping."""

from __future__ import annotations

import os
import zlib
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, Iterator, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from ..constants import CHUNK_BYTES
from ..dtypes import StoredType, encode, widen
from ..io import AtomicOutput, RowReader, calls, open_mapping

__all__ = [
    "OpenFiles",
    "RowChunks",
    "Segment",
    "gather",
    "live_blocks",
    "open_segment",
    "pending_name",
    "publish",
    "segment_name",
    "verify_file",
    "write_merged",
]


def segment_name(number: int) -> str:
    """The file name of segment ``number``."""
    return f"seg-{number:08d}.bin"


def pending_name(file: str) -> str:
    """The name a segment is written under until the commit that registers
    it (complete and flushed, but not yet committed); only then is it renamed
    to ``file``, so a ``seg-N.bin`` is always one that was committed."""
    return f".{file[:-4]}.pending.bin"


def publish(folder: str, files: Sequence[str]) -> None:
    """After the commit that registers ``files``: each renamed from its
    pending name into place. A failure leaves it pending, which readers open
    as well and the next writer renames."""
    for file in files:
        try:
            calls.replace(os.path.join(folder, pending_name(file)), os.path.join(folder, file))
        except OSError:
            pass


class OpenFiles:
    """The segment files a collection holds open to read rows from: the
    ``most`` used last, whatever the number of segments (the mappings that
    searches scan hold no descriptor). A segment whose file was closed opens
    it again by name when its rows are next read. Used under the
    collection's lock."""

    def __init__(self, most: int = 64) -> None:
        self.most = most
        self._open: "OrderedDict[int, Segment]" = OrderedDict()

    def using(self, seg: "Segment") -> None:
        key = id(seg)
        if key in self._open:
            self._open.move_to_end(key)
            return
        self._open[key] = seg
        while len(self._open) > self.most:
            _, old = self._open.popitem(last=False)
            old.drop_reader()

    def forget(self, seg: "Segment") -> None:
        self._open.pop(id(seg), None)

    def __len__(self) -> int:
        return len(self._open)


@dataclass
class Segment:
    """One registered segment as a snapshot sees it."""

    file: str
    rows: int
    ids: npt.NDArray[np.int64]
    deleted: Optional[npt.NDArray[np.bool_]]
    opened: Optional[RowReader]  # the file, while it is held open
    stored: StoredType
    mapping: Any = None  # the engine's mapping of the file, searched in place
    folder: str = ""
    dims: int = 0
    files: Optional[OpenFiles] = field(default=None, repr=False)
    identity: Tuple[int, int] = (0, 0)  # the file's device and inode
    offset: int = 0  # rows of the segments before this one
    # The rows that sort ids (None: not read yet; an empty array: ids ascend),
    # and the sorted ids themselves once a large lookup needed them.
    order: Optional[npt.NDArray[np.int64]] = field(default=None, repr=False)
    sorted_ids: Optional[npt.NDArray[np.int64]] = field(default=None, repr=False)

    @property
    def live(self) -> int:
        return self.rows - (0 if self.deleted is None else int(np.count_nonzero(self.deleted)))

    @property
    def reader(self) -> RowReader:
        """The file's rows, opened again by name if it was closed."""
        if self.opened is None:
            self.opened = _reopen(self)
        if self.files is not None:
            self.files.using(self)
        return self.opened

    def drop_reader(self) -> None:
        """Closes the file (its rows stay readable by name)."""
        if self.opened is not None:
            self.opened.close()
            self.opened = None

    def close(self) -> None:
        if self.files is not None:
            self.files.forget(self)
        self.drop_reader()
        if self.mapping is not None:
            self.mapping.close()


def verify_file(seg: Segment, buffer: bytearray) -> Tuple[int, int]:
    """The checksum (CRC-32) of a segment's file and the bytes read, read
    through the two halves of ``buffer`` from the descriptor the segment holds
    (or its name): a thread reads the next half while this one sums the last,
    so the sums overlap the reads (both release the interpreter lock)."""
    fd = seg.reader.fileno()
    if hasattr(os, "posix_fadvise"):
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_SEQUENTIAL)
    half = len(buffer) // 2
    views = (memoryview(buffer)[:half], memoryview(buffer)[half:])
    total = done = 0
    with ThreadPoolExecutor(max_workers=1) as reader:
        pending = reader.submit(calls.preadv, fd, [views[0]], 0)
        current = 0
        while True:
            n = pending.result()
            if n == 0:
                return total, done
            view = views[current]
            current ^= 1
            pending = reader.submit(calls.preadv, fd, [views[current]], done + n)
            total = zlib.crc32(view[:n], total)
            done += n


def _open_rows(folder: str, file: str, rows: int, dims: int, stored: StoredType) -> RowReader:
    try:
        return RowReader(os.path.join(folder, file), 0, (rows, dims), stored.container)
    except FileNotFoundError:  # committed, not yet renamed
        return RowReader(os.path.join(folder, pending_name(file)), 0, (rows, dims), stored.container)


def _reopen(seg: Segment) -> RowReader:
    try:
        reader = _open_rows(seg.folder, seg.file, seg.rows, seg.dims, seg.stored)
    except FileNotFoundError:
        raise ValueError(
            f"{os.path.join(seg.folder, seg.file)}: a writer replaced this segment since the "
            "collection's snapshot was taken, and its file is gone; refresh() reads the latest state"
        ) from None
    status = os.fstat(reader.fileno())
    if (status.st_dev, status.st_ino) != seg.identity:
        reader.close()
        raise ValueError(f"{reader.path}: not the file this segment was opened from (was it replaced?)")
    return reader


def open_segment(
    folder: str,
    file: str,
    rows: int,
    dims: int,
    stored: StoredType,
    ids: npt.NDArray[np.int64],
    deleted: Optional[npt.NDArray[np.bool_]],
    files: Optional[OpenFiles] = None,
) -> Segment:
    """Opens a registered segment: its file checked against the catalogue
    and mapped in its stored type for the native search (the mapping stays
    readable after a writer removes the name), and held open among the
    ``files`` used last for reads of its rows."""
    reader = _open_rows(folder, file, rows, dims, stored)
    name = reader.path
    try:
        status = calls.fstat(reader.fileno())
        size = status.st_size
        row_bytes = dims * stored.itemsize
        if size != rows * row_bytes:
            raise ValueError(
                f"{name}: {size} bytes, but the catalogue registers {rows} rows of "
                f"{row_bytes} bytes (was the file changed?)"
            )
        mapping = open_mapping(name, dims, None, stored)
    except BaseException:
        reader.close()
        raise
    seg = Segment(
        file, rows, ids, deleted, reader, stored, mapping, folder, dims, files, (status.st_dev, status.st_ino)
    )
    if files is not None:
        files.using(seg)
    return seg


class RowChunks:
    """Takes rows from an iterator of 2-D blocks, at most a given count at a
    time. ``raw``: the blocks already hold the stored type's values."""

    def __init__(self, blocks: Iterator[npt.NDArray[Any]], raw: bool = False) -> None:
        self._blocks = blocks
        self._pending: Optional[npt.NDArray[Any]] = None
        self.raw = raw

    def take(self, most: int) -> npt.NDArray[Any]:
        while self._pending is None or self._pending.shape[0] == 0:
            self._pending = next(self._blocks)
        block, self._pending = self._pending[:most], self._pending[most:]
        return block


def _encode(block: npt.NDArray[Any], stored: StoredType, first_row: int) -> npt.NDArray[Any]:
    """A block of input rows as the stored type's values (by the rules of
    ``convert``; a refused value is a ValueError naming its row and column)."""
    if block.dtype == stored.container and stored.name != "bfloat16":
        # Already the stored type (float32, float16, int8): nothing to round.
        return np.ascontiguousarray(block)
    return encode(block, stored, first_row)


def live_blocks(segments: Sequence[Segment]) -> Iterator[npt.NDArray[Any]]:
    """The live rows of ``segments``, in order, as blocks of stored values."""
    for seg in segments:
        dims = seg.dims
        step = max(1, CHUNK_BYTES // (dims * seg.stored.itemsize))
        keep = np.arange(seg.rows, dtype=np.int64) if seg.deleted is None else np.flatnonzero(~seg.deleted)
        for start in range(0, keep.size, step):
            yield seg.reader.take(keep[start : start + step])


def write_merged(
    folder: str,
    file: str,
    merged: Sequence[Segment],
    chunks: RowChunks,
    stored: StoredType,
    first_row: int,
    rows: int,
) -> int:
    """Writes the live rows of ``merged`` (stored values, copied), then
    ``rows`` new rows from ``chunks`` (each value encoded in the stored type,
    ``first_row`` the first one's number for errors) as the pending segment
    ``file``, by way of a temporary name and flushed before the rename;
    returns the file's checksum (CRC-32)."""
    with AtomicOutput(os.path.join(folder, pending_name(file)), temporary=f".{file[:-4]}.tmp") as out:
        for block in live_blocks(merged):
            out.write(np.ascontiguousarray(block))
        done = 0
        while done < rows:
            block = chunks.take(rows - done)
            out.write(np.ascontiguousarray(block if chunks.raw else _encode(block, stored, first_row + done)))
            done += block.shape[0]
    return out.crc32


def gather(segments: Sequence[Segment], positions: npt.NDArray[np.int64]) -> npt.NDArray[np.float32]:
    """The rows at ascending global ``positions``, widened to float32, in order."""
    dims = segments[0].dims if segments else 0
    out = np.empty((positions.size, dims), np.float32)
    done = 0
    for seg in segments:
        stored = seg.stored
        step = max(1, CHUNK_BYTES // (dims * stored.itemsize))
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
