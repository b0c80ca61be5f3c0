"""quillmar.collection: the Collection, vectors with stable 64-bit ids, appends, deletes and
metadata filters, kept crash-safe in a directory.

A collection is a directory holding

- ``seg-NNNNNNNN.bin``: the segments, raw vectors files in the collection's
  stored type (each one openable by :class:`quillmar.Index`), never changed
  once written;
- ``catalog.sqlite`` (with SQLite's ``-wal``, ``-shm`` and ``-journal``
  companions): the catalogue, in WAL mode. It records the width and stored
  type, the segments in the order of the ``add`` calls that wrote them, each
  segment's external ids as one int64 BLOB (and, when they do not ascend, the
  order that sorts them), each segment's deleted rows as one bitmap BLOB, and
  the user's metadata columns (one table row per vector, for collections that
  have columns);
- ``lock``: an empty file that the one writer holds an ``flock`` on.

Opening reads a handful of BLOBs per segment and no per-row table.

A write goes in this order: the segment is written to a temporary name,
flushed with ``fsync``, renamed to its pending name (``.seg-N.pending.bin``),
its directory flushed, opened and mapped; only then is it registered, with
its ids, metadata and checksums, in one SQLite transaction, and after that
renamed to ``seg-N.bin``. So a ``seg-N.bin`` is always a committed segment:
the next writer removes one that no row names only when the catalogue's
next segment number is past it, and refuses to open when it is not (the
catalogue is then older than the segments). Pending files no row names are
removed; registered ones are renamed into place. Deletes and compactions are
single transactions too. After any failure the writer re-reads its state
from the catalogue.

A reader holds an SQLite read transaction from its open (or its last
:meth:`Collection.refresh`) on, so everything it reads, segments, ids,
deletions and metadata, is the state as of that moment, whatever writers do
meanwhile; segments are mapped, so a compaction's removal of them does not
disturb its searches, and the files of the 64 segments it read rows from
last are held open for reads.
"""

from __future__ import annotations

from ._catalog import CATALOG
from ._collection import Collection
from ._ids import allow_ids, external_ids
from ._snapshot import Snapshot

__all__ = ["CATALOG", "Collection", "Snapshot", "allow_ids", "external_ids"]
