"""The input formats of ``convert`` and ``add``: one table from file
extension to format name and opener. A new format is one opener and one row
of ``_FORMATS``."""

from __future__ import annotations

import ast
import os
import re
import reprlib
import stat
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._files import FormatError, RowReader, Source, open_input

__all__ = ["INPUT_FORMATS", "input_format", "open_source"]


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


def _open_fvecs(path: str, dataset: Optional[str], allow_1d: bool) -> Source:
    return _FvecsSource(path)


def _open_npy_file(path: str, dataset: Optional[str], allow_1d: bool) -> Source:
    return _open_npy(path, allow_1d)


def _open_hdf5_file(path: str, dataset: Optional[str], allow_1d: bool) -> Source:
    return _open_hdf5(path, dataset or "train", allow_1d)


_Opener = Callable[[str, Optional[str], bool], Source]
#: Every input format: extension (any case) -> (format name, opener).
_FORMATS: Dict[str, Tuple[str, _Opener]] = {
    ".npy": ("npy", _open_npy_file),
    ".fvecs": ("fvecs", _open_fvecs),
    ".h5": ("hdf5", _open_hdf5_file),
    ".hdf5": ("hdf5", _open_hdf5_file),
}
#: Input formats by file extension (any case).
INPUT_FORMATS = {ext: name for ext, (name, _) in _FORMATS.items()}
_SUPPORTED = ", ".join(list(_FORMATS)[:-1]) + " or " + list(_FORMATS)[-1]


def input_format(path: str, role: str = "input") -> str:
    """The format of an input file by its extension: "npy", "fvecs" or "hdf5"."""
    ext = os.path.splitext(path)[1]
    fmt = INPUT_FORMATS.get(ext.lower())
    if fmt is None:
        got = f"'{ext}'" if ext else "no extension"
        raise FormatError(f"{path}: unsupported {role} format ({got}); expected {_SUPPORTED}")
    return fmt


def open_source(
    path: str, dataset: Optional[str] = None, role: str = "input", allow_1d: bool = False
) -> Source:
    """The vectors of a ``.npy``, ``.fvecs`` or HDF5 file (``dataset`` names
    the HDF5 dataset, "train" by default). ``role`` names the file in messages
    ("input", "query file"); ``allow_1d`` reads a 1-D array as one vector.
    What is not a regular file (a directory, a FIFO, a device) is refused as
    :func:`open_input` refuses it, before its name is looked at."""
    _refuse_other_than_a_file(path)
    input_format(path, role)
    _, opener = _FORMATS[os.path.splitext(path)[1].lower()]
    return opener(path, dataset, allow_1d)
