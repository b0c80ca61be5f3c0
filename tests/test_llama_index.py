"""The LlamaIndex adapter: a VectorStoreIndex over a few TextNodes with a
small word-count embedding (insert, filtered queries, delete by reference
document, reopening from disk), the translation of MetadataFilters to
structured filters, and a filtered query over 10,000 nodes against an exact
NumPy search over the nodes that pass the filter. (llama-index-core ships no
tests of its own for vector stores.)"""

from __future__ import annotations

import numpy as np
import pytest

pytest.importorskip("llama_index.core", reason="the llamaindex extra (Python 3.10 or later)")

from llama_index.core import StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.base.embeddings.base import BaseEmbedding  # noqa: E402
from llama_index.core.schema import NodeRelationship, RelatedNodeInfo, TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
)

from quillmar import Collection  # noqa: E402
from quillmar.integrations.llama_index import NODE_COLUMNS, QuillmarVectorStore, to_filter  # noqa: E402

VOCAB = ["apple", "banana", "cherry", "delta", "echo", "quasar"]


class WordEmbedding(BaseEmbedding):
    """Word counts over a fixed vocabulary, plus a small distinct offset per word."""

    def _embed(self, text: str):
        words = text.lower().split()
        return [float(words.count(w)) + 0.01 * (i + 1) for i, w in enumerate(VOCAB)]

    def _get_query_embedding(self, query):
        return self._embed(query)

    async def _aget_query_embedding(self, query):
        return self._embed(query)

    def _get_text_embedding(self, text):
        return self._embed(text)


def node(id_, text, doc, **meta):
    n = TextNode(id_=id_, text=text, metadata=meta)
    n.relationships[NodeRelationship.SOURCE] = RelatedNodeInfo(node_id=doc)
    return n


NODES = [
    ("n0", "apple banana", "docA", {"lang": "en", "year": 2019}),
    ("n1", "apple cherry", "docA", {"lang": "en", "year": 2021}),
    ("n2", "banana delta", "docB", {"lang": "fr", "year": 2022}),
    ("n3", "echo echo apple", "docB", {"lang": "en", "year": 2023}),
    ("n4", "quasar", "docC", {"lang": "de", "year": 2020}),
]


def node_collection(path, dims):
    """A collection for nodes whose metadata keys are "lang" and "year"."""
    columns = {**NODE_COLUMNS, "lang": "text", "year": "integer"}
    return Collection.create(path, dims, metric="cosine", ids="str", metadata=columns)


@pytest.fixture()
def index(tmp_path):
    store = QuillmarVectorStore(collection=node_collection(tmp_path / "c", len(VOCAB)))
    nodes = [node(i, t, d, **m) for i, t, d, m in NODES]
    idx = VectorStoreIndex(
        nodes,
        storage_context=StorageContext.from_defaults(vector_store=store),
        embed_model=WordEmbedding(),
    )
    yield idx
    store.client.close()


def retrieve(idx, text, k=5, filters=None):
    return [n.node.node_id for n in idx.as_retriever(similarity_top_k=k, filters=filters).retrieve(text)]


F = MetadataFilter
CASES = [
    (MetadataFilters(filters=[F(key="lang", value="en")]), ["n0", "n1", "n3"]),
    (MetadataFilters(filters=[F(key="lang", value="en", operator="!=")]), ["n2", "n4"]),
    (MetadataFilters(filters=[F(key="year", value=2021, operator=">")]), ["n2", "n3"]),
    (MetadataFilters(filters=[F(key="year", value=2021, operator=">=")]), ["n1", "n2", "n3"]),
    (MetadataFilters(filters=[F(key="year", value=2020, operator="<")]), ["n0"]),
    (MetadataFilters(filters=[F(key="year", value=2020, operator="<=")]), ["n0", "n4"]),
    (MetadataFilters(filters=[F(key="lang", value=["fr", "de"], operator="in")]), ["n2", "n4"]),
    (MetadataFilters(filters=[F(key="lang", value=["fr", "de"], operator="nin")]), ["n0", "n1", "n3"]),
    (MetadataFilters(filters=[F(key="lang", value="e", operator="contains")]), ["n0", "n1", "n3", "n4"]),
    (MetadataFilters(filters=[F(key="lang", value="r", operator="text_match")]), ["n2"]),
    (
        MetadataFilters(
            filters=[
                F(key="lang", value="en"),
                MetadataFilters(
                    filters=[F(key="year", value=2019), F(key="year", value=2023)],
                    condition=FilterCondition.OR,
                ),
            ]
        ),
        ["n0", "n3"],
    ),
    (
        MetadataFilters(
            filters=[F(key="lang", value="en"), F(key="year", value=2022, operator=">=")],
            condition=FilterCondition.OR,
        ),
        ["n0", "n1", "n2", "n3"],
    ),
    (
        MetadataFilters(
            filters=[F(key="lang", value="en"), F(key="lang", value="de")], condition=FilterCondition.NOT
        ),
        ["n2"],
    ),
]


