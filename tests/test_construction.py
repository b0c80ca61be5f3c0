"""The module and opening an embeddings file: the module's surface and its
import (refused in sub-interpreters), argument conversion, the order of the
checks, their exact messages, the read-only properties, and engines made
without running the constructor."""

import errno
import importlib
import json
import math
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import textwrap
import types

import numpy as np
import pytest

import quillmar_core as qc
from helpers import SMALL_DIMS, SMALL_QUERY, AsIndex, RaisingIndex, fd_count, mappings_of, save_floats
from quillmar_core import VectorSearchEngine

SIZE_MESSAGE = "File size is smaller than a single vector dimension."
INCOMPATIBLE = "incompatible constructor arguments"


def open_message(code):
    return f"Error opening file. Code: {code}"


def test_module_surface():
    assert qc.__doc__ == "Quillmar Vector Search Engine"
    own = [name for name in vars(qc) if not name.startswith("__")]
    assert own == ["SearchResult", "Diagnostics", "Match", "SimilarityMetric", "VectorSearchEngine"]
    assert not hasattr(qc, "COSINE")


def test_second_import_returns_the_same_module():
    first = sys.modules.pop("quillmar_core")
    try:
        again = importlib.import_module("quillmar_core")
        assert again is first
    finally:
        sys.modules["quillmar_core"] = first


# --- sub-interpreters ------------------------------------------------------------

# Imports the module in a sub-interpreter of the given kind, then in the main
# interpreter, and prints what each saw. "legacy" sub-interpreters share the
# main interpreter's lock (every kind before 3.12); mod_wsgi makes them with
# Py_NewInterpreter, done here from ctypes on the interpreter's own thread.
SUBINTERPRETER_PROBE = textwrap.dedent(
    """
    import os, sys
    kind, order = sys.argv[1], sys.argv[2]
    if order == "main first":
        import quillmar_core
    code = "\\n".join([
        "import os, sys, time",
        "sys.path[:] = %r" % (sys.path,),
        "start = time.perf_counter()",
        "try:",
        "    import quillmar_core",
        "except ImportError as exc:",
        "    outcome = 'ImportError: ' + str(exc)",
        "else:",
        "    outcome = 'imported'",
        "seconds = time.perf_counter() - start",
        "os.write(1, ('%s\\\\n%.4f\\\\n' % (outcome, seconds)).encode())",
    ])
    if kind == "Py_NewInterpreter":
        import ctypes
        api = ctypes.pythonapi
        api.PyThreadState_Get.restype = ctypes.c_void_p
        api.Py_NewInterpreter.restype = ctypes.c_void_p
        api.PyThreadState_Swap.argtypes = [ctypes.c_void_p]
        api.PyThreadState_Swap.restype = ctypes.c_void_p
        api.PyRun_SimpleString.argtypes = [ctypes.c_char_p]
        main = api.PyThreadState_Get()
        api.Py_NewInterpreter()
        api.PyRun_SimpleString(code.encode())
        api.PyThreadState_Swap(main)
    else:
        try:
            import _interpreters as interpreters  # 3.13
        except ImportError:
            import _xxsubinterpreters as interpreters
        if sys.version_info >= (3, 13):
            sub = interpreters.create(kind)
        elif sys.version_info >= (3, 12):
            sub = interpreters.create(isolated=kind == "isolated")
        else:
            sub = interpreters.create()  # one kind only: it shares the lock
        interpreters.run_string(sub, code)
        interpreters.destroy(sub)
    import quillmar_core
    print("main:", quillmar_core.__doc__, flush=True)
    # Ending an interpreter made by Py_NewInterpreter takes C, not ctypes; exit
    # without the finalisation, which refuses to run with one left.
    os._exit(0)
    """
)

SUBINTERPRETER_KINDS = ["Py_NewInterpreter", "legacy"] + (["isolated"] if sys.version_info >= (3, 12) else [])


