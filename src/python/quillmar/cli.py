"""The ``quillmar`` command line: turn embeddings into a ``.bin`` file, look
into one, and search it.

    quillmar convert vectors.npy vectors.bin
    quillmar info vectors.bin --dimensions 384
    quillmar search vectors.bin --dimensions 384 --query-file queries.npy --json

Every failure is one line on standard error and exit status 1 (2 for a usage
error, 130 for an interrupt). ``convert`` writes to a temporary file beside the
output and moves it into place only once every vector is written, so the
output name never holds a partial file.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import tempfile
import threading
from typing import Any, Callable, Iterator, NoReturn, Optional, Sequence

import numpy as np
import numpy.typing as npt
from tqdm import tqdm  # type: ignore[import-untyped]

# Output bytes converted or scanned per step: bounds the memory a conversion
# needs whatever the size of its input.
_CHUNK_BYTES = 32 * 2**20
# Inputs larger than this get a progress bar on standard error.
_PROGRESS_MIN_BYTES = 100 * 10**6

_EXIT_ERROR = 1
_EXIT_INTERRUPTED = 130
_EXIT_TERMINATED = 128 + signal.SIGTERM

_INPUT_FORMATS = {".npy": "npy", ".fvecs": "fvecs", ".h5": "hdf5", ".hdf5": "hdf5"}
_SUPPORTED = ".npy, .fvecs, .h5 or .hdf5"
_METRICS = ("cosine", "euclidean", "dot_product")


class CliError(Exception):
    """A failure the user can act on; its message is printed as it is."""


class _Terminated(BaseException):
    """Raised by the SIGTERM handler so that a conversion cleans up as on Ctrl-C."""


# --- Reading vectors -------------------------------------------------------


class _RowReader:
    """A matrix stored in a file from byte ``offset`` on, in C or Fortran order,
    sliced by rows like an array. It reads with positional reads rather than
    through a mapping, so that a file that shrinks while it is read is an error
    and not a crash (a mapped read past the end raises SIGBUS)."""

    def __init__(self, path: str, offset: int, shape: tuple[int, int], dtype: np.dtype[Any],
                 fortran: bool = False) -> None:
        self.path = path
        self.shape = shape
        self.dtype = dtype
        self._offset = offset
        self._fortran = fortran
        self._file = open(path, "rb", buffering=0)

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
                raise CliError(f"{self.path}: the file is shorter than it was when opened "
                               "(was it changed while being read?)")
            done += n

    def close(self) -> None:
        self._file.close()


class _Source:
    """A matrix of vectors in some file, read in row ranges as little-endian float32."""

    def __init__(self, path: str, rows: int, width: int, nbytes: int) -> None:
        self.path = path
        self.rows = rows
        self.width = width
        self.nbytes = nbytes  # size of the input, for the progress bar
        self.overflowed = 0  # finite inputs that became infinite in float32

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        raise NotImplementedError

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


class _ArraySource(_Source):
    """Rows of a 2-D array-like: a memory-mapped ``.npy`` or an HDF5 dataset."""

    def __init__(self, path: str, array: Any, nbytes: int,
                 closer: Optional[Callable[[], None]] = None) -> None:
        rows, width = array.shape
        super().__init__(path, rows, width, nbytes)
        self._array = array
        self._closer = closer

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        return self._to_float32(np.asarray(self._array[start:stop]))

    def close(self) -> None:
        self._array = None
        if self._closer is not None:
            self._closer()
            self._closer = None


class _FvecsSource(_Source):
    """``.fvecs`` records: an int32 width, then that many float32 values."""

    def __init__(self, path: str) -> None:
        nbytes = os.path.getsize(path)
        if nbytes < 4:
            raise CliError(f"{path}: too short for an .fvecs file ({nbytes} bytes)")
        with open(path, "rb") as f:
            width = int(np.frombuffer(f.read(4), dtype="<i4")[0])
        if width <= 0:
            raise CliError(f"{path}: record 0 gives the width {width}; a width must be positive")
        record = 4 * (width + 1)
        rows, self._tail = divmod(nbytes, record)
        if rows == 0:
            raise CliError(f"{path}: the file ends inside record 0 "
                           f"({nbytes} bytes, a record of width {width} takes {record})")
        super().__init__(path, rows, width, nbytes)
        self._records = _RowReader(path, 0, (rows, width + 1), np.dtype("<i4"))

    def read(self, start: int, stop: int) -> npt.NDArray[Any]:
        records = self._records[start:stop]
        bad = np.flatnonzero(records[:, 0] != self.width)
        if bad.size:
            i = start + int(bad[0])
            raise CliError(f"{self.path}: record {i} (counting from 0) has width "
                           f"{int(records[bad[0], 0])}, but the first record has width {self.width}")
        if stop == self.rows and self._tail:
            raise CliError(f"{self.path}: the file ends inside record {self.rows} "
                           f"({self._tail} bytes left over after {self.rows} records of width {self.width})")
        return self._to_float32(records[:, 1:].view("<f4"))

    def close(self) -> None:
        self._records.close()


def _input_format(path: str, role: str) -> str:
    ext = os.path.splitext(path)[1]
    fmt = _INPUT_FORMATS.get(ext.lower())
    if fmt is None:
        got = f"'{ext}'" if ext else "no extension"
        raise CliError(f"{path}: unsupported {role} format ({got}); expected {_SUPPORTED}")
    return fmt


def _check_matrix(path: str, shape: tuple[int, ...], dtype: np.dtype[Any], what: str,
                  allow_1d: bool) -> tuple[int, int]:
    if dtype.kind not in "fiu" or dtype.fields is not None:
        raise CliError(f"{path}: {what} has dtype {dtype}; expected real floats or integers")
    if allow_1d and len(shape) == 1:
        shape = (1, shape[0])
    if len(shape) != 2:
        expected = "(n, d) or (d,)" if allow_1d else "(n, d)"
        raise CliError(f"{path}: {what} has shape {shape}; expected {expected}")
    if shape[1] == 0:
        raise CliError(f"{path}: {what} has shape {shape}; vectors of width 0 cannot be stored")
    return shape[0], shape[1]


def _open_npy(path: str, allow_1d: bool) -> _Source:
    npy: Any = np.lib.format  # typed in some NumPy releases, not in others
    with open(path, "rb") as f:
        try:
            version = npy.read_magic(f)
            if version == (1, 0):
                shape, fortran, dtype = npy.read_array_header_1_0(f)
            elif version in ((2, 0), (3, 0)):  # 3.0 differs in text encoding only
                shape, fortran, dtype = npy.read_array_header_2_0(f)
            else:
                raise ValueError(f"format version {version[0]}.{version[1]} is not supported")
        except ValueError as e:
            raise CliError(f"{path}: not a readable .npy file: {e}") from None
        offset, size = f.tell(), os.fstat(f.fileno()).st_size
    rows, width = _check_matrix(path, shape, dtype, "the array", allow_1d)
    if size < offset + rows * width * dtype.itemsize:
        raise CliError(f"{path}: the file is shorter than its header says (truncated?)")
    reader = _RowReader(path, offset, (rows, width), dtype, fortran=fortran and len(shape) == 2)
    return _ArraySource(path, reader, size, closer=reader.close)


def _open_hdf5(path: str, dataset: str, allow_1d: bool) -> _Source:
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError:
        raise CliError("reading HDF5 files needs h5py, from the 'hdf5' extra: "
                       "pip install 'quillmar[hdf5]'") from None
    with open(path, "rb"):  # a missing or unreadable file is reported as the OS says
        pass
    try:
        f = h5py.File(path, "r")
    except OSError as e:
        raise CliError(f"{path}: not a readable HDF5 file: {str(e).splitlines()[0]}") from None
    try:
        obj = f.get(dataset)
        if not isinstance(obj, h5py.Dataset):
            names: list[str] = []
            f.visititems(lambda name, o: names.append(name) if isinstance(o, h5py.Dataset) else None)
            problem = f"no dataset '{dataset}'" if obj is None else f"'{dataset}' is not a dataset"
            raise CliError(f"{path}: {problem}; datasets in the file: {', '.join(names) or 'none'} "
                           "(choose one with --dataset)")
        rows, width = _check_matrix(path, obj.shape, obj.dtype, f"dataset '{dataset}'", allow_1d)
        array = obj if obj.ndim == 2 else obj[()].reshape(rows, width)
        return _ArraySource(path, array, obj.size * obj.dtype.itemsize, closer=f.close)
    except BaseException:
        f.close()
        raise


def _open_source(path: str, dataset: str, role: str, allow_1d: bool = False) -> _Source:
    fmt = _input_format(path, role)
    if fmt == "npy":
        return _open_npy(path, allow_1d)
    if fmt == "fvecs":
        return _FvecsSource(path)
    return _open_hdf5(path, dataset, allow_1d)


# --- Writing a .bin file ---------------------------------------------------


def _check_bin_name(path: str) -> None:
    # The same rule as the engine's: the last component ends in ".bin", exactly.
    if os.path.splitext(path)[1] != ".bin":
        raise CliError(f"{path}: the name of a vectors file must end in .bin")


class _AtomicOutput:
    """A file written under a temporary name in the output's folder and moved
    into place with ``os.replace`` only when the ``with`` block ends cleanly;
    on any exception, including an interrupt, the temporary file is removed."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.written = 0
        self._fd = -1
        self._temp = ""

    def __enter__(self) -> _AtomicOutput:
        folder = os.path.dirname(os.path.abspath(self.path))
        if os.path.isdir(self.path):
            raise CliError(f"{self.path}: is a folder")
        with self._naming_the_output():
            self._fd, self._temp = tempfile.mkstemp(
                dir=folder, prefix=f".{os.path.basename(self.path)}.", suffix=".tmp")
        # mkstemp makes the file private (0600); give it what open() would.
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(self._fd, 0o666 & ~umask)
        return self

    def write(self, block: npt.NDArray[Any]) -> None:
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


