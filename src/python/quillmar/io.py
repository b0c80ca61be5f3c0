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

import ast
import contextlib
import errno
import os
import re
import reprlib
import stat
import tempfile
from typing import Any, Callable, Iterator, Optional

import numpy as np
import numpy.typing as npt

from .dtypes import STORED_TYPES, StoredType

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
            n = os.preadv(self._file.fileno(), [view[done:]], offset + done)
            if n == 0:
                raise FormatError(
                    f"{self.path}: the file is shorter than it was when opened "
                    "(was it changed while being read?)"
                )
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

    def __init__(
        self, path: str, array: Any, nbytes: int, closer: Optional[Callable[[], None]] = None
    ) -> None:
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
                raise FormatError(f"{not_fvecs}, so a record takes {record} bytes, but the file has {nbytes}")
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
            raise FormatError(
                f"{self.path}: record {i} (counting from 0) has width "
                f"{int(records[bad[0], 0])}, but the first record has width {self.width}"
            )
        if stop == self.rows and self._tail:
            raise FormatError(
                f"{self.path}: the file ends inside record {self.rows} "
                f"({self._tail} bytes left over after {self.rows} records of width "
                f"{self.width})"
            )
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


def _check_matrix(
    path: str, shape: tuple[int, ...], dtype: np.dtype[Any], what: str, allow_1d: bool
) -> tuple[int, int]:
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


_NPY_MAGIC = b"\x93NUMPY"
# Bytes of the header length, and the header's text encoding, by format version.
_NPY_VERSIONS = {(1, 0): (2, "latin1"), (2, 0): (4, "latin1"), (3, 0): (4, "utf8")}
# NumPy writes a header of about a hundred bytes for an array of numbers;
# a longer one is refused before it is parsed.
_NPY_MAX_HEADER = 65536
_NPY_KEYS = ("descr", "fortran_order", "shape")


def _read_exactly(f: Any, size: int) -> bytes:
    data = f.read(size)
    return data if len(data) == size else b""


def _npy_header(path: str, f: Any) -> tuple[tuple[int, ...], bool, np.dtype[Any]]:
    """The shape, order and dtype of the ``.npy`` file open as ``f``, each
    field checked; leaves ``f`` at the first byte of the data."""

    def bad(problem: str) -> FormatError:
        return FormatError(f"{path}: not a readable .npy file: {problem}")

    start = f.read(len(_NPY_MAGIC) + 2)
    if len(start) < len(_NPY_MAGIC) + 2 or not start.startswith(_NPY_MAGIC):
        got = start[: len(_NPY_MAGIC)]
        raise bad(f"the magic string is not correct; expected {_NPY_MAGIC!r}, got {got!r}")
    version = (start[-2], start[-1])
    if version not in _NPY_VERSIONS:
        raise bad(f"format version {version[0]}.{version[1]} is not supported (1.0, 2.0 and 3.0 are)")
    length_size, encoding = _NPY_VERSIONS[version]
    length_bytes = _read_exactly(f, length_size)
    if not length_bytes:
        raise bad("the file ends inside its header")
    length = int.from_bytes(length_bytes, "little")
    if length > _NPY_MAX_HEADER:
        raise bad(f"the header claims {length} bytes; an array of numbers needs far fewer")
    raw_header = _read_exactly(f, length)
    if len(raw_header) != length:
        raise bad("the file ends inside its header")
    try:
        text = raw_header.decode(encoding)
        header = ast.literal_eval(text)
    except UnicodeDecodeError:
        raise bad(f"the header is not {encoding} text") from None
    except (SyntaxError, ValueError, TypeError, MemoryError, RecursionError):
        # Headers written under Python 2 may give the shape as (5L, 3L).
        try:
            header = ast.literal_eval(re.sub(r"\b(\d+)L\b", r"\1", text))
        except (SyntaxError, ValueError, TypeError, MemoryError, RecursionError):
            raise bad("the header is not a Python dictionary literal") from None
    if not isinstance(header, dict):
        raise bad(f"the header is a {type(header).__name__}, not a dictionary")
    missing = [key for key in _NPY_KEYS if key not in header]
    if missing:
        raise bad(f"the header has no {missing[0]!r}")
    if len(header) != len(_NPY_KEYS):
        extra = sorted(repr(key) for key in header if key not in _NPY_KEYS)
        raise bad(f"the header has the unexpected key {extra[0]}")

    shape = header["shape"]
    if not isinstance(shape, tuple):
        raise bad(f"the header's shape {_shown(shape)} is not a tuple")
    for i, entry in enumerate(shape):
        if isinstance(entry, bool) or not isinstance(entry, int):
            raise bad(
                f"the header's shape {_shown(shape)} has {type(entry).__name__} "
                f"{_shown(entry)} at position {i}; its entries must be integers"
            )
        if entry < 0:
            raise bad(
                f"the header's shape {_shown(shape)} has the negative entry {_shown(entry)} at position {i}"
            )
    fortran = header["fortran_order"]
    if not isinstance(fortran, bool):
        raise bad(f"the header's fortran_order {_shown(fortran)} is not True or False")
    descr = header["descr"]
    try:
        npy_format: Any = np.lib.format  # untyped in NumPy 2.0, the last for Python 3.9
        dtype = npy_format.descr_to_dtype(descr)
    except Exception:  # whatever NumPy makes of a value it cannot read as a dtype
        raise bad(f"the header's descr {_shown(descr)} is not a known dtype") from None
    return shape, fortran, dtype