@pytest.mark.parametrize("filters, expect", CASES)
def test_filtered_retrieval_keeps_exactly_the_passing_nodes(index, filters, expect):
    assert sorted(retrieve(index, "apple", k=10, filters=filters)) == expect


def test_query_ranks_and_returns_whole_nodes(index):
    got = index.as_retriever(similarity_top_k=2).retrieve("echo echo apple")
    assert len(got) == 2 and got[0].node.node_id == "n3"
    assert got[0].score >= got[1].score
    top = got[0].node
    assert top.get_content() == "echo echo apple"
    assert top.metadata == {"lang": "en", "year": 2023}
    assert top.ref_doc_id == "docB"


def test_delete_by_ref_doc_and_reopen(index, tmp_path):
    store = index.vector_store
    store.delete("docA")
    assert sorted(retrieve(index, "apple", k=10)) == ["n2", "n3", "n4"]
    store.client.close()
    again = QuillmarVectorStore(path=str(tmp_path / "c"))
    reopened = VectorStoreIndex.from_vector_store(again, embed_model=WordEmbedding())
    assert sorted(retrieve(reopened, "apple", k=10)) == ["n2", "n3", "n4"]
    got = again.get_nodes(node_ids=["n4", "n0"])
    assert [(n.node_id, n.get_content()) for n in got] == [("n4", "quasar")]
    assert [
        n.node_id for n in again.get_nodes(filters=MetadataFilters(filters=[F(key="lang", value="fr")]))
    ] == ["n2"]
    store._collection = again.client  # the fixture closes it


# Nodes whose "tags" (schemaless) hold lists, a text, nothing, or a nested list.
TAGGED = [
    ("t0", "apple", {"tags": ["red", "blue"]}),
    ("t1", "apple banana", {"tags": ["blue"]}),
    ("t2", "banana", {"tags": []}),
    ("t3", "cherry", {"tags": "reddish"}),
    ("t4", "delta", {"tags": [1, 2.5]}),
    ("t5", "echo", {"lang": "en"}),
    ("t6", "quasar", {"tags": [["red"]]}),
    ("t7", "apple echo", {"tags": ["1", "Red"]}),
]


def _passes(meta, op, value):
    """The plain reading of a filter on "tags": contains is an element of a
    list (a str never equal to a number) or a substring of a text;
    text_match a substring of a text; a missing key passes neither."""
    tags = meta.get("tags")
    if op == "text_match" or isinstance(tags, str):
        return isinstance(tags, str) and isinstance(value, str) and value in tags
    return isinstance(tags, list) and any(type(t) is type(value) and t == value for t in tags)


