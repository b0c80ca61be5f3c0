"""Plain helpers shared by the test modules (fixtures live in conftest.py).

pyproject.toml puts tests/ on sys.path (`pythonpath = ["tests"]`), so test
modules import these with `from helpers import ...`.
"""

import os
import struct
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent


# --- files, descriptors and mappings -----------------------------------------


def save_floats(path, values):
    """Writes `values` as little-endian float32 (no header) to `path`; returns str(path)."""
    np.ascontiguousarray(values, dtype="<f4").tofile(path)
    return str(path)


def fd_count():
    """Descriptors open in this process."""
    return len(os.listdir("/proc/self/fd"))


def _maps_lines():
    with open("/proc/self/maps") as f:
        return f.read().splitlines()


def mappings_of(path):
    """Lines of /proc/self/maps that name `path` (a file, or a directory's files)."""
    path = os.path.realpath(str(path))
    return [line for line in _maps_lines() if path in line]


def file_mappings():
    """Mappings backed by a file: the kind an engine makes. (Anonymous ones
    come and go with the allocator and are no measure of the module.)"""
    return [line for line in _maps_lines() if len(line.split()) >= 6 and line.split()[5].startswith("/")]


# --- scores -------------------------------------------------------------------


def bits(x):
    """The float32 bit pattern of x."""
    return struct.unpack("<I", struct.pack("<f", x))[0]


def same_score(a, b):
    """Equal float32 bits; NaN equals NaN (payload and sign are not part of a result)."""
    if np.isnan(a) and np.isnan(b):
        return True
    return bits(a) == bits(b)


def pairs(result):
    """(index, score) of every match of a search result."""
    return [(m.index, m.score) for m in result.matches]


def exact_pairs(result):
    """(index, score bits) of every match: exact, NaN-safe comparison."""
    return [(m.index, struct.pack("<f", m.score)) for m in result.matches]


# --- the small file most argument tests search --------------------------------

SMALL_DIMS = 4
SMALL_VECTORS = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1], [1, 1, 1, 1], [-1, 2, -3, 4]]
SMALL_QUERY = [1.0, -2.0, 3.0, 0.5]


# --- values that convert, and hostile values that do not ---------------------


class AsIndex:
    """Not an int, but converts to one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class AsFloat:
    """Not a float, but converts to one through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


# Under AddressSanitizer (tests/sanitize.sh sets ASAN_OPTIONS) operator new
# aborts the process on an allocation it cannot make instead of throwing
# std::bad_alloc, so the MemoryError cases cannot run there.
UNDER_ASAN = "ASAN_OPTIONS" in os.environ
NO_BAD_ALLOC = pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's operator new never throws")


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("__index__")


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("__float__")


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("__bool__")


class FailsAtItem3:
    """A sequence whose fourth item raises."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == 3:
            raise ZeroDivisionError("item 3")
        return self.items[i]


class RaisingLen:
    def __len__(self):
        raise ZeroDivisionError("__len__")

    def __getitem__(self, i):
        return 1.0


class HugeLen:
    """Claims more items than it has: a conversion that reserves from the
    length fails before it reads an item. Memory cannot hold 2**40 floats
    (MemoryError); no array can hold 2**62 (ValueError)."""

    def __init__(self, claimed=2**62):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i >= SMALL_DIMS:
            raise IndexError(i)
        return 1.0


class RaisingIter:
    def __iter__(self):
        raise ZeroDivisionError("__iter__")


def raising_generator(items):
    yield from items[:2]
    raise ZeroDivisionError("generator")


def case_id(value):
    """A stable test id: the value's repr, or its type for the classes above."""
    if isinstance(value, HugeLen):
        return f"HugeLen({value.claimed})"
    if type(value).__module__ == __name__:
        return type(value).__name__
    return repr(value)[:40]