def _progress(total: int, quiet: bool, desc: str) -> tqdm:
    return tqdm(total=total, desc=desc, unit="B", unit_scale=True, unit_divisor=1024,
                file=sys.stderr, leave=True, dynamic_ncols=True,
                disable=quiet or total <= _PROGRESS_MIN_BYTES)


def _row_ranges(rows: int, width: int) -> Iterator[tuple[int, int]]:
    step = max(1, _CHUNK_BYTES // (4 * width))
    for start in range(0, rows, step):
        yield start, min(rows, start + step)


def _warn(message: str) -> None:
    print(f"quillmar: warning: {message}", file=sys.stderr)


def _run_convert(args: argparse.Namespace) -> None:
    if args.dataset is not None and _input_format(args.input, "input") != "hdf5":
        args.parser.error("--dataset applies to HDF5 input only")
    _check_bin_name(args.output)
    source = _open_source(args.input, args.dataset or "train", "input")
    try:
        if source.rows == 0:
            raise CliError(f"{args.input}: holds no vectors; a .bin file needs at least one")
        with _AtomicOutput(args.output) as out, \
                _progress(source.nbytes, args.quiet, "converting") as bar:
            done = 0
            for start, stop in _row_ranges(source.rows, source.width):
                out.write(source.read(start, stop))
                now = source.nbytes * stop // source.rows
                bar.update(now - done)
                done = now
    finally:
        source.close()
    if source.overflowed:
        _warn(f"{source.overflowed} values beyond the float32 range became infinite")
    print(f"wrote {args.output}: {source.rows} vectors of {source.width} dimensions "
          f"({out.written} bytes); open it with dimensions={source.width}")


# --- Reading a .bin file ---------------------------------------------------


def _divisors_near(total: int, width: int, limit: int = 12) -> list[int]:
    """The widths up to 65536 that divide ``total`` floats, at most ``limit``
    of them, the ones nearest ``width`` (by ratio) kept."""
    found = [d for d in range(1, min(total, 65536) + 1) if total % d == 0]
    found.sort(key=lambda d: abs(np.log(d / width)))
    return sorted(found[:limit])


def _open_bin(path: str, dimensions: int) -> _RowReader:
    """A reader of the vectors of a ``.bin`` file, after the engine's checks
    (with messages that say what to do)."""
    _check_bin_name(path)
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
    if size == 0:
        raise CliError(f"{path}: the file is empty")
    if size % 4:
        raise CliError(f"{path}: {size} bytes is not a whole number of float32 values (4 bytes each)")
    floats = size // 4
    if floats % dimensions:
        fits = ", ".join(map(str, _divisors_near(floats, dimensions)))
        raise CliError(f"{path}: {size} bytes ({floats} floats) is not a whole number of vectors "
                       f"of {dimensions} dimensions; dimensions that fit: {fits}")
    return _RowReader(path, 0, (floats // dimensions, dimensions), np.dtype("<f4"))


def _run_info(args: argparse.Namespace) -> None:
    vectors = _open_bin(args.file, args.dimensions)
    rows, width = vectors.shape
    nbytes = rows * width * 4
    nan = posinf = neginf = 0
    try:
        with _progress(nbytes, args.quiet, "scanning") as bar:
            for start, stop in _row_ranges(rows, width):
                block = vectors[start:stop]
                if start == 0:
                    first = block[0]
                nan += int(np.count_nonzero(np.isnan(block)))
                inf = np.isinf(block)
                if inf.any():
                    pos = int(np.count_nonzero(inf & (block > 0)))
                    posinf += pos
                    neginf += int(np.count_nonzero(inf)) - pos
                bar.update(block.nbytes)
    finally:
        vectors.close()
    shown = ", ".join(str(v) for v in first[:8])  # the shortest text of each float32
    if width > 8:
        shown += f", ... ({width} values)"
    bad = nan + posinf + neginf
    detail = f" (NaN {nan}, +inf {posinf}, -inf {neginf})" if bad else ""
    print(f"file:        {args.file}\n"
          f"vectors:     {rows}\n"
          f"dimensions:  {width}\n"
          f"size:        {nbytes} bytes\n"
          f"first:       [{shown}]\n"
          f"non-finite:  {bad}{detail}")


# --- Searching -------------------------------------------------------------


def _parse_query(text: str) -> npt.NDArray[Any]:
    values = []
    for i, item in enumerate(text.split(",")):
        try:
            values.append(float(item))
        except ValueError:
            raise CliError(f"--query: value {i} ('{item.strip()}') is not a number") from None
    return np.asarray(values, dtype=np.float64)


def _read_queries(args: argparse.Namespace) -> npt.NDArray[Any]:
    if args.query is not None:
        queries = _parse_query(args.query)[np.newaxis, :]
        where = "--query"
    else:
        source = _open_source(args.query_file, args.dataset or "test", "query file", allow_1d=True)
        try:
            queries = source.read(0, source.rows)
        finally:
            source.close()
        where = args.query_file
    if queries.shape[1] != args.dimensions:
        raise CliError(f"{where}: queries have {queries.shape[1]} values, "
                       f"but the file's vectors have {args.dimensions}")
    # Through float64, as the engine converts a Python float: the same float32
    # query, and so the same scores, as a call to vector_search.
    return queries.astype(np.float64).astype(np.float32)


def _json_number(value: float) -> str:
    if value != value:
        return "null"
    if value in (float("inf"), float("-inf")):
        return "1e999" if value > 0 else "-1e999"  # valid JSON that reads back as infinity
    return repr(value)


def _print_results(ids: npt.NDArray[Any], scores: npt.NDArray[Any], as_json: bool) -> None:
    write = sys.stdout.write
    for q in range(ids.shape[0]):
        row_ids = [int(i) for i in ids[q]]
        row_scores = [float(s) for s in scores[q]]
        if as_json:
            write('{"ids": [' + ", ".join(map(str, row_ids)) + '], "scores": ['
                  + ", ".join(map(_json_number, row_scores)) + "]}\n")
            continue
        if q:
            write("\n")
        texts = [repr(s) for s in row_scores]
        index_width = max([5] + [len(str(i)) for i in row_ids])
        write(f"query {q}\n{'rank':>4}  {'index':>{index_width}}  score\n")
        for rank, (i, text) in enumerate(zip(row_ids, texts), start=1):
            write(f"{rank:>4}  {i:>{index_width}}  {text}\n")


def _run_search(args: argparse.Namespace) -> None:
    if args.dataset is not None and (
            args.query_file is None or _input_format(args.query_file, "query file") != "hdf5"):
        args.parser.error("--dataset applies to an HDF5 --query-file only")
    _open_bin(args.file, args.dimensions).close()  # clear messages for the common mistakes
    queries = _read_queries(args)
    if queries.shape[0] == 0:
        return
    from quillmar import Index

    with Index(args.file, args.dimensions) as index:
        ids, scores = index.search(queries, k=args.k, metric=args.metric, threads=args.threads)
    _print_results(ids, scores, args.json)


# --- Arguments -------------------------------------------------------------


def _int_at_least(low: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"{value} is below {low}")
        return value

    return parse


class _HelpFormatter(argparse.HelpFormatter):
    """Wraps paragraphs, but keeps indented lines (the examples) as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return "\n\n".join(
            paragraph if "\n  " in paragraph else super(_HelpFormatter, self)._fill_text(paragraph, width, indent)
            for paragraph in text.split("\n\n"))


def _parser() -> argparse.ArgumentParser:
    def example(text: str) -> str:
        return "example:\n  " + text

    parser = argparse.ArgumentParser(
        prog="quillmar",
        description="Convert, inspect and search files of float32 vectors (.bin).",
        epilog="Run 'quillmar COMMAND --help' for the options and an example of each command.")
    try:
        from quillmar import __version__
    except ImportError:  # the native module is missing: convert and info still work
        __version__ = "unknown"
    parser.add_argument("--version", action="version", version=f"quillmar {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    formatter = _HelpFormatter

    convert = commands.add_parser(
        "convert", formatter_class=formatter, help="write vectors from .npy, .fvecs or HDF5 to a .bin file",
        description="Write the vectors of INPUT to OUTPUT as little-endian float32, back to back. "
                    "The format of INPUT comes from its extension: .npy (a 2-D array of any real "
                    "dtype), .fvecs, or .h5/.hdf5 (HDF5, needs the 'hdf5' extra). The width is "
                    "printed at the end: pass it as --dimensions to the other commands.",
        epilog=example("quillmar convert sift-128-euclidean.hdf5 sift.bin --dataset train"))
    convert.add_argument("input", metavar="INPUT", help="a .npy, .fvecs, .h5 or .hdf5 file")
    convert.add_argument("output", metavar="OUTPUT.bin", help="the file to write (replaced if it exists)")
    convert.add_argument("--dataset", metavar="NAME", help="HDF5 dataset to read (default: train)")
    convert.add_argument("--quiet", action="store_true", help="no progress bar")
    convert.set_defaults(run=_run_convert, parser=convert)

    info = commands.add_parser(
        "info", formatter_class=formatter, help="count the vectors of a .bin file and check its values",
        description="Print the number of vectors, the size, the first values of the first vector "
                    "and the number of NaN and infinite values. When the width does not fit the "
                    "file size, the error lists widths that do.",
        epilog=example("quillmar info vectors.bin --dimensions 384"))
    info.add_argument("file", metavar="FILE.bin")
    info.add_argument("--dimensions", "-d", type=_int_at_least(1), required=True, metavar="D",
                      help="values per vector")
    info.add_argument("--quiet", action="store_true", help="no progress bar")
    info.set_defaults(run=_run_info, parser=info)

    search = commands.add_parser(
        "search", formatter_class=formatter, help="find the nearest vectors to one or more queries",
        description="Score every vector of FILE.bin against each query and print the best K: "
                    "a table of rank, index and score per query, or with --json one line per "
                    'query, {"ids": [...], "scores": [...]}, each score the float32 value written '
                    "so that it reads back exactly (NaN as null, infinity as 1e999). Write a "
                    "query that starts with a minus sign as --query=-0.5,...",
        epilog=example("quillmar search vectors.bin --dimensions 4 --query=-0.5,0.1,0.2,0.3 -k 3 "
                       "--metric cosine"))
    search.add_argument("file", metavar="FILE.bin")
    search.add_argument("--dimensions", "-d", type=_int_at_least(1), required=True, metavar="D",
                        help="values per vector")
    queries = search.add_mutually_exclusive_group(required=True)
    queries.add_argument("--query", metavar="V1,V2,...", help="one query: D comma-separated numbers")
    queries.add_argument("--query-file", metavar="Q.npy",
                         help="queries in a .npy (shape (n, D) or (D,)), .fvecs or HDF5 file")
    search.add_argument("--dataset", metavar="NAME",
                        help="HDF5 dataset of the queries (default: test)")
    search.add_argument("-k", type=_int_at_least(0), default=10, metavar="K",
                        help="matches per query (default: 10)")
    search.add_argument("--metric", choices=_METRICS, default="dot_product",
                        help="scoring rule (default: dot_product)")
    search.add_argument("--threads", type=_int_at_least(1), metavar="N",
                        help="threads to score with (default: every CPU available)")
    search.add_argument("--json", action="store_true", help="JSON lines instead of a table")
    search.set_defaults(run=_run_search, parser=search)
    return parser


# --- Entry -----------------------------------------------------------------


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        where = f"{error.filename}: " if error.filename else ""
        return f"{where}{error.strerror}"
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(error, (CliError, ValueError, TypeError, RuntimeError)):
        return str(error)
    return f"{type(error).__name__}: {error}"


def _fail(message: str) -> None:
    print(f"quillmar: error: {' '.join(message.split())}", file=sys.stderr)


def _on_sigterm(signum: int, frame: object) -> NoReturn:
    raise _Terminated


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line with ``argv`` (default ``sys.argv[1:]``); returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)  # exits with status 2 on a usage error
    on_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _on_sigterm) if on_main_thread else None
    try:
        args.run(args)
        sys.stdout.flush()
        return 0
    except KeyboardInterrupt:
        print("quillmar: interrupted", file=sys.stderr)
        return _EXIT_INTERRUPTED
    except _Terminated:
        print("quillmar: terminated", file=sys.stderr)
        return _EXIT_TERMINATED
    except BrokenPipeError:
        # The reader of our output went away (`| head`): stop quietly, and keep
        # the interpreter from failing again when it flushes at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return _EXIT_ERROR
    except Exception as error:
        _fail(_describe(error))
        return _EXIT_ERROR
    finally:
        if on_main_thread:
            signal.signal(signal.SIGTERM, previous)
