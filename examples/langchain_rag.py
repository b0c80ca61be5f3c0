"""Retrieval for a question-answering pipeline with LangChain: documents split
into chunks, embedded with all-MiniLM-L6-v2, stored in a quillmar collection
and retrieved exactly, with a metadata filter and with hybrid search.

    python3 -m pip install ".[langchain,examples]" && python3 examples/langchain_rag.py

The model, sentence-transformers/all-MiniLM-L6-v2, is loaded by name by
sentence-transformers (downloaded from the Hugging Face hub on first use, then
taken from its cache), and run on the CPU.
"""

from __future__ import annotations

import argparse
import re
import tempfile
from typing import Any, Dict, List

from langchain_core.documents import Document

from quillmar import Collection
from quillmar.integrations.langchain import QuillmarVectorStore

MODEL = "sentence-transformers/all-MiniLM-L6-v2"

# Three short handbooks; each is split into chunks of a few sentences.
HANDBOOKS: Dict[str, str] = {
    "garden": (
        "Tomatoes need six hours of sun a day and steady watering at the roots. "
        "Pinch out the side shoots so the plant puts its strength into the fruit. "
        "Feed them every week with a potash fertiliser once the first flowers open. "
        "Roses are pruned in late winter, just above an outward-facing bud. "
        "Remove dead or crossing stems first, then shorten the rest by a third. "
        "A mulch of compost in spring keeps the soil moist and the weeds down. "
        "Slugs come out on damp evenings; beer traps and copper tape keep them off young lettuce. "
        "Sow carrots thinly in light soil and cover the rows with fleece against the carrot fly."
    ),
    "kitchen": (
        "For a sourdough loaf, feed the starter the night before and mix the dough in the morning. "
        "Fold the dough every half hour for two hours, then let it rise slowly in the fridge. "
        "Bake it in a covered pot at 250 degrees, then uncover it for the last twenty minutes. "
        "A risotto needs short-grain rice, warm stock added a ladle at a time, and patience. "
        "Stir it often and finish it off the heat with butter and grated parmesan. "
        "Knives stay sharp longer on a wooden board; a glass board dulls the edge within days. "
        "Store fresh herbs like flowers, stems in a glass of water, loosely covered."
    ),
    "bicycle": (
        "Check the tyre pressure every week; the right value is printed on the tyre wall. "
        "A chain that squeaks needs cleaning and a drop of oil on each link, wiped off after. "
        "To fix a puncture, find the hole by pumping the tube and listening, then patch it. "
        "Brake pads wear down; replace them when the grooves on the pad are gone. "
        "Error code E42 on the electric drive unit means the speed sensor magnet is misaligned. "
        "Realign the magnet on the spoke so it passes within a few millimetres of the sensor."
    ),
}

QUESTIONS = [
    ("How do I keep slugs away from my vegetables?", None),
    ("When should I prune?", {"handbook": {"$eq": "garden"}}),
    ("How long does the bread bake?", {"handbook": {"$eq": "kitchen"}}),
]
# Codes and names are where keywords help: the vectors alone know little of "E42".
HYBRID_QUESTION = "What does E42 mean?"


def chunks(text: str, sentences: int) -> List[str]:
    """The text in chunks of `sentences` sentences."""
    parts = [s for s in re.split(r"(?<=[.!?])\s+", text.strip()) if s]
    return [" ".join(parts[i : i + sentences]) for i in range(0, len(parts), sentences)]


class MiniLM:
    """LangChain's embeddings interface over a sentence-transformers model."""

    def __init__(self, name: str) -> None:
        from sentence_transformers import SentenceTransformer

        self.model = SentenceTransformer(name, device="cpu")

    def embed_documents(self, texts: List[str]) -> List[List[float]]:
        vectors: Any = self.model.encode(texts, batch_size=32, normalize_embeddings=True)
        return [[float(x) for x in row] for row in vectors]

    def embed_query(self, text: str) -> List[float]:
        return self.embed_documents([text])[0]


def show(title: str, docs: List[Document]) -> None:
    print(title)
    for doc in docs:
        print(f"  [{doc.metadata['handbook']} #{doc.metadata['chunk']}] {doc.page_content[:72]}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", type=int, default=2, help="chunks retrieved per question")
    parser.add_argument("--sentences", type=int, default=2, help="sentences per chunk")
    args = parser.parse_args()

    docs = [
        Document(page_content=text, metadata={"handbook": name, "chunk": i})
        for name, handbook in HANDBOOKS.items()
        for i, text in enumerate(chunks(handbook, args.sentences))
    ]
    embeddings = MiniLM(MODEL)
    with tempfile.TemporaryDirectory() as tmp:
        # str ids, the model's width and metric, and the metadata keys as
        # declared (indexed) columns.
        collection = Collection.create(
            f"{tmp}/handbooks",
            384,
            metric="cosine",
            ids="str",
            metadata={"handbook": "text", "chunk": "integer"},
        )
        store = QuillmarVectorStore.from_documents(docs, embeddings, collection=collection)
        print(f"{len(docs)} chunks from {len(HANDBOOKS)} handbooks stored")
        for question, where in QUESTIONS:
            retriever = store.as_retriever(
                search_kwargs={"k": args.k, **({"filter": where} if where else {})}
            )
            label = f"question: {question}" + (f"  (filter {where})" if where else "")
            show(label, retriever.invoke(question))
        hybrid = store.as_retriever(search_kwargs={"k": args.k, "hybrid": True})
        show(f"question: {HYBRID_QUESTION}  (hybrid)", hybrid.invoke(HYBRID_QUESTION))
        collection.close()


if __name__ == "__main__":
    main()
