"""Faults from outside the process: the mapped file changed by another
process, names the platform refuses, files the caller may not read.

The engine maps the file shared and read-only and keeps no descriptor, so
what another process does to the file afterwards reaches the mapping:
- truncating it makes every page past the new end inaccessible, and the next
  scan that touches one dies of SIGBUS (the process ends; nothing can be
  caught in Python);
- writing into it in place changes what later searches see;
- replacing it with a new file under the same name (write elsewhere, then
  rename over it), extending it or deleting it does not touch the engine,
  which keeps reading what it mapped.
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


def save_floats(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)
    return str(path)


# A child that maps the file, searches once, then waits for the parent to
# change the file and searches again; it prints each result as JSON.
CHILD = textwrap.dedent(
    """
    import json, sys
    import quillmar_core as qc

    engine = qc.VectorSearchEngine(sys.argv[1], int(sys.argv[2]))
    query = [1.0] * engine.dimensions

    def search():
        result = engine.vector_search(query, 3)
        print(json.dumps([[m.index, m.score] for m in result.matches]), flush=True)

    search()
    sys.stdin.readline()  # the parent changes the file meanwhile
    search()
    print("survived", flush=True)
    """
)


def run_child_around(path, change):
    """Starts the child on `path`, applies `change` after its first search,
    and returns (returncode, first result, lines printed after the change)."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(path), str(DIMS)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = json.loads(child.stdout.readline())
        change()
        out, err = child.communicate("go\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, first, out.splitlines(), err


@pytest.fixture
def mapped_file(tmp_path):
    data = np.zeros((VECTORS, DIMS), dtype=np.float32)
    data[VECTORS - 1] = 1.0  # best match in the last page
    data[10] = 0.5
    return tmp_path / "vectors.bin", data


@pytest.mark.parametrize("new_size", [0, VECTORS * DIMS * 4 // 2, 4096])
def test_truncating_a_mapped_file_kills_the_searching_process_with_sigbus(
        mapped_file, new_size):
    path, data = mapped_file
    save_floats(path, data)
    # The truncation is done by this process, not the one that maps the file.
    code, first, after, err = run_child_around(path, lambda: os.truncate(path, new_size))

    assert first[0] == [VECTORS - 1, float(DIMS)]
    assert code == -signal.SIGBUS, (code, after, err)
    assert "survived" not in after
    assert after == []  # it died inside the second search


def test_rewriting_a_mapped_file_in_place_changes_what_searches_see(mapped_file):
    path, data = mapped_file
    save_floats(path, data)
    changed = data.copy()
    changed[VECTORS - 1] = 0.0
    changed[3] = 2.0

    def rewrite():
        with open(path, "r+b") as f:  # same size, same inode
            f.write(changed.astype("<f4").tobytes())

    code, first, after, err = run_child_around(path, rewrite)
    assert code == 0, err
    assert first[0] == [VECTORS - 1, float(DIMS)]
    assert json.loads(after[0])[0] == [3, 2.0 * DIMS]
    assert after[1] == "survived"


def replace_by_rename(path):
    replacement = path.with_name("next.bin")
    save_floats(replacement, np.full((2, DIMS), 9.0))  # other contents, other size
    os.replace(replacement, path)


def extend(path):
    with open(path, "ab") as f:
        f.write(np.full((4, DIMS), 9.0, dtype="<f4").tobytes())


@pytest.mark.parametrize("change", [replace_by_rename, extend, os.unlink],
                         ids=["replace by rename", "extend", "delete"])
def test_changes_that_leave_the_engine_on_what_it_mapped(mapped_file, change):
    path, data = mapped_file
    save_floats(path, data)
    code, first, after, err = run_child_around(path, lambda: change(path))
    assert code == 0, err
    assert json.loads(after[0]) == first
    assert after[1] == "survived"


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
