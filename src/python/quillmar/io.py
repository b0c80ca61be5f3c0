"""Files of vectors: reading the input formats, checking a ``.bin`` file, and
writing one so that its name never holds a partial file.

Usable without the command line:

    source = open_source("vectors.npy")
    try:
        with AtomicOutput("vectors.bin") as out:
            for start, stop in row_ranges(source.rows, source.width):
                out.write(source.read(start, stop))
    finally:
        source.close()

Every refusal of an input is a :class:`FormatError` (a ``ValueError``) whose
message names the file; a file that cannot be read is the ``OSError`` of the
system call.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
from typing import Any, Callable, Iterator, Optional

import numpy as np
import numpy.typing as npt

__all__ = [
    "INPUT_FORMATS",
    "AtomicOutput",
    "FormatError",
    "RowReader",
    "Source",
    "check_bin_name",
    "fitting_widths",
    "input_format",
    "open_bin",
    "open_input",
    "open_source",
    "row_ranges",
    "size_problem",
]

#: Input formats by file extension (any case).
INPUT_FORMATS = {".npy": "npy", ".fvecs": "fvecs", ".h5": "hdf5", ".hdf5": "hdf5"}
_SUPPORTED = ".npy, .fvecs, .h5 or .hdf5"
#: Bytes of output converted or scanned per step by default: bounds the
#: memory a conversion needs whatever the size of its input.
CHUNK_BYTES = 32 * 2**20


class FormatError(ValueError):
    """An input file that cannot be read as what it claims to be; the message
    names the file and says what is wrong."""


# --- Reading vectors -------------------------------------------------------


def open_input(path: str) -> Any:
    """``path`` opened for reading (unbuffered, binary) if it is a regular
    file. A directory is an ``IsADirectoryError`` and anything else that is
    not a regular file (a FIFO, a device, a socket) an ``OSError`` "not a
    regular file", both naming ``path``. The open itself never blocks: a FIFO
    without a writer is refused at once rather than waited on."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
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

    def __init__(self, path: str, offset: int, shape: tuple[int, int], dtype: np.dtype[Any],
                 fortran: bool = False, file: Any = None) -> None:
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
        view = array.data.cast("B")
        done = 0
        while done < len(view):
            n = os.preadv(self._file.fileno(), [view[done:]], offset + done)
            if n == 0:
                raise FormatError(f"{self.path}: the file is shorter than it was when opened "
                                  "(was it changed while being read?)")
            done += n

    def close(self) -> None:
        self._file.close()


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


class _ArraySource(Source):
    """Rows of a 2-D array-like: a ``.npy`` read by rows or an HDF5 dataset."""

    def __init__(self, path: str, array: Any, nbytes: int,
                 closer: Optional[Callable[[], None]] = None) -> None:
        rows, width = array.shape
        super().__init__(path, rows, width, nbytes)
        self._array = array
        self._closer = closer

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        return self._to_float32(self.values(start, stop))

    def values(self, start: int, stop: int) -> npt.NDArray[Any]:
        return np.asarray(self._array[start:stop])

    def close(self) -> None:
        self._array = None
        if self._closer is not None:
            self._closer()
            self._closer = None


class _FvecsSource(Source):
    """``.fvecs`` records: an int32 width, then that many float32 values."""

    def __init__(self, path: str) -> None:
        file = open_input(path)
        try:
            nbytes = os.fstat(file.fileno()).st_size
            if nbytes < 4:
                raise FormatError(f"{path}: too short for an .fvecs file ({nbytes} bytes)")
            width = int(np.frombuffer(os.pread(file.fileno(), 4, 0), dtype="<i4")[0])
            not_fvecs = f"{path}: does not look like an .fvecs file: its first record gives the width {width}"
            if width <= 0:
                raise FormatError(f"{not_fvecs}; a width must be positive")
            record = 4 * (width + 1)
            rows, self._tail = divmod(nbytes, record)
            if rows == 0:
                raise FormatError(f"{not_fvecs}, so a record takes {record} bytes, "
                                  f"but the file has {nbytes}")
        except BaseException:
            file.close()
            raise
        super().__init__(path, rows, width, nbytes)
        self._records = RowReader(path, 0, (rows, width + 1), np.dtype("<i4"), file=file)

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        records = self._records[start:stop]
        bad = np.flatnonzero(records[:, 0] != self.width)
        if bad.size:
            i = start + int(bad[0])
            raise FormatError(f"{self.path}: record {i} (counting from 0) has width "
                              f"{int(records[bad[0], 0])}, but the first record has width {self.width}")
        if stop == self.rows and self._tail:
            raise FormatError(f"{self.path}: the file ends inside record {self.rows} "
                              f"({self._tail} bytes left over after {self.rows} records of width "
                              f"{self.width})")
        return self._to_float32(records[:, 1:].view("<f4"))

    def close(self) -> None:
        self._records.close()


