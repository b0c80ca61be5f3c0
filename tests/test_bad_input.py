"""Wrong types and extreme values at every argument and attribute.

Every case must end in a Python exception (never a crash), leave the value
it aimed at unchanged, and leave the engine answering exactly as before.
"""

import copy
import math
import os
import struct

import numpy as np
import pytest

import quillmar_core as qc

M = qc.SimilarityMetric
DIMS = 4
# Under AddressSanitizer (tests/sanitize.sh sets ASAN_OPTIONS) operator new
# aborts the process on an allocation it cannot make instead of throwing
# std::bad_alloc, so the MemoryError cases cannot run there.
NO_BAD_ALLOC = pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                                  reason="AddressSanitizer's operator new never throws")
QUERY = [1.0, -2.0, 3.0, 0.5]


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
        if i >= DIMS:
            raise IndexError(i)
        return 1.0


class RaisingIter:
    def __iter__(self):
        raise ZeroDivisionError("__iter__")


def raising_generator(items):
    yield from items[:2]
    raise ZeroDivisionError("generator")


@pytest.fixture(scope="module")
def vectors_path(tmp_path_factory):
    data = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1],
                     [1, 1, 1, 1], [-1, 2, -3, 4]], dtype="<f4")
    path = tmp_path_factory.mktemp("bad_input") / "v.bin"
    data.tofile(path)
    return str(path)


@pytest.fixture(scope="module")
def engine(vectors_path):
    return qc.VectorSearchEngine(vectors_path, DIMS)


def snapshot(engine):
    """Everything observable about the engine and one search of each metric."""
    out = [engine.embeddings_ptr, engine.dimensions, engine.total_bytes,
           engine.embedding_floats, engine.total_vectors]
    for metric in (M.COSINE, M.EUCLIDEAN, M.DOT_PRODUCT):
        result = engine.vector_search(QUERY, 10, metric, True)
        out.append([(m.index, struct.pack("<f", m.score)) for m in result.matches])
        out.append(result.diagnostics.similarity_metric_used)
    return out


@pytest.fixture
def still_usable(engine):
    before = snapshot(engine)
    yield
    assert snapshot(engine) == before


# --- constructor --------------------------------------------------------------

INCOMPATIBLE = "incompatible constructor arguments"
SIZE = "File size is smaller than a single vector dimension."

CONSTRUCTOR_CASES = [
    # (id, file_name (callable of the good path), dimensions, exception, text in message)
    ("name int", lambda p: 123, DIMS, TypeError, INCOMPATIBLE),
    ("name float", lambda p: 1.5, DIMS, TypeError, INCOMPATIBLE),
    ("name path object", lambda p: __import__("pathlib").Path(p), DIMS, TypeError, INCOMPATIBLE),
    ("name list", lambda p: [p], DIMS, TypeError, INCOMPATIBLE),
    ("name object", lambda p: object(), DIMS, TypeError, INCOMPATIBLE),
    ("name lone surrogate", lambda p: p[:-5] + "\udcff.bin", DIMS, TypeError, INCOMPATIBLE),
    ("name None", lambda p: None, DIMS, ValueError, "File name must not be None."),
    ("name non-UTF-8 bytes, missing", lambda p: os.fsencode(p)[:-5] + b"\xff\xfe.bin", DIMS,
     RuntimeError, "Error opening file. Code: 2"),
    ("name huge", lambda p: "x" * 10**6 + ".bin", DIMS, RuntimeError,
     "Error opening file. Code: 36"),
    ("dims -1", lambda p: p, -1, TypeError, INCOMPATIBLE),
    ("dims 2**64", lambda p: p, 2**64, TypeError, INCOMPATIBLE),
    ("dims 2**100", lambda p: p, 2**100, TypeError, INCOMPATIBLE),
    ("dims float", lambda p: p, 4.0, TypeError, INCOMPATIBLE),
    ("dims nan", lambda p: p, math.nan, TypeError, INCOMPATIBLE),
    ("dims inf", lambda p: p, math.inf, TypeError, INCOMPATIBLE),
    ("dims numpy float", lambda p: p, np.float64(4), TypeError, INCOMPATIBLE),
    ("dims str", lambda p: p, "4", TypeError, INCOMPATIBLE),
    ("dims None", lambda p: p, None, TypeError, INCOMPATIBLE),
    ("dims raising __index__", lambda p: p, RaisingIndex(), TypeError, INCOMPATIBLE),
    ("dims 0", lambda p: p, 0, ValueError, "Dimensions must be greater than 0."),
    ("dims 2**62", lambda p: p, 2**62, RuntimeError, SIZE),
    ("dims 2**63", lambda p: p, 2**63, RuntimeError, SIZE),
    ("dims 2**64-1", lambda p: p, 2**64 - 1, RuntimeError, SIZE),
    ("dims 7 (no whole vector)", lambda p: p, 7, RuntimeError, SIZE),
]


