"""Ctrl-C during a search: the scan checks for pending signals between blocks,
so a KeyboardInterrupt ends a long search at once instead of when the scan is
over, and the engine stays usable with unchanged results.

The timing test only tells "ended at once" from "ended with the scan" (a
fraction of one scan's time); the seconds to interrupt are measured by
benchmarks/bench_interrupt.py.
"""

import json
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import quillmar_core as qc

DIMS = 256
FILE_BYTES = 2**30  # sparse: no disk, but 1 GiB of page cache while the test runs

# Fills the page cache, searches once timed, then, for each line the
# parent sends, runs one search that the parent sends a signal during, and
# reports when it started and ended, how it ended, whether the engine still
# gives the timed search's result, and how many SIGUSR1 its handler saw.
CHILD = textwrap.dedent(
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
        f.truncate(FILE_BYTES)
        # Vectors that stand out, near both ends, so the result is not a tie.
        for vector, value in [(3, 2.0), (FILE_BYTES // (4 * DIMS) - 2, 5.0)]:
            f.seek(vector * DIMS * 4)
            f.write(struct.pack("<f", value))
    if os.stat(path).st_blocks * 512 > 2**20:
        path.unlink()
        pytest.skip(f"{path.parent} does not keep files sparse")
    yield str(path)
    path.unlink()


@pytest.fixture(scope="module")
def searching_child(sparse_file):
    """The child above, and the seconds of one uninterrupted search."""
    with subprocess.Popen([sys.executable, "-c", CHILD, sparse_file, str(DIMS)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as child:
        try:
            first = json.loads(child.stdout.readline())
            last = FILE_BYTES // (4 * DIMS) - 2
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
    print(f"\nscan of {FILE_BYTES >> 20} MiB: {full:.3f} s uninterrupted; "
          f"KeyboardInterrupt {seconds:.4f} s after SIGINT")


def test_a_signal_whose_handler_returns_leaves_the_search_running(searching_child):
    child, full = searching_child
    _, report = signal_during_a_search(child, signal.SIGUSR1, full)
    assert (report["outcome"], report["handled"], report["same"]) == ("finished", 1, True)
