"""A collection of documents searched by meaning, by keywords and by both.

    python3 -m pip install ".[embed]" && python3 examples/documents.py

A small corpus of notes (written below), each with a topic as metadata, is
added as documents to a collection whose embedding function is the
sentence-transformers model all-MiniLM-L6-v2, downloaded by name from the
Hugging Face hub on first use (``--model`` names another, or a folder).
The collection embeds the documents itself, records the model, and then
answers: a vector search of a text query (embedded the same way), a BM25
keyword search, a hybrid search fusing the two by reciprocal rank, and the
hybrid search again restricted to one topic.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from typing import Any, List, Tuple

import numpy as np

from quillmar import Collection, SimilarityMetric
from quillmar.embed import DEFAULT_MODEL, SentenceTransformerEmbedding

# (topic, text): the corpus.
NOTES: List[Tuple[str, str]] = [
    ("cooking", "Knead the bread dough for ten minutes and let it rise overnight in a cool kitchen."),
    ("cooking", "Simmer the tomato sauce with garlic and basil; add the olive oil at the end."),
    ("cooking", "Roast the vegetables at 220 degrees until their edges caramelise."),
    ("cooking", "Whisk eggs and sugar until pale for a light sponge cake."),
    ("cooking", "Error E42 on the oven display means the door sensor needs cleaning."),
    ("travel", "The night train from Vienna reaches Venice just after breakfast."),
    ("travel", "Book the ferry to the islands early in August; the crossings sell out."),
    ("travel", "The old town is best explored on foot, starting from the cathedral square."),
    ("travel", "Our flight was delayed by fog, so we missed the connection in Frankfurt."),
    ("computing", "Error E42 in the build log means the linker ran out of memory."),
    ("computing", "Run the test suite before every commit and keep the main branch green."),
    ("computing", "The database writes its journal first, so a crash never loses a commit."),
    ("computing", "Profile the slow query before adding an index to the table."),
    ("garden", "Plant the tulip bulbs in autumn, a hand's depth into the soil."),
    ("garden", "Water the tomatoes at the roots in the morning, never the leaves at night."),
    ("garden", "Prune the roses in late winter, just above an outward-facing bud."),
]

QUERY = "what does error E42 mean"


def show(title: str, collection: Collection, ids: Any, scores: Any) -> None:
    print(f"\n{title}")
    texts = collection.documents(list(ids)) if len(ids) else []
    topics = collection.metadata(list(ids), ["topic"])["topic"] if len(ids) else []
    for i, score, topic, text in zip(ids, scores, topics, texts):
        print(f"  {float(score):8.4f}  id {int(i):2d}  [{topic}] {text}")


def main(argv: Any = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--model", default=DEFAULT_MODEL, help=f"sentence-transformers model (default: {DEFAULT_MODEL})"
    )
    parser.add_argument("-k", type=int, default=3, help="results per search (default: 3)")
    args = parser.parse_args(argv)

    embedding = SentenceTransformerEmbedding(args.model)
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "notes")
        with Collection.create(path, embedding.dims, metadata={"topic": "text"}, embedding=embedding) as c:
            c.add(documents=[text for _, text in NOTES], metadata={"topic": [topic for topic, _ in NOTES]})
            print(f"{len(c)} notes embedded by {args.model} as {c.dims} floats each")

        # A later open embeds with the model recorded at create.
        with Collection(path) as c:
            print(f"query: {QUERY}")
            ids: Any  # the vector search's arrays, then the text and hybrid searches'
            scores: Any
            ids, scores = c.search(QUERY, args.k, metric=SimilarityMetric.COSINE)
            show("by meaning (cosine of the embedded query):", c, ids[ids >= 0], scores[ids >= 0])
            show("by keywords (BM25):", c, *c.search_text(QUERY, args.k))
            show(
                "hybrid (reciprocal rank fusion):",
                c,
                *c.hybrid_search(QUERY, k=args.k, metric=SimilarityMetric.COSINE),
            )
            show(
                "hybrid, topic = computing:",
                c,
                *c.hybrid_search(
                    QUERY, k=args.k, metric=SimilarityMetric.COSINE, where="topic = ?", params=("computing",)
                ),
            )
            oven, _ = c.search_text("error", 10, where_document={"$contains": "oven"})
            print(f"\nkeyword 'error' in notes that contain 'oven': ids {np.asarray(oven).tolist()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