@pytest.mark.parametrize("name, dims, exc, text",
                         [c[1:] for c in CONSTRUCTOR_CASES],
                         ids=[c[0] for c in CONSTRUCTOR_CASES])
def test_constructor_refuses(vectors_path, still_usable, name, dims, exc, text):
    with pytest.raises(exc) as info:
        qc.VectorSearchEngine(name(vectors_path), dims)
    assert text in str(info.value)


def test_non_utf8_bytes_name_reaches_the_file_system_unchanged(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/\xff\xfe\x80.bin"
    np.arange(8, dtype="<f4").tofile(raw.decode("utf-8", "surrogateescape"))
    engine = qc.VectorSearchEngine(raw, 4)
    assert engine.total_vectors == 2
    assert engine.vector_search([0, 0, 0, 1], 1).matches[0].index == 1


# --- vector_search arguments ----------------------------------------------------

BAD_CALL = "incompatible function arguments"


def search_case(id_, exc, text, marks=(), **kwargs):
    return pytest.param(kwargs, exc, text, id=id_, marks=marks)


SEARCH_CASES = [
    search_case("query None", TypeError, BAD_CALL, query=None),
    search_case("query float", TypeError, BAD_CALL, query=1.0),
    search_case("query str", TypeError, BAD_CALL, query="1234"),
    search_case("query bytes", TypeError, BAD_CALL, query=b"\x01\x02\x03\x04"),
    search_case("query dict", TypeError, BAD_CALL, query={0: 1.0, 1: 1.0, 2: 1.0, 3: 1.0}),
    search_case("query item str", TypeError, BAD_CALL, query=[1.0, 2.0, "x", 4.0]),
    search_case("query item None", TypeError, BAD_CALL, query=[None] * DIMS),
    search_case("query item complex", TypeError, BAD_CALL, query=[1j] * DIMS),
    search_case("query item raising __float__", TypeError, BAD_CALL,
                query=[1.0, 2.0, RaisingFloat(), 4.0]),
    search_case("query item raising __index__", TypeError, BAD_CALL,
                query=[1.0, 2.0, RaisingIndex(), 4.0]),
    search_case("query item 10**400", TypeError, BAD_CALL, query=[10**400, 1, 1, 1]),
    search_case("query 2-D array", TypeError, BAD_CALL, query=np.ones((DIMS, DIMS))),
    search_case("query raising __iter__", TypeError, BAD_CALL, query=RaisingIter()),
    search_case("query fails at item 3", ZeroDivisionError, "item 3",
                query=FailsAtItem3(QUERY)),
    search_case("query raising generator", ZeroDivisionError, "generator",
                query=raising_generator(QUERY)),
    search_case("query raising __len__", ZeroDivisionError, "__len__", query=RaisingLen()),
    search_case("query claims 2**40 items", MemoryError, "std::bad_alloc", marks=NO_BAD_ALLOC,
                query=HugeLen(2**40)),
    search_case("query claims 2**62 items", ValueError, "vector::reserve", query=HugeLen()),
    search_case("query empty", ValueError,
                "Query size (0) does not match engine dimensions (4).", query=[]),
    search_case("query 10**6 long", ValueError,
                "Query size (1000000) does not match engine dimensions (4).",
                query=np.zeros(10**6)),
    search_case("max_results -1", TypeError, BAD_CALL, max_results=-1),
    search_case("max_results 2**64", TypeError, BAD_CALL, max_results=2**64),
    search_case("max_results float", TypeError, BAD_CALL, max_results=3.0),
    search_case("max_results nan", TypeError, BAD_CALL, max_results=math.nan),
    search_case("max_results inf", TypeError, BAD_CALL, max_results=math.inf),
    search_case("max_results None", TypeError, BAD_CALL, max_results=None),
    search_case("max_results str", TypeError, BAD_CALL, max_results="3"),
    search_case("max_results raising __index__", TypeError, BAD_CALL,
                max_results=RaisingIndex()),
    search_case("metric int", TypeError, BAD_CALL, similarity_metric=0),
    search_case("metric None", TypeError, BAD_CALL, similarity_metric=None),
    search_case("metric str", TypeError, BAD_CALL, similarity_metric="COSINE"),
    search_case("metric float", TypeError, BAD_CALL, similarity_metric=1.0),
    search_case("diagnostics str", TypeError, BAD_CALL, show_diagnostics="yes"),
    search_case("diagnostics list", TypeError, BAD_CALL, show_diagnostics=[]),
    search_case("diagnostics object", TypeError, BAD_CALL, show_diagnostics=object()),
    search_case("diagnostics raising __bool__", TypeError, BAD_CALL,
                show_diagnostics=RaisingBool()),
    search_case("unknown keyword", TypeError, BAD_CALL, k=3),
]


@pytest.mark.parametrize("kwargs, exc, text", SEARCH_CASES)
def test_search_refuses(engine, still_usable, kwargs, exc, text):
    call = {"query": QUERY, **kwargs}
    with pytest.raises(exc) as info:
        engine.vector_search(**call)
    assert text in str(info.value)


def test_search_refuses_missing_and_extra_arguments(engine, still_usable):
    with pytest.raises(TypeError):
        engine.vector_search()
    with pytest.raises(TypeError):
        engine.vector_search(QUERY, 1, M.COSINE, True, 5)


ACCEPTED_EXTREMES = [
    # (id, kwargs, check on the result)
    ("max_results 2**64-1", {"max_results": 2**64 - 1}, lambda r: len(r.matches) == 6),
    ("max_results numpy uint64 max", {"max_results": np.uint64(2**64 - 1)},
     lambda r: len(r.matches) == 6),
    ("metric 2**31-1", {"similarity_metric": M(2**31 - 1), "show_diagnostics": True},
     lambda r: r.diagnostics.similarity_metric_used == "Dot Product"),
    ("metric -2**31", {"similarity_metric": M(-2**31), "show_diagnostics": True},
     lambda r: r.diagnostics.similarity_metric_used == "Dot Product"),
    ("diagnostics nan", {"show_diagnostics": math.nan},
     lambda r: r.diagnostics.similarity_metric_used == "Dot Product"),
    ("query of NaN", {"query": [math.nan] * DIMS},
     lambda r: all(math.isnan(m.score) for m in r.matches)),
    # 1e300 rounds to inf: inf * 1 = inf, inf * 0 = NaN, inf * -1 = -inf.
    ("query beyond float32", {"query": [1e300, 0, 0, 0]},
     lambda r: sorted(repr(m.score) for m in r.matches)
     == ["-inf", "inf", "inf", "nan", "nan", "nan"]),
    ("query of float64 max, cosine", {"query": [1.7976931348623157e308] * DIMS,
                                      "similarity_metric": M.COSINE},
     lambda r: all(math.isnan(m.score) for m in r.matches)),
    ("query of subnormals, euclidean", {"query": [1e-45] * DIMS,
                                        "similarity_metric": M.EUCLIDEAN},
     lambda r: len(r.matches) == 6),
]


@pytest.mark.parametrize("kwargs, check", [c[1:] for c in ACCEPTED_EXTREMES],
                         ids=[c[0] for c in ACCEPTED_EXTREMES])
def test_search_accepts_extreme_values(engine, still_usable, kwargs, check):
    result = engine.vector_search(**{"query": QUERY, **kwargs})
    assert check(result)


@pytest.mark.parametrize("value", [2**31, -2**31 - 1, 1.0, None, "COSINE", RaisingIndex()],
                         ids=lambda v: case_id(v))
def test_metric_constructor_refuses(value):
    with pytest.raises(TypeError):
        M(value)


# --- engine attributes ------------------------------------------------------------

@pytest.mark.parametrize("name", ["embeddings_ptr", "dimensions", "total_bytes",
                                  "embedding_floats", "total_vectors", "other"])
def test_engine_attributes_refuse_assignment_and_deletion(engine, still_usable, name):
    with pytest.raises(AttributeError):
        setattr(engine, name, 1)
    if name != "other":
        with pytest.raises(AttributeError):
            delattr(engine, name)


# --- record attributes -------------------------------------------------------------

def fresh_result(engine):
    return engine.vector_search(QUERY, 3, M.COSINE, True)


def other_match(engine):
    return engine.vector_search(QUERY, 1).matches[0]


U64_BAD = [-1, 2**64, 1.5, math.nan, None, "1", RaisingIndex(), [1]]
FLOAT_BAD = ["x", None, RaisingFloat(), RaisingIndex(), 10**400, [1.0], 1j]

ATTRIBUTE_CASES = (
    [("match", "index", v) for v in U64_BAD]
    + [("match", "score", v) for v in FLOAT_BAD]
    + [("diagnostics", "total_vectors", v) for v in U64_BAD]
    + [("diagnostics", "search_time", v) for v in FLOAT_BAD]
    + [("diagnostics", "vectors_per_second", v) for v in FLOAT_BAD]
    + [("diagnostics", "similarity_metric_used", v)
       for v in [5, 1.5, "\udcff", object(), ["Cosine"]]]
    + [("result", "diagnostics", v) for v in [None, 5, "x", "match"]]
    + [("result", "matches", v)
       for v in [None, 5, "ab", [1], ["match", None], HugeLen(), HugeLen(2**40), "half sequence",
                 "raising generator"]]
)


def case_id(value):
    """A stable test id: the value's repr, or its type for objects of this file."""
    if isinstance(value, HugeLen):
        return f"HugeLen({value.claimed})"
    if type(value).__module__ == __name__:
        return type(value).__name__
    return repr(value)[:40]


def resolve(value, engine):
    if value == "match":
        return other_match(engine)
    if value == ["match", None]:
        return [other_match(engine), None]
    if value == "half sequence":
        return FailsAtItem3([other_match(engine)] * 5)
    if value == "raising generator":
        return raising_generator([other_match(engine)] * 5)
    return value


def read_back(obj, name):
    value = getattr(obj, name)
    if name == "matches":
        return [(m.index, m.score) for m in value]
    if name == "diagnostics":
        return (value.search_time, value.total_vectors, value.vectors_per_second,
                value.similarity_metric_used)
    return value


@pytest.mark.parametrize("target, name, value", ATTRIBUTE_CASES,
                         ids=[f"{t}.{n}={case_id(v)}" for t, n, v in ATTRIBUTE_CASES])
def test_record_attribute_refuses_and_keeps_its_value(engine, still_usable, target, name, value):
    if isinstance(value, HugeLen) and value.claimed == 2**40 and "ASAN_OPTIONS" in os.environ:
        pytest.skip("AddressSanitizer's operator new never throws")
    result = fresh_result(engine)
    obj = {"result": result, "diagnostics": result.diagnostics,
           "match": result.matches[0]}[target]
    before = read_back(obj, name)
    with pytest.raises(Exception) as info:
        setattr(obj, name, resolve(value, engine))
    # A conversion failure is a TypeError; an error raised by the value itself
    # while it is read out (a sequence or generator failing half-way) or a
    # length that cannot be reserved passes through as what it is.
    assert type(info.value) in (TypeError, ZeroDivisionError, ValueError, MemoryError)
    after = read_back(obj, name)
    if isinstance(before, float) and math.isnan(before):
        assert math.isnan(after)
    else:
        assert after == before
    # The whole result is intact too.
    assert read_back(result, "matches") == read_back(fresh_result(engine), "matches")


@pytest.mark.parametrize("target, name", [("match", "index"), ("match", "score"),
                                          ("diagnostics", "search_time"),
                                          ("diagnostics", "similarity_metric_used"),
                                          ("result", "matches"), ("result", "diagnostics")])
def test_record_attributes_cannot_be_deleted(engine, still_usable, target, name):
    result = fresh_result(engine)
    obj = {"result": result, "diagnostics": result.diagnostics,
           "match": result.matches[0]}[target]
    with pytest.raises(AttributeError):
        delattr(obj, name)
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1


# Property functions called on an object of another class, as in
# SearchResult.matches.fset(result.diagnostics, []): TypeError, nothing changed.
PROPERTY_VALUES = {"matches": [], "diagnostics": "diagnostics", "similarity_metric_used": "x",
                   "search_time": 1.0, "score": 1.0, "index": 1, "total_vectors": None}


@pytest.mark.parametrize("cls, name", [(qc.SearchResult, "matches"),
                                       (qc.SearchResult, "diagnostics"),
                                       (qc.Diagnostics, "similarity_metric_used"),
                                       (qc.Diagnostics, "search_time"),
                                       (qc.Match, "score"), (qc.Match, "index"),
                                       (qc.VectorSearchEngine, "total_vectors")],
                         ids=lambda v: getattr(v, "__name__", v))
def test_property_functions_refuse_an_object_of_another_class(engine, still_usable, cls, name):
    result = fresh_result(engine)
    before = read_back(result, "matches"), read_back(result, "diagnostics")
    prop = vars(cls)[name]
    value = result.diagnostics if PROPERTY_VALUES[name] == "diagnostics" else PROPERTY_VALUES[name]
    candidates = [result, result.diagnostics, result.matches[0], engine, None, 7]
    for wrong in [c for c in candidates if not isinstance(c, cls)]:
        with pytest.raises(TypeError):
            prop.fget(wrong)
        if prop.fset is not None:
            with pytest.raises(TypeError):
                prop.fset(wrong, value)
    assert (read_back(result, "matches"), read_back(result, "diagnostics")) == before


def test_metric_text_of_non_utf8_bytes_is_stored_but_reads_as_a_decode_error(engine):
    # Bytes are stored as given; the read converts them as UTF-8 and raises
    # instead of returning a broken str. Assigning a str repairs it.
    diagnostics = fresh_result(engine).diagnostics
    diagnostics.similarity_metric_used = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        diagnostics.similarity_metric_used
    diagnostics.similarity_metric_used = b"Cos\0ine"
    assert diagnostics.similarity_metric_used == "Cos"
    diagnostics.similarity_metric_used = "Cosine"
    assert diagnostics.similarity_metric_used == "Cosine"


# --- instances made without __init__ ---------------------------------------------

@pytest.mark.parametrize("cls", [qc.SearchResult, qc.Diagnostics, qc.Match],
                         ids=lambda c: c.__name__)
def test_records_cannot_be_made_without_a_search(engine, cls):
    message = f"quillmar_core.{cls.__name__}: No constructor defined!"
    with pytest.raises(TypeError, match=message):
        cls.__new__(cls)
    with pytest.raises(TypeError, match=message):
        cls()
    record = {qc.SearchResult: fresh_result(engine),
              qc.Diagnostics: fresh_result(engine).diagnostics,
              qc.Match: fresh_result(engine).matches[0]}[cls]
    with pytest.raises(TypeError):
        copy.copy(record)


def test_engine_made_without_init_reads_as_unmapped(still_usable, vectors_path):
    # __new__ alone skips the constructor: the native storage reads as an
    # engine before construction (no view, all counts zero) and searches
    # return nothing, whatever the heap held before.
    for _ in range(100):
        garbage = [bytes([0xBE]) * 40 for _ in range(50)]  # recycle heap blocks
        del garbage
        bare = qc.VectorSearchEngine.__new__(qc.VectorSearchEngine)
        assert (bare.embeddings_ptr, bare.dimensions, bare.total_bytes,
                bare.embedding_floats, bare.total_vectors) == (None, 0, 0, 0, 0)
        assert bare.vector_search(QUERY, 10).matches == []
    bare.__init__(vectors_path, DIMS)
    assert bare.total_vectors == 6


def test_subclass_that_skips_init_is_refused(still_usable):
    class Lazy(qc.VectorSearchEngine):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__\\(\\) must be called"):
        Lazy()
