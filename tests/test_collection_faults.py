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
    "upsert": lambda c: c.upsert(_vectors(3, 5), ids=[0, 1, 200], metadata={"tag": [1, 2, 3]}),
    "update of metadata": lambda c: c.update([10, 11], metadata={"tag": [4, 4]}),
    "delete by filter": lambda c: c.delete(where="tag = 2"),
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


# --- Files the catalogue does not name


def _added_with_a_reader_pinned(path, adds):
    """A collection with ``adds`` segments added, copied while its writer
    and a reader of its first state are open, as a crash would leave it (the
    pinned reader keeps the commits in the ``-wal``)."""
    c = Collection.create(path, DIMS)
    pinned = Collection(path)
    for n in range(adds):
        c.add(_vectors(3 * (adds - n), n))  # each smaller than the one before: none merged
    crashed = path.parent / "crashed"
    shutil.copytree(path, crashed)
    pinned.close()
    c.close()
    return crashed


def _flip_a_bit(name):
    data = bytearray(name.read_bytes())
    data[len(data) // 2] ^= 0x10
    name.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "damage",
    [
        lambda wal: wal.unlink(),
        lambda wal: os.truncate(wal, 0),
        lambda wal: os.truncate(wal, wal.stat().st_size // 2),
        _flip_a_bit,
    ],
    ids=["unlinked", "emptied", "halved", "a bit flipped"],
)
def test_a_catalogue_older_than_its_segments_refuses_the_writer_and_keeps_them(tmp_path, damage):
    crashed = _added_with_a_reader_pinned(tmp_path / "c", 12)
    segments = sorted(f for f in os.listdir(crashed) if f.startswith("seg-"))
    assert len(segments) == 12
    damage(crashed / "catalog.sqlite-wal")
    with pytest.raises(ValueError, match=r"catalogue is older than the segment files.*Nothing was removed"):
        Collection(crashed, "w")
    assert sorted(f for f in os.listdir(crashed) if f.startswith("seg-")) == segments
    with Collection(crashed) as reader:  # the older state, for reading
        assert len(reader) < sum(3 * (12 - n) for n in range(12))
    with pytest.raises(ValueError, match="older"):
        Collection(crashed, "w")


def test_files_are_removed_only_when_the_catalogue_proves_them_unneeded(tmp_path):
    path = tmp_path / "c"
    with Collection.create(path, DIMS) as c:
        for n, rows in enumerate((6, 5, 4, 3)):
            c.add(_vectors(rows, n))  # each smaller than the one before: none merged
        c.delete([0, 1, 2, 4])
        c.compact()  # replaces segment 0 (by segment 4)
    names = set(os.listdir(path))
    # What writes that did not finish leave: a partial file, and a complete
    # one whose commit never came; and a committed segment not yet renamed.
    (path / ".seg-00000010.tmp").write_bytes(b"\0" * 8)
    shutil.copy(path / "seg-00000003.bin", path / ".seg-00000011.pending.bin")
    os.rename(path / "seg-00000004.bin", path / ".seg-00000004.pending.bin")
    (path / "seg-00000000.bin").write_bytes(b"\0" * 16)  # dropped by the compaction (its number is behind)
    with Collection(path) as reader:  # reads the pending segment, removes nothing
        assert len(reader) == 14
        assert (path / ".seg-00000010.tmp").exists()
    with Collection(path, "w") as c:
        assert len(c) == 14
    assert set(os.listdir(path)) == names
