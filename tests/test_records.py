"""The Python face of the result records and the metric enumeration: no
constructors, read/write rules, refused assignments that keep the old value,
views that write through, the two memory-safety guarantees (assigned metric
text, stale Match views), pickling, and the enum's surface."""

import copy
import gc
import math
import pickle

import numpy as np
import pytest

import quillmar_core as qc
from helpers import (
    SMALL_QUERY,
    UNDER_ASAN,
    FailsAtItem3,
    HugeLen,
    RaisingFloat,
    RaisingIndex,
    case_id,
    pairs,
    raising_generator,
)
from quillmar_core import Diagnostics, Match, SearchResult, SimilarityMetric, VectorSearchEngine

U64_MAX = 2**64 - 1
TENTH_AS_F32 = 0.10000000149011612


@pytest.fixture
def result(write_bin):
    engine = VectorSearchEngine(str(write_bin(np.arange(10, dtype=np.float32))), 1)
    return engine.vector_search([1.0], 3, SimilarityMetric.DOT_PRODUCT, True)


RECORD_MAKERS = {
    "no arguments": lambda cls: cls(),
    "one argument": lambda cls: cls(1),
    "two arguments": lambda cls: cls(1, 2.0),
    "__new__": lambda cls: cls.__new__(cls),
}


@pytest.mark.parametrize("cls", [SearchResult, Diagnostics, Match], ids=lambda c: c.__name__)
@pytest.mark.parametrize("make", RECORD_MAKERS.values(), ids=RECORD_MAKERS.keys())
def test_records_have_no_constructor(cls, make):
    with pytest.raises(TypeError) as info:
        make(cls)
    assert str(info.value) == f"quillmar_core.{cls.__name__}: No constructor defined!"


@pytest.mark.parametrize("owner", ["result", "diagnostics", "match"])
def test_records_cannot_be_copied(result, owner):
    record = {"result": result, "diagnostics": result.diagnostics, "match": result.matches[0]}[owner]
    with pytest.raises(TypeError):
        copy.copy(record)


def test_matches_is_a_new_list_of_views(result):
    first = result.matches
    assert first is not result.matches
    assert [(m.index, m.score) for m in first] == [(9, 9.0), (8, 8.0), (7, 7.0)]
    first.append(first[0])
    first.pop(1)
    assert len(result.matches) == 3
    first[0].score = 1.5
    assert result.matches[0].score == 1.5
    result.diagnostics.total_vectors = 5
    assert result.diagnostics.total_vectors == 5


@pytest.mark.parametrize(
    "owner, attr, value, read_back",
    [
        ("match", "score", 0.1, TENTH_AS_F32),
        ("match", "score", 3, 3.0),
        ("match", "index", U64_MAX, U64_MAX),
        ("match", "index", np.uint64(7), 7),
        ("diag", "vectors_per_second", 0.1, TENTH_AS_F32),
        ("diag", "search_time", 0.1, 0.1),
        ("diag", "search_time", 2, 2.0),
        ("diag", "total_vectors", 0, 0),
        ("diag", "similarity_metric_used", "Custom", "Custom"),
        ("diag", "similarity_metric_used", b"bytes", "bytes"),
        ("diag", "similarity_metric_used", bytearray(b"arr"), "arr"),
        ("diag", "similarity_metric_used", "Ünïcode ✓", "Ünïcode ✓"),
        ("diag", "similarity_metric_used", None, None),
    ],
)
def test_assignments_read_back(result, owner, attr, value, read_back):
    target = result.matches[0] if owner == "match" else result.diagnostics
    setattr(target, attr, value)
    gc.collect()
    assert getattr(target, attr) == read_back


def contents(result):
    d = result.diagnostics
    fields = (d.search_time, d.total_vectors, d.vectors_per_second, d.similarity_metric_used)
    return pairs(result), fields


# --- refused assignments and deletions, on the shared small engine -------------


def fresh_result(engine):
    return engine.vector_search(SMALL_QUERY, 3, SimilarityMetric.COSINE, True)


def other_match(engine):
    return engine.vector_search(SMALL_QUERY, 1).matches[0]


def read_back(obj, name):
    value = getattr(obj, name)
    if name == "matches":
        return [(m.index, m.score) for m in value]
    if name == "diagnostics":
        return (
            value.search_time,
            value.total_vectors,
            value.vectors_per_second,
            value.similarity_metric_used,
        )
    return value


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


