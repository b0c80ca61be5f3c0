"""A LangChain vector store over a :class:`quillmar.Collection` (the
``langchain`` extra).

    from quillmar.integrations.langchain import QuillmarVectorStore

    store = QuillmarVectorStore.from_texts(texts, embeddings, metadatas=metas, path="docs")
    store.similarity_search("query", k=4, filter={"lang": {"$eq": "en"}})
    store.as_retriever(search_kwargs={"k": 4, "hybrid": True})

The store keeps one text per row as the collection's document, the
LangChain metadata as the row's schemaless metadata and the ``Document.id``
as the row's string id. Searches are the collection's exact searches: the
top ``k`` under any filter is the exact top ``k`` of the rows that pass it.

Scores. ``similarity_search_with_score`` returns the collection's own score
for its metric: the cosine similarity (higher is closer), the dot product
(higher is closer) or the Euclidean distance (lower is closer). The relevance
scores of ``similarity_search_with_relevance_scores`` follow LangChain's
conventions for each metric:

- cosine: the cosine distance ``1 - s`` through LangChain's cosine rule,
  giving ``s`` itself;
- Euclidean: ``1 - d / sqrt(2)`` (LangChain's rule, meant for unit vectors);
- dot product: the negated product ``-p`` through LangChain's
  maximum-inner-product rule, giving ``p`` for ``p >= 0`` and ``1 + p``
  below (meant for unit vectors, where it lies in [0, 1] for ``p >= -1``).

Filters: ``filter=`` takes the collection's structured filter (a dict of
``$`` operators), ``where=`` its SQL expression (with ``params=``); both may
be given. ``hybrid=True`` (per call, or for the store at construction) fuses
the vector ranking with the BM25 ranking of the query's words, as the
collection's ``hybrid_search`` does; its scores are then the fused scores
(reciprocal rank fusion), which have no relevance rule: asking for relevance
scores of a hybrid search is a ValueError.

The async methods are LangChain's executor forms: each runs the synchronous
method on a worker thread, so a long search never blocks the event loop.
"""

from __future__ import annotations

import os
import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np

try:
    from langchain_core.documents import Document  # type: ignore[import-not-found, unused-ignore]
    from langchain_core.embeddings import Embeddings  # type: ignore[import-not-found, unused-ignore]
    from langchain_core.vectorstores import VectorStore  # type: ignore[import-not-found, unused-ignore]
    from langchain_core.vectorstores.utils import maximal_marginal_relevance  # type: ignore[import-not-found, unused-ignore]
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        'quillmar.integrations.langchain needs langchain-core: pip install "quillmar[langchain]" '
        "(Python 3.10 or later)"
    ) from exc

from ..collection import Collection

__all__ = ["QuillmarVectorStore"]

# What a search asks the collection for.
_INCLUDE = ("documents", "metadata")


