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

from . import _calls as calls
from ._atomic import AtomicOutput, fsync_directory
from ._bin import check_bin_name, fitting_widths, open_bin, open_mapping, size_problem
from ._files import FormatError, RowReader, Source, open_input, row_ranges
from ._formats import INPUT_FORMATS, input_format, open_source

__all__ = [
    "INPUT_FORMATS",
    "AtomicOutput",
    "FormatError",
    "RowReader",
    "Source",
    "check_bin_name",
    "fitting_widths",
    "fsync_directory",
    "input_format",
    "open_bin",
    "open_input",
    "open_mapping",
    "open_source",
    "row_ranges",
    "calls",
    "size_problem",
]