U64_BAD = [-1, 2**64, 1.5, 1.0, math.nan, None, "1", RaisingIndex(), [1]]
FLOAT_BAD = ["x", "1", None, RaisingFloat(), RaisingIndex(), 10**400, [1.0], 1j]

# (owner, attribute, value, exception). A conversion failure is a TypeError; an
# error raised by the value itself while it is read out (a sequence or
# generator failing half-way) or a length that cannot be reserved passes
# through as what it is.
ATTRIBUTE_CASES = (
    [("match", "index", v, TypeError) for v in U64_BAD]
    + [("match", "score", v, TypeError) for v in FLOAT_BAD]
    + [("diagnostics", "total_vectors", v, TypeError) for v in U64_BAD]
    + [("diagnostics", "search_time", v, TypeError) for v in FLOAT_BAD]
    + [("diagnostics", "vectors_per_second", v, TypeError) for v in FLOAT_BAD]
    + [
        ("diagnostics", "similarity_metric_used", v, TypeError)
        for v in [5, 1.5, "\udcff", object(), ["Cosine"]]
    ]
    + [("result", "diagnostics", v, TypeError) for v in [None, 5, "x", "match"]]
    + [("result", "matches", v, TypeError) for v in [None, 5, "ab", [1], [None], ["match", None]]]
    + [
        ("result", "matches", HugeLen(), ValueError),
        ("result", "matches", HugeLen(2**40), MemoryError),
        ("result", "matches", "half sequence", ZeroDivisionError),
        ("result", "matches", "raising generator", ZeroDivisionError),
    ]
)


@pytest.mark.parametrize(
    "owner, name, value, exc",
    ATTRIBUTE_CASES,
    ids=[f"{o}.{n}={case_id(v)}" for o, n, v, _ in ATTRIBUTE_CASES],
)
def test_record_attribute_refuses_and_keeps_its_value(small_engine, still_usable, owner, name, value, exc):
    if exc is MemoryError and UNDER_ASAN:
        pytest.skip("AddressSanitizer's operator new never throws")
    result = fresh_result(small_engine)
    obj = {"result": result, "diagnostics": result.diagnostics, "match": result.matches[0]}[owner]
    before = contents(result)
    with pytest.raises(exc) as info:
        setattr(obj, name, resolve(value, small_engine))
    assert type(info.value) is exc
    # The field, and the whole result, are intact.
    assert contents(result) == before
    assert read_back(result, "matches") == read_back(fresh_result(small_engine), "matches")


@pytest.mark.parametrize(
    "owner, name",
    [
        ("match", "index"),
        ("match", "score"),
        ("diagnostics", "search_time"),
        ("diagnostics", "similarity_metric_used"),
        ("result", "matches"),
        ("result", "diagnostics"),
    ],
)
def test_records_accept_no_new_attributes_and_no_deletion(small_engine, still_usable, owner, name):
    result = fresh_result(small_engine)
    obj = {"result": result, "diagnostics": result.diagnostics, "match": result.matches[0]}[owner]
    with pytest.raises(AttributeError):
        delattr(obj, name)
    with pytest.raises(AttributeError):
        obj.not_an_attribute = 1


# Property functions called on an object of another class, as in
# SearchResult.matches.fset(result.diagnostics, []): TypeError, nothing changed.
PROPERTY_VALUES = {
    "matches": [],
    "diagnostics": "diagnostics",
    "similarity_metric_used": "x",
    "search_time": 1.0,
    "score": 1.0,
    "index": 1,
    "total_vectors": None,
}


@pytest.mark.parametrize(
    "cls, name",
    [
        (SearchResult, "matches"),
        (SearchResult, "diagnostics"),
        (Diagnostics, "similarity_metric_used"),
        (Diagnostics, "search_time"),
        (Match, "score"),
        (Match, "index"),
        (VectorSearchEngine, "total_vectors"),
    ],
    ids=lambda v: getattr(v, "__name__", v),
)
def test_property_functions_refuse_an_object_of_another_class(small_engine, still_usable, cls, name):
    result = fresh_result(small_engine)
    before = read_back(result, "matches"), read_back(result, "diagnostics")
    prop = vars(cls)[name]
    value = result.diagnostics if PROPERTY_VALUES[name] == "diagnostics" else PROPERTY_VALUES[name]
    candidates = [result, result.diagnostics, result.matches[0], small_engine, None, 7]
    for wrong in [c for c in candidates if not isinstance(c, cls)]:
        with pytest.raises(TypeError):
            prop.fget(wrong)
        if prop.fset is not None:
            with pytest.raises(TypeError):
                prop.fset(wrong, value)
    assert (read_back(result, "matches"), read_back(result, "diagnostics")) == before


