"""Faults injected into every fallible step of a collection's writes, one
call at a time (through the package's own seam, ``quillmar.io.calls``):
after each, the object and the directory reopened hold the same state, the
state before or the state after the write, and the object keeps working."""

import errno
import itertools
import os
import shutil
import sqlite3
import subprocess
import sys
import zlib

import numpy as np
import pytest

from quillmar import Collection
from quillmar.collection._catalog import CHECKPOINT_BYTES, WAL_LIMIT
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
    "upsert": lambda c: c.upsert(_vectors(3, 5), ids=[1, 2, 77], metadata={"tag": [5, 6, 7]}),
    "update metadata": lambda c: c.update([0, 10], metadata={"tag": [42, 43]}),
    "update vectors": lambda c: c.update([3, 14], vectors=_vectors(2, 6)),
    "delete by filter": lambda c: c.delete(where="tag = ?", params=(2,)),
    # Schemaless keys (rows 10, 11 and 14 have some): written, replaced, merged, deleted.
    "add schemaless": lambda c: c.add(_vectors(2, 7), metadata=[{"tag": 1, "lang": "en"}, {"n": [2.5]}]),
    "upsert schemaless": lambda c: c.upsert(_vectors(2, 8), ids=[0, 3], metadata=[{"lang": "de"}, None]),
    "update schemaless": lambda c: c.update([0, 10], metadata=[{"lang": "fr"}, {"flag": True}]),
}


def state(c):
    """The live ids in order, their vectors and metadata, and the segments
    and deleted rows (what a compaction changes)."""
    ids = c.snapshot().live_ids()
    info = c.info()
    return (
        tuple(ids.tolist()),
        c.get(ids).tobytes(),
        repr(c.get(ids, include=("metadata",))["metadata"]),
        info["segments"],
        info["deleted"],
    )


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    path = tmp_path_factory.mktemp("faults") / "template"
    with Collection.create(path, DIMS, metadata={"tag": "integer"}) as c:
        for n in range(3):
            c.add(_vectors(5, 10 + n), metadata={"tag": [n] * 5})
        c.update([10, 11, 14], metadata=[{"k": "x"}, {"k": 1}, {"k": [True]}])  # schemaless keys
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
        c.add(_vectors(3, n))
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
    assert len(segments) >= 2  # merged as they came
    damage(crashed / "catalog.sqlite-wal")
    with pytest.raises(ValueError, match=r"catalogue is older than the segment files.*Nothing was removed"):
        Collection(crashed, "w")
    assert sorted(f for f in os.listdir(crashed) if f.startswith("seg-")) == segments
    try:
        with Collection(crashed) as reader:  # the older state, for reading
            assert len(reader) < 36
    except ValueError as error:  # unless it names files that merges have replaced since
        assert "registers segment files that are not there" in str(error)
    with pytest.raises(ValueError, match="older"):
        Collection(crashed, "w")


def test_files_are_removed_only_when_the_catalogue_proves_them_unneeded(tmp_path):
    path = tmp_path / "c"
    with Collection.create(path, DIMS) as c:
        for n in range(4):
            c.add(_vectors(3, n))
        c.delete([0, 1, 2, 4])
        c.compact()
    db = sqlite3.connect(path / "catalog.sqlite")
    registered = sorted(f for (f,) in db.execute("SELECT file FROM segments"))
    (next_segment,) = db.execute("SELECT value FROM collection WHERE key = 'next_segment'").fetchone()
    db.close()
    behind = [n for n in range(next_segment) if f"seg-{n:08d}.bin" not in registered]
    assert behind  # merges and the compaction replaced some

    def listing():
        return {name for name in os.listdir(path) if not name.startswith("catalog.sqlite-")}

    names = listing()
    # What writes that did not finish leave: a partial file, a complete one
    # whose commit never came, and a committed segment not yet renamed; and
    # a segment the catalogue has moved past.
    (path / f".seg-{next_segment:08d}.tmp").write_bytes(b"\0" * 8)
    shutil.copy(path / registered[0], path / f".seg-{next_segment + 1:08d}.pending.bin")
    os.rename(path / registered[-1], path / f".{registered[-1][:-4]}.pending.bin")
    (path / f"seg-{behind[0]:08d}.bin").write_bytes(b"\0" * 16)
    with Collection(path) as reader:  # reads the pending segment, removes nothing
        assert len(reader) == 8
        assert len(listing()) == len(names) + 3
    with Collection(path, "w") as c:
        assert len(c) == 8
    assert listing() == names