_SHOWN = reprlib.Repr()
_SHOWN.maxstring = _SHOWN.maxother = 60
_SHOWN.maxlong = 60


def _shown(value: object) -> str:
    """A header value as it is written, cut short where it is long (a header
    may hold 64 KiB): messages stay one readable line."""
    return _SHOWN.repr(value)


def _open_npy(path: str, allow_1d: bool) -> Source:
    with open_input(path) as f:
        shape, fortran, dtype = _npy_header(path, f)
        offset, size = f.tell(), os.fstat(f.fileno()).st_size
    rows, width = _check_matrix(path, shape, dtype, "the array", allow_1d)
    data, claimed = size - offset, rows * width * dtype.itemsize
    if data < claimed:
        raise FormatError(
            f"{path}: the file is shorter than its header says (truncated?): "
            f"the header's shape {shape} of {dtype} takes {claimed} bytes, "
            f"the file holds {data} after the header"
        )
    if data > claimed:
        raise FormatError(
            f"{path}: the file is longer than its header says: the header's shape "
            f"{shape} of {dtype} takes {claimed} bytes, the file holds {data} "
            "after the header"
        )
    reader = RowReader(path, offset, (rows, width), dtype, fortran=fortran and len(shape) == 2)
    return _ArraySource(path, reader, size, closer=reader.close)


def _open_hdf5(path: str, dataset: str, allow_1d: bool) -> Source:
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError(
            "reading HDF5 files needs h5py (the 'hdf5' extra): pip install h5py, "
            "or in a checkout of quillmar, pip install '.[hdf5]'"
        ) from None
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
            raise FormatError(
                f"{path}: {problem}; datasets in the file: {', '.join(names) or 'none'} "
                "(choose one with --dataset)"
            )
        what = f"dataset '{dataset}'"
        if obj.shape is None:  # a null dataspace: no shape, no values
            raise FormatError(
                f"{path}: {what} has a null dataspace (no shape and no values); expected (n, d)"
            )
        rows, width = _check_matrix(path, obj.shape, obj.dtype, what, allow_1d)
        if rows * width and _storage_absent(h5py, obj):
            raise FormatError(
                f"{path}: {what} claims shape {obj.shape} but no values were ever "
                "written to it (its storage is absent)"
            )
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


def _storage_absent(h5py: Any, dataset: Any) -> bool:
    """Whether an HDF5 dataset stored in the file itself has no storage at
    all: never written, it would read as its fill value, however large it
    claims to be. Virtual datasets and data in external files hold their
    values elsewhere and are not judged by this."""
    plist = dataset.id.get_create_plist()
    if plist.get_layout() == h5py.h5d.VIRTUAL or plist.get_external_count() > 0:
        return False
    return bool(dataset.id.get_storage_size() == 0)


def open_source(
    path: str, dataset: Optional[str] = None, role: str = "input", allow_1d: bool = False
) -> Source:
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