def test_metric_text_of_non_utf8_bytes_is_stored_but_reads_as_a_decode_error(result):
    # Bytes are stored as given; the read converts them as UTF-8 and raises
    # instead of returning a broken str. Assigning a str repairs it.
    diagnostics = result.diagnostics
    diagnostics.similarity_metric_used = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        _ = diagnostics.similarity_metric_used
    diagnostics.similarity_metric_used = b"Cos\0ine"
    assert diagnostics.similarity_metric_used == "Cos"
    diagnostics.similarity_metric_used = "Cosine"
    assert diagnostics.similarity_metric_used == "Cosine"


# --- assigned values are copies; views keep what they point into alive ------


def test_assigning_matches_copies_values_from_any_iterable(result):
    result.matches = (m for m in reversed(result.matches))
    views = result.matches
    assert [m.index for m in views] == [7, 8, 9]
    result.matches = [views[2]]
    assert pairs(result) == [(9, 9.0)]
    result.matches[0].score = 0.5
    assert views[2].score == 9.0  # a copy was stored, not the view
    result.matches = []
    assert result.matches == []


def test_assigning_diagnostics_copies_the_fields(result, write_bin):
    other = VectorSearchEngine(str(write_bin([1.0, 2.0], name="o.bin")), 1).vector_search(
        [1.0], 1, SimilarityMetric.COSINE, True
    )
    result.diagnostics = other.diagnostics
    other.diagnostics.total_vectors = 99
    assert result.diagnostics.similarity_metric_used == "Cosine Similarity"
    assert result.diagnostics.total_vectors == 2


def test_assigned_metric_text_outlives_its_source(result, write_bin):
    result.diagnostics.similarity_metric_used = "".join(["temp", "orary"])
    gc.collect()
    _ = [bytearray(64) for _ in range(1000)]  # reuse freed memory
    assert result.diagnostics.similarity_metric_used == "temporary"
    # A copy of the record keeps the text readable after the first record is gone.
    other = VectorSearchEngine(str(write_bin([1.0], name="o.bin")), 1).vector_search([1.0], 1)
    other.diagnostics = result.diagnostics
    del result
    gc.collect()
    assert other.diagnostics.similarity_metric_used == "temporary"


def test_stale_match_view_stays_memory_safe_after_reassignment(result):
    stale = result.matches
    kept = result.matches[0]
    result.matches = [kept]  # replaces the array the stale views point into
    del kept
    gc.collect()
    _ = [np.ones(16) for _ in range(1000)]
    # The old array is kept alive by the result: reads see the old values and
    # writes land there, never in freed memory and never in the new array.
    assert [(m.index, m.score) for m in stale] == [(9, 9.0), (8, 8.0), (7, 7.0)]
    for m in stale:
        m.score = -1.0
        m.index = U64_MAX
    assert pairs(result) == [(9, 9.0)]
    del result
    gc.collect()
    assert stale[2].score == -1.0  # the views keep the result (and its arrays) alive


def test_each_replaced_array_lives_exactly_as_long_as_its_own_views(result):
    first = result.matches
    result.matches = [first[0]]
    second = result.matches
    result.matches = []
    # The first array goes with its views; the second stays for its own.
    del first
    gc.collect()
    _ = [np.ones(16) for _ in range(1000)]
    assert [(m.index, m.score) for m in second] == [(9, 9.0)]
    second[0].score = 0.5
    assert second[0].score == 0.5
    assert result.matches == []


def test_copied_diagnostics_keep_their_own_text(result, write_bin):
    other = VectorSearchEngine(str(write_bin([1.0], name="o.bin")), 1).vector_search([1.0], 1)
    result.diagnostics.similarity_metric_used = "first " * 50
    other.diagnostics = result.diagnostics
    result.diagnostics.similarity_metric_used = "second"  # frees the result's own "first"
    result.diagnostics = result.diagnostics  # assigning a record to itself changes nothing
    gc.collect()
    _ = [bytearray(300) for _ in range(1000)]
    assert other.diagnostics.similarity_metric_used == "first " * 50
    assert result.diagnostics.similarity_metric_used == "second"
    other.diagnostics = result.diagnostics
    result.diagnostics.similarity_metric_used = None
    assert other.diagnostics.similarity_metric_used == "second"


