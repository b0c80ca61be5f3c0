"""Embedding functions: what turns texts into a collection's vectors.

An embedding function is any callable that takes a list of strings and
returns a 2-D array of real numbers, one row per string, of the
collection's width. One that also has a ``settings()`` method returning a
JSON-serialisable dict with a ``"kind"`` key can be recorded in the
collection at ``create`` and rebuilt by :func:`from_settings` when the
collection is opened later.

:class:`SentenceTransformerEmbedding` runs a sentence-transformers model
(``pip install quillmar[embed]``), loaded by name from the Hugging Face hub
or a local folder, by default ``sentence-transformers/all-MiniLM-L6-v2``."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Mapping, Optional, Protocol, Sequence, runtime_checkable

import numpy as np
import numpy.typing as npt

__all__ = [
    "DEFAULT_MODEL",
    "EmbeddingFunction",
    "SentenceTransformerEmbedding",
    "embed_texts",
    "from_settings",
    "settings_of",
]

DEFAULT_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
# Texts per call of the embedding function in embed_texts.
BATCH = 256
# Inputs of more texts than this show a progress bar (when tqdm is installed).
PROGRESS_FROM = 4 * BATCH


@runtime_checkable
class EmbeddingFunction(Protocol):
    def __call__(self, texts: List[str]) -> npt.ArrayLike: ...


class SentenceTransformerEmbedding:
    """A sentence-transformers model as an embedding function. The model is
    loaded on the first call. ``normalize`` scales each vector to length 1
    (so dot product and cosine agree); ``device`` is passed to the model
    (None: its choice); ``batch_size`` is the model's batch."""

    def __init__(
        self,
        model: str = DEFAULT_MODEL,
        *,
        normalize: bool = True,
        device: Optional[str] = None,
        batch_size: int = 32,
    ) -> None:
        if not isinstance(model, str) or not model:
            raise TypeError("model must be a non-empty str (a model's name or folder)")
        self.model = model
        self.normalize = bool(normalize)
        self.device = device
        self.batch_size = int(batch_size)
        self._model: Any = None

    def settings(self) -> Dict[str, Any]:
        return {"kind": "sentence-transformers", "model": self.model, "normalize": self.normalize}

    def _loaded(self) -> Any:
        if self._model is None:
            try:
                from sentence_transformers import (  # type: ignore[import-not-found, unused-ignore]
                    SentenceTransformer,
                )
            except ImportError:
                raise ImportError(
                    "SentenceTransformerEmbedding needs sentence-transformers: pip install quillmar[embed]"
                ) from None
            self._model = SentenceTransformer(self.model, device=self.device)
        return self._model

    @property
    def dims(self) -> int:
        """The model's width."""
        model = self._loaded()
        get = getattr(model, "get_embedding_dimension", None) or model.get_sentence_embedding_dimension
        return int(get())

    def __call__(self, texts: List[str]) -> npt.NDArray[np.float32]:
        vectors = self._loaded().encode(
            list(texts),
            batch_size=self.batch_size,
            normalize_embeddings=self.normalize,
            convert_to_numpy=True,
            show_progress_bar=False,
        )
        return np.asarray(vectors, dtype=np.float32)

    def __repr__(self) -> str:
        return f"SentenceTransformerEmbedding({self.model!r}, normalize={self.normalize})"


def settings_of(function: Any) -> Optional[Dict[str, Any]]:
    """The recordable settings of an embedding function (None when it has
    none)."""
    settings = getattr(function, "settings", None)
    if not callable(settings):
        return None
    value = settings()
    if not isinstance(value, Mapping) or not isinstance(value.get("kind"), str):
        raise TypeError("an embedding function's settings() must return a dict with a str 'kind'")
    return dict(value)


_KINDS: Dict[str, Callable[..., Any]] = {
    "sentence-transformers": lambda s: SentenceTransformerEmbedding(
        s["model"], normalize=s.get("normalize", True)
    )
}


def from_settings(settings: Mapping[str, Any]) -> Any:
    """The embedding function recorded with ``settings``."""
    kind = settings.get("kind")
    if kind not in _KINDS:
        raise ValueError(
            f"the collection's embedding function is of kind {kind!r}, which this version cannot rebuild: "
            "pass it when opening the collection (embedding=...)"
        )
    return _KINDS[str(kind)](settings)


def embed_texts(
    function: Callable[[List[str]], Any], texts: Sequence[str], dims: int, progress: Optional[bool] = None
) -> npt.NDArray[np.float32]:
    """``texts`` embedded by ``function`` in batches of :data:`BATCH`, as a
    float32 array ``(len(texts), dims)``; a progress bar on standard error
    for long inputs (``progress`` None) or when asked."""
    n = len(texts)
    out = np.empty((n, dims), np.float32)
    show = n > PROGRESS_FROM if progress is None else bool(progress)
    bar: Any = None
    if show:
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]

            bar = tqdm(total=n, unit="text", desc="embedding")
        except ImportError:
            bar = None
    try:
        for start in range(0, n, BATCH):
            part = list(texts[start : start + BATCH])
            vectors = np.asarray(function(part))
            if vectors.ndim != 2 or vectors.shape[0] != len(part):
                raise ValueError(
                    f"the embedding function returned shape {vectors.shape} for {len(part)} texts "
                    f"(one row per text expected)"
                )
            if vectors.shape[1] != dims:
                raise ValueError(
                    f"the embedding function returns vectors of {vectors.shape[1]} values, "
                    f"but the collection's vectors have {dims}"
                )
            if vectors.dtype.kind not in "fiu":
                raise TypeError(f"the embedding function returned {vectors.dtype} values, not real numbers")
            out[start : start + len(part)] = vectors
            if bar is not None:
                bar.update(len(part))
    finally:
        if bar is not None:
            bar.close()
    return out
