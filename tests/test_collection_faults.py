"""Faults injected into every fallible step of a collection's writes, one
call at a time (through the package's own seam, ``quillmar.io.calls``):
after each, the object and the directory reopened hold the same state, the
state before or the state after the write, and the object keeps working."""

import errno
import itertools
import os
import shutil
import sqlite3

import numpy as np
import pytest

from quillmar import Collection
from quillmar.io import calls

DIMS = 4
ERRORS = [errno.EMFILE, errno.ENOSPC, errno.EIO, errno.EINTR]
# What SQLite reports for each error of the system calls it makes itself.
SQLITE_TEXT = {
    errno.EMFILE: "unable to open database file",
    errno.ENOSPC: "database or disk is full",
    errno.EIO: "disk I/O error",
    errno.EINTR: "disk I/O error",
}


class Injector:
    """Fails call number ``at`` (``persistent``: that call and every later
    one, as a process out of descriptors would) with ``code``."""

    def __init__(self, at, code, persistent):
        self.at, self.code, self.persistent = at, code, persistent
        self.calls = 0
        self.failed = []

    def __call__(self, name):
        n = self.calls
        self.calls += 1
        if n == self.at or (self.persistent and n > self.at):
            self.failed.append(name)
            if name.startswith("sqlite."):
                raise sqlite3.OperationalError(SQLITE_TEXT[self.code])
            raise OSError(self.code, os.strerror(self.code))


def _vectors(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIMS)).astype(np.float32)


OPERATIONS = {
    "add": lambda c: c.add(_vectors(6, 1), metadata={"tag": list(range(6))}),
    "add with ids": lambda c: c.add(_vectors(3, 2), ids=[100, 50, 75], metadata={"tag": [7, None, 9]}),
    "add from blocks": lambda c: c.add_blocks(iter([_vectors(2, 3), _vectors(3, 4)]), 5),
    "delete": lambda c: c.delete([1, 6, 7, 8, 9, 13]),
    "compact": lambda c: c.compact(),
}


def state(c):
    """The live ids in order, their vectors and metadata, and the segments
    and deleted rows (what a compaction changes)."""
    ids = c.snapshot().live_ids()
    info = c.info()
    return (
        tuple(ids.tolist()),
        c.get(ids).tobytes(),
        tuple(c.metadata(ids)["tag"]),
        info["segments"],
        info["deleted"],
    )


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    path = tmp_path_factory.mktemp("faults") / "template"
    with Collection.create(path, DIMS, metadata={"tag": "integer"}) as c:
        for n in range(3):
            c.add(_vectors(5, 10 + n), metadata={"tag": [n] * 5})
        c.delete([5, 6, 7, 8, 9, 12])  # the second segment wholly, the third in part
    return path


def _leftovers(path):
    """Names in the directory beyond the catalogue's own and the registered segments."""
    db = sqlite3.connect(os.path.join(path, "catalog.sqlite"))
    registered = {f for (f,) in db.execute("SELECT file FROM segments")}
    db.close()
    return sorted(
        name
        for name in os.listdir(path)
        if name not in registered and not name.startswith(("catalog.sqlite", "lock"))
    )


@pytest.mark.parametrize("persistent", [False, True], ids=["once", "from then on"])
@pytest.mark.parametrize("code", ERRORS, ids=[errno.errorcode[e] for e in ERRORS])
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_every_failed_call_of_a_write_leaves_the_state_before_or_after(
    tmp_path, template, operation, code, persistent
):
    run = OPERATIONS[operation]
    fresh = tmp_path / "fresh"
    shutil.copytree(template, fresh)
    with Collection(fresh, "w") as c:
        before = state(c)
        run(c)
        after = state(c)
    assert before != after
    for at in itertools.count():
        path = tmp_path / str(at)
        shutil.copytree(template, path)
        c = Collection(path, "w")
        injector = Injector(at, code, persistent)
        calls.hook = injector
        try:
            run(c)
            raised = None
        except (OSError, sqlite3.Error) as error:
            raised = error
        finally:
            calls.hook = None
        if not injector.failed:  # every call of the write has had its fault
            assert raised is None
            c.close()
            assert at >= 3  # at least the transaction's begin, commit and the report after it
            break
        seen = state(c)  # the first call after the fault re-reads what it must
        assert seen in (before, after), f"call {at} ({injector.failed[0]}) failed: {raised!r}"
        with Collection(path) as reader:
            assert state(reader) == seen, f"call {at} ({injector.failed[0]}) failed: {raised!r}"
        # The object still agrees with the disk: a later delete is kept.
        victim = seen[0][0]
        assert c.delete([victim]) == 1
        c.close()
        with Collection(path, "w") as writer:
            assert victim not in state(writer)[0] and len(writer) == len(seen[0]) - 1
        assert _leftovers(path) == []
        shutil.rmtree(path)