@pytest.mark.parametrize("order", ["sub-interpreter first", "main first"])
@pytest.mark.parametrize("kind", SUBINTERPRETER_KINDS)
def test_sub_interpreters_are_refused_at_import_without_hanging(kind, order):
    # The import in a sub-interpreter used to wait forever for the lock its
    # own thread held; it must fail at once and leave the main one working.
    try:
        probe = subprocess.run(
            [sys.executable, "-c", SUBINTERPRETER_PROBE, kind, order],
            capture_output=True,
            text=True,
            timeout=60,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"importing in a {kind} sub-interpreter hangs")
    assert probe.returncode == 0, probe.stderr
    outcome, seconds, main = probe.stdout.splitlines()
    if kind == "isolated" and sys.version_info >= (3, 13):
        # The interpreter reads the module's declaration before the module's
        # code runs in the isolated interpreter, and refuses it itself.
        assert outcome == ("ImportError: module quillmar_core does not support loading in subinterpreters")
    else:
        assert outcome == (
            "ImportError: quillmar_core cannot be imported in a "
            "sub-interpreter: it runs only in the main interpreter"
        )
    assert main == "main: Quillmar Vector Search Engine"
    print(f"\n{kind}, {order}: ImportError after {float(seconds):.4f} s")


# Imports quillmar_core after making the interpreter report the version text
# argv[1]: from 3.12 on, Py_GetVersion computes its text once, into a buffer
# that this overwrites. Prints the ImportError, or "imported".
VERSION_GATE_PROBE = textwrap.dedent(
    """
    import ctypes, sys
    text = sys.argv[1].encode()
    get_version = ctypes.pythonapi.Py_GetVersion
    get_version.restype = ctypes.c_void_p
    ctypes.memmove(get_version(), text + b"\\0", len(text) + 1)
    assert ctypes.string_at(get_version()) == text
    try:
        import quillmar_core
    except ImportError as error:
        print(error)
    else:
        print("imported")
    """
)
MAJOR, MINOR = sys.version_info[:2]


@pytest.mark.skipif(
    sys.version_info < (3, 12), reason="before 3.12 Py_GetVersion rebuilds its text at every call"
)
@pytest.mark.parametrize(
    "reported, accepted",
    [
        (f"{MAJOR}.{MINOR}.99+ (main) [a later patch release]", True),
        (f"{MAJOR}.{MINOR}0.0 (main) [one more digit]", False),
        (f"{MAJOR}.{MINOR + 1}.0 (main) [the next release]", False),
        (f"{MAJOR}.{MINOR - 1}.9 (main) [the previous release]", False),
    ],
)
def test_version_gate_names_the_version_built_for(reported, accepted):
    # The module is built for the running interpreter's major.minor (3.14
    # under 3.14); the gate lets its patch releases through, refuses any other
    # version, and its message names the version built for.
    probe = subprocess.run(
        [sys.executable, "-c", VERSION_GATE_PROBE, reported], capture_output=True, text=True, timeout=60
    )
    assert probe.returncode == 0, probe.stderr
    built_for = f"{MAJOR}.{MINOR}"
    assert probe.stdout == (
        "imported\n"
        if accepted
        else f"Python version mismatch: module was compiled for Python {built_for}, "
        f"but the interpreter version is incompatible: {reported}.\n"
    )
    print(f"\nbuilt for {built_for}; {reported!r}: {probe.stdout.strip()}")


def good(path):
    return path


def construct(id_, exc, message, *args, **kwargs):
    """A constructor call and what it raises. A function among the arguments
    stands for a name made from a good file's name (a str)."""
    return pytest.param(args, kwargs, exc, message, id=id_)


CONSTRUCTOR_CASES = [
    construct("name int", TypeError, INCOMPATIBLE, 123, SMALL_DIMS),
    # The conversion comes before the width check.
    construct("name int, dims 0", TypeError, INCOMPATIBLE, 123, 0),
    construct("name float", TypeError, INCOMPATIBLE, 1.5, SMALL_DIMS),
    construct("name path object", TypeError, INCOMPATIBLE, lambda p: pathlib.Path(p), SMALL_DIMS),
    construct("name list", TypeError, INCOMPATIBLE, lambda p: [p], SMALL_DIMS),
    construct("name object", TypeError, INCOMPATIBLE, object(), SMALL_DIMS),
    construct("name lone surrogate", TypeError, INCOMPATIBLE, lambda p: p[:-5] + "\udcff.bin", SMALL_DIMS),
    # Refused without touching the file system.
    construct("name None", ValueError, "File name must not be None.", None, SMALL_DIMS),
    construct(
        "name non-UTF-8 bytes, missing",
        RuntimeError,
        open_message(errno.ENOENT),
        lambda p: os.fsencode(p)[:-5] + b"\xff\xfe.bin",
        SMALL_DIMS,
    ),
    construct("dims -1", TypeError, INCOMPATIBLE, good, -1),
    construct("dims 2**64", TypeError, INCOMPATIBLE, good, 2**64),
    construct("dims 2**100", TypeError, INCOMPATIBLE, good, 2**100),
    construct("dims float", TypeError, INCOMPATIBLE, good, 4.0),
    construct("dims nan", TypeError, INCOMPATIBLE, good, math.nan),
    construct("dims inf", TypeError, INCOMPATIBLE, good, math.inf),
    construct("dims numpy float", TypeError, INCOMPATIBLE, good, np.float64(4)),
    construct("dims str", TypeError, INCOMPATIBLE, good, "4"),
    construct("dims None", TypeError, INCOMPATIBLE, good, None),
    construct("dims raising __index__", TypeError, INCOMPATIBLE, good, RaisingIndex()),
    construct("dims 0", ValueError, "Dimensions must be greater than 0.", good, 0),
    construct("dims missing", TypeError, INCOMPATIBLE, good),
    construct("keyword dims", TypeError, INCOMPATIBLE, file_name=good, dims=4),
    construct("unknown keyword", TypeError, INCOMPATIBLE, file_name=good, dimensions=4, extra=1),
]


