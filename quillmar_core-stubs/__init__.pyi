"""Quillmar Vector Search Engine"""

from collections.abc import Iterable
from typing import Any, ClassVar, SupportsFloat, SupportsIndex

# Records: instances come only from VectorSearchEngine.vector_search; calling
# SearchResult(), Diagnostics() or Match() raises TypeError
# ("quillmar_core.Match: No constructor defined!").
#
# Every class reduces as pickle protocol 2 does, whatever the protocol: only
# SimilarityMetric members pickle; the others raise TypeError ("cannot pickle
# 'quillmar_core.Match' object").

class SearchResult:
    # Every read builds a new list of Match views into this result (best
    # first); editing the list does not change the result, assigning one does.
    # A Match read before an assignment stays valid but keeps the old array.
    @property
    def matches(self) -> list[Match]: ...
    @matches.setter
    def matches(self, value: Iterable[Match], /) -> None: ...
    # A view of this result's own record; assigning copies the four fields in.
    diagnostics: Diagnostics
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> str | tuple[Any, ...]: ...

class Diagnostics:
    # All zero and None unless the search was called with show_diagnostics=True.
    search_time: float  # seconds spent in the scan
    total_vectors: int  # vectors scanned
    vectors_per_second: float  # stored as float32
    # "Cosine Similarity", "Euclidean Distance", "Dot Product", or None. An
    # assigned text is copied; the copy belongs to the result and goes with it.
    @property
    def similarity_metric_used(self) -> str | None: ...
    @similarity_metric_used.setter
    def similarity_metric_used(self, value: str | bytes | bytearray | None, /) -> None: ...
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> str | tuple[Any, ...]: ...

class Match:
    index: int  # position of the stored vector in the file
    score: float  # stored as float32
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> str | tuple[Any, ...]: ...

class SimilarityMetric:
    # Not an enum.Enum: a member holds a signed 32-bit value; any such value
    # can be constructed and behaves as DOT_PRODUCT unless it is 0 or 1.
    DOT_PRODUCT: ClassVar[SimilarityMetric]  # value 2, higher score is better
    COSINE: ClassVar[SimilarityMetric]  # value 0, higher score is better
    EUCLIDEAN: ClassVar[SimilarityMetric]  # value 1, lower score is better
    # A new dict on every read, in the order DOT_PRODUCT, COSINE, EUCLIDEAN.
    __members__: ClassVar[dict[str, SimilarityMetric]]
    def __init__(self, value: SupportsIndex) -> None: ...
    @property
    def value(self) -> int: ...
    @property
    def name(self) -> str: ...  # "???" for a value that names no member
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    # Equal to a SimilarityMetric or an int with the same value, else unequal.
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __repr__(self) -> str: ...  # "<SimilarityMetric.COSINE: 0>"
    def __str__(self) -> str: ...  # "SimilarityMetric.COSINE"
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: SupportsIndex, /) -> None: ...
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> str | tuple[Any, ...]: ...

class VectorSearchEngine:
    # Maps `file_name` (a ".bin" file of little-endian float32, `dimensions`
    # floats per vector, no header) read-only for the life of the object.
    # Raises ValueError for a zero width, a None name or a name holding a NUL,
    # RuntimeError for a file that cannot be checked, opened, sized or mapped.
    def __init__(self, file_name: str | bytes | bytearray, dimensions: SupportsIndex) -> None: ...
    @property
    def embeddings_ptr(self) -> float: ...  # the first float of the file, not an address
    @property
    def dimensions(self) -> int: ...
    @property
    def total_bytes(self) -> int: ...
    @property
    def embedding_floats(self) -> int: ...
    @property
    def total_vectors(self) -> int: ...
    # Exact top-k over every stored vector, best first. Raises ValueError when
    # the query length differs from `dimensions` (unless max_results or the
    # vector count is 0). Holds the GIL for the whole scan.
    def vector_search(
        self,
        query: Iterable[SupportsFloat | SupportsIndex],
        max_results: SupportsIndex = 10,
        similarity_metric: SimilarityMetric = SimilarityMetric.DOT_PRODUCT,
        show_diagnostics: bool = False,
    ) -> SearchResult: ...
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> str | tuple[Any, ...]: ...
