"""Reading the rows of a file: the open that refuses what is not a regular
file, positional reads of a matrix (no mapping, so a file that shrinks is an
error, not a crash), and the base of every input format."""

from __future__ import annotations

import errno
import os
import stat
from typing import Any, Iterator

import numpy as np
import numpy.typing as npt

from ..constants import CHUNK_BYTES
from . import _calls as calls

__all__ = ["FormatError", "RowReader", "Source", "open_input", "row_ranges"]


class FormatError(ValueError):
    """An input file that cannot be read as what it claims to be; the message
    names the file and says what is wrong."""


def open_input(path: str) -> Any:
    """``path`` opened for reading (unbuffered, binary) if it is a regular
    file. A directory is an ``IsADirectoryError`` and anything else that is
    not a regular file (a FIFO, a device, a socket) an ``OSError`` "not a
    regular file", both naming ``path``. The open itself never blocks: a FIFO
    without a writer is refused at once rather than waited on."""
    fd = calls.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = calls.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise OSError(errno.ENODEV, "not a regular file", path)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb", buffering=0)
    except BaseException:
        os.close(fd)
        raise


class RowReader:
    """A matrix stored in a file from byte ``offset`` on, in C or Fortran order,
    sliced by rows like an array. It reads with positional reads rather than
    through a mapping, so that a file that shrinks while it is read is an error
    and not a crash (a mapped read past the end raises SIGBUS)."""

    def __init__(
        self,
        path: str,
        offset: int,
        shape: tuple[int, int],
        dtype: np.dtype[Any],
        fortran: bool = False,
        file: Any = None,
    ) -> None:
        self.path = path
        self.shape = shape
        self.dtype = dtype
        self._offset = offset
        self._fortran = fortran
        # Reads through `file` (and closes it) when given one already open.
        self._file = open_input(path) if file is None else file

    def __getitem__(self, rows: slice) -> npt.NDArray[Any]:
        start, stop, _ = rows.indices(self.shape[0])
        count, width = max(0, stop - start), self.shape[1]
        size = self.dtype.itemsize
        out = np.empty((count, width), self.dtype, order="F" if self._fortran else "C")
        if not self._fortran:
            self._read_into(out, self._offset + start * width * size)
        else:  # each column is a run of its own
            for j in range(width):
                self._read_into(out[:, j], self._offset + (j * self.shape[0] + start) * size)
        return out

    def _read_into(self, array: npt.NDArray[Any], offset: int) -> None:
        if array.size == 0:  # no rows: nothing to read (and no bytes to view)
            return
        view = array.data.cast("B")
        done = 0
        while done < len(view):
            n = calls.preadv(self._file.fileno(), [view[done:]], offset + done)
            if n == 0:
                raise FormatError(
                    f"{self.path}: the file is shorter than it was when opened "
                    "(was it changed while being read?)"
                )
            done += n

    def fileno(self) -> int:
        """The descriptor the rows are read through."""
        return int(self._file.fileno())

    def close(self) -> None:
        self._file.close()

    def take(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[Any]:
        """The rows at ascending row numbers ``rows`` (C order only): read one
        by one when they are sparse, as one span when they are dense."""
        first, last = int(rows[0]), int(rows[-1]) + 1
        if rows.size * 4 >= last - first:
            dense: npt.NDArray[Any] = self[first:last][rows - first]
            return dense
        row_bytes = self.shape[1] * self.dtype.itemsize
        out = np.empty((rows.size, self.shape[1]), self.dtype)
        for i, row in enumerate(rows.tolist()):
            self._read_into(out[i], self._offset + row * row_bytes)
        return out


class Source:
    """A matrix of vectors in some file, read in row ranges as little-endian float32."""

    def __init__(self, path: str, rows: int, width: int, nbytes: int) -> None:
        self.path = path
        self.rows = rows
        self.width = width
        self.nbytes = nbytes  # size of the input, for a progress bar
        self.overflowed = 0  # finite inputs that became infinite in float32

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        """Rows ``start`` to ``stop`` as a C-ordered little-endian float32 array."""
        raise NotImplementedError

    def values(self, start: int, stop: int) -> npt.NDArray[Any]:
        """Rows ``start`` to ``stop`` as stored, in the file's own dtype (for
        reporting a value that float32 cannot hold as it was written)."""
        return self.read(start, stop)

    def close(self) -> None:
        pass

    def _to_float32(self, chunk: npt.NDArray[Any]) -> npt.NDArray[Any]:
        with np.errstate(over="ignore"):
            out = chunk.astype("<f4", order="C")
        if chunk.dtype.kind == "f" and chunk.dtype.itemsize > 4:
            infinite = np.isinf(out)
            if infinite.any():
                self.overflowed += int(np.count_nonzero(np.isfinite(chunk[infinite])))
        return out


def row_ranges(rows: int, width: int, chunk_bytes: int = CHUNK_BYTES) -> Iterator[tuple[int, int]]:
    """``(start, stop)`` ranges of rows of ``width`` float32 values, each about
    ``chunk_bytes`` long, covering ``rows`` rows."""
    step = max(1, chunk_bytes // (4 * width))
    for start in range(0, rows, step):
        yield start, min(rows, start + step)
