"""Native many-query search for quillmar (internal)."""

from typing import Any, Optional, Sequence, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

_Name = Union[str, bytes, bytearray]

class Mapping:
    def __init__(
        self,
        file_name: _Name,
        dimensions: int,
        first_row: int = ...,
        row_count: int = ...,
        *,
        stored_type: int = ...,
    ) -> None: ...
    @property
    def dimensions(self) -> int: ...
    @property
    def total_vectors(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def search(
        self, queries: npt.NDArray[np.float32], k: int, metric: int, threads: int
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
    def __reduce_ex__(self, protocol: SupportsIndex, /) -> str | tuple[Any, ...]: ...

class FileSizeError(RuntimeError): ...

def check_file_name(file_name: _Name) -> None: ...
def stored_types() -> list[tuple[str, int, int]]: ...
def scan_variants() -> dict[str, str]: ...
def higher_is_better(metric: int) -> bool: ...
def set_batch_split(split: str) -> None: ...
def set_block_scoring(way: str) -> None: ...
def search_segments(
    mappings: Sequence[Mapping],
    queries: npt.NDArray[np.float32],
    k: int,
    metric: int,
    threads: int,
    allow: Optional[Sequence[Optional[npt.NDArray[np.int64]]]] = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
def range_search_segments(
    mappings: Sequence[Mapping],
    queries: npt.NDArray[np.float32],
    threshold: float,
    metric: int,
    threads: int,
    allow: Optional[Sequence[Optional[npt.NDArray[np.int64]]]] = None,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
