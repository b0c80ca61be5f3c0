"""The LangChain adapter: LangChain's own standard suite for vector stores
(langchain-tests, pinned), over a fresh collection per test, and the
adapter's own behaviour that the suite does not reach (filters, hybrid
search, relevance scores, maximal marginal relevance)."""

from __future__ import annotations

import asyncio
import inspect
import math
import threading

import numpy as np
import pytest

pytest.importorskip("langchain_core", reason="the langchain extra (Python 3.10 or later)")
integration_tests = pytest.importorskip(
    "langchain_tests.integration_tests", reason="langchain-tests (the test extra, Python 3.10 or later)"
)

from langchain_core.documents import Document  # noqa: E402

from quillmar import Collection  # noqa: E402
from quillmar.integrations.langchain import QuillmarVectorStore  # noqa: E402


# The suite's documents carry metadata keys of their own (no declared columns).
class TestStandardSuite(integration_tests.VectorStoreIntegrationTests):
    @pytest.fixture()
    def vectorstore(self, tmp_path):
        embeddings = self.get_embeddings()
        dims = len(embeddings.embed_query("x"))
        collection = Collection.create(tmp_path / "c", dims, metric="cosine", ids="str")
        try:
            yield QuillmarVectorStore(embeddings, collection=collection)
        finally:
            collection.close()


# The suite's async tests are plain coroutines, which pytest-asyncio (strict
# mode) runs only when marked; the suite refuses overrides, so its own
# functions take the mark.
for _name, _test in inspect.getmembers(
    integration_tests.VectorStoreIntegrationTests, inspect.iscoroutinefunction
):
    if _name.startswith("test_"):
        pytest.mark.asyncio(_test)


class WordEmbeddings:
    """Bag of words over a fixed vocabulary: texts that share words are close."""

    VOCAB = ["apple", "banana", "cherry", "delta", "echo", "quasar"]

    def embed_documents(self, texts):
        return [self.vector(t) for t in texts]

    def embed_query(self, text):
        return self.vector(text)

    def vector(self, text):
        words = text.lower().split()
        return [float(words.count(w)) + 0.01 * (i + 1) for i, w in enumerate(self.VOCAB)]


CORPUS = [
    ("apple banana", {"lang": "en", "year": 2019}),
    ("apple cherry", {"lang": "en", "year": 2021}),
    ("banana delta", {"lang": "fr", "year": 2022}),
    ("echo echo", {"lang": "en", "year": 2023}),
    ("quasar", {"lang": "de", "year": 2020}),
]


@pytest.fixture()
def store(tmp_path):
    c = Collection.create(
        tmp_path / "c",
        len(WordEmbeddings.VOCAB),
        metric="cosine",
        ids="str",
        metadata={"lang": "text", "year": "integer"},
    )
    texts = [t for t, _ in CORPUS]
    metas = [m for _, m in CORPUS]
    s = QuillmarVectorStore.from_texts(
        texts, WordEmbeddings(), metas, ids=[f"d{i}" for i in range(len(texts))], collection=c
    )
    yield s
    s.collection.close()


def exact_top(vectors, query, metric, keep, k):
    """Ids of the exact top k among rows `keep`, by NumPy in float64."""
    v, q = np.asarray(vectors, np.float64), np.asarray(query, np.float64)
    if metric == "cosine":
        score = v @ q / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))
    else:
        score = v @ q
    order = sorted(keep, key=lambda i: (-score[i], i))
    return order[:k]


@pytest.mark.parametrize(
    "kwargs, keep",
    [
        ({}, [0, 1, 2, 3, 4]),
        ({"filter": {"lang": {"$eq": "en"}}}, [0, 1, 3]),
        ({"filter": {"$and": [{"lang": {"$ne": "en"}}, {"year": {"$gte": 2021}}]}}, [2]),
        ({"where": "year < ?", "params": (2021,)}, [0, 4]),
        ({"filter": {"lang": {"$eq": "en"}}, "where": "year >= ?", "params": (2021,)}, [1, 3]),
    ],
)
def test_filtered_search_is_exact(store, kwargs, keep):
    emb = WordEmbeddings()
    vectors = emb.embed_documents([t for t, _ in CORPUS])
    query = "apple banana cherry"
    expect = exact_top(vectors, emb.embed_query(query), "cosine", keep, 3)
    got = store.similarity_search(query, k=3, **kwargs)
    assert [d.id for d in got] == [f"d{i}" for i in expect]
    assert [d.metadata for d in got] == [CORPUS[i][1] for i in expect]


