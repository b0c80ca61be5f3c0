"""The package's numeric limits and step sizes, in one place."""

from __future__ import annotations

__all__ = ["CHUNK_BYTES", "ID_MAX", "SIZE_MAX", "THREADS_MAX"]

#: Bytes of vectors converted, written or scanned per step: bounds the memory
#: a conversion, an add or a scan needs whatever the size of its input.
CHUNK_BYTES = 32 * 2**20

#: The largest external id of a collection (ids are 0 ... 2**63 - 1).
ID_MAX = 2**63 - 1

#: The largest ``threads`` a search takes. The native search itself starts no
#: more threads than it has blocks of work, and at most 256: a larger request
#: runs with that many.
THREADS_MAX = 2**31 - 1

#: The largest width and row number a file can be opened with (the engine's
#: 64-bit sizes).
SIZE_MAX = 2**64 - 1
