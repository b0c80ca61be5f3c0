"""The ``quillmar`` command line: turn embeddings into a ``.bin`` file, look
into one, and search it; make, fill, inspect and search a collection.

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
from typing import Any, Dict, List, NoReturn, Optional, Sequence, cast

from ..checks import metric_choices
from ..dtypes import STORED_TYPES
from ..io import input_format
from . import _collections, _files
from ._shared import (
    DTYPE_METAVAR,
    CliError,
    add_command,
    add_dataset_option,
    dtype,
    int_at_least,
    metric,
    threads,
    threshold,
)

_EXIT_ERROR = 1
_EXIT_INTERRUPTED = 130
_EXIT_TERMINATED = 128 + signal.SIGTERM


class _Terminated(BaseException):
    """Raised by the SIGTERM handler so that a conversion cleans up as on Ctrl-C."""


def _run_info(args: argparse.Namespace) -> None:
    if _collections.is_collection(args.file):
        return _collections.run_info(args)
    return _files.run_info(args)


def _run_search(args: argparse.Namespace) -> None:
    if args.query is None and args.query_file is None and args.text is None:
        args.parser.error("one of the arguments --query --query-file --text is required")
    if args.text is not None and not _collections.is_collection(args.file):
        args.parser.error("--text applies to a collection only")
    if args.keywords and args.text is None:
        args.parser.error("--keywords applies with --text only")
    if args.dataset is not None and (
        args.query_file is None or input_format(args.query_file, "query file") != "hdf5"
    ):
        args.parser.error("--dataset applies to an HDF5 --query-file only")
    if _collections.is_collection(args.file):
        return _collections.run_search(args)  # no --metric: the collection's own
    if args.metric is None:
        args.metric = "dot_product"
    return _files.run_search(args)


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


def _file_options(command: argparse.ArgumentParser, dimensions_help: str) -> None:
    """FILE.bin (or a collection's DIR), --dimensions and --dtype, of the
    commands that read either."""
    command.add_argument("file", metavar="FILE.bin")
    command.add_argument("--dimensions", "-d", type=int_at_least(1), metavar="D", help=dimensions_help)
    command.add_argument(
        "--dtype",
        type=dtype,
        metavar=DTYPE_METAVAR,
        help="stored type of FILE.bin (default: float32); for a collection, checked against its own",
    )


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quillmar",
        description="Convert, inspect and search files of float32 vectors (.bin).",
        epilog="Run 'quillmar COMMAND --help' for the options and an example of each command.",
    )
    from importlib.metadata import PackageNotFoundError, version

    try:
        __version__ = version("quillmar")
    except PackageNotFoundError:  # imported from a source tree that was never installed
        __version__ = "0+unknown"
    parser.add_argument("--version", action="version", version=f"quillmar {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    convert = add_command(
        commands,
        "convert",
        _files.run_convert,
        "write vectors from .npy, .fvecs or HDF5 to a .bin file",
        "Write the vectors of INPUT to OUTPUT as little-endian float32 (or the "
        "stored type of --dtype), back to back. "
        "The format of INPUT comes from its extension: .npy (a 2-D array of any real "
        "dtype), .fvecs, or .h5/.hdf5 (HDF5, needs the 'hdf5' extra). The width is "
        "printed at the end: pass it as --dimensions to the other commands.",
        "quillmar convert sift-128-euclidean.hdf5 sift.bin --dataset train",
    )
    convert.add_argument("input", metavar="INPUT", help="a .npy, .fvecs, .h5 or .hdf5 file")
    convert.add_argument("output", metavar="OUTPUT.bin", help="the file to write (replaced if it exists)")
    add_dataset_option(convert)
    convert.add_argument(
        "--dtype",
        type=dtype,
        default=STORED_TYPES["float32"],
        metavar=DTYPE_METAVAR,
        help="stored type of OUTPUT (default: float32). float32 and float16 "
        "round each value to nearest even; bfloat16 rounds its float32 "
        "form; int8 takes whole numbers in -128..127 only. A finite value "
        "that would become infinite, or an int8 value out of range or not "
        "whole, is refused, naming its row and column, and nothing is "
        "written",
    )
    convert.add_argument("--quiet", action="store_true", help="no progress bar")

    info = add_command(
        commands,
        "info",
        _run_info,
        "count the vectors of a .bin file and check its values",
        "Print the number of vectors, the size, the first values of the first vector "
        "and the number of NaN and infinite values. When the width does not fit the "
        "file size, the error lists widths that do.",
        "quillmar info vectors.bin --dimensions 384",
    )
    _file_options(info, "values per vector (required for a .bin file)")
    info.add_argument("--quiet", action="store_true", help="no progress bar")

    search = add_command(
        commands,
        "search",
        _run_search,
        "find the nearest vectors to one or more queries",
        "Score every vector of FILE.bin against each query and print the best K: "
        "a table of rank, index and score per query, or with --json one line per "
        'query, {"ids": [...], "scores": [...]}, each score the float32 value written '
        "so that it reads back exactly (NaN as null, infinity as 1e999). Write a "
        "query that starts with a minus sign as --query=-0.5,...",
        "quillmar search vectors.bin --dimensions 4 --query=-0.5,0.1,0.2,0.3 -k 3 --metric cosine",
    )
    _file_options(search, "values per vector (required for a .bin file; checked for a collection)")
    queries = search.add_mutually_exclusive_group()
    queries.add_argument(
        "--query",
        metavar="V1,V2,...",
        help="one query: D comma-separated numbers; one that starts with a minus "
        "sign goes after '=', as in --query=-0.5,...",
    )
    cast(_Parser, search).attached_only = ("--query",)  # the subcommands are _Parsers
    queries.add_argument(
        "--query-file", metavar="Q.npy", help="queries in a .npy (shape (n, D) or (D,)), .fvecs or HDF5 file"
    )
    add_dataset_option(search, "of the queries", "test")
    search.add_argument(
        "--text",
        metavar="TEXT",
        help="for a collection with documents: a text query, fused with the vector "
        "search of --query, or of TEXT embedded by the collection's embedding function "
        "(reciprocal rank fusion); without either, or with --keywords, BM25 only",
    )
    search.add_argument(
        "--keywords", action="store_true", help="with --text: the BM25 text search only, no vectors"
    )
    search.add_argument(
        "-k", type=int_at_least(0), default=10, metavar="K", help="matches per query (default: 10)"
    )
    search.add_argument(
        "--within",
        type=threshold,
        metavar="T",
        help="every vector within T instead of the best K: a score >= T "
        "(cosine, dot product) or a distance <= T (euclidean), best "
        "first, equal scores by index; -k is ignored",
    )
    search.add_argument(
        "--metric",
        type=metric,
        default=None,
        metavar="NAME",
        help=f"scoring rule, in any case: {metric_choices()} (default: a collection's own "
        "metric, dot_product for a file)",
    )
    search.add_argument(
        "--threads", type=threads, metavar="N", help="threads to score with (default: every CPU available)"
    )
    search.add_argument("--json", action="store_true", help="JSON lines instead of a table")
    search.add_argument(
        "--where", metavar="SQL", help="for a collection: an SQL condition on its metadata columns and id"
    )
    _collections.add_commands(commands)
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


def _catch_signals(received: List[int]) -> Dict[int, Any]:
    """Installs the handlers of SIGTERM (raising ``_Terminated``) and of
    SIGINT, when Python's own is in place (raising ``KeyboardInterrupt``).
    Each notes its signal in ``received`` before it raises: a handler may run
    inside a function that a library calls back (SQLite's progress handler and
    authorizer), and the library may drop what it raised. Returns the handlers
    to put back."""

    def handler(signum: int, frame: object) -> NoReturn:
        received.append(signum)
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise _Terminated

    previous: Dict[int, Any] = {}
    for signum in (signal.SIGINT, signal.SIGTERM):
        if signum != signal.SIGINT or signal.getsignal(signum) is signal.default_int_handler:
            previous[signum] = signal.signal(signum, handler)
    return previous


def _stopped(signum: int) -> int:
    if signum == signal.SIGINT:
        print("quillmar: interrupted", file=sys.stderr)
        return _EXIT_INTERRUPTED
    print("quillmar: terminated", file=sys.stderr)
    return _EXIT_TERMINATED


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line with ``argv`` (default ``sys.argv[1:]``); returns the exit status."""
    try:
        args = _parser().parse_args(argv)  # exits with status 2 on a usage error
    except KeyboardInterrupt:
        return _stopped(signal.SIGINT)
    received: List[int] = []
    on_main_thread = threading.current_thread() is threading.main_thread()
    previous = _catch_signals(received) if on_main_thread else {}
    try:
        args.run(args)
        sys.stdout.flush()
        return 0
    except KeyboardInterrupt:
        return _stopped(signal.SIGINT)
    except _Terminated:
        return _stopped(signal.SIGTERM)
    except BrokenPipeError:
        # The reader of our output went away (`| head`): it has read all it
        # wanted, so stop quietly with success, and keep the interpreter from
        # failing again when it flushes at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except Exception as error:
        if received:  # the signal's exception was dropped on its way here
            return _stopped(received[0])
        _fail(_describe(error))
        return _EXIT_ERROR
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
