"""Resources and faults: descriptors, mappings and memory held by engines and
results, 64-bit offsets into big files, searches from several threads; faults
from outside the process (the mapped file changed by another process, foreign
bus-error signals) and Ctrl-C during a search.

Tests that measure a figure print it (run pytest with -s to see them).
"""

import gc
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quillmar_core as qc
from helpers import exact_pairs, fd_count, file_mappings, mappings_of, pairs, save_floats

M = qc.SimilarityMetric


# --- failed constructions ---------------------------------------------------

FAILED_CONSTRUCTIONS = 10_000


@pytest.fixture
def failure_cases(tmp_path):
    good = save_floats(tmp_path / "good.bin", np.arange(8))
    (tmp_path / "data.txt").write_bytes(b"\0" * 16)
    (tmp_path / "dir.bin").mkdir()
    os.mkfifo(tmp_path / "fifo.bin")
    (tmp_path / "odd.bin").write_bytes(b"\0" * 20)
    (tmp_path / "six.bin").write_bytes(b"\0" * 24)
    size = "File size is smaller than a single vector dimension."
    return [
        # (kind, file_name, dimensions, exception, message)
        ("zero width", good, 0, ValueError, "Dimensions must be greater than 0."),
        (
            "bad extension",
            str(tmp_path / "data.txt"),
            4,
            RuntimeError,
            "Invalid file extension. Expected a '.bin' file, got: .txt",
        ),
        (
            "bad extension, no such file",
            str(tmp_path / "x.txt"),
            4,
            RuntimeError,
            "Invalid file extension. Expected a '.bin' file, got: .txt",
        ),
        ("missing file", str(tmp_path / "missing.bin"), 4, RuntimeError, "Error opening file. Code: 2"),
        ("directory", str(tmp_path / "dir.bin"), 4, RuntimeError, "Error opening file. Code: 21"),
        ("fifo", str(tmp_path / "fifo.bin"), 4, RuntimeError, "Error opening file. Code: 19"),
        ("size not whole floats", str(tmp_path / "odd.bin"), 4, RuntimeError, size),
        ("size not whole vectors", str(tmp_path / "six.bin"), 4, RuntimeError, size),
        ("width overflowing the size", good, 2**62, RuntimeError, size),
        ("None name", None, 4, ValueError, "File name must not be None."),
    ]


def fail_all(cases, rounds):
    for _ in range(rounds):
        for _kind, name, dims, exc, message in cases:
            with pytest.raises(exc) as info:
                qc.VectorSearchEngine(name, dims)
            assert str(info.value) == message


def test_failed_constructions_leave_no_descriptor_or_mapping(failure_cases, tmp_path):
    fail_all(failure_cases, 50)  # warm up every code path and Python's caches
    fds, maps = fd_count(), len(file_mappings())

    rounds = FAILED_CONSTRUCTIONS // len(failure_cases) + 1
    fail_all(failure_cases, rounds)

    assert fd_count() == fds
    assert len(file_mappings()) == maps
    assert mappings_of(tmp_path) == []
    print(
        f"\n{rounds * len(failure_cases)} failed constructions "
        f"({len(failure_cases)} kinds): descriptors {fds} -> {fd_count()}, "
        f"file mappings {maps} -> {len(file_mappings())}"
    )


# --- engines created and dropped ---------------------------------------------

ENGINES = 1_000


def test_dropped_engines_release_their_mapping_and_results_outlive_them(tmp_path):
    # Small integers: every dot product is exact, so the expected ranking is too.
    rng = np.random.default_rng(7)
    data = rng.permutation(64 * 8).reshape(64, 8).astype(np.float32) - 200
    path = save_floats(tmp_path / "vectors.bin", data)
    query = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    expected = sorted(range(64), key=lambda i: -data[i, 0])[:5]
    fds = fd_count()

    results = []
    for n in range(ENGINES):
        engine = qc.VectorSearchEngine(path, 8)
        if n == 0:
            assert len(mappings_of(path)) == 1
        results.append(engine.vector_search(query, 5, M.DOT_PRODUCT, True))
        del engine

    assert mappings_of(path) == []
    assert fd_count() == fds
    for result in results:
        assert [m.index for m in result.matches] == expected
        assert [m.score for m in result.matches] == [float(data[i, 0]) for i in expected]
        assert result.diagnostics.total_vectors == 64
        assert result.diagnostics.similarity_metric_used == "Dot Product"
    # Still writable, and independent of one another.
    results[0].matches[0].score = 1.5
    assert results[0].matches[0].score == 1.5
    assert results[1].matches[0].score == float(data[expected[0], 0])
    print(
        f"\n{ENGINES} engines dropped: mappings of the file left: "
        f"{len(mappings_of(path))}, descriptors {fds} -> {fd_count()}"
    )


