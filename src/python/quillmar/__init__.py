"""Exact nearest-neighbour search over a memory-mapped file of float32 vectors.

``quillmar`` re-exports the single-query module ``quillmar_core`` and adds
what works on many queries at once.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List

from quillmar_core import (
    Diagnostics,
    Match,
    SearchResult,
    SimilarityMetric,
    VectorSearchEngine,
)

if TYPE_CHECKING:
    from ._index import Index, scan_variants

    __version__: str

__all__ = [
    "Diagnostics",
    "Index",
    "Match",
    "SearchResult",
    "SimilarityMetric",
    "VectorSearchEngine",
    "__version__",
    "scan_variants",
]


# `Index`, `scan_variants` and `__version__` are loaded at first use, so that
# `import quillmar` takes milliseconds rather than NumPy's import time: the
# command line's start-up, in which Ctrl-C must end it quietly, stays short.
def __getattr__(name: str) -> Any:
    if name in ("Index", "scan_variants"):
        from . import _index

        value = getattr(_index, name)
    elif name == "__version__":
        from importlib.metadata import PackageNotFoundError, version

        try:
            value = version("quillmar")
        except PackageNotFoundError:  # imported from a source tree that was never installed
            value = "0+unknown"
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> List[str]:
    return sorted(set(globals()) | set(__all__))
