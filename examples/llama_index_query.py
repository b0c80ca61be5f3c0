"""A LlamaIndex VectorStoreIndex kept in a quillmar collection: nodes embedded
with all-MiniLM-L6-v2, retrieved exactly, with and without metadata filters.

    python3 -m pip install ".[llamaindex,examples]" && python3 examples/llama_index_query.py

The model, sentence-transformers/all-MiniLM-L6-v2, is loaded by name by
sentence-transformers (downloaded from the Hugging Face hub on first use).
"""

from __future__ import annotations

import tempfile
from typing import Any, List

from llama_index.core import StorageContext, VectorStoreIndex
from llama_index.core.base.embeddings.base import BaseEmbedding
from llama_index.core.bridge.pydantic import PrivateAttr
from llama_index.core.schema import TextNode
from llama_index.core.vector_stores.types import FilterOperator, MetadataFilter, MetadataFilters

from quillmar import Collection
from quillmar.integrations.llama_index import NODE_COLUMNS, QuillmarVectorStore

MODEL = "sentence-transformers/all-MiniLM-L6-v2"

NOTES = [
    ("The night train to Vienna leaves at 21:40 from platform 4.", "travel", 2024),
    ("Pack a rain jacket: the coast is wet in October.", "travel", 2023),
    ("The museum is closed on Mondays and free on the first Sunday.", "travel", 2024),
    ("Invoice 1187 was paid by bank transfer on the 3rd.", "finance", 2024),
    ("The rent goes up by four percent from January.", "finance", 2023),
    ("Back up the laptop before installing the new operating system.", "computers", 2024),
    ("The printer needs a new black cartridge, model 305.", "computers", 2022),
]


class MiniLM(BaseEmbedding):  # type: ignore[misc]
    """LlamaIndex's embedding interface over a sentence-transformers model."""

    _model: Any = PrivateAttr()

    def __init__(self, name: str) -> None:
        from sentence_transformers import SentenceTransformer

        super().__init__(model_name=name)
        self._model = SentenceTransformer(name, device="cpu")

    def _embed(self, texts: List[str]) -> List[List[float]]:
        vectors: Any = self._model.encode(texts, normalize_embeddings=True)
        return [[float(x) for x in row] for row in vectors]

    def _get_text_embedding(self, text: str) -> List[float]:
        return self._embed([text])[0]

    def _get_text_embeddings(self, texts: List[str]) -> List[List[float]]:
        return self._embed(texts)

    def _get_query_embedding(self, query: str) -> List[float]:
        return self._embed([query])[0]

    async def _aget_query_embedding(self, query: str) -> List[float]:
        return self._get_query_embedding(query)


def main() -> None:
    nodes = [
        TextNode(id_=f"note-{i}", text=text, metadata={"topic": topic, "year": year})
        for i, (text, topic, year) in enumerate(NOTES)
    ]
    with tempfile.TemporaryDirectory() as tmp:
        # LlamaIndex's own keys and the notes' metadata keys as declared columns.
        columns = {**NODE_COLUMNS, "topic": "text", "year": "integer"}
        collection = Collection.create(f"{tmp}/notes", 384, metric="cosine", ids="str", metadata=columns)
        store = QuillmarVectorStore(collection=collection)
        index = VectorStoreIndex(
            nodes, storage_context=StorageContext.from_defaults(vector_store=store), embed_model=MiniLM(MODEL)
        )
        queries = [
            ("When does my train leave?", None),
            ("What do I need to buy?", None),
            (
                "What changed recently?",
                MetadataFilters(
                    filters=[MetadataFilter(key="year", value=2024, operator=FilterOperator.GTE)]
                ),
            ),
            ("money", MetadataFilters(filters=[MetadataFilter(key="topic", value="finance")])),
        ]
        for question, filters in queries:
            print(f"query: {question}" + ("" if filters is None else f"  (filters: {filters.filters})"))
            for hit in index.as_retriever(similarity_top_k=2, filters=filters).retrieve(question):
                print(
                    f"  {hit.score:.3f}  [{hit.node.metadata['topic']} {hit.node.metadata['year']}] {hit.node.get_content()}"
                )
        collection.close()


if __name__ == "__main__":
    main()
