"""The command line, run as a user runs it: `python -m quillmar ...` in a
subprocess. Conversions are compared byte for byte with NumPy's
`astype('<f4').tofile`; every failure is one line on standard error with its
exit status, and leaves neither a temporary file nor a partial output behind;
search results are the core's, bit for bit."""

from __future__ import annotations

import importlib.metadata
import json
import math
import os
import shutil
import subprocess
import sys
import sysconfig
import warnings
from pathlib import Path
from typing import Any, Callable, Optional

import numpy as np
import pytest

from quillmar_core import SimilarityMetric, VectorSearchEngine

try:
    import h5py  # type: ignore[import-untyped]
except ImportError:
    h5py = None

needs_h5py = pytest.mark.skipif(h5py is None, reason="h5py is not installed (the 'hdf5' extra)")

# Runs main() after a few changes to the module or the process, for what a
# plain run cannot show: a small chunk size, a failing write, a signal.
PRELUDE = """
import errno, os, signal, sys
import quillmar.cli._shared as cli
from quillmar.cli import main
{setup}
raise SystemExit(main(sys.argv[1:]))
"""
SMALL_CHUNKS = "cli._CHUNK_BYTES = 64"
ALWAYS_PROGRESS = "cli._PROGRESS_MIN_BYTES = 0"


def failing_write(action: str) -> str:
    """Setup whose second os.write to a file in the working folder (the second
    chunk of output) runs `action`. Writes elsewhere are not counted: 3.14's
    tempfile and multiprocessing resource tracker make some of their own."""
    return f"""
cli._CHUNK_BYTES = 64
real_write, calls = os.write, []
def write(fd, data):
    if os.path.dirname(os.readlink(f"/proc/self/fd/{{fd}}")) == os.getcwd():
        calls.append(fd)
        if len(calls) == 2:
            {action}
    return real_write(fd, data)
os.write = write
"""


ENOSPC = failing_write("raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))")
SIGINT = failing_write("os.kill(os.getpid(), signal.SIGINT)")
SIGTERM = failing_write("os.kill(os.getpid(), signal.SIGTERM)")
NO_H5PY = "sys.modules['h5py'] = None"


def dropped(sig: str) -> str:
    """Setup whose second write raises `sig`'s exception inside a callback
    that drops it and fails with an error of its own, as SQLite's module does
    with an exception from its progress handler or authorizer."""
    return f"""
def callback():
    try:
        signal.raise_signal(signal.{sig})
    except BaseException:
        pass
    raise OSError(errno.EIO, os.strerror(errno.EIO))
""" + failing_write("callback()")


def run(cwd: Path, *args: str, setup: Optional[str] = None) -> subprocess.CompletedProcess[str]:
    command = (
        [sys.executable, "-m", "quillmar"]
        if setup is None
        else [sys.executable, "-c", PRELUDE.format(setup=setup)]
    )
    return subprocess.run(
        [*command, *args], cwd=cwd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL
    )


def ok(proc: subprocess.CompletedProcess[str]) -> str:
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout


def f4_bytes(array: np.ndarray, tmp_path: Path) -> bytes:
    """What NumPy writes for `array` as a .bin file."""
    path = tmp_path / "expected.raw"
    np.asarray(array).astype("<f4").tofile(path)
    data = path.read_bytes()
    path.unlink()
    return data


def write_fvecs(path: Path, rows: np.ndarray, widths: Optional[list[int]] = None) -> None:
    rows = np.asarray(rows, dtype="<f4")
    with open(path, "wb") as f:
        for i, row in enumerate(rows):
            width = len(row) if widths is None else widths[i]
            f.write(np.int32(width).astype("<i4").tobytes() + row.tobytes())


def write_hdf5(path: Path, **datasets: np.ndarray) -> None:
    assert h5py is not None
    with h5py.File(path, "w") as f:
        for name, data in datasets.items():
            f[name] = data


RNG = np.random.default_rng(19)
VECTORS = RNG.standard_normal((37, 5))  # float64; 37 rows of 20 output bytes: 13 chunks of 3 rows


# --- convert -------------------------------------------------------------------

NPY_CASES: dict[str, np.ndarray] = {
    "float64": VECTORS,
    "float32": VECTORS.astype(np.float32),
    "float16": VECTORS.astype(np.float16),
    "int32": (VECTORS * 1000).astype(np.int32),
    "uint8": (np.abs(VECTORS) * 50).astype(np.uint8),
    "big-endian float64": VECTORS.astype(">f8"),
    "fortran-ordered": np.asfortranarray(VECTORS),
    "one row": VECTORS[:1],
    "one column": VECTORS[:, :1],
}


@pytest.mark.parametrize("setup", [None, SMALL_CHUNKS], ids=["one chunk", "many chunks"])
@pytest.mark.parametrize("case", NPY_CASES)
def test_convert_npy(tmp_path: Path, case: str, setup: Optional[str]) -> None:
    array = NPY_CASES[case]
    np.save(tmp_path / "in.npy", array)
    out = ok(run(tmp_path, "convert", "in.npy", "out.bin", setup=setup))
    assert (tmp_path / "out.bin").read_bytes() == f4_bytes(array, tmp_path)
    rows, width = array.shape
    assert out == (
        f"wrote out.bin: {rows} vectors of {width} dimensions ({rows * width * 4} bytes); "
        f"open it with dimensions={width}\n"
    )
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "out.bin"]


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_convert_npy_format_versions(tmp_path: Path, version: tuple[int, int]) -> None:
    with open(tmp_path / "in.npy", "wb") as f:
        np.lib.format.write_array(f, VECTORS, version=version)
    ok(run(tmp_path, "convert", "in.npy", "out.bin"))
    assert (tmp_path / "out.bin").read_bytes() == f4_bytes(VECTORS, tmp_path)


@pytest.mark.parametrize("setup", [None, SMALL_CHUNKS], ids=["one chunk", "many chunks"])
def test_convert_fvecs(tmp_path: Path, setup: Optional[str]) -> None:
    write_fvecs(tmp_path / "in.fvecs", VECTORS)
    out = ok(run(tmp_path, "convert", "in.fvecs", "out.bin", setup=setup))
    assert (tmp_path / "out.bin").read_bytes() == f4_bytes(VECTORS, tmp_path)
    assert "37 vectors of 5 dimensions" in out


@needs_h5py
@pytest.mark.parametrize("setup", [None, SMALL_CHUNKS], ids=["one chunk", "many chunks"])
@pytest.mark.parametrize(
    "extension, option, expected",
    [
        (".hdf5", [], "train"),
        (".h5", ["--dataset", "test"], "test"),
        (".h5", ["--dataset", "group/inner"], "group/inner"),
    ],
)
def test_convert_hdf5(
    tmp_path: Path, extension: str, option: list[str], expected: str, setup: Optional[str]
) -> None:
    datasets: dict[str, np.ndarray] = {
        "train": VECTORS,
        "test": VECTORS[:7].astype(np.float32),
        "group/inner": (VECTORS * 100).astype(np.int16),
    }
    write_hdf5(tmp_path / f"in{extension}", **datasets)
    ok(run(tmp_path, "convert", f"in{extension}", "out.bin", *option, setup=setup))
    assert (tmp_path / "out.bin").read_bytes() == f4_bytes(datasets[expected], tmp_path)


OLD_OUTPUT = b"old contents, longer than the new ones" * 100


@pytest.mark.parametrize("mode", [None, 0o600, 0o640, 0o751])
def test_convert_replacing_an_output_keeps_its_mode_and_owner(tmp_path: Path, mode: Optional[int]) -> None:
    # A new output gets 0o666 less the umask, as open() gives; a replaced one
    # keeps its permission bits and (root may set any) its owner and group.
    out = tmp_path / "out.bin"
    np.save(tmp_path / "in.npy", VECTORS[:2])
    owner = (os.getuid(), os.getgid())
    if mode is not None:
        out.write_bytes(OLD_OUTPUT)
        os.chmod(out, mode)
        if os.geteuid() == 0:
            owner = (12345, 23456)
            os.chown(out, *owner)
    old_umask = os.umask(0o022)
    try:
        ok(run(tmp_path, "convert", "in.npy", "out.bin"))
    finally:
        os.umask(old_umask)
    assert out.read_bytes() == f4_bytes(VECTORS[:2], tmp_path)
    st = out.stat()
    assert st.st_mode & 0o7777 == (0o644 if mode is None else mode)
    assert (st.st_uid, st.st_gid) == owner
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "out.bin"]