def test_mapping_is_released_with_the_object_and_results_survive(write_bin):
    path = write_bin(range(8))
    engine = qc.VectorSearchEngine(str(path), 2)
    assert len(mappings_of(path)) == 1
    result = engine.vector_search([1, 1], max_results=2)
    del engine
    gc.collect()
    assert mappings_of(path) == []
    assert pairs(result) == [(3, 13.0), (2, 9.0)]


def test_dropping_an_engine_unmaps_at_once_while_others_keep_theirs(tmp_path):
    path = save_floats(tmp_path / "v.bin", np.ones((4, 4)))
    first = qc.VectorSearchEngine(path, 4)
    second = qc.VectorSearchEngine(path, 2)
    assert len(mappings_of(path)) == 2
    del first
    assert len(mappings_of(path)) == 1
    assert len(second.vector_search([1.0, 1.0], 100).matches) == 8
    del second
    assert mappings_of(path) == []


# --- memory does not follow max_results --------------------------------------

MEMORY_PROBE = textwrap.dedent(
    """
    import json, sys
    import quillmar_core as qc

    def status():
        fields = {}
        with open("/proc/self/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmPeak", "VmHWM"):
                    fields[key] = int(value.split()[0])  # kB
        return fields

    engine = qc.VectorSearchEngine(sys.argv[1], int(sys.argv[2]))
    query = [1.0] * engine.dimensions
    engine.vector_search(query, engine.total_vectors)  # warm up
    out = {}
    for k in (engine.total_vectors, 2**20, 2**28, 2**40, 2**64 - 1):
        before = status()
        result = engine.vector_search(query, k)
        after = status()
        out[str(k)] = {
            "matches": len(result.matches),
            "peak_kb": after["VmPeak"] - before["VmPeak"],
            "hwm_kb": after["VmHWM"] - before["VmHWM"],
        }
        del result
    print(json.dumps(out))
    """
)


def test_huge_max_results_returns_everything_with_memory_bounded_by_the_file(tmp_path):
    vectors, dims = 5_000, 4
    rng = np.random.default_rng(11)
    data = rng.standard_normal((vectors, dims)).astype(np.float32)
    path = save_floats(tmp_path / "small.bin", data)

    engine = qc.VectorSearchEngine(path, dims)
    result = engine.vector_search([1.0, 0.5, 0.25, 2.0], 2**64 - 1, M.EUCLIDEAN)
    assert sorted(m.index for m in result.matches) == list(range(vectors))
    scores = [m.score for m in result.matches]
    assert scores == sorted(scores)

    # Virtual peak as well as resident peak: a reservation sized from
    # max_results shows in VmPeak even before its pages are touched.
    probe = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, path, str(dims)], capture_output=True, text=True, timeout=120
    )
    assert probe.returncode == 0, probe.stderr
    figures = json.loads(probe.stdout)
    print("\nmemory growth per search over", vectors, "vectors (kB):", figures)
    for k, fig in figures.items():
        assert fig["matches"] == min(int(k), vectors)
        # The whole result is 5,000 matches of 16 bytes, about 80 kB.
        assert fig["peak_kb"] < 16 * 1024, (k, fig)
        assert fig["hwm_kb"] < 16 * 1024, (k, fig)


# --- repeated use does not leak ---------------------------------------------------

LEAK_PROBE = textwrap.dedent(
    """
    import itertools, json, sys
    import quillmar_core as qc

    def rss_kb():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    engine = qc.VectorSearchEngine(sys.argv[1], int(sys.argv[2]))
    query = [0.5] * engine.dimensions
    keep = engine.vector_search(query, 100)

    def search():
        engine.vector_search(query, 100, qc.SimilarityMetric.COSINE, True)

    def reassign():
        result = engine.vector_search(query, 100)
        views = result.matches          # views into the array about to be replaced
        result.matches = keep.matches   # retires the old array with the result
        views[0].score = 2.0
        result.diagnostics.similarity_metric_used = "same text every time"

    def fail():
        try:
            qc.VectorSearchEngine(sys.argv[1], 7)
        except RuntimeError:
            pass

    def reopen():
        qc.VectorSearchEngine(sys.argv[1], int(sys.argv[2])).vector_search(query, 5)

    # Many assignments to one long-lived result: each replaced array and text
    # must go at once, not live as long as the result.
    one = engine.vector_search(query, 100, qc.SimilarityMetric.COSINE, True)
    other = engine.vector_search(query, 100, qc.SimilarityMetric.COSINE, True)
    hundred = keep.matches
    counter = itertools.count()

    def reassign_one():
        one.matches = hundred

    def reassign_one_with_views():
        views = one.matches
        one.matches = hundred
        views[0].score = 2.0  # the replaced array lives exactly as long as its views

    def distinct_texts():
        one.diagnostics.similarity_metric_used = "%06d" % next(counter) * 200  # 1.2 kB

    def copy_diagnostics():
        other.diagnostics = one.diagnostics  # takes its own copy of the text

    def text_on_dropped_result():
        result = engine.vector_search(query, 1, qc.SimilarityMetric.COSINE, True)
        result.diagnostics.similarity_metric_used = "%06d" % next(counter) * 200

    out = {}
    for name, work in [("search", search), ("reassign", reassign), ("fail", fail),
                       ("reopen", reopen), ("reassign one result", reassign_one),
                       ("reassign one result, views held", reassign_one_with_views),
                       ("distinct texts on one result", distinct_texts),
                       ("diagnostics copied between results", copy_diagnostics),
                       ("distinct texts on dropped results", text_on_dropped_result)]:
        for _ in range(2000):
            work()
        before = rss_kb()
        for _ in range(20000):
            work()
        out[name] = rss_kb() - before
    print(json.dumps(out))
    """
)