@pytest.mark.parametrize(
    "op, value",
    [("contains", v) for v in ("red", "blue", "dd", "1", 1, 2.5, "green")] + [("text_match", "red")],
)
def test_contains_on_list_metadata_is_membership(tmp_path, op, value):
    store = QuillmarVectorStore(collection=node_collection(tmp_path / "c", len(VOCAB)))
    nodes = [node(i, t, "doc", **m) for i, t, m in TAGGED]
    idx = VectorStoreIndex(
        nodes, storage_context=StorageContext.from_defaults(vector_store=store), embed_model=WordEmbedding()
    )
    try:
        filters = MetadataFilters(filters=[F(key="tags", value=value, operator=op)])
        expect = sorted(i for i, _, m in TAGGED if _passes(m, op, value))
        assert sorted(retrieve(idx, "apple", k=10, filters=filters)) == expect
        query = VectorStoreQuery(
            query_embedding=WordEmbedding()._embed("banana"), similarity_top_k=10, filters=filters
        )
        assert sorted(store.query(query).ids) == expect
        assert sorted(n.node_id for n in store.get_nodes(filters=filters)) == expect
        assert store.get_nodes(node_ids=["t4"])[0].metadata == {"tags": [1, 2.5]}
        negated = MetadataFilters(filters=filters.filters, condition=FilterCondition.NOT)
        kept = [i for i, _, m in TAGGED if "tags" in m and i not in expect]
        assert sorted(retrieve(idx, "apple", k=10, filters=negated)) == kept
    finally:
        store.client.close()


def test_filter_translation_is_structured():
    nested = MetadataFilters(
        filters=[
            F(key="a", value=1, operator=">"),
            MetadataFilters(
                filters=[F(key="b", value=["x"], operator="in"), F(key="c", value="y")], condition="or"
            ),
        ]
    )
    assert to_filter(nested) == {
        "$and": [{"a": {"$gt": 1}}, {"$or": [{"b": {"$in": ["x"]}}, {"c": {"$eq": "y"}}]}]
    }
    assert to_filter(MetadataFilters(filters=[])) is None


@pytest.mark.parametrize(
    "flt, message",
    [
        (F(key="tags", value=["x"], operator=FilterOperator.ANY), "'any'"),
        (F(key="tags", value=["x"], operator=FilterOperator.ALL), "'all'"),
        (F(key="tags", value="x", operator=FilterOperator.IS_EMPTY), "'is_empty'"),
        (F(key="t", value="x", operator=FilterOperator.TEXT_MATCH_INSENSITIVE), "'text_match_insensitive'"),
        (F(key="t", value=3, operator=FilterOperator.TEXT_MATCH), "'text_match' needs a text value"),
        (F(key="t", value=["x"], operator=FilterOperator.CONTAINS), "'contains' needs a single value"),
        (F(key="t", value="x", operator=FilterOperator.IN), "needs a list"),
    ],
)
def test_unsupported_filters_are_errors(flt, message):
    with pytest.raises(ValueError, match=message):
        to_filter(MetadataFilters(filters=[F(key="lang", value="en"), flt]))


def test_filtered_query_over_10k_nodes_is_exact(tmp_path):
    rng = np.random.default_rng(39)
    n, dims, k = 10_000, 32, 10
    vectors = rng.standard_normal((n, dims)).astype(np.float32)
    langs = rng.choice(["en", "fr", "de"], n)
    years = rng.integers(2000, 2025, n)
    nodes = [
        TextNode(
            id_=f"n{i}",
            text=f"row {i}",
            metadata={"lang": str(langs[i]), "year": int(years[i])},
            embedding=vectors[i].tolist(),
        )
        for i in range(n)
    ]
    store = QuillmarVectorStore(collection=node_collection(tmp_path / "c", dims))
    store.add(nodes)
    try:
        unit = vectors.astype(np.float64) / np.linalg.norm(vectors.astype(np.float64), axis=1, keepdims=True)
        filters = MetadataFilters(
            filters=[
                F(key="lang", value=["en", "de"], operator="in"),
                MetadataFilters(
                    filters=[
                        F(key="year", value=2005, operator="<"),
                        F(key="year", value=2020, operator=">="),
                    ],
                    condition="or",
                ),
            ]
        )
        passing = np.flatnonzero(np.isin(langs, ["en", "de"]) & ((years < 2005) | (years >= 2020)))
        for q in rng.standard_normal((5, dims)).astype(np.float32):
            result = store.query(
                VectorStoreQuery(query_embedding=q.tolist(), similarity_top_k=k, filters=filters)
            )
            scores = unit[passing] @ (q.astype(np.float64) / np.linalg.norm(q.astype(np.float64)))
            expect = [f"n{passing[i]}" for i in np.argsort(-scores, kind="stable")[:k]]
            assert result.ids == expect
            assert result.similarities == pytest.approx(np.sort(scores)[::-1][:k], abs=1e-5)
    finally:
        store.client.close()
