"""What the commands share: the one error class, option types, reading
queries, printing results, progress bars and closing lines."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from typing import Any, Callable, Iterable, Iterator, Tuple

import numpy as np
import numpy.typing as npt
from tqdm import tqdm  # type: ignore[import-untyped]

from ..checks import METRIC_NAMES, metric_choices, thread_count, threshold_value
from ..constants import CHUNK_BYTES
from ..dtypes import STORED_TYPES, StoredType, stored_type
from ..io import open_source

# Output bytes converted or scanned per step (read at each use, so that a
# test can make it small).
_CHUNK_BYTES = CHUNK_BYTES
# Inputs larger than this get a progress bar on standard error.
_PROGRESS_MIN_BYTES = 100 * 10**6

# Each metric's first name in the table: what --metric passes on.
_CANONICAL = {metric: name for name, metric in reversed(METRIC_NAMES.items())}


class CliError(Exception):
    """A failure the user can act on; its message is printed as it is."""


@contextlib.contextmanager
def naming(path: str) -> Iterator[None]:
    """Puts the file's name in front of an engine's refusal that lacks it (the
    engine's rules for a vectors file: its name, type and size)."""
    try:
        yield
    except (RuntimeError, ValueError) as error:
        if str(error).startswith(f"{path}: "):
            raise
        raise CliError(f"{path}: {error}") from None


def progress(total: int, quiet: bool, desc: str) -> tqdm:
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


def warn(message: str) -> None:
    print(f"quillmar: warning: {message}", file=sys.stderr)


def print_summary(text: str) -> None:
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
            warn(f"the summary could not be printed: {error.strerror or error}")


class Overflow(Exception):
    """A query value beyond the float32 range: a usage error (exit status 2)."""


_FLOAT32_MAX = str(np.finfo(np.float32).max)  # 3.4028235e+38


def parse_query(text: str) -> npt.NDArray[Any]:
    values = []
    items = text.split(",")
    for i, item in enumerate(items):
        try:
            values.append(float(item))
        except ValueError:
            raise CliError(f"--query: value {i} ('{item.strip()}') is not a number") from None
    array = np.asarray(values, dtype=np.float64)
    for bad in np.flatnonzero(_overflows(array) | (np.isinf(array) & ~_typed_infinity(items))):
        raise Overflow(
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


def read_queries(args: argparse.Namespace) -> npt.NDArray[Any]:
    if args.query is not None:
        queries = parse_query(args.query)[np.newaxis, :]
        where = "--query"
    else:
        source = open_source(args.query_file, args.dataset or "test", "query file", allow_1d=True)
        try:
            queries = source.values(0, source.rows)
        finally:
            source.close()
        where = args.query_file
        for q, i in zip(*np.nonzero(_overflows(queries))):
            raise Overflow(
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


def json_number(value: float) -> str:
    if value != value:
        return "null"
    if value in (float("inf"), float("-inf")):
        return "1e999" if value > 0 else "-1e999"  # valid JSON that reads back as infinity
    return repr(value)


def print_results(ids: Any, scores: Any, as_json: bool, label: str = "index") -> None:
    """Each query's row of ids and scores (a 2-D array of rows, or a list of
    rows of any lengths); `label` heads the ids' column of the table."""
    write = sys.stdout.write
    for q in range(len(ids)):
        # str ids (a collection of str ids) stay str; None pads as -1 does.
        row_ids = [i if isinstance(i, str) or i is None else int(i) for i in ids[q]]
        row_scores = [float(s) for s in scores[q]]
        if as_json:
            write(
                '{"ids": ['
                + ", ".join(json.dumps(i) if isinstance(i, str) else str(i) for i in row_ids if i is not None)
                + '], "scores": ['
                + ", ".join(json_number(s) for i, s in zip(row_ids, row_scores) if i is not None)
                + "]}\n"
            )
            continue
        if q:
            write("\n")
        texts = [repr(s) for s in row_scores]
        index_width = max([5] + [len(str(i)) for i in row_ids])
        write(f"query {q}\n{'rank':>4}  {label:>{index_width}}  score\n")
        for rank, (i, text) in enumerate(zip(row_ids, texts), start=1):
            if i is None or (isinstance(i, int) and i < 0):  # padding of a short row
                break
            write(f"{rank:>4}  {i:>{index_width}}  {text}\n")


def queries_or_usage_error(args: argparse.Namespace) -> npt.NDArray[Any]:
    try:
        return read_queries(args)
    except Overflow as error:
        parser: argparse.ArgumentParser = args.parser
        parser.error(str(error))


def require_dimensions(args: argparse.Namespace) -> None:
    """--dimensions is optional for a collection, which records its own."""
    if args.dimensions is None:
        args.parser.error("the following arguments are required: --dimensions/-d")


# --- Arguments -------------------------------------------------------------


def int_at_least(low: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not a whole number") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"{value} is below {low}")
        return value

    return parse


def metric(text: str) -> str:
    """A metric's name or alias in any case, as the first name of its metric."""
    metric = METRIC_NAMES.get(text.lower())
    if metric is None:
        raise argparse.ArgumentTypeError(
            f"invalid choice: '{text}' (choose from {metric_choices()}, in any case)"
        )
    return _CANONICAL[metric]


def threshold(text: str) -> float:
    try:
        return float(threshold_value(float(text)))
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None


def dtype(text: str) -> StoredType:
    """A stored type's name, in any case."""
    found = STORED_TYPES.get(text.lower())
    if found is None:
        raise argparse.ArgumentTypeError(f"invalid choice: '{text}' (choose from {', '.join(STORED_TYPES)})")
    return stored_type(found)


DTYPE_METAVAR = "{" + ",".join(STORED_TYPES) + "}"


def threads(text: str) -> int:
    try:
        return thread_count(int_at_least(1)(text))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def file_type(args: argparse.Namespace) -> StoredType:
    """The stored type of a ``.bin`` file: ``--dtype``, float32 by default."""
    given: StoredType | None = args.dtype
    return STORED_TYPES["float32"] if given is None else given


def search_and_print(
    searcher: Any, queries: npt.NDArray[Any], args: argparse.Namespace, **filters: Any
) -> None:
    """Runs the search the options ask for on ``searcher`` (an ``Index`` or a
    ``Collection``), the best ``-k`` or, with ``--within``, every match
    within the threshold, and prints each query's row."""
    label = "index" if not filters else "id"
    if args.within is not None:
        lims, found, found_scores = searcher.range_search(
            queries, args.within, metric=args.metric, threads=args.threads, **filters
        )
        ids = [found[lims[q] : lims[q + 1]] for q in range(queries.shape[0])]
        scores = [found_scores[lims[q] : lims[q + 1]] for q in range(queries.shape[0])]
        print_results(ids, scores, args.json, label=label)
        return
    ids, scores = searcher.search(queries, k=args.k, metric=args.metric, threads=args.threads, **filters)
    print_results(ids, scores, args.json, label=label)


class HelpFormatter(argparse.HelpFormatter):
    """Wraps paragraphs, but keeps indented lines (the examples) as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return "\n\n".join(
            paragraph
            if "\n  " in paragraph
            else super(HelpFormatter, self)._fill_text(paragraph, width, indent)
            for paragraph in text.split("\n\n")
        )


def add_command(
    commands: Any,
    name: str,
    run: Callable[[argparse.Namespace], None],
    summary: str,
    description: str,
    example: str,
) -> argparse.ArgumentParser:
    """Adds the subcommand ``name`` to ``commands``: its one-line ``summary``,
    its ``description`` and an ``example`` in its help; ``run`` runs it."""
    command: argparse.ArgumentParser = commands.add_parser(
        name,
        formatter_class=HelpFormatter,
        help=summary,
        description=description,
        epilog="example:\n  " + example,
    )
    command.set_defaults(run=run, parser=command)
    return command


def add_row_options(command: argparse.ArgumentParser) -> None:
    """DIR, --ids and --where: the rows of a collection that a command works on."""
    command.add_argument("dir", metavar="DIR")
    command.add_argument("--ids", metavar="IDS", help="ids: comma-separated, or a 1-D integer .npy file")
    command.add_argument("--where", metavar="SQL", help="an SQL condition on the metadata columns and id")


def add_dataset_option(
    command: argparse.ArgumentParser, read: str = "to read", default: str = "train"
) -> None:
    """--dataset: the HDF5 dataset a command reads (``read``: of what)."""
    command.add_argument("--dataset", metavar="NAME", help=f"HDF5 dataset {read} (default: {default})")


def json_lines(path: str, lines: Iterable[str]) -> Iterator[Tuple[int, Any]]:
    """The value of each line of ``lines`` (JSON lines read from ``path``)
    that is not blank, with its line number; a line that is not JSON is a
    CliError naming it."""
    for number, line in enumerate(lines, start=1):
        if not line.strip():
            continue
        try:
            yield number, json.loads(line)
        except ValueError as error:
            raise CliError(f"{path}, line {number}: not JSON ({error})") from None