def test_repeated_searches_assignments_and_constructions_do_not_grow_memory(tmp_path):
    rng = np.random.default_rng(3)
    path = save_floats(tmp_path / "leak.bin", rng.standard_normal((2_000, 16)))
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Under AddressSanitizer freed blocks wait in a quarantine of up to
        # 256 MiB before reuse, which would look like growth here.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    probe = subprocess.run(
        [sys.executable, "-c", LEAK_PROBE, path, "16"], env=env, capture_output=True, text=True, timeout=300
    )
    assert probe.returncode == 0, probe.stderr
    growth = json.loads(probe.stdout)
    print("\nresident growth over 20,000 repetitions (kB):", growth)
    # A leak of one 100-match array per repetition would be 31,000 kB, of one
    # 1.2 kB text 23,000 kB.
    for work, kb in growth.items():
        assert kb < 2048, (work, kb)


# --- 64-bit offsets -------------------------------------------------------------

BIG_DIMS = 2**16  # 256 KiB per vector
BIG_VECTORS = 2**16 + 16  # 2**32 + 2**20 floats, 16 GiB + 4 MiB


@pytest.mark.slow  # a minute of page faults over 16 GiB of holes
def test_file_beyond_four_giga_floats_is_searched_to_its_far_end(tmp_path):
    path = tmp_path / "huge.bin"
    total_bytes = BIG_VECTORS * BIG_DIMS * 4
    try:
        with open(path, "wb") as f:
            f.truncate(total_bytes)
        st = os.stat(path)
    except OSError as exc:
        pytest.skip(f"the filesystem of {tmp_path} cannot hold a sparse {total_bytes}-byte file: {exc}")
    if st.st_blocks * 512 > 64 * 2**20:
        path.unlink()
        pytest.skip(f"{tmp_path} does not keep files sparse")

    def plant(vector, component, value):
        offset = (vector * BIG_DIMS + component) * 4
        fd = os.open(path, os.O_WRONLY)
        try:
            os.pwrite(fd, struct.pack("<f", value), offset)
        finally:
            os.close(fd)

    # Recognisable vectors past float 2**32 - 1 (byte 16 GiB), and two before.
    last = BIG_VECTORS - 1
    first_beyond = 2**32 // BIG_DIMS
    try:
        plant(last, BIG_DIMS - 1, 7.0)  # the very last float
        plant(first_beyond, 3, 5.0)  # first vector past 2**32 floats
        plant(first_beyond - 1, BIG_DIMS - 1, 3.0)  # float 2**32 - 1
        plant(0, 3, 2.0)
        engine = qc.VectorSearchEngine(str(path), BIG_DIMS)
        assert engine.total_bytes == total_bytes
        assert engine.embedding_floats == 2**32 + 2**20
        assert engine.total_vectors == BIG_VECTORS

        query = [0.0] * BIG_DIMS
        query[3] = 1.0
        query[BIG_DIMS - 1] = 1.0
        result = engine.vector_search(query, 4, M.DOT_PRODUCT, True)
        assert pairs(result) == [(last, 7.0), (first_beyond, 5.0), (first_beyond - 1, 3.0), (0, 2.0)]
        assert result.diagnostics.total_vectors == BIG_VECTORS
        print(
            f"\n{total_bytes} bytes ({engine.embedding_floats} floats) scanned in "
            f"{result.diagnostics.search_time:.2f} s; far-end indices correct"
        )
        del engine
    finally:
        path.unlink()


# --- threads -------------------------------------------------------------------