# --- The catalogue's -wal


def _wal(path):
    name = path / "catalog.sqlite-wal"
    return name.stat().st_size if name.exists() else 0


def test_the_wal_stays_small_over_many_writes_without_readers_and_info_reports_it(tmp_path):
    path = tmp_path / "c"
    with Collection.create(path, DIMS, metadata={"tag": "text"}) as c:
        sizes = []
        for cycle in range(150):
            (new,) = c.add(_vectors(1, cycle), metadata={"tag": ["x" * 200]})
            c.delete([new])
            sizes.append(_wal(path))
        assert c.info()["wal_bytes"] == sizes[-1]
        # The -wal starts over every few writes: it never holds much more
        # than the checkpoint size.
        assert max(sizes) < CHECKPOINT_BYTES + (64 << 10)
        pinned = Collection(path)  # a reader that never refreshes keeps what came after it
        for cycle in range(150):
            (new,) = c.add(_vectors(1, cycle), metadata={"tag": ["x" * 200]})
            c.delete([new])
        assert c.info()["wal_bytes"] > WAL_LIMIT
        pinned.close()  # the next writes start it over, cut back
        c.add(_vectors(1, 0))
        c.add(_vectors(1, 0))
        assert c.info()["wal_bytes"] <= WAL_LIMIT


# --- Descriptors