def input_format(path: str, role: str = "input") -> str:
    """The format of an input file by its extension: "npy", "fvecs" or "hdf5"."""
    ext = os.path.splitext(path)[1]
    fmt = INPUT_FORMATS.get(ext.lower())
    if fmt is None:
        got = f"'{ext}'" if ext else "no extension"
        raise FormatError(f"{path}: unsupported {role} format ({got}); expected {_SUPPORTED}")
    return fmt


def _check_matrix(path: str, shape: tuple[int, ...], dtype: np.dtype[Any], what: str,
                  allow_1d: bool) -> tuple[int, int]:
    if dtype.kind not in "fiu" or dtype.fields is not None:
        raise FormatError(f"{path}: {what} has dtype {dtype}; expected real floats or integers")
    if allow_1d and len(shape) == 1:
        shape = (1, shape[0])
    if len(shape) != 2:
        expected = "(n, d) or (d,)" if allow_1d else "(n, d)"
        raise FormatError(f"{path}: {what} has shape {shape}; expected {expected}")
    if shape[1] == 0:
        raise FormatError(f"{path}: {what} has shape {shape}; vectors of width 0 cannot be stored")
    return shape[0], shape[1]


def _open_npy(path: str, allow_1d: bool) -> Source:
    npy: Any = np.lib.format  # typed in some NumPy releases, not in others
    with open_input(path) as f:
        try:
            version = npy.read_magic(f)
            if version == (1, 0):
                shape, fortran, dtype = npy.read_array_header_1_0(f)
            elif version in ((2, 0), (3, 0)):  # 3.0 differs in text encoding only
                shape, fortran, dtype = npy.read_array_header_2_0(f)
            else:
                raise ValueError(f"format version {version[0]}.{version[1]} is not supported")
        except ValueError as e:
            raise FormatError(f"{path}: not a readable .npy file: {e}") from None
        offset, size = f.tell(), os.fstat(f.fileno()).st_size
    rows, width = _check_matrix(path, shape, dtype, "the array", allow_1d)
    if size < offset + rows * width * dtype.itemsize:
        raise FormatError(f"{path}: the file is shorter than its header says (truncated?)")
    reader = RowReader(path, offset, (rows, width), dtype, fortran=fortran and len(shape) == 2)
    return _ArraySource(path, reader, size, closer=reader.close)


def _open_hdf5(path: str, dataset: str, allow_1d: bool) -> Source:
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError("reading HDF5 files needs h5py (the 'hdf5' extra): pip install h5py, "
                          "or in a checkout of quillmar, pip install '.[hdf5]'") from None
    open_input(path).close()  # a missing or unreadable file, or not a regular one, as the OS says
    try:
        f = h5py.File(path, "r")
    except OSError as e:
        raise FormatError(f"{path}: not a readable HDF5 file: {str(e).splitlines()[0]}") from None
    try:
        obj = f.get(dataset)
        if not isinstance(obj, h5py.Dataset):
            names: list[str] = []
            f.visititems(lambda name, o: names.append(name) if isinstance(o, h5py.Dataset) else None)
            problem = f"no dataset '{dataset}'" if obj is None else f"'{dataset}' is not a dataset"
            raise FormatError(f"{path}: {problem}; datasets in the file: {', '.join(names) or 'none'} "
                              "(choose one with --dataset)")
        rows, width = _check_matrix(path, obj.shape, obj.dtype, f"dataset '{dataset}'", allow_1d)
        array = obj if obj.ndim == 2 else obj[()].reshape(rows, width)
        return _ArraySource(path, array, obj.size * obj.dtype.itemsize, closer=f.close)
    except BaseException:
        f.close()
        raise


