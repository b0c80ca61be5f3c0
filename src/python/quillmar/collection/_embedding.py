"""A collection's embedding function: the one passed at open, checked
against the settings recorded at create, or the recorded one rebuilt on
first use (a model loads only when something is embedded)."""

from __future__ import annotations

import json
from typing import Any, Optional, Sequence

import numpy as np
import numpy.typing as npt

from ..embed import embed_texts, from_settings, settings_of

__all__ = ["Embedder"]


class Embedder:
    """The embedding function of the collection at ``path`` of width
    ``dims``: ``embedding`` (the caller's, or None), checked against
    ``recorded`` (the JSON text of the settings kept at create, or None)."""

    def __init__(self, path: str, dims: int, embedding: Any, recorded: Optional[str]) -> None:
        self.path = path
        self.dims = dims
        self._settings = None if recorded is None else json.loads(recorded)
        self._function: Any = None
        if embedding is None:
            return
        if not callable(embedding):
            raise TypeError(f"embedding must be callable, not {type(embedding).__name__}")
        given = settings_of(embedding)
        if self._settings is not None and given is not None and given != self._settings:
            raise ValueError(
                f"{path}: the collection was created with the embedding function {self._settings}, not {given}"
            )
        self._function = embedding

    def function(self) -> Any:
        """The embedding function (None: the collection embeds nothing)."""
        if self._function is None and self._settings is not None:
            self._function = from_settings(self._settings)
        return self._function

    def embed(self, texts: Sequence[str], progress: Optional[bool] = None) -> npt.NDArray[np.float32]:
        """See :meth:`Collection.embed`."""
        function = self.function()
        if function is None:
            raise ValueError(
                f"{self.path}: the collection has no embedding function (pass embedding= to "
                "create or open it, or pass vectors)"
            )
        if isinstance(texts, str) or not isinstance(texts, Sequence):
            raise TypeError(f"texts must be a list of str, not {type(texts).__name__}")
        for at, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"texts[{at}] must be a str, not {type(text).__name__}")
        return embed_texts(function, texts, self.dims, progress)

    def queries(self, queries: Any) -> Any:
        """Search queries with those of text (a str or a list of str) embedded."""
        texts = isinstance(queries, str) or (
            isinstance(queries, (list, tuple)) and queries and all(isinstance(q, str) for q in queries)
        )
        if not texts:
            return queries
        if self.function() is None:
            # The words every search front uses for a query of text, and why.
            raise TypeError("queries must be numbers, not str (the collection has no embedding function)")
        return self.embed([queries])[0] if isinstance(queries, str) else self.embed(list(queries))
