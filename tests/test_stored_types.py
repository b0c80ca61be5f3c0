"""Index over compact stored types (float16, bfloat16, int8): the dtype
argument and its refusals in the engine's order, the size message by element
size, and the exactness rule: a file of a stored type gives, bit for bit in
ids and scores, what the float32 file of its widened values gives, for every
metric, k, thread count, batch size and row range."""

from __future__ import annotations

import numpy as np
import pytest

import quillmar
from quillmar.dtypes import STORED_TYPES, widen

METRICS = ["cosine", "euclidean", "dot_product"]
TYPES = ["float16", "bfloat16", "int8"]


def raw_values(name, rows, d, seed):
    """Stored values of type `name` (its container dtype): moderate values,
    every bit pattern (NaN, infinities, subnormals, -0.0) in some rows, and
    repeated rows (equal scores)."""
    rng = np.random.default_rng(seed)
    stored = STORED_TYPES[name]
    if name == "int8":
        raw = rng.integers(-128, 128, size=(rows, d)).astype("i1")
        raw[::5] = rng.integers(-2, 3, size=raw[::5].shape)
    else:
        moderate = rng.standard_normal((rows, d)).astype("<f4")
        if name == "float16":
            raw = moderate.astype("<f2")
            wild = rng.integers(0, 1 << 16, size=(rows, d), dtype=np.uint16).view("<f2")
        else:
            raw = (moderate.view("<u4") >> np.uint32(16)).astype("<u2")
            wild = rng.integers(0, 1 << 16, size=(rows, d), dtype=np.uint16)
        raw[::7] = wild[::7]
        # -0.0, the smallest subnormal, and, in float16, the largest subnormal
        tiny = np.array([0x8000, 0x0001, 0x03FF, 0x0000], dtype="<u2").view(raw.dtype)
        raw[3::11, : min(d, 4)] = tiny[: min(d, 4)]
    raw[9::13] = raw[2]
    return np.ascontiguousarray(raw, dtype=stored.container)


@pytest.fixture(scope="module", params=TYPES)
def pair(request, tmp_path_factory):
    """(type name, d, typed file, float32 file of the widened values, rows)."""
    name = request.param
    d, rows = 19, 1100
    folder = tmp_path_factory.mktemp(name)
    raw = raw_values(name, rows, d, seed=len(name))
    typed = folder / "typed.bin"
    raw.tofile(typed)
    wide = folder / "wide.bin"
    widen(raw, STORED_TYPES[name]).astype("<f4").tofile(wide)
    return name, d, typed, wide, rows


def same_results(got, want):
    ids, scores = got
    want_ids, want_scores = want
    assert ids.shape == want_ids.shape and scores.shape == want_scores.shape
    np.testing.assert_array_equal(ids, want_ids)
    both_nan = np.isnan(scores) & np.isnan(want_scores)
    assert np.array_equal(
        np.where(both_nan, 0, scores.view("<u4")), np.where(both_nan, 0, want_scores.view("<u4"))
    )


def queries_for(d, nq, seed):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((nq, d)).astype("<f4")
    q[1::4, 0] = 0.0
    return q


@pytest.mark.parametrize("rows", [None, (0, 1100), (5, 17), (1099, 1), (130, 900)])
def test_a_typed_file_scores_as_the_float32_file_of_its_widened_values(pair, rows):
    name, d, typed, wide, _ = pair
    with quillmar.Index(typed, d, rows, dtype=name) as a, quillmar.Index(wide, d, rows) as b:
        assert a.total_vectors == b.total_vectors
        for metric in METRICS:
            for nq in (1, 3, 130):
                queries = queries_for(d, nq, seed=nq)
                for k in (1, 10, a.total_vectors + 5):
                    for threads in (1, 2, 3):
                        same_results(
                            a.search(queries, k, metric, threads), b.search(queries, k, metric, threads)
                        )
            same_results(
                a.search(queries_for(d, 1, 7)[0], 5, metric), b.search(queries_for(d, 1, 7)[0], 5, metric)
            )


def test_every_forced_scan_variant_scores_a_typed_file_as_the_selected_one(pair):
    # Each stored type picks its own single-query scan variant by speed; any
    # other that this CPU runs must give the same bits.
    from quillmar import _native

    name, d, typed, wide, _ = pair
    ran = []
    with quillmar.Index(typed, d, dtype=name) as a, quillmar.Index(wide, d) as b:
        query = queries_for(d, 2, seed=5)[0]
        want = {metric: b.search(query, 25, metric, 1) for metric in METRICS}
        try:
            for variant in ("avx512", "avx2", "neon", "baseline"):
                try:
                    _native.set_scan_variant(variant)
                except ValueError as error:
                    assert str(error) == f"no scan variant '{variant}' runs on this CPU"
                    continue
                ran.append(variant)
                for metric in METRICS:
                    same_results(a.search(query, 25, metric, 1), want[metric])
        finally:
            _native.set_scan_variant("auto")
    assert "baseline" in ran
    assert quillmar.scan_variants()[f"single {name}"] in ran