def _refuse_other_than_a_file(path: str) -> None:
    """The refusal of :func:`open_input` for a path that exists and is not a
    regular file, found without opening it (a missing file is left to the open)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    if not stat.S_ISREG(mode):
        open_input(path).close()  # raises, naming the path as the open would


def open_source(path: str, dataset: Optional[str] = None, role: str = "input",
                allow_1d: bool = False) -> Source:
    """The vectors of a ``.npy``, ``.fvecs`` or HDF5 file (``dataset`` names
    the HDF5 dataset, "train" by default). ``role`` names the file in messages
    ("input", "query file"); ``allow_1d`` reads a 1-D array as one vector.
    What is not a regular file (a directory, a FIFO, a device) is refused as
    :func:`open_input` refuses it, before its name is looked at."""
    _refuse_other_than_a_file(path)
    fmt = input_format(path, role)
    if fmt == "npy":
        return _open_npy(path, allow_1d)
    if fmt == "fvecs":
        return _FvecsSource(path)
    return _open_hdf5(path, dataset or "train", allow_1d)


def row_ranges(rows: int, width: int, chunk_bytes: int = CHUNK_BYTES) -> Iterator[tuple[int, int]]:
    """``(start, stop)`` ranges of rows of ``width`` float32 values, each about
    ``chunk_bytes`` long, covering ``rows`` rows."""
    step = max(1, chunk_bytes // (4 * width))
    for start in range(0, rows, step):
        yield start, min(rows, start + step)


# --- .bin files --------------------------------------------------------------


def check_bin_name(path: str) -> None:
    """Refuses a name the engine would refuse to open (a ``.bin`` file), with
    the engine's own exception; used before an output is written."""
    from . import _native

    _native.check_file_name(path)


def fitting_widths(total: int, width: int, limit: int = 12) -> list[int]:
    """The widths up to 65536 that divide ``total`` values, at most ``limit``
    of them, the ones nearest ``width`` (by ratio) kept."""
    found = [d for d in range(1, min(total, 65536) + 1) if total % d == 0]
    found.sort(key=lambda d: abs(np.log(d / width)))
    return sorted(found[:limit])


def size_problem(path: str, dimensions: int, element_size: int = 4,
                 type_name: str = "float32") -> Optional[str]:
    """What is wrong with the size of the vectors file ``path`` for vectors of
    ``dimensions`` values of ``element_size`` bytes, naming the widths that
    fit; None when the size fits or the file cannot be inspected."""
    try:
        size = os.stat(path).st_size
    except OSError:
        return None
    if size == 0:
        return f"{path}: the file is empty"
    if size % element_size:
        return (f"{path}: {size} bytes is not a whole number of {type_name} values "
                f"({element_size} bytes each)")
    values = size // element_size
    if values % dimensions == 0:
        return None
    fits = ", ".join(map(str, fitting_widths(values, dimensions)))
    return (f"{path}: {size} bytes ({values} {'floats' if type_name == 'float32' else 'values'}) "
            f"is not a whole number of vectors of {dimensions} dimensions; dimensions that fit: {fits}")


def open_bin(path: str, dimensions: int) -> RowReader:
    """A reader of the vectors of a ``.bin`` file, once the engine has accepted
    the file (its name, type and size) for vectors of ``dimensions`` floats."""
    from ._index import Index

    with Index(path, dimensions) as index:
        rows = index.total_vectors
    return RowReader(path, 0, (rows, dimensions), np.dtype("<f4"))


# --- Writing -------------------------------------------------------------------


class AtomicOutput:
    """A file written under a temporary name in the output's folder and moved
    into place with ``os.replace`` only when the ``with`` block ends cleanly;
    on any exception, including an interrupt, the temporary file is removed.
    An ``OSError`` names the output, not the temporary file."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.written = 0
        self._fd = -1
        self._temp = ""

    def __enter__(self) -> AtomicOutput:
        folder = os.path.dirname(os.path.abspath(self.path))
        if os.path.isdir(self.path):
            raise IsADirectoryError(21, "is a folder", self.path)
        with self._naming_the_output():
            self._fd, self._temp = tempfile.mkstemp(
                dir=folder, prefix=f".{os.path.basename(self.path)}.", suffix=".tmp")
        # mkstemp makes the file private (0600); give it what open() would.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(self._fd, 0o666 & ~umask)
        return self

    def write(self, block: npt.NDArray[Any]) -> None:
        """Appends the bytes of ``block`` (a C-contiguous array)."""
        view = block.data.cast("B")
        with self._naming_the_output():
            while view:
                n = os.write(self._fd, view)
                view = view[n:]
                self.written += n

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        if kind is not None:
            self._discard()
            return
        try:
            with self._naming_the_output():
                os.fsync(self._fd)  # the data is on disk before the name points at it
                fd, self._fd = self._fd, -1
                os.close(fd)
                os.replace(self._temp, self.path)
        except BaseException:
            self._discard()
            raise

    @contextlib.contextmanager
    def _naming_the_output(self) -> Iterator[None]:
        """Makes an OSError name the output rather than the temporary file."""
        try:
            yield
        except OSError as e:
            raise OSError(e.errno, e.strerror, self.path) from None

    def _discard(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        try:
            os.unlink(self._temp)
        except FileNotFoundError:
            pass