def size_problem(
    path: str, dimensions: int, element_size: int = 4, type_name: str = "float32"
) -> Optional[str]:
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
        return f"{path}: {size} bytes is not a whole number of {type_name} values ({element_size} bytes each)"
    values = size // element_size
    if values % dimensions == 0:
        return None
    fits = ", ".join(map(str, fitting_widths(values, dimensions)))
    unit = (
        "floats"
        if type_name == "float32"
        else f"{type_name} values of {element_size} byte{'s' if element_size != 1 else ''}"
    )
    return (
        f"{path}: {size} bytes ({values} {unit}) "
        f"is not a whole number of vectors of {dimensions} dimensions; dimensions that fit: {fits}"
    )


def open_bin(path: str, dimensions: int, stored: Optional[StoredType] = None) -> RowReader:
    """A reader of the vectors of a ``.bin`` file, once the engine has accepted
    the file (its name, type and size) for vectors of ``dimensions`` values
    of the stored type (float32 unless given), in the type's container dtype."""
    from ._index import Index

    stored = STORED_TYPES["float32"] if stored is None else stored
    with Index(path, dimensions, dtype=stored.name) as index:
        rows = index.total_vectors
    return RowReader(path, 0, (rows, dimensions), stored.container)


# --- Writing -------------------------------------------------------------------


class AtomicOutput:
    """A file written under a temporary name in the output's folder and moved
    into place with ``os.replace`` only when the ``with`` block ends cleanly;
    on any exception, including an interrupt, the temporary file is removed.
    An ``OSError`` names the output, not the temporary file.

    As ``open(path, "wb")`` would: an output that is a symbolic link is
    written through it (the link's target is replaced, in the target's
    folder), and an output that exists keeps its permission bits and, where
    the system allows it, its owner and group; a new one gets ``0o666``
    less the umask. ``size``, the bytes that will be written when known, is
    checked against the free space of the output's file system before
    anything is written.
    """

    def __init__(self, path: str, size: Optional[int] = None) -> None:
        self.path = path
        self.size = size
        self.written = 0
        self._fd = -1
        self._temp = ""
        self._target = path

    def __enter__(self) -> AtomicOutput:
        with self._naming_the_output():
            try:
                existing: Optional[os.stat_result] = os.stat(self.path)  # through links
            except FileNotFoundError:  # a new file, or a link to one
                existing = None
            if existing is not None and stat.S_ISDIR(existing.st_mode):
                raise IsADirectoryError(21, "is a folder", self.path)
            if existing is not None and not stat.S_ISREG(existing.st_mode):
                # A device or FIFO (say, a link to /dev/null) is never replaced by a file.
                raise OSError(errno.ENODEV, "not a regular file", self.path)
            # The file a link points to is the one replaced, as open() writes it.
            self._target = os.path.realpath(self.path)
            folder = os.path.dirname(self._target)
            if self.size is not None:
                self._check_free_space(folder)
            self._fd, self._temp = tempfile.mkstemp(
                dir=folder, prefix=f".{os.path.basename(self._target)}.", suffix=".tmp"
            )
        try:
            if existing is not None:
                _take_owner_and_mode(self._fd, existing)
            else:  # mkstemp makes the file private (0600); give it what open() would
                umask = os.umask(0)
                os.umask(umask)
                os.fchmod(self._fd, 0o666 & ~umask)
        except BaseException:
            self._discard()
            raise
        return self

    def _check_free_space(self, folder: str) -> None:
        try:
            fs = os.statvfs(folder)
        except OSError:  # a file system that does not say: the writes will tell
            return
        free = fs.f_bavail * fs.f_frsize
        if self.size is not None and self.size > free:
            raise OSError(
                errno.ENOSPC,
                f"the output takes {self.size} bytes, but its file system has {free} bytes free",
                self.path,
            )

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
                os.replace(self._temp, self._target)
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


def _take_owner_and_mode(fd: int, previous: os.stat_result) -> None:
    """Gives the new file behind ``fd`` the owner, group and permission bits
    of the file it replaces: the owner and group as far as the system lets
    this process set them (root: both; others: a group they belong to), then
    the bits (after the owner, since a change of owner clears set-user-ID)."""
    for uid, gid in ((previous.st_uid, previous.st_gid), (-1, previous.st_gid)):
        try:
            os.fchown(fd, uid, gid)
            break
        except PermissionError:
            continue
    os.fchmod(fd, stat.S_IMODE(previous.st_mode))