@pytest.mark.parametrize("target_exists", [True, False], ids=["target exists", "dangling link"])
def test_convert_writes_through_a_symbolic_link_to_its_target(tmp_path: Path, target_exists: bool) -> None:
    # As open() would: the link stays, the file it points to (in another
    # folder, through a second link) gets the data; no temporary file is left
    # in either folder.
    (tmp_path / "store").mkdir()
    (tmp_path / "work").mkdir()
    target = tmp_path / "store" / "vectors.bin"
    if target_exists:
        target.write_bytes(OLD_OUTPUT)
        os.chmod(target, 0o600)
    os.symlink("store/vectors.bin", tmp_path / "store-link.bin")
    os.symlink("../store-link.bin", tmp_path / "work" / "out.bin")
    np.save(tmp_path / "work" / "in.npy", VECTORS[:3])
    ok(run(tmp_path / "work", "convert", "in.npy", "out.bin"))
    assert os.readlink(tmp_path / "work" / "out.bin") == "../store-link.bin"
    assert os.readlink(tmp_path / "store-link.bin") == "store/vectors.bin"
    assert target.read_bytes() == f4_bytes(VECTORS[:3], tmp_path)
    assert target.stat().st_mode & 0o777 == (0o600 if target_exists else 0o666 & ~current_umask())
    assert sorted(os.listdir(tmp_path / "store")) == ["vectors.bin"]
    assert sorted(os.listdir(tmp_path / "work")) == ["in.npy", "out.bin"]


def current_umask() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return umask