@pytest.mark.parametrize("args, kwargs, exc, message", CONSTRUCTOR_CASES)
def test_constructor_refuses(small_file, still_usable, args, kwargs, exc, message):
    def resolve(value):
        return value(small_file) if isinstance(value, types.FunctionType) else value

    args = [resolve(a) for a in args]
    kwargs = {key: resolve(value) for key, value in kwargs.items()}
    fds = fd_count()
    with pytest.raises(exc) as info:
        VectorSearchEngine(*args, **kwargs)
    if message == INCOMPATIBLE:  # then the signature and the arguments given
        assert str(info.value).startswith(f"__init__(): {INCOMPATIBLE}. "), info.value
    else:
        assert str(info.value) == message
    assert fd_count() == fds


@pytest.mark.parametrize(
    "name", ["missing.txt", "missing.bin", "", "data.BIN", None, b"x", "data.bin\0.txt", bytearray(b"\0")]
)
@pytest.mark.parametrize("width", [0, False])
def test_zero_width_is_reported_before_the_name(name, width):
    with pytest.raises(ValueError) as info:
        VectorSearchEngine(name, width)
    assert str(info.value) == "Dimensions must be greater than 0."


def test_accepted_argument_forms(write_bin):
    path = write_bin(range(8))
    variants = [
        ((str(path), 2), {}),
        ((os.fsencode(path), 2), {}),
        ((bytearray(os.fsencode(path)), 2), {}),
        ((str(path), AsIndex(2)), {}),
        ((), {"dimensions": 2, "file_name": str(path)}),
    ]
    for args, kwargs in variants:
        engine = VectorSearchEngine(*args, **kwargs)
        assert (engine.dimensions, engine.total_vectors) == (2, 4)
    assert VectorSearchEngine(str(path), True).total_vectors == 8


NAME_FORMS = {"str": str, "bytes": os.fsencode, "bytearray": lambda s: bytearray(os.fsencode(s))}


# A NUL would cut the name short, so that another file than the one named gets
# opened (good.bin for "good.bin\0.txt"): refused as Python's own open() does,
# before the extension check and before the file system is asked anything.
@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS.keys())
@pytest.mark.parametrize(
    "name", ["good.bin\0.txt", "good.bin\0", "good\0.bin", "\0good.bin", "dir.bin\0/good.bin", "good.txt\0"]
)
def test_name_with_an_embedded_nul_is_refused(write_bin, tmp_path, form, name):
    write_bin(range(8), name="good.bin")
    (tmp_path / "dir.bin").mkdir()
    full = str(tmp_path) + "/" + name
    with pytest.raises(ValueError) as python_open:
        open(full, "rb")
    fds = fd_count()
    with pytest.raises(ValueError) as info:
        VectorSearchEngine(form(full), 2)
    assert str(info.value) == str(python_open.value) == "embedded null byte"
    assert fd_count() == fds
    assert mappings_of(tmp_path) == []


def test_non_ascii_name_reaches_the_file_system_as_utf8(write_bin):
    path = write_bin([1.0, 2.0], name="données.bin")
    assert VectorSearchEngine(str(path), 1).total_vectors == 2
    assert VectorSearchEngine(str(path).encode("utf-8"), 1).total_vectors == 2


