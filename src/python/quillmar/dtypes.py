"""The stored element types of a vectors file, and the exact rules for
turning input values into them.

A vectors file holds little-endian values of one stored type, back to back,
row-major, with no header. Each stored value widens exactly to a binary32
float, and a search scores the widened values with the arithmetic of a
float32 file, so a compact file gives the scores of the float32 file of its
widened values, bit for bit.

| name       | bytes | what it holds                                   |
|------------|-------|-------------------------------------------------|
| "float32"  | 4     | IEEE binary32                                   |
| "float16"  | 2     | IEEE binary16                                   |
| "bfloat16" | 2     | the upper 16 bits of a binary32                 |
| "int8"     | 1     | two's complement integers -128 ... 127          |
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict

import numpy as np
import numpy.typing as npt

from . import _native

__all__ = ["STORED_TYPES", "StoredType", "ValueRefused", "encode", "stored_type", "widen"]


@dataclass(frozen=True)
class StoredType:
    """One stored element type: its name, its size in bytes, the NumPy dtype
    that holds its bits (bfloat16 has none of its own: ``<u2``), and its code
    in the native search."""

    name: str
    itemsize: int
    container: np.dtype[Any]
    code: int

    def __repr__(self) -> str:
        return f"StoredType({self.name!r})"


# The NumPy dtype that holds each stored type's bits (little-endian).
_CONTAINERS = {"float32": "<f4", "float16": "<f2", "bfloat16": "<u2", "int8": "i1"}
#: The stored types by name, in the order of their native codes: the names,
#: codes and sizes as the engine defines them.
STORED_TYPES: Dict[str, StoredType] = {
    name: StoredType(name, itemsize, np.dtype(_CONTAINERS[name]), code)
    for name, code, itemsize in _native.stored_types()
}
_BY_NUMPY = {np.dtype(np.float32): "float32", np.dtype(np.float16): "float16", np.dtype(np.int8): "int8"}
_ACCEPTED = ", ".join(f'"{name}"' for name in STORED_TYPES)


def stored_type(value: object) -> StoredType:
    """The stored type named by ``value``: one of the names (any case), or
    NumPy's float32, float16 or int8 (as a type or a dtype). Another name or
    NumPy type is a ValueError that lists the accepted names; a value of
    another kind is a TypeError."""
    if isinstance(value, StoredType):
        return value
    if isinstance(value, str):
        found = STORED_TYPES.get(value.lower())
        if found is None:
            raise ValueError(
                f"unknown dtype {value!r}: expected one of {_ACCEPTED} (or NumPy's float32, float16, int8)"
            )
        return found
    if isinstance(value, np.dtype) or (isinstance(value, type) and issubclass(value, np.generic)):
        name = _BY_NUMPY.get(np.dtype(value).newbyteorder("="))
        if name is None:
            raise ValueError(
                f"unsupported dtype {np.dtype(value)}: expected one of {_ACCEPTED} "
                "(or NumPy's float32, float16, int8)"
            )
        return STORED_TYPES[name]
    raise TypeError(f"dtype must be one of {_ACCEPTED} or a NumPy dtype, not {type(value).__name__}")


class ValueRefused(ValueError):
    """An input value that the stored type cannot hold; ``row`` and ``column``
    say where (row counted from the start of the input)."""

    def __init__(self, message: str, row: int, column: int) -> None:
        super().__init__(message)
        self.row = row
        self.column = column


def _refuse(values: npt.NDArray[Any], bad: npt.NDArray[np.bool_], first_row: int, why: str) -> None:
    r, c = (int(i) for i in np.argwhere(bad)[0])  # the first in row-major order
    value = values[r, c]
    shown = repr(value.item()) if hasattr(value, "item") else repr(value)
    raise ValueRefused(f"row {first_row + r}, column {c}: the value {shown} {why}", first_row + r, c)


def _bfloat16_bits(f32: npt.NDArray[Any]) -> npt.NDArray[np.uint16]:
    """Round binary32 values to bfloat16 by the nearest-even rule, as bits.
    A NaN keeps its sign and payload's top bits and gets the quiet bit, so it
    never rounds into an infinity or a zero."""
    bits = np.ascontiguousarray(f32, dtype="<f4").view("<u4")
    nan = (bits & np.uint32(0x7FFFFFFF)) > np.uint32(0x7F800000)
    rounded = (bits + (np.uint32(0x7FFF) + ((bits >> np.uint32(16)) & np.uint32(1)))) >> np.uint32(16)
    quiet = (bits >> np.uint32(16)) | np.uint32(0x0040)
    out: npt.NDArray[np.uint16] = np.where(nan, quiet, rounded).astype("<u2")
    return out


def encode(values: npt.NDArray[Any], stored: StoredType, first_row: int = 0) -> npt.NDArray[Any]:
    """A 2-D array of real numbers as the stored type's little-endian values
    (C order), by these rules:

    - float32 and float16 round each value to the nearest (ties to even) in
      one step; bfloat16 rounds the value's binary32 form the same way;
    - a finite value that would become infinite is refused, for every type;
    - NaN stays NaN and an infinity stays an infinity;
    - int8 takes only whole numbers in -128 ... 127 (-0.0 is 0), nothing
      rounded or clipped.

    A refused value raises :class:`ValueRefused` naming its row (counted
    from ``first_row``) and column; nothing is returned then.
    """
    values = np.asarray(values)
    kind = values.dtype.kind
    if kind not in "fiu" or values.ndim != 2:
        raise TypeError("encode takes a 2-D array of real numbers")
    if stored.name == "int8":
        if kind == "f":
            with np.errstate(invalid="ignore"):
                ok = np.isfinite(values) & (values == np.trunc(values)) & (values >= -128) & (values <= 127)
        else:
            ok = (values >= -128) & (values <= 127)
        if not ok.all():
            _refuse(values, ~ok, first_row, "is not a whole number in -128 ... 127 (int8)")
        return np.ascontiguousarray(values.astype("i1"))
    target = np.dtype("<f2") if stored.name == "float16" else np.dtype("<f4")
    with np.errstate(over="ignore", invalid="ignore"):
        out: npt.NDArray[np.floating[Any]] = values.astype(target, order="C")
    if stored.name == "bfloat16":
        bits = _bfloat16_bits(out)
        became_infinite = (bits & np.uint16(0x7FFF)) == np.uint16(0x7F80)
    else:
        bits = None
        became_infinite = np.isinf(out)
    if kind == "f":
        became_infinite &= np.isfinite(values)
    if became_infinite.any():
        _refuse(
            values, became_infinite, first_row, f"does not fit in {stored.name} (it would become infinite)"
        )
    return bits if bits is not None else out


def widen(raw: npt.NDArray[Any], stored: StoredType) -> npt.NDArray[np.float32]:
    """Stored values (in the type's container dtype) widened exactly to float32."""
    raw = np.asarray(raw)
    out: npt.NDArray[np.float32]
    if stored.name == "bfloat16":
        out = (raw.astype("<u4") << np.uint32(16)).view("<f4")
    else:
        out = raw.astype("<f4")
    return out