def test_threads_searching_one_engine_match_the_same_searches_in_sequence(tmp_path):
    rng = np.random.default_rng(5)
    data = rng.standard_normal((20_000, 16)).astype(np.float32)
    data[100:110] = data[5]  # some ties, whose order is fixed too
    path = save_floats(tmp_path / "t.bin", data)
    engine = qc.VectorSearchEngine(path, 16)

    metrics = [M.COSINE, M.EUCLIDEAN, M.DOT_PRODUCT, M(7)]
    tasks = [
        (rng.standard_normal(16).astype(np.float32).tolist(), k, metrics[n % 4])
        for n, k in enumerate([1, 10, 100, 2**64 - 1] * 4)
    ]
    expected = [exact_pairs(engine.vector_search(q, k, m)) for q, k, m in tasks]

    threads_count = 4
    rounds = 5
    got = [[None] * len(tasks) for _ in range(threads_count)]
    errors = []
    barrier = threading.Barrier(threads_count)

    def worker(t):
        try:
            barrier.wait()
            for _ in range(rounds):
                # Each thread walks the tasks in its own order.
                for n in range(len(tasks)):
                    i = (n + 5 * t) % len(tasks)
                    q, k, m = tasks[i]
                    got[t][i] = exact_pairs(engine.vector_search(q, k, m))
                    assert got[t][i] == expected[i], (t, i)
        except BaseException as exc:  # reported below, in the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(threads_count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for t in range(threads_count):
        assert got[t] == expected
    print(f"\n{threads_count} threads x {rounds * len(tasks)} searches: all equal to the sequential results")


# === faults from outside the process =========================================
#
# The mapped file changed by another process, and foreign bus-error signals.
# (Names the platform refuses and files the caller may not read are refused
# at the open: test_construction.py.)
#
# The engine maps the file shared and read-only and keeps no descriptor, so
# what another process does to the file afterwards reaches the mapping:
# - shrinking it (to any size, by any amount) makes every later search, and
#   `embeddings_ptr`, raise RuntimeError "Embeddings file changed size while
#   mapped: NAME. ..." instead of reading lost pages (SIGBUS) or lost floats
#   (zeros); a shrink during a search ends that search with the same error;
# - writing into it in place changes what later searches see;
# - replacing it with a new file under the same name (write elsewhere, then
#   rename over it), extending it or deleting it does not touch the engine,
#   which keeps reading what it mapped.
# A bus error that is not a read of a mapping by a search still reaches the
# process's own disposition exactly as it would without the module.
#
# Each case runs in a child process, so that a regression ends the child,
# not the test run.

MAPPED_VECTORS, MAPPED_DIMS = 256, 256  # 256 KiB: 64 pages
PAGE = os.sysconf("SC_PAGE_SIZE")
MAPPED_BYTES = MAPPED_VECTORS * MAPPED_DIMS * 4


def changed_message(name):
    return (
        f"Embeddings file changed size while mapped: {name}. "
        "Replace files with os.replace; never rewrite them in place."
    )


# A child that opens the engine by a relative name, searches, then moves to
# another directory (the engine must keep the name it resolved) and waits for
# the parent to change the file. Afterwards it searches twice, reads
# embeddings_ptr and searches a second engine on an intact file, printing one
# JSON line per step: ["ok", value] or [exception type, message].
CHANGED_FILE_CHILD = textwrap.dedent(
    """
    import json, os, sys
    module = __import__(sys.argv[1])
    name, other, dims = sys.argv[2], sys.argv[3], int(sys.argv[4])

    engine = module.VectorSearchEngine(name, dims)
    second = module.VectorSearchEngine(other, dims)
    query = [1.0] * dims

    def step(read):
        try:
            out = ["ok", read()]
        except Exception as exc:
            out = [type(exc).__name__, str(exc)]
        print(json.dumps(out), flush=True)

    def search(e):
        return [[m.index, m.score] for m in e.vector_search(query, 3).matches]

    step(lambda: search(engine))
    os.chdir("/")
    sys.stdin.readline()  # the parent changes the file meanwhile
    step(lambda: search(engine))
    step(lambda: search(engine))
    step(lambda: engine.embeddings_ptr)
    step(lambda: engine.total_vectors)
    step(lambda: search(second))
    print("survived", flush=True)
    """
)