def test_non_utf8_bytes_name_reaches_the_file_system_unchanged(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/\xff\xfe\x80.bin"
    np.arange(8, dtype="<f4").tofile(raw.decode("utf-8", "surrogateescape"))
    engine = VectorSearchEngine(raw, 4)
    assert engine.total_vectors == 2
    assert engine.vector_search([0, 0, 0, 1], 1).matches[0].index == 1


@pytest.mark.parametrize(
    "name, extension",
    [
        ("data.BIN", ".BIN"),
        ("data.bin.gz", ".gz"),
        ("data.bin ", ".bin "),
        ("data", ""),
        (".bin", ""),
        ("data.", "."),
        ("dir.bin/data", ""),
        ("data.bin/", ""),
        ("", ""),
    ],
)
def test_extension_rule_refusals(tmp_path, name, extension):
    full = str(tmp_path / name) if name else name
    if name.endswith("/"):
        full = str(tmp_path / name.rstrip("/")) + "/"
    with pytest.raises(RuntimeError) as info:
        VectorSearchEngine(full, 1)
    assert str(info.value) == "Invalid file extension. Expected a '.bin' file, got: " + extension


@pytest.mark.parametrize(
    "name, shown",
    [
        (b"data.\xff", ".\\xff"),
        (b"data.b\xc3\xa9n", ".b\u00e9n"),  # valid UTF-8 is shown as is
        (b"data.\xed\xa0\x80\xe2\x82", ".\\xed\\xa0\\x80\\xe2\\x82"),  # surrogate, cut short
    ],
)
def test_extension_message_stays_text_for_undecodable_names(name, shown):
    # The message must reach Python as RuntimeError, not fail to decode.
    with pytest.raises(RuntimeError) as info:
        VectorSearchEngine(name, 1)
    assert str(info.value) == "Invalid file extension. Expected a '.bin' file, got: " + shown


@pytest.mark.parametrize(
    "name",
    [
        "data.bin",
        "models/latest/data.bin",
        "my.dir/data.bin",
        "a.b.bin",
        "x..bin",
        "..bin",
        "data.txt:x.bin",  # a colon is an ordinary character on POSIX, not a stream suffix
    ],
)
def test_extension_rule_acceptances(write_bin, name):
    path = write_bin([1.0, 2.0, 3.0, 4.0], name=name)
    assert VectorSearchEngine(str(path), 2).total_vectors == 2


def test_missing_file_directory_and_fifo_are_refused_at_the_open(tmp_path):
    (tmp_path / "dir.bin").mkdir()
    os.mkfifo(tmp_path / "pipe.bin")
    cases = [
        (tmp_path / "missing.bin", errno.ENOENT),
        (tmp_path / "dir.bin", errno.EISDIR),
        (tmp_path / "pipe.bin", errno.ENODEV),  # must not block waiting for a writer
    ]
    before = fd_count()
    for path, code in cases:
        with pytest.raises(RuntimeError) as info:
            VectorSearchEngine(str(path), 4)
        assert str(info.value) == open_message(code)
    assert fd_count() == before


@pytest.mark.parametrize(
    "make_name",
    [
        pytest.param(lambda d: os.path.join(d, "x" * 256 + ".bin"), id="component>255"),
        pytest.param(lambda d: os.path.join(d, "a/" * 2100 + "x.bin"), id="path>4095"),
        pytest.param(lambda d: "x" * 10**6 + ".bin", id="relative, 10**6 characters"),
    ],
)
def test_names_longer_than_the_platform_allows(tmp_path, still_usable, make_name):
    name = make_name(str(tmp_path))
    with pytest.raises(RuntimeError) as info:
        VectorSearchEngine(name, 4)
    assert str(info.value) == open_message(errno.ENAMETOOLONG)


# The child opens the files after giving up root: root reads any file, so
# the permission check needs an ordinary user.
UNPRIVILEGED = textwrap.dedent(
    """
    import json, os, sys
    import quillmar_core as qc

    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    out = {}
    for name in sys.argv[1:]:
        try:
            out[name] = qc.VectorSearchEngine(name, 4).total_vectors
        except RuntimeError as exc:
            out[name] = str(exc)
    print(json.dumps(out))
    """
)


def test_a_file_without_read_permission_is_refused_at_the_open():
    # Not under the pytest base directory: the unprivileged child must be
    # able to reach the files, and that directory is private to its owner.
    with tempfile.TemporaryDirectory(prefix="quillmar-perm-") as d:
        os.chmod(d, 0o755)
        readable = save_floats(os.path.join(d, "readable.bin"), np.ones(8))
        private = save_floats(os.path.join(d, "private.bin"), np.ones(8))
        os.chmod(readable, 0o644)
        os.chmod(private, 0o200)  # write-only for the owner, nothing for others
        if os.geteuid() == 0:
            proc = subprocess.run(
                [sys.executable, "-c", UNPRIVILEGED, readable, private],
                capture_output=True,
                text=True,
                timeout=60,
            )
            assert proc.returncode == 0, proc.stderr
            out = json.loads(proc.stdout)
        else:
            out = {}
            for name in (readable, private):
                try:
                    out[name] = VectorSearchEngine(name, 4).total_vectors
                except RuntimeError as exc:
                    out[name] = str(exc)
        assert out == {readable: 2, private: open_message(errno.EACCES)}


@pytest.mark.parametrize(
    "n_bytes, width",
    [(0, 4), (8, 4), (20, 4), (64, 3), (64, 32), (96, 7), (64, 2**62), (64, 2**63), (64, 2**64 - 1)],
)
def test_size_must_be_a_positive_multiple_of_one_vector(tmp_path, still_usable, n_bytes, width):
    path = tmp_path / "sized.bin"
    path.write_bytes(bytes(n_bytes))
    before = fd_count()
    with pytest.raises(RuntimeError) as info:
        VectorSearchEngine(str(path), width)
    assert str(info.value) == SIZE_MESSAGE
    assert fd_count() == before


@pytest.mark.parametrize("width, vectors", [(1, 16), (2, 8), (4, 4), (8, 2), (16, 1)])
def test_one_file_under_several_widths(write_bin, width, vectors):
    engine = VectorSearchEngine(str(write_bin(range(16))), width)
    assert engine.dimensions == width
    assert engine.total_vectors == vectors
    assert engine.embedding_floats == 16
    assert engine.total_bytes == 64
    assert engine.total_vectors * engine.dimensions == engine.embedding_floats


def test_counts_and_vector_layout(write_bin):
    engine = VectorSearchEngine(str(write_bin(range(12))), 4)
    assert (engine.total_bytes, engine.embedding_floats, engine.total_vectors) == (48, 12, 3)
    # Component 0 of vector 1 is bytes 16..19: the float 4.0.
    result = engine.vector_search([1, 0, 0, 0], max_results=3)
    assert {m.index: m.score for m in result.matches}[1] == 4.0


@pytest.mark.parametrize("first, check", [(1.5, lambda v: v == 1.5), (math.nan, math.isnan)])
def test_embeddings_ptr_reads_the_first_float(tmp_path, first, check):
    path = tmp_path / "first.bin"
    path.write_bytes(struct.pack("<4f", first, 2.0, 3.0, 4.0))
    value = VectorSearchEngine(str(path), 2).embeddings_ptr
    assert isinstance(value, float)
    assert check(value)


ENGINE_PROPERTIES = ["embeddings_ptr", "dimensions", "total_bytes", "embedding_floats", "total_vectors"]


@pytest.mark.parametrize("name", ENGINE_PROPERTIES + ["anything_else"])
def test_engine_attributes_refuse_assignment_and_deletion(small_engine, still_usable, name):
    # still_usable: every property keeps its value.
    with pytest.raises(AttributeError):
        setattr(small_engine, name, 1)
    if name != "anything_else":
        with pytest.raises(AttributeError):
            delattr(small_engine, name)


def test_calling_init_again_changes_nothing(write_bin):
    engine = VectorSearchEngine(str(write_bin(range(8))), 2)
    other = write_bin(range(30), name="other.bin")
    assert engine.__init__(str(other), 3) is None
    assert (engine.dimensions, engine.total_vectors, engine.total_bytes) == (2, 4, 32)
    assert mappings_of(other) == []


# --- engines made without the constructor -------------------------------------


def test_engine_made_without_init_reads_as_unmapped(still_usable, small_file):
    # __new__ alone skips the constructor: the native storage reads as an
    # engine before construction (no view, all counts zero) and searches
    # return nothing, whatever the heap held before.
    for _ in range(100):
        garbage = [bytes([0xBE]) * 40 for _ in range(50)]  # recycle heap blocks
        del garbage
        bare = VectorSearchEngine.__new__(VectorSearchEngine)
        assert (
            bare.embeddings_ptr,
            bare.dimensions,
            bare.total_bytes,
            bare.embedding_floats,
            bare.total_vectors,
        ) == (None, 0, 0, 0, 0)
        assert bare.vector_search(SMALL_QUERY, 10).matches == []
    bare.__init__(small_file, SMALL_DIMS)
    assert bare.total_vectors == 6


def test_subclass_that_skips_init_is_refused(still_usable):
    class Lazy(VectorSearchEngine):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__\\(\\) must be called"):
        Lazy()
