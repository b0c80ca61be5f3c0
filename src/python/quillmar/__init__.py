"""Exact nearest-neighbour search over a memory-mapped file of float32 vectors.

``quillmar`` re-exports the single-query module ``quillmar_core`` and adds
what works on many queries at once.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from quillmar_core import (
    Diagnostics,
    Match,
    SearchResult,
    SimilarityMetric,
    VectorSearchEngine,
)

from ._index import Index, scan_variants
from .collection import Collection

try:
    __version__: str = version("quillmar")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Collection",
    "Diagnostics",
    "Index",
    "Match",
    "SearchResult",
    "SimilarityMetric",
    "VectorSearchEngine",
    "__version__",
    "scan_variants",
]