class QuillmarVectorStore(VectorStore):  # type: ignore[misc, unused-ignore]
    """A LangChain ``VectorStore`` over a :class:`quillmar.Collection` with
    string ids.

    ``QuillmarVectorStore(embedding, collection=c)`` wraps an open collection
    (opened for writing to add or delete). ``QuillmarVectorStore(embedding,
    path=p)`` opens the collection at ``p`` for writing, or creates it there
    at the first add (with ``metric``, and the width of the first
    embeddings). ``hybrid=True`` makes every search of this store hybrid
    unless a call says otherwise.
    """

    def __init__(
        self,
        embedding: Embeddings,
        *,
        collection: Optional[Collection] = None,
        path: Optional[str] = None,
        metric: str = "cosine",
        hybrid: bool = False,
    ) -> None:
        if (collection is None) == (path is None):
            raise TypeError("QuillmarVectorStore needs exactly one of collection= and path=")
        self._embedding = embedding
        self._path = None if path is None else os.fspath(path)
        self._metric = metric
        self._hybrid = bool(hybrid)
        if (
            collection is None
            and self._path is not None
            and os.path.isdir(self._path)
            and os.listdir(self._path)
        ):
            collection = Collection(self._path, mode="w")
        self._collection = collection

    # --- the collection

    @property
    def collection(self) -> Optional[Collection]:
        """The collection, or None while a store given a path has no rows yet."""
        return self._collection

    @property
    def embeddings(self) -> Embeddings:
        return self._embedding

    def _writable(self, dims: int) -> Collection:
        if self._collection is None:
            assert self._path is not None
            self._collection = Collection.create(self._path, dims, metric=self._metric, ids="str")
        return self._collection

    def _metric_name(self) -> str:
        if self._collection is None:
            return str(self._metric).lower()
        return self._collection.metric.name.lower()

    # --- writing

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: Optional[List[Dict[str, Any]]] = None,
        *,
        ids: Optional[Sequence[Optional[str]]] = None,
        **kwargs: Any,
    ) -> List[str]:
        """Embeds ``texts`` and stores them with ``metadatas``; a row whose id
        is already stored is replaced. Ids not given (or None) are new UUIDs.
        Returns the ids in the order of ``texts``."""
        if kwargs:
            raise TypeError(f"add_texts got unexpected arguments: {', '.join(sorted(kwargs))}")
        texts = list(texts)
        n = len(texts)
        if metadatas is not None and len(metadatas) != n:
            raise ValueError(f"metadatas has {len(metadatas)} entries for {n} texts")
        if ids is not None and len(ids) != n:
            raise ValueError(f"ids has {len(ids)} entries for {n} texts")
        chosen = [str(uuid.uuid4()) if ids is None or ids[i] is None else str(ids[i]) for i in range(n)]
        if n == 0:
            return []
        # The last of repeated ids wins, as successive adds would.
        last = {id_: i for i, id_ in enumerate(chosen)}
        keep = sorted(last.values())
        vectors = np.asarray(self._embedding.embed_documents([texts[i] for i in keep]), dtype=np.float32)
        metas = [dict(metadatas[i]) if metadatas is not None and metadatas[i] else {} for i in keep]
        collection = self._writable(vectors.shape[1])
        collection.upsert(
            vectors, ids=[chosen[i] for i in keep], metadata=metas, documents=[texts[i] for i in keep]
        )
        return chosen

    def add_documents(self, documents: List[Document], **kwargs: Any) -> List[str]:
        """Stores ``documents``; ``ids=`` (one per document) wins over each
        ``Document.id``, and a document with neither gets a new UUID."""
        ids = kwargs.pop("ids", None)
        if ids is None:
            ids = [doc.id for doc in documents]
        return self.add_texts(
            [doc.page_content for doc in documents], [doc.metadata for doc in documents], ids=ids, **kwargs
        )

    def delete(self, ids: Optional[List[str]] = None, **kwargs: Any) -> Optional[bool]:
        """Deletes the rows of ``ids`` (ids that are not stored are ignored),
        or with ``filter=`` / ``where=`` the rows that match. Returns True."""
        flt, where, params = kwargs.pop("filter", None), kwargs.pop("where", None), kwargs.pop("params", ())
        if kwargs:
            raise TypeError(f"delete got unexpected arguments: {', '.join(sorted(kwargs))}")
        if ids is None and flt is None and where is None:
            raise ValueError("delete needs ids, filter= or where=")
        if self._collection is None:
            return True
        if ids is not None and not ids:
            return True
        chosen = None if ids is None else [str(i) for i in ids]
        if flt is not None:
            # Both filters: the rows of the structured one that the SQL one keeps.
            matched = [str(i) for i in self._collection.get(chosen, where=flt, include=())["ids"]]
            if not matched:
                return True
            chosen = matched
        if where is not None:
            self._collection.delete(chosen, where=where, params=params)
        else:
            self._collection.delete(chosen)
        return True

    # --- reading

    def get_by_ids(self, ids: Sequence[str], /) -> List[Document]:
        """The stored documents of ``ids`` that exist, in the order of ``ids``."""
        if self._collection is None or not ids:
            return []
        wanted = [str(i) for i in ids]
        live = set(str(i) for i in self._collection.ids())
        present = [i for i in dict.fromkeys(wanted) if i in live]
        if not present:
            return []
        got = self._collection.get(present, include=_INCLUDE)
        by_id = {
            str(id_): Document(id=str(id_), page_content=text or "", metadata=dict(meta or {}))
            for id_, text, meta in zip(got["ids"], got["documents"], got["metadata"])
        }
        return [by_id[i] for i in wanted if i in by_id]

    def _search(
        self,
        vector: Sequence[float],
        k: int,
        query: Optional[str],
        include: Tuple[str, ...],
        kwargs: Dict[str, Any],
    ) -> Any:
        flt = kwargs.pop("filter", None)
        where = kwargs.pop("where", None)
        params = kwargs.pop("params", ())
        hybrid = bool(kwargs.pop("hybrid", self._hybrid))
        if kwargs:
            raise TypeError(f"unexpected search arguments: {', '.join(sorted(kwargs))}")
        if hybrid and query is None:
            raise ValueError("a hybrid search needs the query's text, not only its vector")
        collection = self._collection
        if collection is None or len(collection) == 0:
            return None
        allow = None
        if flt is not None and where is not None:
            # Both filters: the SQL one in the search, the structured one as its allowed ids.
            allow = collection.get(where=flt, include=())["ids"]
            if len(allow) == 0:
                return None
            flt = None
        condition, bound = (where, params) if where is not None else (flt, ())
        array = np.asarray(vector, dtype=np.float32)
        if not hybrid:
            return collection.search(array, k=k, allow=allow, where=condition, params=bound, include=include)
        assert query is not None
        ids, scores = collection.hybrid_search(query, array, k=k, allow=allow, where=condition, params=bound)
        if len(ids) == 0:
            return None
        got = collection.get(ids, include=include)
        got["scores"] = scores
        return got

    def _with_scores(self, result: Any) -> List[Tuple[Document, float]]:
        if result is None:
            return []
        return [
            (Document(id=str(id_), page_content=text or "", metadata=dict(meta or {})), float(score))
            for id_, score, text, meta in zip(
                result["ids"], result["scores"], result["documents"], result["metadata"]
            )
        ]

    def similarity_search_with_score(
        self, query: str, k: int = 4, **kwargs: Any
    ) -> List[Tuple[Document, float]]:
        """The exact top ``k`` documents for ``query`` with the collection's
        scores (see the module's notes), best first."""
        vector = self._embedding.embed_query(query)
        return self._with_scores(self._search(vector, k, query, _INCLUDE, kwargs))

    def similarity_search(self, query: str, k: int = 4, **kwargs: Any) -> List[Document]:
        return [doc for doc, _ in self.similarity_search_with_score(query, k, **kwargs)]

    def similarity_search_by_vector_with_score(
        self, embedding: List[float], k: int = 4, **kwargs: Any
    ) -> List[Tuple[Document, float]]:
        return self._with_scores(self._search(embedding, k, None, _INCLUDE, kwargs))

    def similarity_search_by_vector(
        self, embedding: List[float], k: int = 4, **kwargs: Any
    ) -> List[Document]:
        return [doc for doc, _ in self.similarity_search_by_vector_with_score(embedding, k, **kwargs)]

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: List[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        **kwargs: Any,
    ) -> List[Document]:
        """``k`` documents chosen by maximal marginal relevance among the
        exact top ``fetch_k`` for ``embedding``."""
        query = kwargs.pop("query", None)
        result = self._search(embedding, max(k, fetch_k), query, _INCLUDE + ("vectors",), kwargs)
        if result is None or len(result["ids"]) == 0:
            return []
        chosen = maximal_marginal_relevance(
            np.asarray(embedding, dtype=np.float32),
            list(np.asarray(result["vectors"], dtype=np.float32)),
            lambda_mult=lambda_mult,
            k=k,
        )
        docs = self._with_scores(result)
        return [docs[i][0] for i in chosen]

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        **kwargs: Any,
    ) -> List[Document]:
        vector = self._embedding.embed_query(query)
        return self.max_marginal_relevance_search_by_vector(
            vector, k, fetch_k, lambda_mult, query=query, **kwargs
        )

    def _similarity_search_with_relevance_scores(
        self, query: str, k: int = 4, **kwargs: Any
    ) -> List[Tuple[Document, float]]:
        if kwargs.get("hybrid", self._hybrid):
            raise ValueError(
                "relevance scores are defined for vector scores only: a hybrid search's scores are "
                "fused ranks (use similarity_search_with_score)"
            )
        rule = self._select_relevance_score_fn()
        return [(doc, rule(score)) for doc, score in self.similarity_search_with_score(query, k, **kwargs)]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        """LangChain's relevance rule for the collection's metric, applied to
        the collection's score (see the module's notes)."""
        metric = self._metric_name()
        if "cos" in metric:
            return lambda s: self._cosine_relevance_score_fn(1.0 - s)
        if "euclid" in metric or metric == "l2":
            euclidean: Callable[[float], float] = self._euclidean_relevance_score_fn
            return euclidean
        return lambda p: self._max_inner_product_relevance_score_fn(-p)

    # --- construction

    @classmethod
    def from_texts(
        cls,
        texts: List[str],
        embedding: Embeddings,
        metadatas: Optional[List[Dict[str, Any]]] = None,
        *,
        ids: Optional[List[str]] = None,
        path: Optional[str] = None,
        collection: Optional[Collection] = None,
        metric: str = "cosine",
        hybrid: bool = False,
        **kwargs: Any,
    ) -> "QuillmarVectorStore":
        """A store at ``path`` (created if new) or over ``collection``,
        holding ``texts``."""
        if kwargs:
            raise TypeError(f"from_texts got unexpected arguments: {', '.join(sorted(kwargs))}")
        store = cls(embedding, collection=collection, path=path, metric=metric, hybrid=hybrid)
        store.add_texts(texts, metadatas, ids=ids)
        return store
