"""The ``.bin`` rules: a name the engine opens, a size that is a whole
number of vectors (and the widths that would fit), and the engine's mapping
opened with its refusals of the file raised as Python's own."""

from __future__ import annotations

import os
from typing import Any, Optional, Tuple

import numpy as np

from .. import _native
from ..dtypes import STORED_TYPES, StoredType
from . import _calls as calls
from ._files import RowReader

__all__ = ["check_bin_name", "fitting_widths", "open_bin", "open_mapping", "size_problem"]


def check_bin_name(path: str) -> None:
    """Refuses a name the engine would refuse to open (a ``.bin`` file), with
    the engine's own exception; used before an output is written."""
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


def open_mapping(file_name: Any, dimensions: int, rows: Optional[Tuple[int, int]], stored: StoredType) -> Any:
    """The engine's read-only mapping of ``file_name`` (or of a row range of
    it). A file that cannot be opened, or is not a regular file, is the
    ``OSError`` that ``open`` would raise, naming it (the native module
    raises it from the engine's typed error); a size that is not a whole
    number of vectors a ``ValueError`` naming the widths that fit."""
    try:
        calls.point("map")
        if rows is None:
            return _native.Mapping(file_name, dimensions, stored_type=stored.code)
        return _native.Mapping(file_name, dimensions, *rows, stored_type=stored.code)
    except _native.FileSizeError:
        problem = size_problem(os.fsdecode(file_name), dimensions, stored.itemsize, stored.name)
        if problem is not None:
            raise ValueError(problem) from None
        raise


def open_bin(path: str, dimensions: int, stored: Optional[StoredType] = None) -> RowReader:
    """A reader of the vectors of a ``.bin`` file, once the engine has accepted
    the file (its name, type and size) for vectors of ``dimensions`` values
    of the stored type (float32 unless given), in the type's container dtype."""
    stored = STORED_TYPES["float32"] if stored is None else stored
    _native.check_file_name(path)
    mapping = open_mapping(path, dimensions, None, stored)
    rows = int(mapping.total_vectors)
    mapping.close()
    return RowReader(path, 0, (rows, dimensions), stored.container)
