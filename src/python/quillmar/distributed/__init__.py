"""Exact search over shards of vectors held by the workers of a Dask cluster:
:class:`ShardedIndex` over ``.bin`` files or row ranges of them, and
:meth:`ShardedIndex.from_collection` over a collection's segments.

Needs Dask's distributed scheduler (the ``distributed`` extra).
"""

from __future__ import annotations

from ._cluster import ShardCache
from ._collection_shards import CollectionShards
from ._merge import merge
from ._sharded import ShardedIndex

__all__ = ["CollectionShards", "ShardCache", "ShardedIndex", "merge"]
