"""The ``quillmar`` command line: turn embeddings into a ``.bin`` file, look
into one, and search it.

    quillmar convert vectors.npy vectors.bin
    quillmar info vectors.bin --dimensions 384
    quillmar search vectors.bin --dimensions 384 --query-file queries.npy --json

Every failure is one line on standard error and exit status 1 (2 for a usage
error, 130 for an interrupt). ``convert`` writes to a temporary file beside the
output and moves it into place only once every vector is written, so the
output name never holds a partial file. Its closing line is not part of the
work: when standard output cannot take it (a full disk), that is a warning
on standard error and the exit status stays 0.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
import contextlib
from typing import Any, Callable, Iterator, NoReturn, Optional, Sequence

import numpy as np
import numpy.typing as npt
from tqdm import tqdm  # type: ignore[import-untyped]

from .checks import METRIC_NAMES, metric_choices, thread_count, threshold_value
from .dtypes import STORED_TYPES, StoredType, ValueRefused, encode, stored_type, widen
from .io import AtomicOutput, check_bin_name, input_format, open_bin, open_source, row_ranges
from . import _cli_collection

# Output bytes converted or scanned per step: bounds the memory a conversion
# needs whatever the size of its input.
_CHUNK_BYTES = 32 * 2**20
# Inputs larger than this get a progress bar on standard error.
_PROGRESS_MIN_BYTES = 100 * 10**6

_EXIT_ERROR = 1
_EXIT_INTERRUPTED = 130
_EXIT_TERMINATED = 128 + signal.SIGTERM

# Each metric's first name in the table: what --metric passes on.
_CANONICAL = {metric: name for name, metric in reversed(METRIC_NAMES.items())}


class CliError(Exception):
    """A failure the user can act on; its message is printed as it is."""


@contextlib.contextmanager
def _naming(path: str) -> Iterator[None]:
    """Puts the file's name in front of an engine's refusal that lacks it (the
    engine's rules for a vectors file: its name, type and size)."""
    try:
        yield
    except (RuntimeError, ValueError) as error:
        if str(error).startswith(f"{path}: "):
            raise
        raise CliError(f"{path}: {error}") from None


class _Terminated(BaseException):
    """Raised by the SIGTERM handler so that a conversion cleans up as on Ctrl-C."""


def _progress(total: int, quiet: bool, desc: str) -> tqdm:
    return tqdm(
        total=total,
        desc=desc,
        unit="B",
        unit_scale=True,
        unit_divisor=1000,
        file=sys.stderr,
        leave=True,
        dynamic_ncols=True,
        disable=quiet or total <= _PROGRESS_MIN_BYTES,
    )


def _warn(message: str) -> None:
    print(f"quillmar: warning: {message}", file=sys.stderr)


def _run_convert(args: argparse.Namespace) -> None:
    if args.dataset is not None and input_format(args.input, "input") != "hdf5":
        args.parser.error("--dataset applies to HDF5 input only")
    with _naming(args.output):
        check_bin_name(args.output)
    source = open_source(args.input, args.dataset, "input")
    try:
        if source.rows == 0:
            raise CliError(f"{args.input}: holds no vectors; a .bin file needs at least one")
        stored: StoredType = args.dtype
        # A value the stored type cannot hold ends the conversion: the
        # temporary output is removed and an existing output stays as it was.
        with (
            AtomicOutput(args.output, size=stored.itemsize * source.rows * source.width) as out,
            _progress(source.nbytes, args.quiet, "converting") as bar,
        ):
            done = 0
            for start, stop in row_ranges(source.rows, source.width, _CHUNK_BYTES):
                try:
                    out.write(encode(source.values(start, stop), stored, first_row=start))
                except ValueRefused as error:
                    raise CliError(f"{args.input}: {error}; nothing was written") from None
                now = source.nbytes * stop // source.rows
                bar.update(now - done)
                done = now
    finally:
        source.close()
    how = f"dimensions={source.width}"
    if stored.name != "float32":
        how += f", dtype='{stored.name}'"
    _print_summary(
        f"wrote {args.output}: {source.rows} vectors of {source.width} dimensions "
        f"({out.written} bytes); open it with {how}"
    )


def _print_summary(text: str) -> None:
    """Prints the closing line of a command whose work is done: a standard
    output that cannot take it (a full disk, a closed pipe) is a warning, not
    a failure of the work."""
    try:
        print(text)
        sys.stdout.flush()
    except OSError as error:
        # Nothing more goes to this output, not even the interpreter's flush at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        if not isinstance(error, BrokenPipeError):  # a reader that went away wants nothing
            _warn(f"the summary could not be printed: {error.strerror or error}")


# --- Reading a .bin file ---------------------------------------------------


def _run_info(args: argparse.Namespace) -> None:
    if _cli_collection.is_collection(args.file):
        return _cli_collection.run_info(args)
    _require_dimensions(args)
    stored: StoredType = args.dtype
    with _naming(args.file):
        vectors = open_bin(args.file, args.dimensions, stored)
    rows, width = vectors.shape
    nbytes = rows * width * stored.itemsize
    nan = posinf = neginf = 0
    try:
        with _progress(nbytes, args.quiet, "scanning") as bar:
            for start, stop in row_ranges(rows, width, _CHUNK_BYTES):
                raw = vectors[start:stop]
                block = widen(raw, stored)  # the values a search scores
                if start == 0:
                    first = block[0]
                nan += int(np.count_nonzero(np.isnan(block)))
                inf = np.isinf(block)
                if inf.any():
                    pos = int(np.count_nonzero(inf & (block > 0)))
                    posinf += pos
                    neginf += int(np.count_nonzero(inf)) - pos
                bar.update(raw.nbytes)
    finally:
        vectors.close()
    shown = ", ".join(str(v) for v in first[:8])  # the shortest text of each float32
    if width > 8:
        shown += f", ... ({width} values)"
    bad = nan + posinf + neginf
    detail = f" (NaN {nan}, +inf {posinf}, -inf {neginf})" if bad else ""
    kind = "" if stored.name == "float32" else f"dtype:       {stored.name}\n"
    print(
        f"file:        {args.file}\n"
        f"vectors:     {rows}\n"
        f"dimensions:  {width}\n"
        f"{kind}"
        f"size:        {nbytes} bytes\n"
        f"first:       [{shown}]\n"
        f"non-finite:  {bad}{detail}"
    )


# --- Searching -------------------------------------------------------------


class _Overflow(Exception):
    """A query value beyond the float32 range: a usage error (exit status 2)."""


_FLOAT32_MAX = str(np.finfo(np.float32).max)  # 3.4028235e+38


def _parse_query(text: str) -> npt.NDArray[Any]:
    values = []
    items = text.split(",")
    for i, item in enumerate(items):
        try:
            values.append(float(item))
        except ValueError:
            raise CliError(f"--query: value {i} ('{item.strip()}') is not a number") from None
    array = np.asarray(values, dtype=np.float64)
    for bad in np.flatnonzero(_overflows(array) | (np.isinf(array) & ~_typed_infinity(items))):
        raise _Overflow(
            f"--query: value {bad} ('{items[bad].strip()}') is beyond the float32 range "
            f"(largest {_FLOAT32_MAX})"
        )
    return array


def _typed_infinity(items: list[str]) -> npt.NDArray[np.bool_]:
    """Which items spell an infinity ("inf", "-Infinity", ...) rather than a
    number too large for a double."""
    return np.array([item.strip().lstrip("+-").lower() in ("inf", "infinity") for item in items])


def _overflows(values: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Which finite values round to an infinity in float32 (through a double,
    as the engine converts a Python float)."""
    with np.errstate(over="ignore"):
        rounded = values.astype(np.float64).astype(np.float32)
    overflowed: npt.NDArray[np.bool_] = np.isinf(rounded) & np.isfinite(values)
    return overflowed


def _read_queries(args: argparse.Namespace) -> npt.NDArray[Any]:
    if args.query is not None:
        queries = _parse_query(args.query)[np.newaxis, :]
        where = "--query"
    else:
        source = open_source(args.query_file, args.dataset or "test", "query file", allow_1d=True)
        try:
            queries = source.values(0, source.rows)
        finally:
            source.close()
        where = args.query_file
        for q, i in zip(*np.nonzero(_overflows(queries))):
            raise _Overflow(
                f"{where}: query {q}, value {i} ({queries[q, i]}) is beyond the "
                f"float32 range (largest {_FLOAT32_MAX})"
            )
    if queries.shape[1] != args.dimensions:
        raise CliError(
            f"{where}: queries have {queries.shape[1]} values, but the file's vectors have {args.dimensions}"
        )
    # Through float64, as the engine converts a Python float: the same float32
    # query, and so the same scores, as a call to vector_search.
    return queries.astype(np.float64).astype(np.float32)


def _json_number(value: float) -> str:
    if value != value:
        return "null"
    if value in (float("inf"), float("-inf")):
        return "1e999" if value > 0 else "-1e999"  # valid JSON that reads back as infinity
    return repr(value)


def _print_results(ids: Any, scores: Any, as_json: bool, label: str = "index") -> None:
    """Each query's row of ids and scores (a 2-D array of rows, or a list of
    rows of any lengths); `label` heads the ids' column of the table."""
    write = sys.stdout.write
    for q in range(len(ids)):
        row_ids = [int(i) for i in ids[q]]
        row_scores = [float(s) for s in scores[q]]
        if as_json:
            write(
                '{"ids": ['
                + ", ".join(map(str, row_ids))
                + '], "scores": ['
                + ", ".join(map(_json_number, row_scores))
                + "]}\n"
            )
            continue
        if q:
            write("\n")
        texts = [repr(s) for s in row_scores]
        index_width = max([5] + [len(str(i)) for i in row_ids])
        write(f"query {q}\n{'rank':>4}  {label:>{index_width}}  score\n")
        for rank, (i, text) in enumerate(zip(row_ids, texts), start=1):
            if i < 0:  # padding of a query with fewer allowed rows than k
                break
            write(f"{rank:>4}  {i:>{index_width}}  {text}\n")


def _run_search(args: argparse.Namespace) -> None:
    if args.dataset is not None and (
        args.query_file is None or input_format(args.query_file, "query file") != "hdf5"
    ):
        args.parser.error("--dataset applies to an HDF5 --query-file only")
    if _cli_collection.is_collection(args.file):
        return _cli_collection.run_search(args, _queries_or_usage_error, _print_results)
    if args.where is not None:
        args.parser.error("--where applies to a collection (a directory) only")
    _require_dimensions(args)
    from quillmar import Index

    with _naming(args.file):
        index = Index(args.file, args.dimensions, dtype=args.dtype)
    with index:  # the file's faults come before the queries'
        try:
            queries = _read_queries(args)
        except _Overflow as error:
            args.parser.error(str(error))
        if queries.shape[0] == 0:
            return
        ids: Any  # a 2-D array of rows, or a list of rows of any lengths
        scores: Any
        if args.within is not None:
            lims, found, found_scores = index.range_search(
                queries, args.within, metric=args.metric, threads=args.threads
            )
            ids = [found[lims[q] : lims[q + 1]] for q in range(queries.shape[0])]
            scores = [found_scores[lims[q] : lims[q + 1]] for q in range(queries.shape[0])]
        else:
            ids, scores = index.search(queries, k=args.k, metric=args.metric, threads=args.threads)
    _print_results(ids, scores, args.json)


def _queries_or_usage_error(args: argparse.Namespace) -> npt.NDArray[Any]:
    try:
        return _read_queries(args)
    except _Overflow as error:
        parser: argparse.ArgumentParser = args.parser
        parser.error(str(error))


def _require_dimensions(args: argparse.Namespace) -> None:
    """--dimensions is optional for a collection, which records its own."""
    if args.dimensions is None:
        args.parser.error("the following arguments are required: --dimensions/-d")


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


def _metric(text: str) -> str:
    """A metric's name or alias in any case, as the first name of its metric."""
    metric = METRIC_NAMES.get(text.lower())
    if metric is None:
        raise argparse.ArgumentTypeError(
            f"invalid choice: '{text}' (choose from {metric_choices()}, in any case)"
        )
    return _CANONICAL[metric]


def _threshold(text: str) -> float:
    try:
        return float(threshold_value(float(text)))
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None


def _dtype(text: str) -> StoredType:
    """A stored type's name, in any case."""
    found = STORED_TYPES.get(text.lower())
    if found is None:
        raise argparse.ArgumentTypeError(f"invalid choice: '{text}' (choose from {', '.join(STORED_TYPES)})")
    return stored_type(found)


_DTYPE_METAVAR = "{" + ",".join(STORED_TYPES) + "}"


def _threads(text: str) -> int:
    try:
        return thread_count(_int_at_least(1)(text))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


class _HelpFormatter(argparse.HelpFormatter):
    """Wraps paragraphs, but keeps indented lines (the examples) as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return "\n\n".join(
            paragraph
            if "\n  " in paragraph
            else super(_HelpFormatter, self)._fill_text(paragraph, width, indent)
            for paragraph in text.split("\n\n")
        )


def _starts_with_minus(value: str) -> bool:
    """Whether ``value`` is a number list that starts with a minus sign, rather
    than an option (``--json``, ``-k``) or the ``-`` of standard input."""
    if value[:1] != "-" or value[:2] == "--" or value == "-":
        return False
    if value[1:2].isdigit() or value[1:2] == ".":
        return True
    try:
        float(value.split(",", 1)[0])  # -inf, -nan
    except ValueError:
        return False
    return True


class _Parser(argparse.ArgumentParser):
    """Refuses a separate value that starts with '-' after one of the options
    in ``attached_only``: Python 3.13 and older read it as an option, 3.14 as
    the value, so only the attached form (``--query=-0.5,...``) means the same
    everywhere."""

    attached_only: tuple[str, ...] = ()

    def parse_known_args(self, args: Any = None, namespace: Any = None) -> Any:
        words = sys.argv[1:] if args is None else list(args)
        for option, value in zip(words, words[1:]):
            if option == "--":
                break
            if option in self.attached_only and _starts_with_minus(value):
                first, more = value.split(",", 1)[0], "," in value
                self.error(
                    f"argument {option}: a value that starts with '-' must be attached "
                    f"with '=', as in {option}={first}{',...' if more else ''}"
                )
        return super().parse_known_args(args, namespace)


def _parser() -> argparse.ArgumentParser:
    def example(text: str) -> str:
        return "example:\n  " + text

    parser = _Parser(
        prog="quillmar",
        description="Convert, inspect and search files of float32 vectors (.bin).",
        epilog="Run 'quillmar COMMAND --help' for the options and an example of each command.",
    )
    try:
        from quillmar import __version__
    except ImportError:  # the native module is missing: convert and info still work
        __version__ = "unknown"
    parser.add_argument("--version", action="version", version=f"quillmar {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    formatter = _HelpFormatter

    convert = commands.add_parser(
        "convert",
        formatter_class=formatter,
        help="write vectors from .npy, .fvecs or HDF5 to a .bin file",
        description="Write the vectors of INPUT to OUTPUT as little-endian float32 (or the "
        "stored type of --dtype), back to back. "
        "The format of INPUT comes from its extension: .npy (a 2-D array of any real "
        "dtype), .fvecs, or .h5/.hdf5 (HDF5, needs the 'hdf5' extra). The width is "
        "printed at the end: pass it as --dimensions to the other commands.",
        epilog=example("quillmar convert sift-128-euclidean.hdf5 sift.bin --dataset train"),
    )
    convert.add_argument("input", metavar="INPUT", help="a .npy, .fvecs, .h5 or .hdf5 file")
    convert.add_argument("output", metavar="OUTPUT.bin", help="the file to write (replaced if it exists)")
    convert.add_argument("--dataset", metavar="NAME", help="HDF5 dataset to read (default: train)")
    convert.add_argument(
        "--dtype",
        type=_dtype,
        default=STORED_TYPES["float32"],
        metavar=_DTYPE_METAVAR,
        help="stored type of OUTPUT (default: float32). float32 and float16 "
        "round each value to nearest even; bfloat16 rounds its float32 "
        "form; int8 takes whole numbers in -128..127 only. A finite value "
        "that would become infinite, or an int8 value out of range or not "
        "whole, is refused, naming its row and column, and nothing is "
        "written",
    )
    convert.add_argument("--quiet", action="store_true", help="no progress bar")
    convert.set_defaults(run=_run_convert, parser=convert)

    info = commands.add_parser(
        "info",
        formatter_class=formatter,
        help="count the vectors of a .bin file and check its values",
        description="Print the number of vectors, the size, the first values of the first vector "
        "and the number of NaN and infinite values. When the width does not fit the "
        "file size, the error lists widths that do.",
        epilog=example("quillmar info vectors.bin --dimensions 384"),
    )
    info.add_argument("file", metavar="FILE.bin")
    info.add_argument(
        "--dimensions",
        "-d",
        type=_int_at_least(1),
        metavar="D",
        help="values per vector (required for a .bin file)",
    )
    info.add_argument(
        "--dtype",
        type=_dtype,
        default=STORED_TYPES["float32"],
        metavar=_DTYPE_METAVAR,
        help="stored type of FILE.bin (default: float32)",
    )
    info.add_argument("--quiet", action="store_true", help="no progress bar")
    info.set_defaults(run=_run_info, parser=info)

    search = commands.add_parser(
        "search",
        formatter_class=formatter,
        help="find the nearest vectors to one or more queries",
        description="Score every vector of FILE.bin against each query and print the best K: "
        "a table of rank, index and score per query, or with --json one line per "
        'query, {"ids": [...], "scores": [...]}, each score the float32 value written '
        "so that it reads back exactly (NaN as null, infinity as 1e999). Write a "
        "query that starts with a minus sign as --query=-0.5,...",
        epilog=example(
            "quillmar search vectors.bin --dimensions 4 --query=-0.5,0.1,0.2,0.3 -k 3 --metric cosine"
        ),
    )
    search.add_argument("file", metavar="FILE.bin")
    search.add_argument(
        "--dimensions",
        "-d",
        type=_int_at_least(1),
        metavar="D",
        help="values per vector (required for a .bin file; checked for a collection)",
    )
    search.add_argument(
        "--dtype",
        type=_dtype,
        default=STORED_TYPES["float32"],
        metavar=_DTYPE_METAVAR,
        help="stored type of FILE.bin (default: float32)",
    )
    queries = search.add_mutually_exclusive_group(required=True)
    queries.add_argument(
        "--query",
        metavar="V1,V2,...",
        help="one query: D comma-separated numbers; one that starts with a minus "
        "sign goes after '=', as in --query=-0.5,...",
    )
    search.attached_only = ("--query",)
    queries.add_argument(
        "--query-file", metavar="Q.npy", help="queries in a .npy (shape (n, D) or (D,)), .fvecs or HDF5 file"
    )
    search.add_argument("--dataset", metavar="NAME", help="HDF5 dataset of the queries (default: test)")
    search.add_argument(
        "-k", type=_int_at_least(0), default=10, metavar="K", help="matches per query (default: 10)"
    )
    search.add_argument(
        "--within",
        type=_threshold,
        metavar="T",
        help="every vector within T instead of the best K: a score >= T "
        "(cosine, dot product) or a distance <= T (euclidean), best "
        "first, equal scores by index; -k is ignored",
    )
    search.add_argument(
        "--metric",
        type=_metric,
        default="dot_product",
        metavar="NAME",
        help=f"scoring rule, in any case: {metric_choices()} (default: dot_product)",
    )
    search.add_argument(
        "--threads", type=_threads, metavar="N", help="threads to score with (default: every CPU available)"
    )
    search.add_argument("--json", action="store_true", help="JSON lines instead of a table")
    search.add_argument(
        "--where", metavar="SQL", help="for a collection: an SQL condition on its metadata columns and id"
    )
    search.set_defaults(run=_run_search, parser=search)
    _cli_collection.add_commands(commands, formatter, example, _int_at_least(1))
    return parser


# --- Entry -----------------------------------------------------------------


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        where = f"{error.filename}: " if error.filename else ""
        return f"{where}{error.strerror}"
    if isinstance(error, MemoryError):
        return "out of memory"
    if isinstance(
        error,
        (
            CliError,
            _cli_collection.CollectionCliError,
            ValueError,
            TypeError,
            RuntimeError,
            ImportError,
            KeyError,
        ),
    ):
        return str(error)
    return f"{type(error).__name__}: {error}"


def _fail(message: str) -> None:
    print(f"quillmar: error: {' '.join(message.split())}", file=sys.stderr)


def _on_sigterm(signum: int, frame: object) -> NoReturn:
    raise _Terminated


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line with ``argv`` (default ``sys.argv[1:]``); returns the exit status."""
    try:
        args = _parser().parse_args(argv)  # exits with status 2 on a usage error
    except KeyboardInterrupt:
        print("quillmar: interrupted", file=sys.stderr)
        return _EXIT_INTERRUPTED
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
        # The reader of our output went away (`| head`): it has read all it
        # wanted, so stop quietly with success, and keep the interpreter from
        # failing again when it flushes at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except Exception as error:
        _fail(_describe(error))
        return _EXIT_ERROR
    finally:
        if on_main_thread:
            signal.signal(signal.SIGTERM, previous)
