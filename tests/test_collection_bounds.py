"""A collection's SQL ``where`` under bounds (the functions it may call, its
time, the strings it may build, Ctrl-C and SIGTERM from Python and from the
command line), and refusals of values SQLite cannot store, each naming its
place."""

import os
import signal
import sqlite3
import subprocess
import sys
import threading

import numpy as np
import pytest

from quillmar import Collection
from quillmar.collection import _where

DIMS = 4
# Every row with every row, four times over: far more work than any budget
# of these tests allows, on any machine.
CROSS_JOIN = "id IN (SELECT a.id FROM metadata a, metadata b, metadata c, metadata d)"


@pytest.fixture
def meta(tmp_path):
    c = Collection.create(tmp_path / "c", DIMS, metadata={"lang": "text", "year": "integer", "doc": "text"})
    n = 300
    c.add(
        np.eye(DIMS)[np.arange(n) % DIMS],
        metadata={
            "lang": ["en" if i % 3 else "DE" for i in range(n)],
            "year": [2000 + i % 30 for i in range(n)],
            "doc": ['{"tags": ["a", "b"], "n": %d}' % i for i in range(n)],
        },
    )
    yield c
    c.close()


def _matches(c, where, params=()):
    lims, ids, _ = c.range_search(np.ones(DIMS), -1.0, where=where, params=params)
    return sorted(ids.tolist())


@pytest.mark.parametrize(
    "where, expected",
    [
        (
            "lower(lang) = 'de' AND abs(year - 2010) < 1",
            [i for i in range(300) if i % 3 == 0 and i % 30 == 10],
        ),
        ("json_extract(doc, '$.n') < 3 AND doc ->> '$.tags[1]' = 'b'", [0, 1, 2]),
        ("substr(lang, 1, 1) = 'D' AND round(sqrt(year)) >= 0 AND id < 4", [0, 3]),
        ("date('2020-01-01', '+' || (year - 2000) || ' days') = '2020-01-02'", list(range(1, 300, 30))),
        (
            "id IN (SELECT id FROM metadata WHERE year = (SELECT max(year) FROM metadata))",
            list(range(29, 300, 30)),
        ),
    ],
)
def test_where_may_call_comparison_string_math_date_and_json_functions(meta, where, expected):
    assert _matches(meta, where) == expected


@pytest.mark.parametrize(
    "where",
    [
        "length(randomblob(1000000000)) > 0",
        "length(zeroblob(10)) > 0",
        "fts3_tokenizer('simple') IS NOT NULL",
        "load_extension('x') IS NULL",
        "sqlite_version() > ''",
        "length(group_concat(lang)) > 0",
    ],
)
def test_where_refuses_other_functions_by_name(meta, where):
    with pytest.raises(ValueError, match="not authorized"):
        meta.search(np.ones(DIMS), where=where)
    assert len(_matches(meta, "id < 5")) == 5  # and the collection still answers


def test_where_stops_at_its_time_budget_per_call_and_per_collection(meta):
    with pytest.raises(TimeoutError, match=r"stopped after 0.2 s"):
        meta.search(np.ones(DIMS), where=CROSS_JOIN, where_seconds=0.2)
    meta.where_seconds = 0.1
    with pytest.raises(TimeoutError, match=r"stopped after 0.1 s"):
        meta.range_search(np.ones(DIMS), 0.0, where=CROSS_JOIN)
    # A call's own budget wins over the collection's, and None is no limit.
    assert len(_matches(meta, "year = 2001")) == 10
    meta.search(np.ones(DIMS), where="id < 3", where_seconds=None)
    with Collection(meta.path, where_seconds=0.1) as reader:
        with pytest.raises(TimeoutError):
            reader.search(np.ones(DIMS), where=CROSS_JOIN)
    for bad, kind in (
        (0, ValueError),
        (-1, ValueError),
        (float("nan"), ValueError),
        ("1", TypeError),
        (True, TypeError),
    ):
        with pytest.raises(kind, match="where_seconds"):
            meta.search(np.ones(DIMS), where="id < 3", where_seconds=bad)


@pytest.mark.skipif(not hasattr(sqlite3.Connection, "setlimit"), reason="Connection.setlimit is Python 3.11+")
def test_where_cannot_build_long_strings(meta):
    with pytest.raises(ValueError, match="longer than"):
        meta.search(
            np.ones(DIMS),
            where="length(replace(printf('%.*c', 10000, 'x'), 'x', printf('%.*c', 10000, 'y'))) > 0",
        )
    assert _matches(meta, "length(printf('%.*c', 1000, 'x')) = 1000 AND id < 2") == [0, 1]


