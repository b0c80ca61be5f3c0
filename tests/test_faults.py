"""Faults from outside the process: the mapped file changed by another
process, foreign bus-error signals, names the platform refuses, files the
caller may not read.

The engine maps the file shared and read-only and keeps no descriptor, so
what another process does to the file afterwards reaches the mapping:
- shrinking it (to any size, by any amount) makes every later search, and
  `embeddings_ptr`, raise RuntimeError "Embeddings file changed size while
  mapped: NAME. ..." instead of reading lost pages (SIGBUS) or lost floats
  (zeros); a shrink during a search ends that search with the same error;
- writing into it in place changes what later searches see;
- replacing it with a new file under the same name (write elsewhere, then
  rename over it), extending it or deleting it does not touch the engine,
  which keeps reading what it mapped.
A bus error that is not a read of a mapping by a search still reaches the
process's own disposition exactly as it would without the module.

Each case runs in a child process, so that a regression ends the child,
not the test run.
"""

import errno
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

import quillmar_core as qc

VECTORS, DIMS = 256, 256  # 256 KiB: 64 pages
PAGE = os.sysconf("SC_PAGE_SIZE")
FILE_BYTES = VECTORS * DIMS * 4


def save_floats(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)
    return str(path)


def changed_message(name):
    return (f"Embeddings file changed size while mapped: {name}. "
            "Replace files with os.replace; never rewrite them in place.")