def run_child_around(directory, change, module="quillmar_core"):
    """Starts the child on directory/vectors.bin (by its relative name), applies
    `change` after its first search, and returns (returncode, first step,
    steps after the change, stderr)."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHANGED_FILE_CHILD, module, "vectors.bin", "other.bin", str(MAPPED_DIMS)],
        cwd=directory,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        first = json.loads(child.stdout.readline())
        change()
        out, err = child.communicate("go\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.splitlines()
    steps = [json.loads(line) for line in lines if line != "survived"]
    return child.returncode, first, steps, "survived" in lines, err


@pytest.fixture
def mapped_file(tmp_path):
    data = np.zeros((MAPPED_VECTORS, MAPPED_DIMS), dtype=np.float32)
    data[MAPPED_VECTORS - 1] = 1.0  # best match in the last page
    data[10] = 0.5
    data[20] = 0.25
    path = tmp_path / "vectors.bin"
    save_floats(path, data)
    save_floats(tmp_path / "other.bin", data)
    return path, data


BEST = [[MAPPED_VECTORS - 1, float(MAPPED_DIMS)], [10, MAPPED_DIMS / 2], [20, MAPPED_DIMS / 4]]

# New size of a file of n bytes.
SHRINKS = {
    "to 0": lambda n: 0,
    "to half": lambda n: n // 2,
    "by one page": lambda n: n - PAGE,
    "by 4 bytes": lambda n: n - 4,
}


def keep_name(path, size):
    os.truncate(path, size)


def other_name(path, size):
    """Renames the file, then shrinks it under the new name: the engine's name
    is gone, so no stat sees the shrink and the search meets the lost pages
    (a bus error, recovered)."""
    moved = path.with_name("moved.bin")
    os.rename(path, moved)
    os.truncate(moved, size)


@pytest.mark.parametrize("module", ["quillmar_core", "quillmar"])
@pytest.mark.parametrize("how", [keep_name, other_name], ids=["same name", "renamed"])
@pytest.mark.parametrize("shrink", SHRINKS.values(), ids=SHRINKS.keys())
def test_shrinking_a_mapped_file_makes_searches_raise(mapped_file, how, shrink, module):
    path, _ = mapped_file
    size = shrink(MAPPED_BYTES)
    code, first, after, survived, err = run_child_around(path.parent, lambda: how(path, size), module)

    assert code == 0 and survived, (code, after, err)
    assert first == ["ok", BEST]
    error = ["RuntimeError", changed_message(path)]
    if how is other_name and size > MAPPED_BYTES - PAGE:
        # Within the last page no signal comes, and the name no longer leads
        # to the file: the search goes on over the mapping, whose lost floats
        # read as 0 (here the last component of the best vector).
        assert after[0] == ["ok", [[MAPPED_VECTORS - 1, MAPPED_DIMS - 1.0]] + BEST[1:]]
        assert after[1] == after[0]
        assert after[2] == ["ok", 0.0]
    else:
        assert after[:3] == [error, error, error]  # two searches, then embeddings_ptr
    assert after[3] == ["ok", MAPPED_VECTORS]  # the counts are kept
    assert after[4] == ["ok", BEST]  # another engine is unaffected


def test_a_shrink_that_is_undone_before_the_next_search_is_not_an_error(mapped_file):
    # As arr.tofile() does over the name: truncate to 0, then write the whole
    # file again. No read met the short file, so the mapping shows the new
    # contents, as for any rewrite in place.
    path, data = mapped_file
    changed = data.copy()
    changed[MAPPED_VECTORS - 1] = 0.0
    code, first, after, survived, err = run_child_around(path.parent, lambda: save_floats(path, changed))
    assert code == 0 and survived, err
    assert after[0][0] == "ok" and after[0][1][:2] == BEST[1:]


def test_rewriting_a_mapped_file_in_place_changes_what_searches_see(mapped_file):
    path, data = mapped_file
    changed = data.copy()
    changed[MAPPED_VECTORS - 1] = 0.0
    changed[3] = 2.0

    def rewrite():
        with open(path, "r+b") as f:  # same size, same inode
            f.write(changed.astype("<f4").tobytes())

    code, first, after, survived, err = run_child_around(path.parent, rewrite)
    assert code == 0 and survived, err
    assert first == ["ok", BEST]
    assert after[0][1][0] == [3, 2.0 * MAPPED_DIMS]


def replace_by_rename(path):
    replacement = path.with_name("next.bin")
    save_floats(replacement, np.full((2, MAPPED_DIMS), 9.0))  # other contents, shorter
    os.replace(replacement, path)


def extend(path):
    with open(path, "ab") as f:
        f.write(np.full((4, MAPPED_DIMS), 9.0, dtype="<f4").tobytes())


def replace_then_shrink_the_new_file(path):
    replace_by_rename(path)
    os.truncate(path, 4)  # another inode: nothing to do with the mapping


@pytest.mark.parametrize(
    "change",
    [replace_by_rename, replace_then_shrink_the_new_file, extend, os.unlink],
    ids=["replace by rename", "replace, then shrink the new file", "extend", "delete"],
)
def test_changes_that_leave_the_engine_on_what_it_mapped(mapped_file, change):
    path, data = mapped_file
    code, first, after, survived, err = run_child_around(path.parent, lambda: change(path))
    assert code == 0 and survived, err
    assert after[:4] == [first, first, ["ok", 0.0], ["ok", MAPPED_VECTORS]]


# A child that searches a large sparse file once while the parent shrinks it,
# then searches it again and searches a second engine.
LONG_CHILD = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import quillmar

    dims, api = int(sys.argv[3]), sys.argv[4]
    query = [1.0] * dims
    if api == "vector_search":  # one query, on the calling thread
        engine = quillmar.VectorSearchEngine(sys.argv[1], dims)
        second = quillmar.VectorSearchEngine(sys.argv[2], dims)

        def search(e):
            return [[m.index, m.score] for m in e.vector_search(query, 2).matches]
    else:  # many queries on two threads, lock released
        engine = quillmar.Index(sys.argv[1], dims)
        second = quillmar.Index(sys.argv[2], dims)

        def search(e):
            ids, scores = e.search(np.ones((4, dims), np.float32), 2, threads=2)
            return [[int(i), float(s)] for i, s in zip(ids[0], scores[0])]

    def step(e):
        try:
            out = ["ok", search(e)]
        except Exception as exc:
            out = [type(exc).__name__, str(exc)]
        print(json.dumps(out), flush=True)

    print("searching", flush=True)
    step(engine)  # the parent shrinks the file during this search
    step(engine)
    step(second)
    """
)