def test_where_runs_under_the_heap_limit(meta):
    meta.search(np.ones(DIMS), where="id < 3")
    db = sqlite3.connect(":memory:")
    (limit,) = db.execute("PRAGMA hard_heap_limit").fetchone()
    db.close()
    assert 0 < limit <= _where.HEAP_LIMIT


def test_error_quotes_at_most_200_characters_of_the_where(meta):
    where = "year = " + "1 + " * 700_000 + "+"
    with pytest.raises(ValueError) as error:
        meta.search(np.ones(DIMS), where=where)
    assert len(str(error.value)) < 400 and f"({len(where)} characters)" in str(error.value)


def test_ctrl_c_stops_a_where(meta):
    # The interrupt comes from another thread while the main thread runs the
    # where; a budget of a minute makes a where that ignores it fail rather
    # than hang.
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            meta.search(np.ones(DIMS), where=CROSS_JOIN, where_seconds=60)
    finally:
        timer.cancel()
    assert _matches(meta, "id < 2") == [0, 1]


@pytest.mark.parametrize("deadline", [None, float("-inf")])
def test_a_signal_at_any_progress_call_is_kept(deadline):
    # A signal handler runs where SQLite's call resumes the progress handler;
    # throwing into it there stands for that. What it raised must be kept, for
    # run_bounded to raise again, at every yield, the first one included.
    state = {}
    progress = _where._progress(deadline, state)
    assert next(progress) == (0 if deadline is None else 1)
    first = KeyboardInterrupt()
    assert progress.throw(first) == 1
    assert state["raised"] is first
    assert progress.throw(KeyboardInterrupt()) == 1
    assert next(progress) == 1 and state["raised"] is first


def _catalogue_open(pid):
    try:
        return any(
            os.readlink(f"/proc/{pid}/fd/{fd}").endswith("catalog.sqlite")
            for fd in os.listdir(f"/proc/{pid}/fd")
        )
    except OSError:
        return False


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
@pytest.mark.parametrize(
    "sig, status, said", [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")]
)
def test_signals_stop_a_where_on_the_command_line(meta, sig, status, said):
    meta.close()
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "quillmar",
            "search",
            str(meta.path),
            "--query=1,0,0,0",
            "--where",
            CROSS_JOIN,
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        while process.poll() is None and not _catalogue_open(process.pid):
            threading.Event().wait(0.01)
        process.send_signal(sig)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == status, err
    assert said in err


# --- values SQLite cannot take as they are


def test_numpy_scalars_in_params_are_their_python_values(meta):
    assert (
        _matches(meta, "year = ? AND lang = ?", (np.int64(2001), np.str_("en")))
        == _matches(meta, "year = ? AND lang = ?", (2001, "en"))
        == list(range(1, 300, 30))
    )
    assert _matches(meta, "year < :y", {"y": np.float32(2001.5)}) == _matches(meta, "year < 2001.5")


@pytest.mark.parametrize(
    "params, match",
    [
        ((2**64,), r"params\[0\]: 18446744073709551616 does not fit"),
        (("x", "a\udc80"), r"params\[1\]: the text"),
    ],
)
def test_unbindable_params_are_refused_by_place(meta, params, match):
    with pytest.raises(ValueError, match=match):
        meta.search(
            np.ones(DIMS), where="lang = ? OR lang = ?" if len(params) == 2 else "year = ?", params=params
        )


@pytest.mark.parametrize(
    "metadata, kind, match",
    [
        ({"year": [2000, 1e300]}, ValueError, r"row 1, column 'year': 1e\+300 does not fit"),
        ({"lang": ["en", "b\udc80d"]}, ValueError, r"row 1, column 'lang': the text cannot be stored"),
        ({"lang": {"a": 1, "b": 2}}, TypeError, "must be a sequence with one value per row, not dict"),
        ({"lang": [{"a": 1}, "en"]}, TypeError, r"row 0, column 'lang'.*not dict"),
    ],
)
def test_unstorable_metadata_is_refused_by_row_and_column(meta, metadata, kind, match):
    before = len(meta)
    with pytest.raises(kind, match=match):
        meta.add(np.ones((2, DIMS)), metadata=metadata)
    assert len(meta) == before


# --- Refusals that leave nothing behind


@pytest.mark.parametrize(
    "dims, metadata, match",
    [
        (2**64, None, "cannot be created"),
        (4, {f"c{i}": "integer" for i in range(2100)}, "too many columns"),
    ],
    ids=["2**64 dimensions", "2100 columns"],
)
def test_a_failed_create_leaves_nothing(tmp_path, dims, metadata, match):
    for path in (tmp_path / "new", tmp_path / "empty"):
        if path.name == "empty":
            path.mkdir()
        with pytest.raises(ValueError, match=match):
            Collection.create(path, dims, metadata=metadata)
        assert (os.listdir(path) == []) if path.name == "empty" else not path.exists()
        Collection.create(path, 4).close()  # and the path can be used


def test_create_follows_a_link_to_an_empty_directory(tmp_path):
    (tmp_path / "target").mkdir()
    os.symlink(tmp_path / "target", tmp_path / "link")
    Collection.create(tmp_path / "link", DIMS).close()
    assert "catalog.sqlite" in os.listdir(tmp_path / "target")


def test_index_refuses_a_big_endian_dtype(tmp_path):
    from quillmar import Index

    np.arange(8, dtype="<f2").tofile(tmp_path / "v.bin")
    with pytest.raises(ValueError, match="big-endian"):
        Index(tmp_path / "v.bin", 2, dtype=np.dtype(">f2"))
    assert Index(tmp_path / "v.bin", 2, dtype=np.dtype("<f2")).dtype == "float16"


def test_a_fifo_in_place_of_a_segment_is_refused_without_blocking(tmp_path):
    c = Collection.create(tmp_path / "c", DIMS)
    c.add(np.ones((3, DIMS)))
    c.close()
    (segment,) = [f for f in os.listdir(tmp_path / "c") if f.startswith("seg-")]
    os.unlink(tmp_path / "c" / segment)
    os.mkfifo(tmp_path / "c" / segment)
    for command in (
        ["-c", f"from quillmar import Collection; Collection({str(tmp_path / 'c')!r})"],
        ["-m", "quillmar", "info", str(tmp_path / "c")],
    ):
        done = subprocess.run([sys.executable, *command], capture_output=True, text=True, timeout=120)
        assert done.returncode == 1 and "not a regular file" in done.stderr, done.stderr[-500:]


@pytest.fixture
def read_only_view(tmp_path):
    """``tmp_path / "rw"`` seen read-only at ``tmp_path / "ro"`` (a read-only
    bind mount; skipped where this process may not mount)."""
    (tmp_path / "rw").mkdir()
    (tmp_path / "ro").mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "--bind", tmp_path / "rw", tmp_path / "ro"]).returncode:
        pytest.skip("needs to mount a read-only view")
    try:
        if subprocess.run(["mount", "-o", "remount,bind,ro", tmp_path / "ro"]).returncode:
            pytest.skip("needs to mount a read-only view")
        yield tmp_path / "rw", tmp_path / "ro"
    finally:
        subprocess.run(["umount", tmp_path / "ro"])