def test_views_keep_their_result_alive_after_engine_is_gone(write_bin):
    engine = VectorSearchEngine(str(write_bin([3.0, 1.0, 2.0])), 1)
    diag = engine.vector_search([1.0], 2, SimilarityMetric.EUCLIDEAN, True).diagnostics
    first = engine.vector_search([1.0], 2).matches[0]
    del engine
    gc.collect()
    assert diag.similarity_metric_used == "Euclidean Distance"
    assert (first.index, first.score) == (0, 3.0)


# --- the enumeration ---------------------------------------------------------


def test_enum_members_values_and_order():
    assert list(SimilarityMetric.__members__) == ["DOT_PRODUCT", "COSINE", "EUCLIDEAN"]
    assert [int(m) for m in SimilarityMetric.__members__.values()] == [2, 0, 1]
    assert SimilarityMetric.__members__ is not SimilarityMetric.__members__
    assert SimilarityMetric.__doc__ == "Members:\n\n  DOT_PRODUCT\n\n  COSINE\n\n  EUCLIDEAN"
    assert not isinstance(SimilarityMetric.COSINE, int)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (SimilarityMetric.COSINE, 0, True),
        (SimilarityMetric.COSINE, SimilarityMetric(0), True),
        (SimilarityMetric.COSINE, 0.0, False),
        (SimilarityMetric.COSINE, None, False),
        (SimilarityMetric.COSINE, "COSINE", False),
        (SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN, False),
        (SimilarityMetric(9), 9, True),
    ],
)
def test_enum_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_enum_hash_repr_str_name_and_index():
    assert hash(SimilarityMetric.EUCLIDEAN) == hash(1)
    assert {SimilarityMetric.COSINE: "c"}[0] == "c"
    assert repr(SimilarityMetric.COSINE) == "<SimilarityMetric.COSINE: 0>"
    assert str(SimilarityMetric.COSINE) == "SimilarityMetric.COSINE"
    odd = SimilarityMetric(5)
    assert (odd.name, odd.value, repr(odd)) == ("???", 5, "<SimilarityMetric.???: 5>")
    assert ["a", "b", "c"][SimilarityMetric.DOT_PRODUCT] == "c"
    assert SimilarityMetric(value=-(2**31)).value == -(2**31)


@pytest.mark.parametrize(
    "value", [2**31, -(2**31) - 1, 1.0, None, "1", "COSINE", RaisingIndex()], ids=case_id
)
def test_enum_constructor_refuses_values_outside_int32(value):
    with pytest.raises(TypeError):
        SimilarityMetric(value)


def test_enum_has_no_ordering_or_arithmetic():
    for op in (lambda a, b: a < b, lambda a, b: a + b, lambda a, b: a & b):
        with pytest.raises(TypeError):
            op(SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN)


PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.mark.parametrize("member", [SimilarityMetric.COSINE, SimilarityMetric.EUCLIDEAN, SimilarityMetric(7)])
def test_enum_pickles_under_every_protocol_and_copies(member):
    pickled = [pickle.loads(pickle.dumps(member, protocol)) for protocol in PROTOCOLS]
    for clone in pickled + [copy.copy(member), copy.deepcopy(member)]:
        assert type(clone) is SimilarityMetric
        assert clone == member and clone.value == member.value and clone.name == member.name


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize(
    "make",
    [
        lambda engine: engine,
        lambda engine: engine.vector_search([1.0], 2),
        lambda engine: engine.vector_search([1.0], 2).matches[0],
        lambda engine: engine.vector_search([1.0], 2).diagnostics,
    ],
    ids=["engine", "result", "match", "diagnostics"],
)
def test_objects_that_cannot_be_pickled_raise_type_error_under_every_protocol(write_bin, make, protocol):
    # Protocols 0 and 1 used to end the process inside the binding library.
    engine = VectorSearchEngine(str(write_bin(np.arange(4, dtype=np.float32))), 1)
    obj = make(engine)
    with pytest.raises(TypeError, match=f"cannot pickle 'quillmar_core.{type(obj).__name__}' object"):
        pickle.dumps(obj, protocol)


def test_enum_members_live_on_the_class_only():
    assert SimilarityMetric.COSINE.value == 0
    assert not any(name in vars(qc) for name in ("DOT_PRODUCT", "COSINE", "EUCLIDEAN"))
