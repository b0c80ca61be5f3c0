"""The commands on ``.bin`` files: ``convert``, and ``info`` and ``search``
of a file."""

from __future__ import annotations

import argparse

import numpy as np

from .._index import Index
from ..dtypes import StoredType, ValueRefused, encode, widen
from ..io import AtomicOutput, check_bin_name, input_format, open_bin, open_source, row_ranges
from . import _shared
from ._shared import (
    CliError,
    file_type,
    naming,
    print_summary,
    progress,
    queries_or_usage_error,
    require_dimensions,
    search_and_print,
)


def run_convert(args: argparse.Namespace) -> None:
    if args.dataset is not None and input_format(args.input, "input") != "hdf5":
        args.parser.error("--dataset applies to HDF5 input only")
    with naming(args.output):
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
            progress(source.nbytes, args.quiet, "converting") as bar,
        ):
            done = 0
            for start, stop in row_ranges(source.rows, source.width, _shared._CHUNK_BYTES):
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
    print_summary(
        f"wrote {args.output}: {source.rows} vectors of {source.width} dimensions "
        f"({out.written} bytes); open it with {how}"
    )


def run_info(args: argparse.Namespace) -> None:
    require_dimensions(args)
    stored = file_type(args)
    with naming(args.file):
        vectors = open_bin(args.file, args.dimensions, stored)
    rows, width = vectors.shape
    nbytes = rows * width * stored.itemsize
    nan = posinf = neginf = 0
    try:
        with progress(nbytes, args.quiet, "scanning") as bar:
            for start, stop in row_ranges(rows, width, _shared._CHUNK_BYTES):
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


def run_search(args: argparse.Namespace) -> None:
    if args.where is not None:
        args.parser.error("--where applies to a collection (a directory) only")
    require_dimensions(args)
    with naming(args.file):
        index = Index(args.file, args.dimensions, dtype=file_type(args))
    with index:  # the file's faults come before the queries'
        queries = queries_or_usage_error(args)
        if queries.shape[0] == 0:
            return
        search_and_print(index, queries, args)
