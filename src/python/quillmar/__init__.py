"""Exact nearest-neighbour search over a memory-mapped file of float32 vectors.

``quillmar`` re-exports the single-query module ``quillmar_core`` and adds
what works on many queries at once.
"""

from __future__ import annotations

# Every public name is loaded at first use, so that `import quillmar` imports
# neither NumPy nor a native module: the `quillmar` command's start-up, in
# which Ctrl-C must end it quietly, stays a few milliseconds long before its
# own signal handling begins (quillmar/__main__.py). Type checkers see the
# names below; `typing` itself is not imported.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from quillmar_core import (
        Diagnostics,
        Match,
        SearchResult,
        SimilarityMetric,
        VectorSearchEngine,
    )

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

_FROM_CORE = ("Diagnostics", "Match", "SearchResult", "SimilarityMetric", "VectorSearchEngine")


def __getattr__(name: str) -> object:
    if name in _FROM_CORE:
        import quillmar_core

        value: object = getattr(quillmar_core, name)
    elif name in ("Index", "scan_variants"):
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


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