LONG_BYTES = 128 << 20  # a hole: nothing on disk; a cold scan takes about a second


def page_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return int(fields[7]) + int(fields[9])  # minflt + majflt


@pytest.mark.parametrize("api", ["vector_search", "Index"])
@pytest.mark.parametrize("shrink", SHRINKS.values(), ids=SHRINKS.keys())
def test_shrinking_a_file_during_a_search(tmp_path, shrink, api):
    path, other = tmp_path / "long.bin", tmp_path / "other.bin"
    with open(path, "wb") as f:
        f.truncate(LONG_BYTES)
    save_floats(other, np.eye(2, MAPPED_DIMS) * [[1.0], [2.0]])
    child = subprocess.Popen(
        [sys.executable, "-c", LONG_CHILD, str(path), str(other), str(MAPPED_DIMS), api],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "searching\n"
        # Shrink once the scan is under way: the child's page faults climb
        # as it walks the hole (a few thousand in all).
        start = page_faults(child.pid)
        while page_faults(child.pid) < start + 200:
            assert child.poll() is None
        os.truncate(path, shrink(LONG_BYTES))
        scanning = child.poll() is None
        out, err = child.communicate(timeout=300)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert scanning
    assert child.returncode == 0, err
    during, again, second = (json.loads(line) for line in out.splitlines())
    error = ["RuntimeError", changed_message(path)]
    if shrink is SHRINKS["by 4 bytes"]:
        assert during[0] == "ok"  # no page lost: the search ends over a zero float
    else:
        assert during == error
    assert again == error
    assert second == ["ok", [[1, 2.0], [0, 1.0]]]


# A bus error that is not ours. The child sets up the process's own SIGBUS
# disposition at one of several moments around the module's import and first
# search (which installs and reinstalls the module's handler), then receives
# the signal: sent with kill, or a real fault in a mapping of its own (the
# mmap module over a truncated file). Run with and without the module, the
# outcome must be the same.
FOREIGN = textwrap.dedent(
    """
    import faulthandler, mmap, os, signal, sys
    setup, when, signal_kind, use_module = sys.argv[1:5]

    def set_up():
        if setup == "faulthandler":
            faulthandler.enable()
        elif setup == "python handler":
            signal.signal(signal.SIGBUS, lambda *_: print("handled", flush=True))
        elif setup == "ignored":
            signal.signal(signal.SIGBUS, signal.SIG_IGN)

    if when == "before import":
        set_up()
    if use_module == "1":
        import numpy as np
        import quillmar_core as qc
        np.ones((4, 4), np.float32).tofile("small.bin")
        engine = qc.VectorSearchEngine("small.bin", 4)
    if when == "after import":
        set_up()
    if use_module == "1":
        engine.vector_search([1.0] * 4, 1)  # reinstalls the module's handler in front
    if when == "after a search":
        set_up()
        if use_module == "1":
            engine.vector_search([1.0] * 4, 1)
    if signal_kind == "kill":
        os.kill(os.getpid(), signal.SIGBUS)
    else:
        with open("mine.bin", "wb") as f:
            f.write(bytes(1 << 16))
        with open("mine.bin", "rb") as f:
            view = mmap.mmap(f.fileno(), 1 << 16, prot=mmap.PROT_READ)
        os.truncate("mine.bin", 0)
        view[40000]
    print("alive", flush=True)
    """
)

FOREIGN_CASES = [
    # setup, when, signal, outcome: (exit status, "Fatal Python error" lines, output)
    ("none", "-", "kill", (-signal.SIGBUS, 0, "")),
    ("none", "-", "fault", (-signal.SIGBUS, 0, "")),
    ("faulthandler", "before import", "kill", (-signal.SIGBUS, 1, "")),
    ("faulthandler", "after import", "kill", (-signal.SIGBUS, 1, "")),
    ("faulthandler", "after a search", "kill", (-signal.SIGBUS, 1, "")),
    ("faulthandler", "after a search", "fault", (-signal.SIGBUS, 1, "")),
    ("python handler", "before import", "kill", (0, 0, "handled\nalive\n")),
    ("python handler", "after a search", "kill", (0, 0, "handled\nalive\n")),
    ("ignored", "before import", "kill", (0, 0, "alive\n")),
    ("ignored", "after a search", "fault", (-signal.SIGBUS, 0, "")),
]


@pytest.mark.parametrize(
    "setup, when, signal_kind, outcome", FOREIGN_CASES, ids=[" ".join(c[:3]) for c in FOREIGN_CASES]
)
def test_a_foreign_bus_error_ends_as_it_would_without_the_module(tmp_path, setup, when, signal_kind, outcome):
    def run(use_module):
        proc = subprocess.run(
            [sys.executable, "-c", FOREIGN, setup, when, signal_kind, use_module],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=60,
        )
        return proc.returncode, proc.stderr.count("Fatal Python error: Bus error"), proc.stdout

    assert run("0") == outcome  # the process's own behaviour
    assert run("1") == outcome


# A child in which a truncation is met by searches on a worker thread while
# the main thread searches an intact engine, several times over; it then
# reports what each thread saw.
THREADS = textwrap.dedent(
    """
    import json, os, sys, threading
    import quillmar_core as qc

    dims = int(sys.argv[1])
    good = qc.VectorSearchEngine("good.bin", dims)
    query = [1.0] * dims
    errors, results = [], []

    def broken_searches():
        for round in range(5):
            name = f"broken{round}.bin"
            engine = qc.VectorSearchEngine(name, dims)
            os.rename(name, "gone.bin")  # no stat sees the shrink: the scan meets it
            os.truncate("gone.bin", 0)
            for _ in range(2):
                try:
                    engine.vector_search(query, 1)
                except RuntimeError as exc:
                    errors.append(str(exc).partition(":")[0])

    worker = threading.Thread(target=broken_searches)
    worker.start()
    while worker.is_alive() or not results:
        results.append([[m.index, m.score] for m in good.vector_search(query, 2).matches])
    worker.join()
    print(json.dumps({"errors": errors, "results": sorted(set(map(json.dumps, results)))}))
    """
)


def test_other_threads_and_engines_go_on_after_recovered_faults(tmp_path):
    save_floats(tmp_path / "good.bin", np.eye(3, MAPPED_DIMS) * [[1.0], [3.0], [2.0]])
    for round in range(5):
        save_floats(tmp_path / f"broken{round}.bin", np.ones((64, MAPPED_DIMS)))
    proc = subprocess.run(
        [sys.executable, "-c", THREADS, str(MAPPED_DIMS)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["errors"] == ["Embeddings file changed size while mapped"] * 10
    assert out["results"] == [json.dumps([[1, 3.0], [2, 2.0]])]


# === Ctrl-C and other signals during a search ================================
#
# Ctrl-C during a search: the scan checks for pending signals between blocks,
# so a KeyboardInterrupt ends a long search at once instead of when the scan is
# over, and the engine stays usable with unchanged results.
#
# The timing test only tells "ended at once" from "ended with the scan" (a
# fraction of one scan's time); the seconds to interrupt are measured by
# benchmarks/bench_interrupt.py.

SPARSE_DIMS = 256
SPARSE_BYTES = 2**30  # sparse: no disk, but 1 GiB of page cache while the test runs

# Fills the page cache, searches once timed, then, for each line the
# parent sends, runs one search that the parent sends a signal during, and
# reports when it started and ended, how it ended, whether the engine still
# gives the timed search's result, and how many SIGUSR1 its handler saw.
SEARCHING_CHILD = textwrap.dedent(
    """
    import json, signal, sys, time
    import quillmar_core as qc

    signal.signal(signal.SIGINT, signal.default_int_handler)
    handled = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
    engine = qc.VectorSearchEngine(sys.argv[1], int(sys.argv[2]))
    query = [1.0] * engine.dimensions

    def search():
        result = engine.vector_search(query, 5, qc.SimilarityMetric.DOT_PRODUCT, True)
        return [(m.index, m.score) for m in result.matches]

    # Into the page cache by reads: faulting in the holes of the sparse file
    # through the mapping costs several times longer.
    buffer = bytearray(2**26)
    with open(sys.argv[1], "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass
    search()
    start = time.perf_counter()
    expected = search()
    print(json.dumps({"full": time.perf_counter() - start, "matches": expected}), flush=True)
    for line in sys.stdin:
        start = time.time()
        print(json.dumps({"start": start}), flush=True)
        try:
            engine.vector_search(query, 5)
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        end = time.time()
        print(json.dumps({"outcome": outcome, "end": end, "same": search() == expected,
                          "handled": len(handled)}), flush=True)
    """
)


@pytest.fixture(scope="module")
def sparse_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("interrupt") / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(SPARSE_BYTES)
        # Vectors that stand out, near both ends, so the result is not a tie.
        for vector, value in [(3, 2.0), (SPARSE_BYTES // (4 * SPARSE_DIMS) - 2, 5.0)]:
            f.seek(vector * SPARSE_DIMS * 4)
            f.write(struct.pack("<f", value))
    if os.stat(path).st_blocks * 512 > 2**20:
        path.unlink()
        pytest.skip(f"{path.parent} does not keep files sparse")
    yield str(path)
    path.unlink()


@pytest.fixture(scope="module")
def searching_child(sparse_file):
    """The child above, and the seconds of one uninterrupted search."""
    with subprocess.Popen(
        [sys.executable, "-c", SEARCHING_CHILD, sparse_file, str(SPARSE_DIMS)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    ) as child:
        try:
            first = json.loads(child.stdout.readline())
            last = SPARSE_BYTES // (4 * SPARSE_DIMS) - 2
            assert [index for index, _ in first["matches"][:2]] == [last, 3]
            yield child, first["full"]
        finally:
            child.stdin.close()
            assert child.wait(timeout=60) == 0


def signal_during_a_search(child, signum, full):
    """Sends `signum` a quarter into a search (retrying when the parent ran
    late); returns the seconds from the signal to the search's end, and the
    child's report."""
    for _ in range(3):
        child.stdin.write("go\n")
        child.stdin.flush()
        start = json.loads(child.stdout.readline())["start"]
        time.sleep(full / 4)
        sent = time.time()
        child.send_signal(signum)
        report = json.loads(child.stdout.readline())
        if sent - start < full / 2:
            return report["end"] - sent, report
    pytest.fail("the signal never came early in a search")


def test_ctrl_c_ends_a_long_search_at_once_and_the_engine_stays_usable(searching_child):
    child, full = searching_child
    seconds, report = signal_during_a_search(child, signal.SIGINT, full)
    assert report["outcome"] == "KeyboardInterrupt"
    # Delivered when the scan ended, it would come about 3/4 of a scan late.
    assert seconds < full / 2, (seconds, full)
    assert report["same"]
    # A second interruption works the same.
    seconds, report = signal_during_a_search(child, signal.SIGINT, full)
    assert (report["outcome"], report["same"]) == ("KeyboardInterrupt", True)
    assert seconds < full / 2, (seconds, full)
    print(
        f"\nscan of {SPARSE_BYTES >> 20} MiB: {full:.3f} s uninterrupted; "
        f"KeyboardInterrupt {seconds:.4f} s after SIGINT"
    )


def test_a_signal_whose_handler_returns_leaves_the_search_running(searching_child):
    child, full = searching_child
    _, report = signal_during_a_search(child, signal.SIGUSR1, full)
    assert (report["outcome"], report["handled"], report["same"]) == ("finished", 1, True)


# --- instances made without __init__ ------------------------------------------

# Makes bare instances (Cls.__new__(Cls)) of one bound class many times over
# recycled heap blocks, uses every member on them, then constructs the last.
BARE_INSTANCE_PROBE = textwrap.dedent("""
    import sys
    import numpy as np
    import quillmar_core
    from quillmar import _native
    kind, path, dims = sys.argv[1], sys.argv[2], int(sys.argv[3])
    for _ in range(200):
        garbage = [bytes([0xBE]) * 48 for _ in range(64)]
        del garbage
        if kind == "Mapping":
            bare = _native.Mapping.__new__(_native.Mapping)
            state = (bare.closed, bare.dimensions, bare.total_vectors)
            assert state == (True, 0, 0), state
            try:
                bare.search(np.ones((2, dims), np.float32), 3, 2, 2)
            except ValueError as error:
                assert str(error) == "the index is closed", error
            else:
                raise AssertionError("a bare Mapping searched")
            bare.close()
        else:
            bare = quillmar_core.VectorSearchEngine.__new__(quillmar_core.VectorSearchEngine)
            state = (bare.embeddings_ptr, bare.dimensions, bare.total_bytes, bare.total_vectors)
            assert state == (None, 0, 0, 0), state
            assert bare.vector_search([1.0] * dims, 3).matches == []
    bare.__init__(path, dims)
    print(bare.total_vectors)
""")


@pytest.mark.parametrize("kind", ["Mapping", "VectorSearchEngine"])
def test_an_instance_made_without_init_reads_as_unconstructed_and_never_crashes(tmp_path, kind):
    # Every bound class with a constructor: quillmar._native.Mapping and
    # quillmar_core.VectorSearchEngine (the records refuse __new__ outright).
    # Run in a child: before the fix a bare Mapping searched stale memory and
    # the process died of SIGSEGV.
    path = save_floats(tmp_path / "vectors.bin", np.arange(24))
    probe = subprocess.run(
        [sys.executable, "-c", BARE_INSTANCE_PROBE, kind, str(path), "4"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert probe.returncode == 0, probe.stderr
    assert probe.stdout.strip() == "6"