@pytest.mark.parametrize("sink", ["/dev/full", "closed pipe"])
def test_a_summary_that_cannot_be_printed_does_not_fail_the_conversion(tmp_path: Path, sink: str) -> None:
    # The .bin is written and in place: exit 0. A full disk behind standard
    # output is worth a warning; a reader that went away wants nothing.
    np.save(tmp_path / "in.npy", VECTORS)
    command = [sys.executable, "-m", "quillmar", "convert", "in.npy", "out.bin"]
    if sink == "/dev/full":
        with open("/dev/full", "w") as full:
            proc = subprocess.run(
                command, cwd=tmp_path, stdout=full, stderr=subprocess.PIPE, text=True, timeout=120
            )
        assert proc.stderr == (
            "quillmar: warning: the summary could not be printed: No space left on device\n"
        )
    else:
        read, write = os.pipe()
        os.close(read)
        try:
            proc = subprocess.run(
                command, cwd=tmp_path, stdout=write, stderr=subprocess.PIPE, text=True, timeout=120
            )
        finally:
            os.close(write)
        assert proc.stderr == ""
    assert proc.returncode == 0
    assert (tmp_path / "out.bin").read_bytes() == f4_bytes(VECTORS, tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["in.npy", "out.bin"]


# Sends SIGINT to the process while it imports `module` for the first time,
# then runs the command line the way the installed `quillmar` script does.
INTERRUPTED_IMPORT = """
import os, signal, sys
class Interrupt:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, Interrupt())
from quillmar.__main__ import main
raise SystemExit(main())
"""


@pytest.mark.parametrize(
    "module", ["numpy", "quillmar_core", "tqdm", "argparse", "importlib.metadata", "quillmar._native"]
)
def test_ctrl_c_during_start_up_exits_130_quietly(tmp_path: Path, module: str) -> None:
    # NumPy's import is most of the start-up; `info` opens the file through
    # the native module, imported last.
    bin_file(np.ones(8))(tmp_path)
    proc = subprocess.run(
        [sys.executable, "-c", INTERRUPTED_IMPORT.format(module=module), "info", "data.bin", "-d", "4"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (130, "", "quillmar: interrupted\n")


@pytest.mark.parametrize(
    "dtype, array, where, why",
    [
        # The infinity in row 1 was one already; 1e39 and -1e300 would become one.
        (
            "float32",
            [[1.0, 1e39], [-1e300, np.inf]],
            "row 0, column 1: the value 1e+39",
            "does not fit in float32 (it would become infinite)",
        ),
        (
            "float16",
            [[1.0, 2.0], [np.nan, -np.inf], [3.0, -65520.0]],
            "row 2, column 1: the value -65520.0",
            "does not fit in float16 (it would become infinite)",
        ),
        (
            "bfloat16",
            [[1.0, 2.0], [0.0, 0.0], [3.0, 3.4e38]],
            "row 2, column 1: the value 3.4e+38",
            "does not fit in bfloat16 (it would become infinite)",
        ),
        (
            "int8",
            [[1.0, -128.0], [-0.0, 127.0], [3.0, 1.5]],
            "row 2, column 1: the value 1.5",
            "is not a whole number in -128 ... 127 (int8)",
        ),
        (
            "int8",
            [[1, 2], [3, 4], [128, 0]],
            "row 2, column 0: the value 128",
            "is not a whole number in -128 ... 127 (int8)",
        ),
    ],
)
def test_convert_refuses_a_value_the_stored_type_cannot_hold(
    tmp_path: Path, dtype: str, array: Any, where: str, why: str
) -> None:
    # Chunks of one row: the refused value is in the last chunk, after two written.
    np.save(tmp_path / "in.npy", np.asarray(array))
    (tmp_path / "out.bin").write_bytes(b"kept")
    proc = run(tmp_path, "convert", "in.npy", "out.bin", "--dtype", dtype, setup="cli._CHUNK_BYTES = 1")
    assert proc.returncode == 1
    assert proc.stderr == f"quillmar: error: in.npy: {where} {why}; nothing was written\n"
    assert (tmp_path / "out.bin").read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy", "out.bin"]


@pytest.mark.parametrize("dtype", ["float32", "FLOAT16", "int8"])
def test_convert_to_a_stored_type_in_chunks(tmp_path: Path, dtype: str) -> None:
    values = np.round(VECTORS * 40) if dtype == "int8" else VECTORS
    np.save(tmp_path / "in.npy", values)
    proc = run(
        tmp_path,
        "convert",
        "in.npy",
        "out.bin",
        "--dtype",
        dtype,
        setup=ALWAYS_PROGRESS + "\ncli._CHUNK_BYTES = 64",
    )
    assert proc.returncode == 0, proc.stderr
    assert "converting: 100%" in proc.stderr
    target = {"float32": "<f4", "FLOAT16": "<f2", "int8": "i1"}[dtype]
    assert (tmp_path / "out.bin").read_bytes() == values.astype(target).tobytes()
    hint = "" if dtype == "float32" else f", dtype='{dtype.lower()}'"
    size = values.size * np.dtype(target).itemsize
    assert proc.stdout == (
        f"wrote out.bin: 37 vectors of 5 dimensions ({size} bytes); open it with dimensions=5{hint}\n"
    )


def test_convert_to_bfloat16_rounds_to_nearest_even_and_keeps_nan_and_infinity(tmp_path: Path) -> None:
    # 1 + 2^-8 and 1 + 3 * 2^-8 are ties: to the even neighbours 1.0 and 1 + 2^-6.
    values = np.array([[1.0 + 2.0**-8, 1.0 + 3 * 2.0**-8, -np.inf, np.nan, -0.0, 2.0**-129]])
    np.save(tmp_path / "in.npy", values)
    ok(run(tmp_path, "convert", "in.npy", "out.bin", "--dtype", "bfloat16"))
    got = np.fromfile(tmp_path / "out.bin", dtype="<u2")
    assert got[[0, 1, 2, 4, 5]].tolist() == [0x3F80, 0x3F82, 0xFF80, 0x8000, 0x0010]
    assert got[3] & 0x7F80 == 0x7F80 and got[3] & 0x007F != 0  # a NaN


def test_info_and_search_read_a_stored_type(tmp_path: Path) -> None:
    values = np.array([[1.5, -2.0, 0.0, np.inf], [0.25, 1.0, -3.0, np.nan], [2.0, 2.0, 2.0, 2.0]])
    values.astype("<f2").tofile(tmp_path / "h.bin")
    values.astype("<f4").tofile(tmp_path / "f.bin")
    out = ok(run(tmp_path, "info", "h.bin", "-d", "4", "--dtype", "float16"))
    assert out == (
        "file:        h.bin\n"
        "vectors:     3\n"
        "dimensions:  4\n"
        "dtype:       float16\n"
        "size:        24 bytes\n"
        "first:       [1.5, -2.0, 0.0, inf]\n"
        "non-finite:  2 (NaN 1, +inf 1, -inf 0)\n"
    )
    for metric in ("cosine", "euclidean", "dot"):
        query = ["--query=0.5,-1,2,0.125", "--metric", metric, "--json"]
        assert ok(run(tmp_path, "search", "h.bin", "-d", "4", "--dtype", "float16", *query)) == ok(
            run(tmp_path, "search", "f.bin", "-d", "4", *query)
        )
    bad = run(tmp_path, "info", "h.bin", "-d", "4", "--dtype", "float64")
    assert bad.returncode == 2
    assert (
        "argument --dtype: invalid choice: 'float64' (choose from float32, float16, bfloat16, int8)"
        in bad.stderr
    )
    wrong = run(tmp_path, "info", "h.bin", "-d", "5", "--dtype", "int8")
    assert wrong.returncode == 1
    assert wrong.stderr == (
        "quillmar: error: h.bin: 24 bytes (24 int8 values of 1 byte) is not a "
        "whole number of vectors of 5 dimensions; dimensions that fit: 1, 2, 3, "
        "4, 6, 8, 12, 24\n"
    )


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_bar_on_stderr_unless_quiet(tmp_path: Path, quiet: bool) -> None:
    np.save(tmp_path / "in.npy", VECTORS)
    flag = ["--quiet"] if quiet else []
    convert = run(tmp_path, "convert", "in.npy", "out.bin", *flag, setup=ALWAYS_PROGRESS)
    info = run(tmp_path, "info", "out.bin", "-d", "5", *flag, setup=ALWAYS_PROGRESS)
    for proc, label in [(convert, "converting"), (info, "scanning")]:
        assert proc.returncode == 0
        assert (proc.stderr == "") == quiet
        assert quiet or f"{label}: 100%" in proc.stderr
        assert label not in proc.stdout
    # Decimal units: the 1608-byte input is 1.61 kB (1.57 in units of 1024).
    assert quiet or "| 1.61k/1.61k [" in convert.stderr.replace("\r", "\n")


# --- the .npy reader, fuzzed ---------------------------------------------------

NPY_DTYPES = ["<f4", ">f8", "<f2", "|i1", ">u2", "<i8"]
BAD_ENTRIES: list[Any] = [-1, -(2**63), 2**64, 2**70, True, False, 1.0, None, "3", (2,)]
BAD_DESCRS: list[Any] = [
    "|b1",
    "<c8",
    "|O",
    "<U3",
    "<f9",
    "",
    "V4",
    "f4,f4",
    "(2,)<f4",
    "<M8[s]",
    7,
    None,
    [("a", "<f4")],
    ["<f4"],
]


def fuzzed_npy(rng: np.random.Generator) -> tuple[bytes, bool]:
    """A small .npy file with none, one or two faults of every kind the header
    and the file's length can have; and whether to read it as a query file."""
    shape: Any = tuple(int(n) for n in rng.integers(0, 5, size=int(rng.choice([2, 2, 2, 1]))))
    dtype = np.dtype(str(rng.choice(NPY_DTYPES)))
    fields: dict[Any, Any] = {"descr": dtype.str, "fortran_order": bool(rng.integers(2)), "shape": shape}
    version = (1, 0) if rng.integers(2) else (int(rng.integers(2, 4)), 0)
    data = rng.bytes(int(np.prod(shape)) * dtype.itemsize)
    pick = lambda options: options[int(rng.integers(len(options)))]  # noqa: E731
    faults = [int(rng.integers(12)) for _ in range(int(rng.integers(0, 3)))]
    for fault in faults:
        if fault == 0 and isinstance(fields.get("shape"), tuple) and fields["shape"]:
            entries = list(fields["shape"])
            entries[int(rng.integers(len(entries)))] = pick(BAD_ENTRIES)
            fields["shape"] = tuple(entries)
        elif fault == 1:
            fields["shape"] = pick([list(shape), 4, None, (), (1, 2, 3), "(2, 2)"])
        elif fault == 2:
            fields["fortran_order"] = pick([0, 1, None, "False", []])
        elif fault == 3:
            fields["descr"] = pick(BAD_DESCRS)
        elif fault == 4 and fields:
            del fields[pick(sorted(fields, key=str))]
        elif fault == 5:
            fields[pick(["x", "Shape", 1])] = 0
        elif fault == 6:
            data += rng.bytes(int(rng.integers(1, 9)))
        elif fault == 7:
            data = data[: int(rng.integers(0, len(data) + 1))]
    text = repr(fields).encode("utf8") + b"\n"
    if 8 in faults:  # the header cut, or one byte changed
        at = int(rng.integers(0, len(text)))
        text = text[:at] if rng.integers(2) else text[:at] + rng.bytes(1) + text[at + 1 :]
    size = 2 if version == (1, 0) else 4
    length = len(text) if 9 not in faults else int(rng.integers(0, 2**16 + 10))
    if 10 in faults:
        version = pick([(0, 9), (1, 1), (4, 0), (255, 255)])
    head = b"\x93NUMPY" + bytes(version) + length.to_bytes(size, "little")
    if 11 in faults:
        at = int(rng.integers(0, len(head)))
        head = head[:at] + rng.bytes(1) + head[at + 1 :]
    return head + text + data, bool(rng.integers(2))


def test_npy_reader_fuzzed(tmp_path: Path) -> None:
    # 2,500 files from a fixed seed: each is either refused with one line
    # naming it, or read exactly as NumPy reads it; never another exception,
    # never a negative count, nothing written.
    from quillmar.io import FormatError, open_source

    rng = np.random.default_rng(31)
    path = str(tmp_path / "in.npy")
    outcomes = {"read": 0, "refused": 0}
    for case in range(2500):
        content, as_query = fuzzed_npy(rng)
        with open(path, "wb") as f:
            f.write(content)
        try:
            source = open_source(path, allow_1d=as_query)
        except FormatError as error:
            message = str(error)
            assert message.startswith(f"{path}: ") and "\n" not in message, (case, content)
            outcomes["refused"] += 1
            continue
        try:
            assert source.rows >= 0 and source.width >= 1, (case, content)
            with warnings.catch_warnings(), np.errstate(over="ignore"):
                warnings.simplefilter("ignore")  # a header NumPy reads with a warning
                expected = np.load(path, allow_pickle=False).reshape(source.rows, source.width)
                expected = expected.astype("<f4")  # random float64 bits: some beyond float32
            assert source.read(0, source.rows).tobytes() == expected.tobytes(), (case, content)
            outcomes["read"] += 1
        finally:
            source.close()
    assert min(outcomes.values()) > 300, outcomes  # both paths well exercised
    assert os.listdir(tmp_path) == ["in.npy"]


def test_npy_reader_takes_python_2_headers(tmp_path: Path) -> None:
    npy_header(header("(2L, 3L)"), np.arange(6, dtype="<f4").tobytes())(tmp_path)
    ok(run(tmp_path, "convert", "in.npy", "out.bin"))
    assert (tmp_path / "out.bin").read_bytes() == np.arange(6, dtype="<f4").tobytes()


# --- errors --------------------------------------------------------------------


def npy(array: Any) -> Callable[[Path], None]:
    return lambda path: np.save(path / "in.npy", array)


def raw(name: str, data: bytes) -> Callable[[Path], None]:
    def make(path: Path) -> None:
        (path / name).write_bytes(data)

    return make


def fvecs(rows: Any, widths: Optional[list[int]] = None, cut: int = 0) -> Callable[[Path], None]:
    def make(path: Path) -> None:
        write_fvecs(path / "in.fvecs", rows, widths)
        if cut:
            data = (path / "in.fvecs").read_bytes()
            (path / "in.fvecs").write_bytes(data[:-cut])

    return make


def hdf5(path: Path) -> None:
    write_hdf5(path / "in.h5", train=VECTORS, test=VECTORS[:2])
    with h5py.File(path / "in.h5", "a") as f:
        f.create_group("empty")


def bin_file(values: Any) -> Callable[[Path], None]:
    return lambda path: np.asarray(values, dtype="<f4").tofile(path / "data.bin")


def nothing(path: Path) -> None:
    pass


def both(first: Callable[[Path], None], second: Callable[[Path], None]) -> Callable[[Path], None]:
    def make(path: Path) -> None:
        first(path)
        second(path)

    return make


def truncated_npy(path: Path) -> None:
    np.save(path / "in.npy", VECTORS)
    data = (path / "in.npy").read_bytes()
    (path / "in.npy").write_bytes(data[:-8])


def npy_header(
    header: Any, data: bytes = b"", name: str = "in.npy", version: tuple[int, int] = (1, 0)
) -> Callable[[Path], None]:
    """A .npy file with the header text `header` (padded as NumPy pads it),
    then `data`; and a good out.bin that a refused conversion must keep."""

    def make(path: Path) -> None:
        text = header if isinstance(header, bytes) else header.encode("latin1")
        size = 2 if version == (1, 0) else 4
        text += b" " * (-(8 + size + len(text) + 1) % 64) + b"\n"
        (path / name).write_bytes(
            b"\x93NUMPY" + bytes(version) + len(text).to_bytes(size, "little") + text + data
        )
        (path / "out.bin").write_bytes(OLD_OUTPUT)

    return make


def header(shape: str = "(4, 3)", fortran: str = "False", descr: str = "'<f4'") -> str:
    return f"{{'descr': {descr}, 'fortran_order': {fortran}, 'shape': {shape}, }}"


def hdf5_dataset(**options: Any) -> Callable[[Path], None]:
    """An HDF5 file whose dataset 'train' is made with `options`; chunk=True
    writes one chunk of it."""

    def make(path: Path) -> None:
        assert h5py is not None
        write_one_chunk = options.pop("chunk", False)
        with h5py.File(path / "in.h5", "w") as f:
            dataset = f.create_dataset("train", **options)
            if write_one_chunk:
                dataset[0, :10] = 1.0
        (path / "out.bin").write_bytes(OLD_OUTPUT)

    return make


NPY_BAD = "quillmar: error: in.npy: not a readable .npy file: "


def E(
    name: str,
    make: Callable[[Path], None],
    args: list[str],
    setup: Optional[str],
    status: int,
    message: str,
    *marks: Any,
) -> Any:
    """An error row: make the inputs in the folder, run with `args` (after `setup`), expect
    the exit `status` and a last line of standard error matching `message`."""
    return pytest.param(make, args, setup, status, message, id=name, marks=marks)


def fifo(name: str) -> Callable[[Path], None]:
    return lambda path: os.mkfifo(path / name)


def folder(name: str) -> Callable[[Path], None]:
    return lambda path: (path / name).mkdir()


SEARCH = ["search", "data.bin", "-d", "4"]
# Anything that is not a regular file is refused at once, as the input of any
# command: a FIFO with no writer would block a plain open for ever.
NOT_FILES = [
    *(
        E(
            f"{command} {what} {name}",
            make(name),
            [*args, name, *rest],
            None,
            1,
            f"quillmar: error: {name}: {said}",
            *([needs_h5py] if name.endswith("5") else []),
        )
        for what, make, said in [("fifo", fifo, "not a regular file"), ("folder", folder, "Is a directory")]
        for command, args, rest in [("convert", ["convert"], ["out.bin"]), ("info", ["info"], ["-d", "4"])]
        for name in (
            ["in.npy", "in.fvecs", "in.h5", "in.hdf5", "in"] if command == "convert" else ["data.bin"]
        )
    ),
    *(
        E(
            f"search {what} {name}",
            both(bin_file(np.zeros(8)), make(name)),
            [*SEARCH, "--query-file", name],
            None,
            1,
            f"quillmar: error: {name}: {said}",
            *([needs_h5py] if name.endswith("5") else []),
        )
        for what, make, said in [("fifo", fifo, "not a regular file"), ("folder", folder, "Is a directory")]
        for name in ["q.npy", "q.fvecs", "q.h5", "q"]
    ),
    E(
        "search fifo data.bin",
        fifo("data.bin"),
        [*SEARCH, "--query=1,2,3,4"],
        None,
        1,
        "quillmar: error: data.bin: not a regular file",
    ),
    E(
        "search folder data.bin",
        folder("data.bin"),
        [*SEARCH, "--query=1,2,3,4"],
        None,
        1,
        "quillmar: error: data.bin: Is a directory",
    ),
    E(
        "convert device",
        nothing,
        ["convert", "/dev/zero", "out.bin"],
        None,
        1,
        "quillmar: error: /dev/zero: not a regular file",
    ),
]

TOO_BIG = "is beyond the float32 range (largest 3.4028235e+38)"
# A query value that float32 cannot hold is a usage error naming it as written.
OVERFLOWS = [
    E(
        "search query beyond float32",
        bin_file(np.zeros(8)),
        [*SEARCH, "--query=1,2,1e39,4"],
        None,
        2,
        f"quillmar search: error: --query: value 2 ('1e39') {TOO_BIG}",
    ),
    E(
        "search query beyond float32, negative",
        bin_file(np.zeros(8)),
        [*SEARCH, "--query=-3.5E+38,2,3,4"],
        None,
        2,
        f"quillmar search: error: --query: value 0 ('-3.5E+38') {TOO_BIG}",
    ),
    E(
        "search query beyond double",
        bin_file(np.zeros(8)),
        [*SEARCH, "--query", "1, 1e400,3,4"],
        None,
        2,
        f"quillmar search: error: --query: value 1 ('1e400') {TOO_BIG}",
    ),
    E(
        "search query file beyond float32",
        both(bin_file(np.zeros(8)), lambda p: np.save(p / "q.npy", [[1, 2, 3, 4], [1, 2, 3, -1e39]])),
        [*SEARCH, "--query-file", "q.npy"],
        None,
        2,
        f"quillmar search: error: q.npy: query 1, value 3 (-1e+39) {TOO_BIG}",
    ),
    E(
        "search query file beyond float32, hdf5",
        both(bin_file(np.zeros(8)), lambda p: write_hdf5(p / "q.h5", test=np.array([5e38, 0, 0, 0]))),
        [*SEARCH, "--query-file", "q.h5"],
        None,
        2,
        f"quillmar search: error: q.h5: query 0, value 0 (5e+38) {TOO_BIG}",
        needs_h5py,
    ),
]

# A real failing write: the kernel refuses to grow a file past 200 bytes
# (EFBIG; the interpreter ignores SIGXFSZ).
FSIZE_LIMIT = SMALL_CHUNKS + "; import resource; resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))"

ERRORS = [
    E(
        "input extension",
        raw("in.csv", b"1,2\n"),
        ["convert", "in.csv", "out.bin"],
        None,
        1,
        "quillmar: error: in.csv: unsupported input format ('.csv'); expected .npy, .fvecs, .h5 or .hdf5",
    ),
    E(
        "input without extension",
        raw("in", b"1,2\n"),
        ["convert", "in", "out.bin"],
        None,
        1,
        "quillmar: error: in: unsupported input format (no extension); expected .npy, .fvecs, .h5 or .hdf5",
    ),
    E(
        "output extension",
        npy(VECTORS),
        ["convert", "in.npy", "out.BIN"],
        None,
        1,
        "quillmar: error: out.BIN: Invalid file extension. Expected a '.bin' file, got: .BIN",
    ),
    E(
        "missing input",
        nothing,
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: No such file or directory",
    ),
    E(
        "missing output folder",
        npy(VECTORS),
        ["convert", "in.npy", "no/out.bin"],
        None,
        1,
        "quillmar: error: no/out.bin: No such file or directory",
    ),
    E(
        "output is a folder",
        both(npy(VECTORS), lambda p: (p / "out.bin").mkdir()),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: out.bin: is a folder",
    ),
    E(
        "output links to a fifo",
        both(npy(VECTORS), lambda p: (os.mkfifo(p / "fifo"), os.symlink("fifo", p / "out.bin"))),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: out.bin: not a regular file",
    ),
    E(
        "output is a fifo",
        both(npy(VECTORS), lambda p: os.mkfifo(p / "out.bin")),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: out.bin: not a regular file",
    ),
    E(
        "npy 1-D",
        npy(np.arange(4.0)),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the array has shape (4,); expected (n, d)",
    ),
    E(
        "npy 3-D",
        npy(np.zeros((2, 3, 4))),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the array has shape (2, 3, 4); expected (n, d)",
    ),
    E(
        "npy complex",
        npy(np.zeros((2, 3), complex)),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the array has dtype complex128; expected real floats or integers",
    ),
    E(
        "npy bool",
        npy(np.zeros((2, 3), bool)),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the array has dtype bool; expected real floats or integers",
    ),
    E(
        "npy objects",
        npy(np.array([[1, "a"]], dtype=object)),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the array has dtype object; expected real floats or integers",
    ),
    E(
        "npy no vectors",
        npy(np.zeros((0, 4))),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: holds no vectors; a .bin file needs at least one",
    ),
    E(
        "npy width 0",
        npy(np.zeros((3, 0))),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the array has shape (3, 0); vectors of width 0 cannot be stored",
    ),
    E(
        "npy not npy",
        raw("in.npy", b"hello, world"),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: not a readable .npy file: the magic string is not correct; ...",
    ),
    E(
        "npy truncated",
        truncated_npy,
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the file is shorter than its header says (truncated?): the header's "
        "shape (37, 5) of float64 takes 1480 bytes, the file holds 1472 after the header",
    ),
    E(
        "npy longer than its header says",
        npy_header(header(), b"\0" * 52),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        "quillmar: error: in.npy: the file is longer than its header says: the header's shape "
        "(4, 3) of float32 takes 48 bytes, the file holds 52 after the header",
    ),
    E(
        "npy negative rows",
        npy_header(header("(-5, 3)")),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's shape (-5, 3) has the negative entry -5 at position 0",
    ),
    E(
        "npy negative width",
        npy_header(header("(5, -3)")),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's shape (5, -3) has the negative entry -3 at position 1",
    ),
    E(
        "npy negative both",
        npy_header(header("(-4, -3)")),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's shape (-4, -3) has the negative entry -4 at position 0",
    ),
    E(
        "npy bool in shape",
        npy_header(header("(4, True)"), b"\0" * 16),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's shape (4, True) has bool True at position 1; its entries must be integers",
    ),
    E(
        "npy float in shape",
        npy_header(header("(4, 1.0)"), b"\0" * 16),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's shape (4, 1.0) has float 1.0 at position 1; its entries must be integers",
    ),
    E(
        "npy shape not a tuple",
        npy_header(header("[4, 3]"), b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's shape [4, 3] is not a tuple",
    ),
    E(
        "npy fortran_order not a bool",
        npy_header(header(fortran="0"), b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's fortran_order 0 is not True or False",
    ),
    E(
        "npy unknown descr",
        npy_header(header(descr="'<f9'"), b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's descr '<f9' is not a known dtype",
    ),
    E(
        "npy descr not a dtype",
        npy_header(header(descr="7"), b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header's descr 7 is not a known dtype",
    ),
    E(
        "npy unterminated header",
        npy_header("{'descr': '<f4', 'fortran_order': False, 'shape': (4, 3), ", b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header is not a Python dictionary literal",
    ),
    E(
        "npy header not a dict",
        npy_header("[1, 2]", b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header is a list, not a dictionary",
    ),
    E(
        "npy header without shape",
        npy_header("{'descr': '<f4', 'fortran_order': False}", b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header has no 'shape'",
    ),
    E(
        "npy header with another key",
        npy_header(header()[:-1] + "'x': 1}", b"\0" * 48),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header has the unexpected key 'x'",
    ),
    E(
        "npy header not utf-8",
        npy_header(header(descr="'\xff'").encode("latin1"), version=(3, 0)),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header is not utf8 text",
    ),
    E(
        "npy version",
        npy_header(header(), b"\0" * 48, version=(4, 0)),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "format version 4.0 is not supported (1.0, 2.0 and 3.0 are)",
    ),
    E(
        "npy header cut short",
        lambda p: (p / "in.npy").write_bytes(b"\x93NUMPY\x01\x00\x76\x00{'descr'"),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the file ends inside its header",
    ),
    E(
        "npy header too long",
        npy_header(header() + " " * 70000, version=(2, 0)),
        ["convert", "in.npy", "out.bin"],
        None,
        1,
        NPY_BAD + "the header claims 70068 bytes; an array of numbers needs far fewer",
    ),
    E(
        "fvecs differing width",
        fvecs(np.ones((4, 3)), [3, 3, 2, 3]),
        ["convert", "in.fvecs", "out.bin"],
        None,
        1,
        "quillmar: error: in.fvecs: record 2 (counting from 0) has width 2, but the first record has width 3",
    ),
    E(
        "fvecs differing width, later chunk",
        fvecs(np.ones((40, 3)), [3] * 39 + [4]),
        ["convert", "in.fvecs", "out.bin"],
        SMALL_CHUNKS,
        1,
        "quillmar: error: in.fvecs: record 39 (counting from 0) has width 4, but the first record has width 3",
    ),
    E(
        "fvecs truncated",
        fvecs(np.ones((4, 3)), cut=4),
        ["convert", "in.fvecs", "out.bin"],
        None,
        1,
        "quillmar: error: in.fvecs: the file ends inside record 3 (12 bytes left over after 3 records of width 3)",
    ),
    E(
        "fvecs shorter than a record",
        fvecs(np.ones((1, 3)), cut=1),
        ["convert", "in.fvecs", "out.bin"],
        None,
        1,
        "quillmar: error: in.fvecs: does not look like an .fvecs file: its first record gives the width 3, "
        "so a record takes 16 bytes, but the file has 15",
    ),
    E(
        "fvecs width 0",
        fvecs(np.ones((1, 3)), [0]),
        ["convert", "in.fvecs", "out.bin"],
        None,
        1,
        "quillmar: error: in.fvecs: does not look like an .fvecs file: its first record gives the width 0; "
        "a width must be positive",
    ),
    E(
        "fvecs negative width",
        fvecs(np.ones((2, 3)), [-3, 3]),
        ["convert", "in.fvecs", "out.bin"],
        None,
        1,
        "quillmar: error: in.fvecs: does not look like an .fvecs file: its first record gives the width -3; "
        "a width must be positive",
    ),
    E(
        "fvecs that is text",
        raw("in.fvecs", b"hello world\n"),
        ["convert", "in.fvecs", "out.bin"],
        None,
        1,
        "quillmar: error: in.fvecs: does not look like an .fvecs file: its first record gives the width "
        "1819043176, so a record takes 7276172708 bytes, but the file has 12",
    ),
    E(
        "fvecs empty",
        raw("in.fvecs", b""),
        ["convert", "in.fvecs", "out.bin"],
        None,
        1,
        "quillmar: error: in.fvecs: too short for an .fvecs file (0 bytes)",
    ),
    E(
        "hdf5 missing dataset",
        hdf5,
        ["convert", "in.h5", "out.bin", "--dataset", "nope"],
        None,
        1,
        "quillmar: error: in.h5: no dataset 'nope'; datasets in the file: test, train "
        "(choose one with --dataset)",
        needs_h5py,
    ),
    E(
        "hdf5 group",
        hdf5,
        ["convert", "in.h5", "out.bin", "--dataset", "empty"],
        None,
        1,
        "quillmar: error: in.h5: 'empty' is not a dataset; datasets in the file: test, train "
        "(choose one with --dataset)",
        needs_h5py,
    ),
    E(
        "hdf5 not hdf5",
        raw("in.h5", b"x" * 1000),
        ["convert", "in.h5", "out.bin"],
        None,
        1,
        "quillmar: error: in.h5: not a readable HDF5 file: ...",
        needs_h5py,
    ),
    E(
        "hdf5 null dataspace",
        hdf5_dataset(data=h5py.Empty("<f4") if h5py else None),
        ["convert", "in.h5", "out.bin"],
        None,
        1,
        "quillmar: error: in.h5: dataset 'train' has a null dataspace (no shape and no values); "
        "expected (n, d)",
        needs_h5py,
    ),
    E(
        "hdf5 storage absent",
        hdf5_dataset(shape=(10**9, 10**6), dtype="<f4"),
        ["convert", "in.h5", "out.bin"],
        None,
        1,
        "quillmar: error: in.h5: dataset 'train' claims shape (1000000000, 1000000) but no values were "
        "ever written to it (its storage is absent)",
        needs_h5py,
    ),
    E(
        "hdf5 larger than the free space",
        hdf5_dataset(shape=(10**9, 10**6), dtype="<f4", chunks=(1, 1000), chunk=True),
        ["convert", "in.h5", "out.bin"],
        None,
        1,
        "quillmar: error: out.bin: the output takes 4000000000000000 bytes, but its file system has ...",
        needs_h5py,
    ),
    E(
        "hdf5 without h5py",
        raw("in.hdf5", b"x"),
        ["convert", "in.hdf5", "out.bin"],
        NO_H5PY,
        1,
        "quillmar: error: reading HDF5 files needs h5py (the 'hdf5' extra): pip install h5py, "
        "or in a checkout of quillmar, pip install '.[hdf5]'",
    ),
    *NOT_FILES,
    E(
        "dataset for npy",
        npy(VECTORS),
        ["convert", "in.npy", "out.bin", "--dataset", "x"],
        None,
        2,
        "quillmar convert: error: --dataset applies to HDF5 input only",
    ),
    E(
        "convert without output",
        npy(VECTORS),
        ["convert", "in.npy"],
        None,
        2,
        "quillmar convert: error: the following arguments are required: OUTPUT.bin",
    ),
    E("no command", nothing, [], None, 2, "quillmar: error: the following arguments are required: COMMAND"),
    E(
        "unknown command",
        nothing,
        ["frobnicate"],
        None,
        2,
        "quillmar: error: argument COMMAND: invalid choice: ...",
    ),
    # The disk fills while the output is written (after the check of the free
    # space, which a real full disk meets first: test_full_disk).
    E(
        "disk full during the write",
        npy(VECTORS),
        ["convert", "in.npy", "out.bin"],
        ENOSPC,
        1,
        "quillmar: error: out.bin: No space left on device",
    ),
    E(
        "file size limit",
        npy(VECTORS),
        ["convert", "in.npy", "out.bin"],
        FSIZE_LIMIT,
        1,
        "quillmar: error: out.bin: File too large",
    ),
    E("interrupt", npy(VECTORS), ["convert", "in.npy", "out.bin"], SIGINT, 130, "quillmar: interrupted"),
    E("terminate", npy(VECTORS), ["convert", "in.npy", "out.bin"], SIGTERM, 143, "quillmar: terminated"),
    # The signal still decides the exit status when a callback dropped its exception.
    E(
        "dropped interrupt",
        npy(VECTORS),
        ["convert", "in.npy", "out.bin"],
        dropped("SIGINT"),
        130,
        "quillmar: interrupted",
    ),
    E(
        "dropped terminate",
        npy(VECTORS),
        ["convert", "in.npy", "out.bin"],
        dropped("SIGTERM"),
        143,
        "quillmar: terminated",
    ),
    E(
        "info missing",
        nothing,
        ["info", "data.bin", "-d", "4"],
        None,
        1,
        "quillmar: error: data.bin: No such file or directory",
    ),
    E(
        "info folder",
        lambda p: (p / "data.bin").mkdir(),
        ["info", "data.bin", "-d", "4"],
        None,
        1,
        "quillmar: error: data.bin: Is a directory",
    ),
    E(
        "info extension",
        raw("data.txt", b"\0" * 16),
        ["info", "data.txt", "-d", "4"],
        None,
        1,
        "quillmar: error: data.txt: Invalid file extension. Expected a '.bin' file, got: .txt",
    ),
    E(
        "info empty",
        bin_file([]),
        ["info", "data.bin", "-d", "4"],
        None,
        1,
        "quillmar: error: data.bin: the file is empty",
    ),
    E(
        "info not floats",
        raw("data.bin", b"\0" * 10),
        ["info", "data.bin", "-d", "1"],
        None,
        1,
        "quillmar: error: data.bin: 10 bytes is not a whole number of float32 values (4 bytes each)",
    ),
    E(
        "info wrong width",
        bin_file(np.zeros(24)),
        ["info", "data.bin", "-d", "5"],
        None,
        1,
        "quillmar: error: data.bin: 96 bytes (24 floats) is not a whole number of vectors of 5 dimensions; "
        "dimensions that fit: 1, 2, 3, 4, 6, 8, 12, 24",
    ),
    E(
        "info wrong width, many divisors",
        bin_file(np.zeros(720720)),
        ["info", "data.bin", "-d", "383"],
        None,
        1,
        "quillmar: error: data.bin: 2882880 bytes (720720 floats) is not a whole number of vectors of "
        "383 dimensions; dimensions that fit: 330, 336, 360, 364, 385, 390, 396, 420, 429, 440, 455, 462",
    ),
    E(
        "info width 0",
        bin_file(np.zeros(4)),
        ["info", "data.bin", "-d", "0"],
        None,
        2,
        "quillmar info: error: argument --dimensions/-d: 0 is below 1",
    ),
    E(
        "info width not a number",
        bin_file(np.zeros(4)),
        ["info", "data.bin", "-d", "4.0"],
        None,
        2,
        "quillmar info: error: argument --dimensions/-d: '4.0' is not a whole number",
    ),
    E(
        "info without width",
        bin_file(np.zeros(4)),
        ["info", "data.bin"],
        None,
        2,
        "quillmar info: error: the following arguments are required: --dimensions/-d",
    ),
    E(
        "search wrong width",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "3", "--query", "1,2,3"],
        None,
        1,
        "quillmar: error: data.bin: 32 bytes (8 floats) is not a whole number of vectors of 3 dimensions; "
        "dimensions that fit: 1, 2, 4, 8",
    ),
    *OVERFLOWS,
    E(
        "search query length",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,3"],
        None,
        1,
        "quillmar: error: --query: queries have 3 values, but the file's vectors have 4",
    ),
    E(
        "search query not a number",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,x,4"],
        None,
        1,
        "quillmar: error: --query: value 2 ('x') is not a number",
    ),
    E(
        "search empty query value",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,,3,4"],
        None,
        1,
        "quillmar: error: --query: value 1 ('') is not a number",
    ),
    E(
        "search query file width",
        both(bin_file(np.zeros(8)), lambda p: np.save(p / "q.npy", np.zeros((2, 3)))),
        ["search", "data.bin", "-d", "4", "--query-file", "q.npy"],
        None,
        1,
        "quillmar: error: q.npy: queries have 3 values, but the file's vectors have 4",
    ),
    E(
        "search query file missing",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query-file", "q.npy"],
        None,
        1,
        "quillmar: error: q.npy: No such file or directory",
    ),
    E(
        "search query file format",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query-file", "q.txt"],
        None,
        1,
        "quillmar: error: q.txt: unsupported query file format ('.txt'); expected .npy, .fvecs, .h5 or .hdf5",
    ),
    # A separate value after --query that starts with '-' is refused on every
    # Python (3.13 and older took it for an option, 3.14 takes it as the
    # value); the message shows the form that works.
    E(
        "search negative query without =",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "-1,2,3,4"],
        None,
        2,
        "quillmar search: error: argument --query: a value that starts with '-' must be attached "
        "with '=', as in --query=-1,...",
    ),
    E(
        "search negative query of one value without =",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "1", "--query", "-.5"],
        None,
        2,
        "quillmar search: error: argument --query: a value that starts with '-' must be attached "
        "with '=', as in --query=-.5",
    ),
    E(
        "search negative infinity without =",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "2", "--query", "-inf,1", "--json"],
        None,
        2,
        "quillmar search: error: argument --query: a value that starts with '-' must be attached "
        "with '=', as in --query=-inf,...",
    ),
    E(
        "search query followed by an option",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "--json"],
        None,
        2,
        "quillmar search: error: argument --query: expected one argument",
    ),
    E(
        "search two query sources",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,3,4", "--query-file", "q.npy"],
        None,
        2,
        "quillmar search: error: argument --query-file: not allowed with argument --query",
    ),
    E(
        "search no query",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4"],
        None,
        2,
        "quillmar search: error: one of the arguments --query --query-file --text is required",
    ),
    E(
        "search metric as a number",
        bin_file(np.zeros(8)),
        [*SEARCH, "--query", "1,2,3,4", "--metric", "1"],
        None,
        2,
        'quillmar search: error: argument --metric: invalid choice: \'1\' (choose from "cosine" ("cos"), '
        '"euclidean" ("l2"), "dot_product" ("dot", "ip"), in any case)',
    ),
    E(
        "search metric",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,3,4", "--metric", "manhattan"],
        None,
        2,
        "quillmar search: error: argument --metric: invalid choice: 'manhattan' ...",
    ),
    E(
        "search negative k",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,3,4", "-k", "-1"],
        None,
        2,
        "quillmar search: error: argument -k: -1 is below 0",
    ),
    E(
        "search zero threads",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,3,4", "--threads", "0"],
        None,
        2,
        "quillmar search: error: argument --threads: 0 is below 1",
    ),
    E(
        "search too many threads",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,3,4", "--threads", "18446744073709551616"],
        None,
        2,
        "quillmar search: error: argument --threads: threads must be at most 2147483647, "
        "got 18446744073709551616",
    ),
    E(
        "search query file negative shape",
        both(bin_file(np.zeros(8)), npy_header(header("(-2, 4)"), name="q.npy")),
        ["search", "data.bin", "-d", "4", "--query-file", "q.npy"],
        None,
        1,
        "quillmar: error: q.npy: not a readable .npy file: the header's shape (-2, 4) has the negative "
        "entry -2 at position 0",
    ),
    E(
        "search dataset without hdf5",
        bin_file(np.zeros(8)),
        ["search", "data.bin", "-d", "4", "--query", "1,2,3,4", "--dataset", "test"],
        None,
        2,
        "quillmar search: error: --dataset applies to an HDF5 --query-file only",
    ),
]


@pytest.mark.parametrize("make, args, setup, status, message", ERRORS)
def test_errors(
    tmp_path: Path,
    make: Callable[[Path], None],
    args: list[str],
    setup: Optional[str],
    status: int,
    message: str,
) -> None:
    make(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    proc = run(tmp_path, *args, setup=setup)
    assert proc.returncode == status, proc.stderr
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    if message.endswith("..."):
        assert lines[-1].startswith(message[:-3]), lines
    else:
        assert lines[-1] == message, lines
    if status != 2:  # argparse prints its usage line above the error
        assert len(lines) == 1, lines
    # Nothing was written, left behind, or changed: no output, no temporary file.
    after = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert after == before


@pytest.mark.parametrize(
    "name, write",
    [
        ("in.npy", lambda path: np.save(path, VECTORS)),
        ("in.npy", lambda path: np.save(path, np.asfortranarray(VECTORS))),
        ("in.fvecs", lambda path: write_fvecs(path, VECTORS)),
    ],
    ids=["npy", "npy fortran-ordered", "fvecs"],
)
def test_input_that_shrinks_during_conversion(
    tmp_path: Path, name: str, write: Callable[[Path], None]
) -> None:
    # The input loses its end after the first chunk is written: an error, not a
    # crash, and no output.
    write(tmp_path / name)
    proc = run(tmp_path, "convert", name, "out.bin", setup=failing_write(f"os.truncate({name!r}, 300)"))
    assert proc.returncode == 1
    assert proc.stderr == (
        f"quillmar: error: {name}: the file is shorter than it was when opened "
        "(was it changed while being read?)\n"
    )
    assert sorted(os.listdir(tmp_path)) == [name]


def test_failed_conversion_keeps_the_previous_output(tmp_path: Path) -> None:
    # The last record is bad: the conversion fails after writing the others.
    (tmp_path / "out.bin").write_bytes(b"\0" * 20)
    fvecs(np.ones((40, 3)), [3] * 39 + [2])(tmp_path)
    proc = run(tmp_path, "convert", "in.fvecs", "out.bin", setup=SMALL_CHUNKS)
    assert proc.returncode == 1
    assert (tmp_path / "out.bin").read_bytes() == b"\0" * 20
    assert sorted(os.listdir(tmp_path)) == ["in.fvecs", "out.bin"]


# A really full file system: a tmpfs of 64 KiB mounted on full/ in a mount
# namespace of the command's own, whatever the command does to write. Root
# needs no user namespace (and cannot make one inside a chroot, as in
# tests/python314.sh). What the tmpfs holds after the command is copied to
# after/.
FULL_DISK = """
mount -t tmpfs -o size=64k quillmar-full full || exit 99
[ -z "$PREVIOUS" ] || printf %s "$PREVIOUS" > full/out.bin
"$@"
status=$?
cp -a full/. after/
exit $status
"""


def run_on_full_disk(cwd: Path, *args: str, previous: str = "") -> subprocess.CompletedProcess[str]:
    (cwd / "full").mkdir()
    (cwd / "after").mkdir()
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare to mount a small tmpfs with")
    namespace = [unshare, "--mount"] if os.geteuid() == 0 else [unshare, "--map-root-user", "--mount"]
    probe = subprocess.run(
        [*namespace, "sh", "-c", FULL_DISK, "sh", "true"], cwd=cwd, capture_output=True, text=True, timeout=60
    )
    if probe.returncode != 0:
        why = f"cannot mount a tmpfs in a namespace of our own here: {probe.stderr.strip()}"
        if os.environ.get("CI"):  # CI runs as root, where this works
            pytest.fail(why)
        pytest.skip(why)
    return subprocess.run(
        [*namespace, "sh", "-c", FULL_DISK, "sh", sys.executable, "-m", "quillmar", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
        stdin=subprocess.DEVNULL,
        env={**os.environ, "PREVIOUS": previous},
    )


@pytest.mark.parametrize("previous", ["", "the previous output"], ids=["new output", "replacing an output"])
def test_full_disk(tmp_path: Path, previous: str) -> None:
    # 160000 bytes of output for 64 KiB of space: the conversion is refused
    # before it writes, and leaves the previous output as it was.
    np.save(tmp_path / "in.npy", np.ones((5000, 8)))
    proc = run_on_full_disk(tmp_path, "convert", "in.npy", "full/out.bin", previous=previous)
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout == ""
    free = 65536 - (os.sysconf("SC_PAGESIZE") if previous else 0)  # tmpfs counts whole pages
    assert proc.stderr == (
        f"quillmar: error: full/out.bin: the output takes 160000 bytes, but its file "
        f"system has {free} bytes free\n"
    )
    left = {p.name: p.read_text() for p in (tmp_path / "after").iterdir()}
    assert left == ({"out.bin": previous} if previous else {})


# --- info ----------------------------------------------------------------------


def test_info(tmp_path: Path) -> None:
    rows = [
        [0.1, -2.0, 1e-10, 3e38, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0],
        [np.nan, np.inf, -np.inf, np.nan, 0, 0, 0, 0, 0, 0],
        [0] * 10,
    ]
    bin_file(rows)(tmp_path)
    assert ok(run(tmp_path, "info", "data.bin", "--dimensions", "10")) == (
        "file:        data.bin\n"
        "vectors:     3\n"
        "dimensions:  10\n"
        "size:        120 bytes\n"
        "first:       [0.1, -2.0, 1e-10, 3e+38, 5.0, 6.0, 7.0, 8.0, ... (10 values)]\n"
        "non-finite:  4 (NaN 2, +inf 1, -inf 1)\n"
    )
    assert ok(run(tmp_path, "info", "data.bin", "-d", "30", setup=SMALL_CHUNKS)) == (
        "file:        data.bin\n"
        "vectors:     1\n"
        "dimensions:  30\n"
        "size:        120 bytes\n"
        "first:       [0.1, -2.0, 1e-10, 3e+38, 5.0, 6.0, 7.0, 8.0, ... (30 values)]\n"
        "non-finite:  4 (NaN 2, +inf 1, -inf 1)\n"
    )


def test_info_counts_across_chunks(tmp_path: Path) -> None:
    values = np.zeros((100, 3), dtype=np.float32)
    values[::7, 1] = np.nan
    values[50:, 2] = -np.inf
    bin_file(values)(tmp_path)
    out = ok(run(tmp_path, "info", "data.bin", "-d", "3", setup=SMALL_CHUNKS))
    assert out.splitlines()[-1] == "non-finite:  65 (NaN 15, +inf 0, -inf 50)"
    assert out.splitlines()[-2] == "first:       [0.0, nan, 0.0]"


# --- search --------------------------------------------------------------------

STORED = np.array(
    [
        [1, 2, 3, 4],
        [-1, 0.5, 2, 0],
        [4, 3, 2, 1],
        [0, 0, 0, 0],
        [0.1, 0.2, 0.3, 0.4],
        [-4, -3, -2, -1],
        [2, 2, 2, 2],
    ],
    dtype=np.float32,
)
QUERIES = np.array([[-0.1, 0.2, 0.3, 1.5], [1, 0, 0, 0], [0.25, -3, 7, 1e-3]], dtype=np.float32)
METRICS = {
    "cosine": SimilarityMetric.COSINE,
    "euclidean": SimilarityMetric.EUCLIDEAN,
    "dot_product": SimilarityMetric.DOT_PRODUCT,
}


def core_results(path: Path, queries: np.ndarray, k: int, metric: str) -> list[tuple[list[int], list[float]]]:
    engine = VectorSearchEngine(str(path), queries.shape[1])
    results = []
    for query in queries:
        matches = engine.vector_search([float(v) for v in query], k, METRICS[metric]).matches
        results.append(([m.index for m in matches], [m.score for m in matches]))
    return results


def parse_json_lines(text: str) -> list[tuple[list[int], list[float]]]:
    def no_constants(name: str) -> float:
        raise AssertionError(f"{name} is not JSON")

    results = []
    for line in text.splitlines():
        record = json.loads(line, parse_constant=no_constants)
        assert list(record) == ["ids", "scores"]
        results.append((record["ids"], [math.nan if s is None else s for s in record["scores"]]))
    return results


def parse_table(text: str) -> list[tuple[list[int], list[float]]]:
    results: list[tuple[list[int], list[float]]] = []
    for block in text.split("\n\n"):
        lines = block.splitlines()
        assert lines[0] == f"query {len(results)}"
        assert lines[1].split() == ["rank", "index", "score"]
        ids, scores = [], []
        for rank, line in enumerate(lines[2:], start=1):
            r, i, s = line.split()
            assert int(r) == rank
            ids.append(int(i))
            scores.append(float(s))
        results.append((ids, scores))
    return results


def same(a: list[tuple[list[int], list[float]]], b: list[tuple[list[int], list[float]]]) -> bool:
    """Equal ids and bit-identical scores (NaN equal to NaN)."""
    return [(ids, np.array(s, np.float64).tobytes()) for ids, s in a] == [
        (ids, np.array(s, np.float64).tobytes()) for ids, s in b
    ]


@pytest.mark.parametrize("as_json", [False, True], ids=["table", "json"])
@pytest.mark.parametrize("k", [3, 10, 0])
@pytest.mark.parametrize("metric", list(METRICS))
def test_search_matches_the_core(tmp_path: Path, metric: str, k: int, as_json: bool) -> None:
    bin_file(STORED)(tmp_path)
    np.save(tmp_path / "q.npy", QUERIES)
    args = ["search", "data.bin", "-d", "4", "--query-file", "q.npy", "-k", str(k), "--metric", metric]
    out = ok(run(tmp_path, *args, *(["--json"] if as_json else [])))
    expected = core_results(tmp_path / "data.bin", QUERIES, k, metric)
    assert len(expected[0][0]) == min(k, len(STORED))
    if as_json:
        assert same(parse_json_lines(out), expected)
    elif k:
        assert same(parse_table(out), expected)
    else:
        assert out == "".join(f"{'' if q == 0 else chr(10)}query {q}\nrank  index  score\n" for q in range(3))


def test_search_table(tmp_path: Path) -> None:
    # Dot products of exactly representable values: 8.75, 1.75, 0, 0, ~0.875, 0, 3.5.
    bin_file(STORED)(tmp_path)
    out = ok(run(tmp_path, "search", "data.bin", "--dimensions", "4", "--query=-1,0.5,0.25,2", "-k", "3"))
    assert out == ("query 0\nrank  index  score\n   1      0  8.75\n   2      6  3.5\n   3      1  1.75\n")


def test_search_json_nan_and_infinity(tmp_path: Path) -> None:
    # Scores of +inf, NaN, 10 and -inf: every line still parses as strict JSON.
    bin_file([[3e38, 0], [np.nan, 1], [1, 1], [-3e38, 0]])(tmp_path)
    out = ok(run(tmp_path, "search", "data.bin", "-d", "2", "--query", "10,0", "--json"))
    assert "null" in out and "1e999" in out and "-1e999" in out
    assert same(
        parse_json_lines(out), core_results(tmp_path / "data.bin", np.array([[10.0, 0.0]]), 10, "dot_product")
    )


@pytest.mark.parametrize(
    "name, metric",
    [
        ("COSINE", "cosine"),
        ("cos", "cosine"),
        ("L2", "euclidean"),
        ("Euclidean", "euclidean"),
        ("ip", "dot_product"),
        ("DOT", "dot_product"),
        ("Dot_Product", "dot_product"),
    ],
)
def test_search_metric_names_and_aliases_in_any_case(tmp_path: Path, name: str, metric: str) -> None:
    bin_file(STORED)(tmp_path)
    np.save(tmp_path / "q.npy", QUERIES)
    out = ok(run(tmp_path, *SEARCH, "--query-file", "q.npy", "-k", "4", "--metric", name, "--json"))
    assert same(parse_json_lines(out), core_results(tmp_path / "data.bin", QUERIES, 4, metric))


@pytest.mark.parametrize(
    "write_queries, option",
    [
        (lambda p: np.save(p / "q.npy", QUERIES[1]), ["--query-file", "q.npy"]),  # one query, 1-D
        (lambda p: np.save(p / "q.npy", QUERIES[1:2].astype(np.float64)), ["--query-file", "q.npy"]),
        (lambda p: write_fvecs(p / "q.fvecs", QUERIES[1:2]), ["--query-file", "q.fvecs"]),
        pytest.param(
            lambda p: write_hdf5(p / "q.h5", test=QUERIES[1:2], train=STORED),
            ["--query-file", "q.h5"],
            marks=needs_h5py,
        ),
        pytest.param(
            lambda p: write_hdf5(p / "q.h5", mine=QUERIES[1]),
            ["--query-file", "q.h5", "--dataset", "mine"],
            marks=needs_h5py,
        ),
        (lambda p: None, ["--query", " 1, 0,0 ,0"]),
    ],
)
def test_search_query_sources(
    tmp_path: Path, write_queries: Callable[[Path], None], option: list[str]
) -> None:
    bin_file(STORED)(tmp_path)
    write_queries(tmp_path)
    out = ok(run(tmp_path, "search", "data.bin", "-d", "4", *option, "--json", "--threads", "2"))
    assert same(parse_json_lines(out), core_results(tmp_path / "data.bin", QUERIES[1:2], 10, "dot_product"))


@pytest.mark.parametrize(
    "queries", [np.zeros((0, 4)), np.asfortranarray(np.zeros((0, 4)))], ids=["C order", "Fortran order"]
)
def test_search_with_a_query_file_of_no_queries_prints_nothing(tmp_path: Path, queries: np.ndarray) -> None:
    # Reading zero rows used to fail inside the reader ("memoryview: cannot cast ...").
    bin_file(STORED)(tmp_path)
    np.save(tmp_path / "q.npy", queries)
    assert ok(run(tmp_path, "search", "data.bin", "-d", "4", "--query-file", "q.npy")) == ""


# --- entry points --------------------------------------------------------------


@pytest.mark.parametrize("command", ["convert", "info", "search"])
def test_help_shows_an_example(tmp_path: Path, command: str) -> None:
    out = ok(run(tmp_path, command, "--help"))
    example = out.split("example:\n", 1)[1].strip()
    assert example.startswith(f"quillmar {command} ")


def test_console_script(tmp_path: Path) -> None:
    (entry,) = [
        e
        for e in importlib.metadata.distribution("quillmar").entry_points
        if e.group == "console_scripts" and e.name == "quillmar"
    ]
    assert entry.value == "quillmar.__main__:main"
    where = os.pathsep.join(
        [sysconfig.get_path("scripts"), str(Path(sys.executable).parent), os.environ.get("PATH", "")]
    )
    script = shutil.which("quillmar", path=where)
    assert script is not None, "the quillmar script is not installed"
    bin_file(STORED)(tmp_path)
    proc = subprocess.run(
        [script, "info", "data.bin", "-d", "4"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0 and proc.stdout.startswith("file:        data.bin\nvectors:     7\n"), (
        proc.stderr
    )


@pytest.mark.parametrize("options", [[], ["--json"]])
def test_output_to_a_closed_pipe_is_quiet_and_a_success(tmp_path: Path, options: list[str]) -> None:
    # The reader took what it wanted: status 0 and nothing on standard error.
    bin_file(np.ones((5000, 1)))(tmp_path)
    np.save(tmp_path / "q.npy", np.ones((200, 1)))
    command = (
        f"{sys.executable} -m quillmar search data.bin -d 1 --query-file q.npy -k 100 "
        f'{" ".join(options)} | head -c 7; echo " status=${{PIPESTATUS[0]}}"'
    )
    proc = subprocess.run(["bash", "-c", command], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert proc.stdout in ("query 0 status=0\n", '{"ids": status=0\n')
    assert proc.stderr == ""


@pytest.mark.parametrize(
    "metric, threshold", [("dot_product", "1.75"), ("euclidean", "3"), ("cosine", "0.5")]
)
def test_search_within_prints_the_range_search(tmp_path: Path, metric: str, threshold: str) -> None:
    from quillmar import Index

    bin_file(STORED)(tmp_path)
    np.save(tmp_path / "q.npy", QUERIES)
    out = ok(
        run(
            tmp_path,
            "search",
            "data.bin",
            "-d",
            "4",
            "--query-file",
            "q.npy",
            "-k",
            "1",
            "--metric",
            metric,
            "--within",
            threshold,
            "--json",
        )
    )
    with Index(str(tmp_path / "data.bin"), 4) as index:
        lims, ids, scores = index.range_search(QUERIES, float(threshold), metric=metric)
    expected = [
        (ids[lims[q] : lims[q + 1]].tolist(), scores[lims[q] : lims[q + 1]].tolist())
        for q in range(len(QUERIES))
    ]
    assert same(parse_json_lines(out), expected)
    assert any(len(found) > 1 for found, _ in expected)  # -k 1 is ignored


def test_search_within_needs_a_number(tmp_path: Path) -> None:
    bin_file(STORED)(tmp_path)
    result = run(tmp_path, "search", "data.bin", "-d", "4", "--query=1,0,0,0", "--within", "nan")
    assert result.returncode == 2 and "'nan' is not a number" in result.stderr