def test_a_collection_on_a_read_only_file_system_opens_for_reading(read_only_view):
    rw, ro = read_only_view
    with Collection.create(rw / "c", DIMS, metadata={"t": "text"}) as c:
        c.add(np.eye(DIMS), metadata={"t": ["a", "b", "c", "d"]})
    db = sqlite3.connect(rw / "c" / "catalog.sqlite")  # no -wal or -shm left, as on copied media
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    for name in ("catalog.sqlite-wal", "catalog.sqlite-shm"):
        if (rw / "c" / name).exists():
            os.unlink(rw / "c" / name)
    with Collection(ro / "c") as reader:
        assert len(reader) == 4
        assert _matches(reader, "t = 'c'") == [2]
        assert reader.verify()["damaged"] == []
    with pytest.raises(OSError):
        Collection(ro / "c", "w")


@pytest.mark.parametrize("dtype", ["float16", "bfloat16", "int8"])
def test_range_search_of_a_typed_collection_does_not_hold_a_score_per_query_and_row(tmp_path, dtype):
    # 500 queries over 300,000 rows would take 600 MB as one float32 score
    # each; what the search holds must stay far below that.
    script = f"""
import resource, numpy as np
from quillmar import Collection
rows, queries = 300_000, 500
rng = np.random.default_rng(0)
c = Collection.create({str(tmp_path / "c")!r}, 8, dtype={dtype!r})
c.add_blocks((rng.integers(-100, 100, (50_000, 8)).astype(np.float32) for _ in range(6)), rows)
q = rng.standard_normal((queries, 8)).astype(np.float32)
c.range_search(q[:2], 1e30)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
lims, ids, scores = c.range_search(q, 1e30)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
assert lims[-1] == 0, lims[-1]
print(grown * 1024)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) < 500 * 300_000 * 4 // 4
