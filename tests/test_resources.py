"""Resources and lifetimes: descriptors, mappings and memory held by engines
and results, 64-bit offsets into big files, and searches from several threads.

Each test prints the figure it measured (run pytest with -s to see them).
"""

import json
import os
import struct
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import quillmar_core as qc

M = qc.SimilarityMetric


def save_floats(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)
    return str(path)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def maps_lines():
    with open("/proc/self/maps") as f:
        return f.read().splitlines()


def file_mappings():
    """Mappings backed by a file: the kind an engine makes. (Anonymous ones
    come and go with the allocator and are no measure of the module.)"""
    return [line for line in maps_lines() if len(line.split()) >= 6 and line.split()[5].startswith("/")]


def mappings_of(path):
    path = os.path.realpath(str(path))
    return [line for line in maps_lines() if path in line]


def as_pairs(result):
    """(index, score bits) of every match: exact, NaN-safe comparison."""
    return [(m.index, struct.pack("<f", m.score)) for m in result.matches]


# --- failed constructions ---------------------------------------------------

FAILED_CONSTRUCTIONS = 10_000


@pytest.fixture
def failure_cases(tmp_path):
    good = save_floats(tmp_path / "good.bin", np.arange(8))
    (tmp_path / "data.txt").write_bytes(b"\0" * 16)
    (tmp_path / "dir.bin").mkdir()
    os.mkfifo(tmp_path / "fifo.bin")
    (tmp_path / "odd.bin").write_bytes(b"\0" * 20)
    return [
        # (kind, file_name, dimensions, exception, message)
        ("zero width", good, 0, ValueError, "Dimensions must be greater than 0."),
        ("bad extension", str(tmp_path / "data.txt"), 4, RuntimeError,
         "Invalid file extension. Expected a '.bin' file, got: .txt"),
        ("missing file", str(tmp_path / "missing.bin"), 4, RuntimeError,
         "Error opening file. Code: 2"),
        ("directory", str(tmp_path / "dir.bin"), 4, RuntimeError,
         "Error opening file. Code: 21"),
        ("fifo", str(tmp_path / "fifo.bin"), 4, RuntimeError,
         "Error opening file. Code: 19"),
        ("size mismatch", str(tmp_path / "odd.bin"), 4, RuntimeError,
         "File size is smaller than a single vector dimension."),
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
    fds, maps = open_fds(), len(file_mappings())

    rounds = FAILED_CONSTRUCTIONS // len(failure_cases) + 1
    fail_all(failure_cases, rounds)

    assert open_fds() == fds
    assert len(file_mappings()) == maps
    assert mappings_of(tmp_path) == []
    print(f"\n{rounds * len(failure_cases)} failed constructions "
          f"({len(failure_cases)} kinds): descriptors {fds} -> {open_fds()}, "
          f"file mappings {maps} -> {len(file_mappings())}")


# --- engines created and dropped ---------------------------------------------

ENGINES = 1_000


def test_dropped_engines_release_their_mapping_and_results_outlive_them(tmp_path):
    # Small integers: every dot product is exact, so the expected ranking is too.
    rng = np.random.default_rng(7)
    data = rng.permutation(64 * 8).reshape(64, 8).astype(np.float32) - 200
    path = save_floats(tmp_path / "vectors.bin", data)
    query = [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    expected = sorted(range(64), key=lambda i: -data[i, 0])[:5]
    fds = open_fds()

    results = []
    for n in range(ENGINES):
        engine = qc.VectorSearchEngine(path, 8)
        if n == 0:
            assert len(mappings_of(path)) == 1
        results.append(engine.vector_search(query, 5, M.DOT_PRODUCT, True))
        del engine

    assert mappings_of(path) == []
    assert open_fds() == fds
    for result in results:
        assert [m.index for m in result.matches] == expected
        assert [m.score for m in result.matches] == [float(data[i, 0]) for i in expected]
        assert result.diagnostics.total_vectors == 64
        assert result.diagnostics.similarity_metric_used == "Dot Product"
    # Still writable, and independent of one another.
    results[0].matches[0].score = 1.5
    assert results[0].matches[0].score == 1.5
    assert results[1].matches[0].score == float(data[expected[0], 0])
    print(f"\n{ENGINES} engines dropped: mappings of the file left: "
          f"{len(mappings_of(path))}, descriptors {fds} -> {open_fds()}")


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
    probe = subprocess.run([sys.executable, "-c", MEMORY_PROBE, path, str(dims)],
                           capture_output=True, text=True, timeout=120)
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
    probe = subprocess.run([sys.executable, "-c", LEAK_PROBE, path, "16"], env=env,
                           capture_output=True, text=True, timeout=300)
    assert probe.returncode == 0, probe.stderr
    growth = json.loads(probe.stdout)
    print("\nresident growth over 20,000 repetitions (kB):", growth)
    # A leak of one 100-match array per repetition would be 31,000 kB, of one
    # 1.2 kB text 23,000 kB.
    for work, kb in growth.items():
        assert kb < 2048, (work, kb)


# --- 64-bit offsets -------------------------------------------------------------

BIG_DIMS = 2**16                  # 256 KiB per vector
BIG_VECTORS = 2**16 + 16          # 2**32 + 2**20 floats, 16 GiB + 4 MiB


@pytest.mark.slow  # a minute of page faults over 16 GiB of holes
def test_file_beyond_four_giga_floats_is_searched_to_its_far_end(tmp_path):
    path = tmp_path / "huge.bin"
    total_bytes = BIG_VECTORS * BIG_DIMS * 4
    try:
        with open(path, "wb") as f:
            f.truncate(total_bytes)
        st = os.stat(path)
    except OSError as exc:
        pytest.skip(f"the filesystem of {tmp_path} cannot hold a sparse "
                    f"{total_bytes}-byte file: {exc}")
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
        plant(last, BIG_DIMS - 1, 7.0)               # the very last float
        plant(first_beyond, 3, 5.0)                  # first vector past 2**32 floats
        plant(first_beyond - 1, BIG_DIMS - 1, 3.0)   # float 2**32 - 1
        plant(0, 3, 2.0)
        engine = qc.VectorSearchEngine(str(path), BIG_DIMS)
        assert engine.total_bytes == total_bytes
        assert engine.embedding_floats == 2**32 + 2**20
        assert engine.total_vectors == BIG_VECTORS

        query = [0.0] * BIG_DIMS
        query[3] = 1.0
        query[BIG_DIMS - 1] = 1.0
        result = engine.vector_search(query, 4, M.DOT_PRODUCT, True)
        assert [(m.index, m.score) for m in result.matches] == [
            (last, 7.0), (first_beyond, 5.0), (first_beyond - 1, 3.0), (0, 2.0)]
        assert result.diagnostics.total_vectors == BIG_VECTORS
        print(f"\n{total_bytes} bytes ({engine.embedding_floats} floats) scanned in "
              f"{result.diagnostics.search_time:.2f} s; far-end indices correct")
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
    tasks = [(rng.standard_normal(16).astype(np.float32).tolist(), k, metrics[n % 4])
             for n, k in enumerate([1, 10, 100, 2**64 - 1] * 4)]
    expected = [as_pairs(engine.vector_search(q, k, m)) for q, k, m in tasks]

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
                    got[t][i] = as_pairs(engine.vector_search(q, k, m))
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
    print(f"\n{threads_count} threads x {rounds * len(tasks)} searches: "
          f"all equal to the sequential results")