def test_wide_vectors_and_the_scan_block_edges(tmp_path):
    # 384-wide vectors across blocks of 1024 and the widening chunks.
    d, rows = 384, 2 * 1024 + 45
    queries = queries_for(d, 5, seed=3)
    for name in TYPES:
        raw = raw_values(name, rows, d, seed=4)
        typed, wide = tmp_path / f"{name}.bin", tmp_path / f"{name}-wide.bin"
        raw.tofile(typed)
        widen(raw, STORED_TYPES[name]).astype("<f4").tofile(wide)
        with quillmar.Index(typed, d, dtype=name) as a, quillmar.Index(wide, d) as b:
            for metric in METRICS:
                for nq in (1, 5):
                    same_results(a.search(queries[:nq], 10, metric, 2), b.search(queries[:nq], 10, metric, 2))


@pytest.mark.parametrize(
    "dtype, name",
    [
        ("float32", "float32"),
        ("Float16", "float16"),
        ("BFLOAT16", "bfloat16"),
        ("int8", "int8"),
        (np.float16, "float16"),
        (np.dtype("int8"), "int8"),
        (np.float32, "float32"),
    ],
)
def test_dtype_names_and_numpy_types(tmp_path, dtype, name):
    path = tmp_path / "v.bin"
    path.write_bytes(bytes(48))
    with quillmar.Index(path, 6, dtype=dtype) as index:
        assert index.dtype == name
        assert index.total_vectors == 48 // (6 * STORED_TYPES[name].itemsize)
        assert repr(index) == f"<quillmar.Index {index.total_vectors} x 6 {name}>"


def test_the_default_is_float32(tmp_path):
    path = tmp_path / "v.bin"
    path.write_bytes(bytes(32))
    with quillmar.Index(path, 4) as index:
        assert index.dtype == "float32"
        assert repr(index) == "<quillmar.Index 2 x 4 float32>"


@pytest.mark.parametrize(
    "dtype, error, text",
    [
        ("float64", ValueError, '"float32", "float16", "bfloat16", "int8"'),
        ("uint8", ValueError, '"float32", "float16", "bfloat16", "int8"'),
        (np.float64, ValueError, '"float32", "float16", "bfloat16", "int8"'),
        (None, TypeError, "not NoneType"),
        (2, TypeError, "not int"),
    ],
)
def test_other_dtypes_are_refused(tmp_path, dtype, error, text):
    path = tmp_path / "v.bin"
    path.write_bytes(bytes(32))
    with pytest.raises(error, match=text):
        quillmar.Index(path, 4, dtype=dtype)
    with pytest.raises(error, match=text):
        quillmar.Index(tmp_path / "missing.bin", 4, dtype=dtype)  # before the open


def test_width_and_name_come_before_the_dtype(tmp_path):
    with pytest.raises(ValueError, match="Dimensions must be greater than 0."):
        quillmar.Index(tmp_path / "v.bin", 0, dtype="float64")
    with pytest.raises(RuntimeError, match="Invalid file extension"):
        quillmar.Index(tmp_path / "v.txt", 4, dtype=None)
    with pytest.raises(FileNotFoundError):
        quillmar.Index(tmp_path / "missing.bin", 4, dtype="float16")


@pytest.mark.parametrize(
    "dtype, size, d, message",
    [
        ("float16", 3, 1, "{p}: 3 bytes is not a whole number of float16 values (2 bytes each)"),
        (
            "bfloat16",
            20,
            4,
            "{p}: 20 bytes (10 bfloat16 values of 2 bytes) is not a whole number of "
            "vectors of 4 dimensions; dimensions that fit: 1, 2, 5, 10",
        ),
        (
            "int8",
            12,
            5,
            "{p}: 12 bytes (12 int8 values of 1 byte) is not a whole number of vectors "
            "of 5 dimensions; dimensions that fit: 1, 2, 3, 4, 6, 12",
        ),
        ("int8", 0, 5, "{p}: the file is empty"),
    ],
)
def test_a_size_that_does_not_fit_names_the_element_size_and_the_widths(tmp_path, dtype, size, d, message):
    path = tmp_path / "v.bin"
    path.write_bytes(bytes(size))
    with pytest.raises(ValueError) as info:
        quillmar.Index(path, d, dtype=dtype)
    assert str(info.value) == message.format(p=path)


def test_rows_count_vectors_of_the_stored_type(tmp_path):
    path = tmp_path / "v.bin"
    np.arange(40, dtype="i1").tofile(path)  # 10 int8 vectors of 4, or 2.5 float32 ones
    with quillmar.Index(path, 4, (7, 3), dtype="int8") as index:
        ids, scores = index.search(np.ones(4, np.float32), 3)
        assert ids.tolist() == [2, 1, 0]
        assert scores.tolist() == [sum(range(36, 40)), sum(range(32, 36)), sum(range(28, 32))]
    with pytest.raises(ValueError, match=r"Row range \(8, 3\) does not fit in the file's 10 vectors."):
        quillmar.Index(path, 4, (8, 3), dtype="int8")
