"""The stored element types: naming them, and the exact rules that turn input
values into float16, bfloat16 and int8 (checked against independent models:
NumPy's own rounding, and exact arithmetic on the two nearest candidates)."""

from __future__ import annotations

import math

import numpy as np
import pytest

from quillmar.dtypes import STORED_TYPES, ValueRefused, encode, stored_type, widen

F16, BF16, I8, F32 = (STORED_TYPES[n] for n in ("float16", "bfloat16", "int8", "float32"))


@pytest.mark.parametrize(
    "value, name",
    [
        ("float32", "float32"),
        ("FLOAT16", "float16"),
        ("BFloat16", "bfloat16"),
        ("int8", "int8"),
        (np.float32, "float32"),
        (np.float16, "float16"),
        (np.int8, "int8"),
        (np.dtype("float16"), "float16"),
        (np.dtype(">f4"), "float32"),
    ],
)
def test_stored_type_names(value, name):
    assert stored_type(value).name == name


@pytest.mark.parametrize(
    "value, error, text",
    [
        (
            "float64",
            ValueError,
            'unknown dtype \'float64\': expected one of "float32", "float16", "bfloat16", "int8"',
        ),
        (np.float64, ValueError, "unsupported dtype float64"),
        (np.dtype("uint8"), ValueError, "unsupported dtype uint8"),
        (None, TypeError, "dtype must be one of"),
        (4, TypeError, "not int"),
        (float, TypeError, "not type"),
    ],
)
def test_stored_type_refusals(value, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        stored_type(value)


def bf16_model(x: float) -> int:
    """bfloat16 bits of a finite binary32 value by exact arithmetic: the
    nearer of the two neighbours, ties to the even one."""
    bits = int(np.float32(x).view(np.uint32))
    low = bits >> 16
    candidates = [low, low + 1]
    values = [
        float(np.uint32(c << 16).view(np.float32)) if (c & 0x7F80) != 0x7F80 else math.copysign(math.inf, x)
        for c in candidates
    ]
    d = [abs(v - float(np.float32(x))) for v in values]
    if d[0] != d[1]:
        return candidates[0] if d[0] < d[1] else candidates[1]
    return candidates[0] if candidates[0] % 2 == 0 else candidates[1]


def test_bfloat16_rounds_to_nearest_even_bit_for_bit():
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2**32, 20000, dtype=np.uint64).astype(np.uint32)
    values = bits.view(np.float32)
    values = values[np.isfinite(values) & (np.abs(values) < np.float32(3.38e38))]
    # ties and their neighbours, at every exponent's edge
    ties = (np.arange(0, 2**16, 37, dtype=np.uint32) << 16) | np.uint32(0x8000)
    ties = ties.view(np.float32)
    values = np.concatenate([values, ties[np.isfinite(ties)]]).reshape(-1, 1)
    got = encode(values, BF16).ravel()
    want = [bf16_model(v) for v in values.ravel()]
    assert got.tolist() == want


def test_bfloat16_special_values():
    # +-inf, -0, +0, +-the smallest subnormal, then NaNs: signalling, negative, quiet, all ones
    values = np.array(
        [
            0x7F800000,
            0xFF800000,
            0x80000000,
            0,
            1,
            0x80000001,
            0x7F800001,
            0xFF800001,
            0x7FC00000,
            0x7FFFFFFF,
        ],
        np.uint32,
    ).view(np.float32)
    bits = encode(values.reshape(1, -1), BF16).ravel()
    widened = widen(bits, BF16)
    assert widened[:2].tolist() == [np.inf, -np.inf]
    assert np.signbit(widened[2]) and not np.signbit(widened[3]) and widened[2] == 0
    assert bits[4] == 0x0000 and bits[5] == 0x8000  # the smallest subnormal rounds to zero, keeping its sign
    assert np.isnan(widened[6:]).all()
    assert [b >> 15 for b in bits[6:]] == [0, 1, 0, 0]  # signs kept
    assert all(b & 0x0040 for b in bits[6:])  # quiet


def test_float16_rounds_in_one_step_from_the_input():
    # 1 + 2^-11 + 2^-40 in float64: through float32 it would become a tie and
    # round down to 1; in one step it rounds up.
    x = 1 + 2**-11 + 2**-40
    out = encode(np.array([[x]]), F16)
    assert out.dtype == np.dtype("<f2") and out[0, 0] == np.float16(1 + 2**-10)
    sub = np.array([[6e-8, -6e-8, 2.0**-24]])  # subnormals survive
    assert widen(encode(sub, F16), F16).tolist() == np.float16(sub).astype(np.float32).tolist()


@pytest.mark.parametrize(
    "stored, values, where, why",
    [
        (F16, [[1.0, 2.0], [3.0, 65520.0]], (1, 1), "does not fit in float16"),
        (F16, np.array([[1, 70000]], np.int32), (0, 1), "does not fit in float16"),
        (F32, [[1e39]], (0, 0), "does not fit in float32"),
        (BF16, [[3.4e38]], (0, 0), "does not fit in bfloat16"),
        (I8, [[1.0, 127.5]], (0, 1), "is not a whole number in -128 ... 127"),
        (I8, [[128.0]], (0, 0), "is not a whole number"),
        (I8, [[-129]], (0, 0), "is not a whole number"),
        (I8, [[0.0, np.nan]], (0, 1), "is not a whole number"),
        (I8, [[np.inf]], (0, 0), "is not a whole number"),
        (I8, np.array([[200]], np.uint8), (0, 0), "is not a whole number"),
    ],
)
def test_refused_values_name_the_first_row_and_column(stored, values, where, why):
    with pytest.raises(ValueRefused, match=why) as info:
        encode(np.asarray(values), stored, first_row=10)
    assert (info.value.row, info.value.column) == (10 + where[0], where[1])
    assert str(info.value).startswith(f"row {10 + where[0]}, column {where[1]}: the value ")


@pytest.mark.parametrize("stored", [F32, F16, BF16])
def test_nan_and_infinities_stay(stored):
    values = np.array([[np.nan, np.inf, -np.inf, -np.nan]])
    widened = widen(encode(values, stored), stored)
    assert np.isnan(widened[0, [0, 3]]).all() and widened[0, 1] == np.inf and widened[0, 2] == -np.inf


def test_int8_takes_whole_numbers_exactly():
    values = np.array([[-128.0, -0.0, 0.0, 127.0, 5.0]])
    out = encode(values, I8)
    assert out.dtype == np.int8 and out.tolist() == [[-128, 0, 0, 127, 5]]
    assert encode(np.array([[-128, 127]], np.int64), I8).tolist() == [[-128, 127]]


@pytest.mark.parametrize("stored", list(STORED_TYPES.values()))
def test_widening_is_exact(stored):
    rng = np.random.default_rng(3)
    if stored.name == "int8":
        raw = np.arange(-128, 128, dtype=np.int8)
        assert widen(raw, stored).tolist() == list(range(-128, 128))
        return
    raw = rng.integers(0, 2**16, 5000).astype(np.uint16)
    if stored.name == "float16":
        wide = widen(raw.view("<f2"), stored)
        finite = np.isfinite(wide)
        assert np.array_equal(wide[finite].astype(np.float16).view(np.uint16), raw[finite])
    elif stored.name == "bfloat16":
        wide = widen(raw, stored)
        assert np.array_equal((wide.view(np.uint32) >> 16).astype(np.uint16), raw)