def test_ten_thousand_segments_open_under_a_low_descriptor_limit(tmp_path):
    path = tmp_path / "c"
    Collection.create(path, DIMS).close()
    count = 10_000
    vectors = _vectors(count, 5)
    db = sqlite3.connect(path / "catalog.sqlite")
    db.create_function("quillmar_vector_sum", 1, lambda file: None)  # for the checksum triggers
    db.create_function("quillmar_crc32", 1, lambda data: 0 if data is None else zlib.crc32(data))
    with db:  # segments of one row each, as many adds would leave them without merging
        for n in range(count):
            vectors[n : n + 1].tofile(path / f"seg-{n:08d}.bin")
            db.execute("INSERT INTO segments VALUES (?, ?, ?)", (n, f"seg-{n:08d}.bin", 1))
            db.execute(
                "INSERT INTO segment_ids VALUES (?, ?, NULL)", (f"seg-{n:08d}.bin", np.int64(n).tobytes())
            )
        db.execute("UPDATE collection SET value = ? WHERE key = 'next_segment'", (count,))
        db.execute("UPDATE collection SET value = ? WHERE key = 'last_id'", (count - 1,))
    db.close()
    np.save(tmp_path / "v.npy", vectors)
    script = f"""
import resource, numpy as np
from quillmar import Collection
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
vectors = np.load({str(tmp_path / "v.npy")!r})
with Collection({str(path)!r}) as c:
    assert len(c) == {count} and c.info()["segments"] == {count}
    ids, _ = c.search(vectors[1234], 1, metric="euclidean")
    assert ids[0] == 1234, ids
    assert np.array_equal(c.get(np.arange({count})[::-1]), vectors[::-1])
with Collection({str(path)!r}, "w") as c:
    assert c.delete([7, 9000]) == 2
    c.add(vectors[:3])
with Collection({str(path)!r}) as c:
    assert len(c) == {count + 1}
print("ok")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr[-2000:]


# --- Damage


def _checksummed(path):
    c = Collection.create(path, DIMS)
    c.add(_vectors(2000, 1), ids=np.arange(2000)[::-1] * 3)  # ids that do not ascend: an id order too
    c.add(_vectors(40, 2))  # too few to merge the first into
    c.delete([3, 6, 9])
    c.close()
    db = sqlite3.connect(path / "catalog.sqlite")
    files = [f for (f,) in db.execute("SELECT file FROM segments ORDER BY position")]
    db.close()
    return files


def _flip(name, at):
    data = bytearray(name.read_bytes())
    data[at] ^= 0x04
    name.write_bytes(bytes(data))


def test_verify_and_check_name_a_segment_whose_bytes_changed(tmp_path):
    path = tmp_path / "c"
    files = _checksummed(path)
    assert len(files) == 2
    with Collection(path) as c:
        clean = c.verify()
    assert clean["damaged"] == [] and clean["unchecked"] == [] and clean["segments"] == 2
    assert clean["bytes"] == sum((path / f).stat().st_size for f in files)
    ok = subprocess.run(
        [sys.executable, "-m", "quillmar", "check", str(path)], capture_output=True, text=True
    )
    assert ok.returncode == 0 and "0 damaged" in ok.stdout, ok.stderr
    _flip(path / files[0], 4 * DIMS * 1234 + 5)
    with Collection(path) as c:
        assert c.verify()["damaged"] == [files[0]]
    bad = subprocess.run(
        [sys.executable, "-m", "quillmar", "check", str(path)], capture_output=True, text=True
    )
    assert bad.returncode == 1 and f"damaged:   {path / files[0]}" in bad.stdout
    assert "1 damaged segments" in bad.stderr


@pytest.mark.parametrize("part", ["ids", "id_order", "bitmap"])
def test_a_damaged_id_array_order_or_bitmap_is_refused_at_open_by_name(tmp_path, part):
    path = tmp_path / "c"
    files = _checksummed(path)
    db = sqlite3.connect(path / "catalog.sqlite")
    table = "deletions" if part == "bitmap" else "segment_ids"
    (data,) = db.execute(f"SELECT {part} FROM {table} WHERE file = ?", (files[0],)).fetchone()
    (recorded,) = db.execute(
        "SELECT crc32 FROM checksums WHERE file = ? AND part = ?", (files[0], part)
    ).fetchone()
    damaged = bytearray(data)
    damaged[len(damaged) // 2] ^= 0x01
    db.create_function("quillmar_crc32", 1, lambda d: 0)  # the update's trigger; its sum is put back below
    with db:
        db.execute(f"UPDATE {table} SET {part} = ? WHERE file = ?", (bytes(damaged), files[0]))
        db.execute("UPDATE checksums SET crc32 = ? WHERE file = ? AND part = ?", (recorded, files[0], part))
    db.close()
    what = {"ids": "id array", "id_order": "id order", "bitmap": "deletion bitmap"}[part]
    with pytest.raises(ValueError, match=f"the {what} of segment {files[0]} is damaged"):
        with Collection(path) as c:
            c.get([0, 3 * 39])  # an id order is read at the first lookup that needs it
            c.verify()


def test_random_damage_to_the_catalogue_is_a_value_error_or_goes_unnoticed_harmlessly(tmp_path):
    template = tmp_path / "template"
    _checksummed(template)
    expected = None
    with Collection(template) as c:
        ids = c.snapshot().live_ids()
        expected = c.get(ids)
    size = (template / "catalog.sqlite").stat().st_size
    rng = np.random.default_rng(7)
    outcomes = {"refused": 0, "same": 0}
    for round_ in range(60):
        path = tmp_path / str(round_)
        shutil.copytree(template, path)
        for at in rng.integers(0, size, 3):
            _flip(path / "catalog.sqlite", int(at))
        try:
            with Collection(path) as c:
                got = c.get(ids)
                report = c.verify()
            if report["damaged"]:
                outcomes["refused"] += 1
                continue
            assert np.array_equal(got, expected)
            with Collection(path, "w") as c:  # and a writer on it
                c.delete(ids[:2])
            outcomes["same"] += 1
        except ValueError:
            outcomes["refused"] += 1
        finally:
            shutil.rmtree(path)
    assert outcomes["refused"] > 0


def test_a_collection_made_before_checksums_opens_and_gets_them_for_new_parts(tmp_path):
    path = tmp_path / "c"
    files = _checksummed(path)
    db = sqlite3.connect(path / "catalog.sqlite")
    with db:  # as a catalogue made before checksums were kept
        for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'trigger'").fetchall():
            db.execute(f"DROP TRIGGER {name}")
        db.execute("DROP TABLE checksums")
    db.close()
    with Collection(path) as c:
        assert c.verify()["unchecked"] == files and len(c) == 2037
    with Collection(path, "w") as c:
        c.add(_vectors(10, 9))  # too few to merge the others into
        report = c.verify()
    assert report["damaged"] == [] and len(report["unchecked"]) == len(files) and report["segments"] == 3