def test_retriever_passes_filters_and_hybrid(store):
    retriever = store.as_retriever(search_kwargs={"k": 2, "filter": {"lang": {"$eq": "en"}}})
    docs = retriever.invoke("apple")
    assert docs and all(d.metadata["lang"] == "en" for d in docs)
    # Words that the vectors barely tell apart: the BM25 side puts the one
    # row holding "quasar" first.
    hybrid = store.as_retriever(search_kwargs={"k": 1, "hybrid": True}).invoke("quasar")
    assert [d.id for d in hybrid] == ["d4"]


def test_relevance_scores_of_cosine_store(store):
    pairs = store.similarity_search_with_score("apple", k=5)
    relevance = store.similarity_search_with_relevance_scores("apple", k=5)
    assert [d.id for d, _ in pairs] == [d.id for d, _ in relevance]
    # LangChain's cosine rule, 1 - distance, over the distance 1 - s gives s.
    assert [r for _, r in relevance] == pytest.approx([s for _, s in pairs])


@pytest.mark.parametrize(
    "metric, score, relevance",
    [
        ("cosine", 0.8, 0.8),
        ("euclidean", 0.0, 1.0),
        ("euclidean", math.sqrt(2), 0.0),
        ("dot", 0.25, 0.25),
        ("dot", -0.25, 0.75),
    ],
)
def test_relevance_rule_per_metric(tmp_path, metric, score, relevance):
    s = QuillmarVectorStore(WordEmbeddings(), path=str(tmp_path / "c"), metric=metric)
    assert s._select_relevance_score_fn()(score) == pytest.approx(relevance)


def test_hybrid_scores_have_no_relevance_rule(store):
    with pytest.raises(ValueError, match="fused ranks"):
        store.similarity_search_with_relevance_scores("apple", k=2, hybrid=True)


def test_mmr_prefers_diverse_documents(store):
    plain = store.similarity_search("apple", k=2)
    diverse = store.max_marginal_relevance_search("apple", k=2, fetch_k=5, lambda_mult=0.1)
    assert plain[0].id == diverse[0].id
    assert len(diverse) == 2 and diverse[1].id != plain[1].id


def test_delete_by_filter_and_missing_collection(store, tmp_path):
    store.delete(filter={"lang": {"$eq": "en"}})
    assert sorted(d.id for d in store.similarity_search("apple", k=5)) == ["d2", "d4"]
    empty = QuillmarVectorStore(WordEmbeddings(), path=str(tmp_path / "later"))
    assert empty.similarity_search("apple") == []
    assert empty.get_by_ids(["x"]) == []
    with pytest.raises(ValueError, match="delete needs ids"):
        empty.delete()


def test_reopen_from_disk(store):
    path = store.collection.path
    store.collection.close()
    again = QuillmarVectorStore(WordEmbeddings(), path=path)
    assert [d.page_content for d in again.get_by_ids(["d3", "d0"])] == ["echo echo", "apple banana"]
    assert again.get_by_ids(["d0"]) == [Document(id="d0", page_content="apple banana", metadata=CORPUS[0][1])]
    store._collection = again.collection  # the fixture closes it


class GatedEmbeddings(WordEmbeddings):
    """Query embeddings that wait until the event loop's side lets them go."""

    def __init__(self):
        self.entered = threading.Event()
        self.go = threading.Event()

    def embed_query(self, text):
        self.entered.set()
        if not self.go.wait(timeout=60):
            raise TimeoutError("the event loop did not run while the search waited")
        return self.vector(text)


@pytest.mark.asyncio
async def test_async_search_leaves_the_event_loop_free(tmp_path):
    # Run on the loop's thread, the search would hold the loop inside the
    # embedding, and the coroutine below could never release it.
    embeddings = GatedEmbeddings()
    s = QuillmarVectorStore.from_texts([t for t, _ in CORPUS], embeddings, path=str(tmp_path / "c"))
    try:
        task = asyncio.ensure_future(s.asimilarity_search("apple", k=2))
        while not embeddings.entered.is_set() and not task.done():
            await asyncio.sleep(0.001)
        embeddings.go.set()
        docs = await task
        assert [d.page_content for d in docs][0] in ("apple banana", "apple cherry")
    finally:
        s.collection.close()
