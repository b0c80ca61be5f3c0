"""A LlamaIndex vector store over a :class:`quillmar.Collection` (the
``llamaindex`` extra).

    from llama_index.core import StorageContext, VectorStoreIndex
    from quillmar.integrations.llama_index import QuillmarVectorStore

    store = QuillmarVectorStore(path="nodes")
    index = VectorStoreIndex(nodes, storage_context=StorageContext.from_defaults(vector_store=store))

Each node is one row: its id is the row's string id, its text the row's
document, and its metadata the row's schemaless metadata (lists and dicts
included, so ``flat_metadata`` is False), beside the node's
own fields (relationships and the rest, as LlamaIndex serialises them, under
``_node_content``) and its reference document's id under ``ref_doc_id``.
``stores_text`` is True: a query returns whole nodes.

``MetadataFilters`` are translated to the collection's structured filter
(never to SQL text):

=================  ==============================================
LlamaIndex         structured filter
=================  ==============================================
``==``, ``!=``     ``$eq``, ``$ne``
``>`` ``>=``       ``$gt``, ``$gte``
``<`` ``<=``       ``$lt``, ``$lte``
``in``, ``nin``    ``$in``, ``$nin``
``contains``       ``$contains``: a list that has the value (a str
                   or a number) as an element, or a text that has
                   it (a str) as a substring
``text_match``     ``$contains`` with ``$gte: ""`` (a text value,
                   never a list): a substring, a str only
AND, OR, NOT       ``$and``, ``$or``, ``$not`` of ``$or``
nested filters     nested the same way
=================  ==============================================

Any other operator (``any``, ``all``, ``is_empty``,
``text_match_insensitive``) raises ValueError naming it: it is never
dropped. A filtered query returns the exact top ``k`` of the rows that pass
the filter.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

try:
    from llama_index.core.bridge.pydantic import PrivateAttr  # type: ignore[import-not-found, unused-ignore]
    from llama_index.core.schema import BaseNode, MetadataMode  # type: ignore[import-not-found, unused-ignore]
    from llama_index.core.vector_stores.types import (  # type: ignore[import-not-found, unused-ignore]
        BasePydanticVectorStore,
        FilterCondition,
        FilterOperator,
        MetadataFilter,
        MetadataFilters,
        VectorStoreQuery,
        VectorStoreQueryMode,
        VectorStoreQueryResult,
    )
    from llama_index.core.vector_stores.utils import metadata_dict_to_node, node_to_metadata_dict  # type: ignore[import-not-found, unused-ignore]
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        'quillmar.integrations.llama_index needs llama-index-core: pip install "quillmar[llamaindex]" '
        "(Python 3.10 or later)"
    ) from exc

from ..collection import Collection

__all__ = ["NODE_COLUMNS", "QuillmarVectorStore", "to_filter"]

#: The keys LlamaIndex keeps beside a node's own metadata, declared as
#: columns of the collections this store creates (``ref_doc_id`` indexed for
#: deletes by document).
NODE_COLUMNS = {
    "_node_content": "text",
    "_node_type": "text",
    "document_id": "text",
    "doc_id": "text",
    "ref_doc_id": "text",
}

_INCLUDE = ("documents", "metadata")
_COMPARISONS = {
    FilterOperator.EQ: "$eq",
    FilterOperator.NE: "$ne",
    FilterOperator.GT: "$gt",
    FilterOperator.GTE: "$gte",
    FilterOperator.LT: "$lt",
    FilterOperator.LTE: "$lte",
    FilterOperator.IN: "$in",
    FilterOperator.NIN: "$nin",
}


def _one_filter(f: MetadataFilter) -> Dict[str, Any]:
    op = FilterOperator(f.operator)
    if op in _COMPARISONS:
        value = f.value
        if op in (FilterOperator.IN, FilterOperator.NIN):
            if not isinstance(value, list):
                raise ValueError(f"filter {f.key!r} {op.value!r} needs a list, not {type(value).__name__}")
        elif isinstance(value, list):
            raise ValueError(f"filter {f.key!r} {op.value!r} needs a single value, not a list")
        return {f.key: {_COMPARISONS[op]: value}}
    if op == FilterOperator.CONTAINS:
        if not isinstance(f.value, (str, int, float)):
            raise ValueError(
                f"filter {f.key!r} 'contains' needs a single value (an element of a list, or a "
                f"substring of a text), not {type(f.value).__name__}"
            )
        return {f.key: {"$contains": f.value}}
    if op == FilterOperator.TEXT_MATCH:
        if not isinstance(f.value, str):
            raise ValueError(
                f"filter {f.key!r} 'text_match' needs a text value, not {type(f.value).__name__}"
            )
        # Every text is >= "", and nothing else is: a substring of a text value only.
        return {f.key: {"$contains": f.value, "$gte": ""}}
    raise ValueError(f"filter operator {op.value!r} (on {f.key!r}) is not supported by QuillmarVectorStore")


def to_filter(filters: Optional[MetadataFilters]) -> Optional[Dict[str, Any]]:
    """The collection's structured filter for LlamaIndex ``filters`` (None
    for no filter). An operator the collection cannot express exactly is a
    ValueError."""
    if filters is None or not filters.filters:
        return None
    parts = []
    for f in filters.filters:
        if isinstance(f, MetadataFilters):
            sub = to_filter(f)
            if sub is not None:
                parts.append(sub)
        else:
            parts.append(_one_filter(f))
    if not parts:
        return None
    condition = FilterCondition(filters.condition or FilterCondition.AND)
    if condition == FilterCondition.NOT:
        return {"$not": parts[0] if len(parts) == 1 else {"$or": parts}}
    if len(parts) == 1:
        return parts[0]
    return {"$and" if condition == FilterCondition.AND else "$or": parts}


class QuillmarVectorStore(BasePydanticVectorStore):  # type: ignore[misc, unused-ignore]
    """A LlamaIndex vector store over a :class:`quillmar.Collection` with
    string ids.

    ``QuillmarVectorStore(collection=c)`` wraps an open collection (opened
    for writing to add or delete); ``QuillmarVectorStore(path=p)`` opens the
    collection at ``p`` for writing, or creates it there at the first add
    (with ``metric`` and the width of the first embeddings).
    """

    stores_text: bool = True
    flat_metadata: bool = False
    path: Optional[str] = None
    metric: str = "cosine"

    _collection: Optional[Collection] = PrivateAttr(default=None)

    def __init__(
        self, collection: Optional[Collection] = None, path: Optional[str] = None, metric: str = "cosine"
    ) -> None:
        if (collection is None) == (path is None):
            raise TypeError("QuillmarVectorStore needs exactly one of collection= and path=")
        where = None if path is None else os.fspath(path)
        fields: Dict[str, Any] = {"path": where, "metric": metric}
        super().__init__(**fields)
        if collection is None and where is not None and os.path.isdir(where) and os.listdir(where):
            collection = Collection(where, mode="w")
        self._collection = collection

    @classmethod
    def class_name(cls) -> str:
        return "QuillmarVectorStore"

    @property
    def client(self) -> Optional[Collection]:
        """The collection, or None while a store given a path has no rows yet."""
        return self._collection

    # --- writing

    def add(self, nodes: Sequence[BaseNode], **add_kwargs: Any) -> List[str]:
        """Stores ``nodes`` (each with its embedding); a node whose id is
        already stored replaces it. Returns the node ids."""
        if not nodes:
            return []
        last = {node.node_id: i for i, node in enumerate(nodes)}
        kept = [nodes[i] for i in sorted(last.values())]
        vectors = np.asarray([node.get_embedding() for node in kept], dtype=np.float32)
        metadata = [
            node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata) for node in kept
        ]
        texts = [node.get_content(metadata_mode=MetadataMode.NONE) for node in kept]
        if self._collection is None:
            assert self.path is not None
            self._collection = Collection.create(
                self.path, vectors.shape[1], metric=self.metric, ids="str", metadata=NODE_COLUMNS
            )
        self._collection.upsert(vectors, ids=[n.node_id for n in kept], metadata=metadata, documents=texts)
        return [node.node_id for node in nodes]

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Deletes every node of the reference document ``ref_doc_id``."""
        if self._collection is not None:
            self._collection.delete(where={"ref_doc_id": {"$eq": ref_doc_id}})

    def delete_nodes(
        self,
        node_ids: Optional[List[str]] = None,
        filters: Optional[MetadataFilters] = None,
        **delete_kwargs: Any,
    ) -> None:
        """Deletes the nodes of ``node_ids`` that pass ``filters`` (either may be None)."""
        flt = to_filter(filters)
        if self._collection is None or (node_ids is None and flt is None):
            return
        if node_ids is not None and not node_ids:
            return
        if flt is None:
            self._collection.delete(list(node_ids or ()))
        else:
            self._collection.delete(None if node_ids is None else list(node_ids), where=flt)

    def clear(self) -> None:
        """Deletes every node."""
        if self._collection is not None and len(self._collection):
            self._collection.delete(self._collection.ids())

    # --- reading

    def _nodes(self, got: Dict[str, Any]) -> List[BaseNode]:
        return [
            metadata_dict_to_node(dict(meta), text=text or "")
            for text, meta in zip(got["documents"], got["metadata"])
        ]

    def _live(self, ids: Sequence[str]) -> List[str]:
        """Those of ``ids`` that are stored, in their order, each once."""
        assert self._collection is not None
        live = set(str(i) for i in self._collection.ids())
        return [i for i in dict.fromkeys(str(i) for i in ids) if i in live]

    def get_nodes(
        self, node_ids: Optional[List[str]] = None, filters: Optional[MetadataFilters] = None
    ) -> List[BaseNode]:
        """The stored nodes of ``node_ids`` (those that exist) that pass ``filters``."""
        if self._collection is None:
            return []
        chosen = None if node_ids is None else self._live(node_ids)
        if chosen is not None and not chosen:
            return []
        got = self._collection.get(chosen, where=to_filter(filters), include=_INCLUDE)
        return self._nodes(got)

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """The exact top ``similarity_top_k`` nodes for the query's embedding
        among those that pass its filters, ``doc_ids`` and ``node_ids``; the
        similarities are the collection's scores. ``mode="hybrid"`` fuses the
        vector ranking with the BM25 ranking of ``query_str``."""
        mode = VectorStoreQueryMode(query.mode)
        if mode not in (VectorStoreQueryMode.DEFAULT, VectorStoreQueryMode.HYBRID):
            raise ValueError(f"query mode {mode.value!r} is not supported by QuillmarVectorStore")
        if query.query_embedding is None:
            raise ValueError("QuillmarVectorStore queries need query_embedding")
        text = None
        if mode == VectorStoreQueryMode.HYBRID:
            if not query.query_str:
                raise ValueError("a hybrid query needs query_str")
            text = query.query_str
        if self._collection is None or len(self._collection) == 0:
            return VectorStoreQueryResult(nodes=[], similarities=[], ids=[])
        parts = []
        flt = to_filter(query.filters)
        if flt is not None:
            parts.append(flt)
        # Empty lists restrict nothing (LlamaIndex's retriever passes [] for none).
        if query.doc_ids:
            parts.append({"ref_doc_id": {"$in": list(query.doc_ids)}})
        combined = None if not parts else parts[0] if len(parts) == 1 else {"$and": parts}
        vector = np.asarray(query.query_embedding, dtype=np.float32)
        allow = list(query.node_ids) if query.node_ids else None
        if text is None:
            result = self._collection.search(
                vector, k=query.similarity_top_k, where=combined, allow=allow, include=_INCLUDE
            )
        else:
            k = query.hybrid_top_k or query.similarity_top_k
            ids, scores = self._collection.hybrid_search(text, vector, k=k, where=combined, allow=allow)
            result = self._collection.get(ids, include=_INCLUDE)
            result["scores"] = scores
        return VectorStoreQueryResult(
            nodes=self._nodes(result),
            similarities=[float(s) for s in result["scores"]],
            ids=[str(i) for i in result["ids"]],
        )