# A child that opens the engine by a relative name, searches, then moves to
# another directory (the engine must keep the name it resolved) and waits for
# the parent to change the file. Afterwards it searches twice, reads
# embeddings_ptr and searches a second engine on an intact file, printing one
# JSON line per step: ["ok", value] or [exception type, message].
CHILD = textwrap.dedent(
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
        [sys.executable, "-c", CHILD, module, "vectors.bin", "other.bin", str(DIMS)],
        cwd=directory, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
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
    data = np.zeros((VECTORS, DIMS), dtype=np.float32)
    data[VECTORS - 1] = 1.0  # best match in the last page
    data[10] = 0.5
    data[20] = 0.25
    path = tmp_path / "vectors.bin"
    save_floats(path, data)
    save_floats(tmp_path / "other.bin", data)
    return path, data


BEST = [[VECTORS - 1, float(DIMS)], [10, DIMS / 2], [20, DIMS / 4]]

# New size of a file of n bytes.
SHRINKS = {"to 0": lambda n: 0, "to half": lambda n: n // 2,
           "by one page": lambda n: n - PAGE, "by 4 bytes": lambda n: n - 4}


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
    size = shrink(FILE_BYTES)
    code, first, after, survived, err = run_child_around(
        path.parent, lambda: how(path, size), module)

    assert code == 0 and survived, (code, after, err)
    assert first == ["ok", BEST]
    error = ["RuntimeError", changed_message(path)]
    if how is other_name and size > FILE_BYTES - PAGE:
        # Within the last page no signal comes, and the name no longer leads
        # to the file: the search goes on over the mapping, whose lost floats
        # read as 0 (here the last component of the best vector).
        assert after[0] == ["ok", [[VECTORS - 1, DIMS - 1.0]] + BEST[1:]]
        assert after[1] == after[0]
        assert after[2] == ["ok", 0.0]
    else:
        assert after[:3] == [error, error, error]  # two searches, then embeddings_ptr
    assert after[3] == ["ok", VECTORS]  # the counts are kept
    assert after[4] == ["ok", BEST]  # another engine is unaffected


def test_a_shrink_that_is_undone_before_the_next_search_is_not_an_error(mapped_file):
    # As arr.tofile() does over the name: truncate to 0, then write the whole
    # file again. No read met the short file, so the mapping shows the new
    # contents, as for any rewrite in place.
    path, data = mapped_file
    changed = data.copy()
    changed[VECTORS - 1] = 0.0
    code, first, after, survived, err = run_child_around(
        path.parent, lambda: save_floats(path, changed))
    assert code == 0 and survived, err
    assert after[0][0] == "ok" and after[0][1][:2] == BEST[1:]


def test_rewriting_a_mapped_file_in_place_changes_what_searches_see(mapped_file):
    path, data = mapped_file
    changed = data.copy()
    changed[VECTORS - 1] = 0.0
    changed[3] = 2.0

    def rewrite():
        with open(path, "r+b") as f:  # same size, same inode
            f.write(changed.astype("<f4").tobytes())

    code, first, after, survived, err = run_child_around(path.parent, rewrite)
    assert code == 0 and survived, err
    assert first == ["ok", BEST]
    assert after[0][1][0] == [3, 2.0 * DIMS]


def replace_by_rename(path):
    replacement = path.with_name("next.bin")
    save_floats(replacement, np.full((2, DIMS), 9.0))  # other contents, shorter
    os.replace(replacement, path)


def extend(path):
    with open(path, "ab") as f:
        f.write(np.full((4, DIMS), 9.0, dtype="<f4").tobytes())


def replace_then_shrink_the_new_file(path):
    replace_by_rename(path)
    os.truncate(path, 4)  # another inode: nothing to do with the mapping


@pytest.mark.parametrize("change", [replace_by_rename, replace_then_shrink_the_new_file,
                                    extend, os.unlink],
                         ids=["replace by rename", "replace, then shrink the new file",
                              "extend", "delete"])
def test_changes_that_leave_the_engine_on_what_it_mapped(mapped_file, change):
    path, data = mapped_file
    code, first, after, survived, err = run_child_around(path.parent, lambda: change(path))
    assert code == 0 and survived, err
    assert after[:4] == [first, first, ["ok", 0.0], ["ok", VECTORS]]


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
    save_floats(other, np.eye(2, DIMS) * [[1.0], [2.0]])
    child = subprocess.Popen([sys.executable, "-c", LONG_CHILD, str(path), str(other), str(DIMS), api],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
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


@pytest.mark.parametrize("setup, when, signal_kind, outcome", FOREIGN_CASES,
                         ids=[" ".join(c[:3]) for c in FOREIGN_CASES])
def test_a_foreign_bus_error_ends_as_it_would_without_the_module(
        tmp_path, setup, when, signal_kind, outcome):
    def run(use_module):
        proc = subprocess.run([sys.executable, "-c", FOREIGN, setup, when, signal_kind,
                               use_module], cwd=tmp_path, capture_output=True, text=True,
                              timeout=60)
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
    save_floats(tmp_path / "good.bin", np.eye(3, DIMS) * [[1.0], [3.0], [2.0]])
    for round in range(5):
        save_floats(tmp_path / f"broken{round}.bin", np.ones((64, DIMS)))
    proc = subprocess.run([sys.executable, "-c", THREADS, str(DIMS)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["errors"] == ["Embeddings file changed size while mapped"] * 10
    assert out["results"] == [json.dumps([[1, 3.0], [2, 2.0]])]


# --- names and permissions ----------------------------------------------------

@pytest.mark.parametrize(
    "make_name",
    [
        pytest.param(lambda d: os.path.join(d, "x" * 256 + ".bin"), id="component>255"),
        pytest.param(lambda d: os.path.join(d, "a/" * 2100 + "x.bin"), id="path>4095"),
    ],
)
def test_names_longer_than_the_platform_allows(tmp_path, make_name):
    name = make_name(str(tmp_path))
    with pytest.raises(RuntimeError) as info:
        qc.VectorSearchEngine(name, 4)
    assert str(info.value) == f"Error opening file. Code: {errno.ENAMETOOLONG}"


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
            proc = subprocess.run([sys.executable, "-c", UNPRIVILEGED, readable, private],
                                  capture_output=True, text=True, timeout=60)
            assert proc.returncode == 0, proc.stderr
            out = json.loads(proc.stdout)
        else:
            out = {}
            for name in (readable, private):
                try:
                    out[name] = qc.VectorSearchEngine(name, 4).total_vectors
                except RuntimeError as exc:
                    out[name] = str(exc)
        assert out == {readable: 2, private: f"Error opening file. Code: {errno.EACCES}"}
