# Type-checker probes for quillmar_core-stubs, checked by tests/test_typing_and_examples.py
# with `mypy --strict`. A line ending in "# E: <code>" must get exactly that
# mypy error; every other line must check cleanly. Never executed.
from typing import assert_type

from quillmar_core import Diagnostics, Match, SearchResult, SimilarityMetric, VectorSearchEngine


def probe(engine: VectorSearchEngine, query: list[float]) -> None:
    result = engine.vector_search(query)
    assert_type(result, SearchResult)
    assert_type(engine.vector_search(query, 5, SimilarityMetric.COSINE, True), SearchResult)
    assert_type(
        engine.vector_search(
            query=(1, 2.5),
            max_results=0,
            similarity_metric=SimilarityMetric.EUCLIDEAN,
            show_diagnostics=False,
        ),
        SearchResult,
    )
    engine.vector_search(x for x in query)  # any iterable of numbers
    assert_type(result.matches, list[Match])
    assert_type(result.diagnostics, Diagnostics)
    assert_type(result.matches[0].index, int)
    assert_type(result.matches[0].score, float)
    assert_type(result.diagnostics.search_time, float)
    assert_type(result.diagnostics.total_vectors, int)
    assert_type(result.diagnostics.vectors_per_second, float)
    assert_type(result.diagnostics.similarity_metric_used, str | None)
    assert_type(engine.embeddings_ptr, float)
    assert_type(engine.dimensions + engine.total_bytes + engine.embedding_floats + engine.total_vectors, int)

    # Read-write record fields.
    result.matches = result.matches[::-1]
    result.matches = (m for m in result.matches)
    result.diagnostics = result.diagnostics
    result.diagnostics.similarity_metric_used = "custom"
    result.diagnostics.similarity_metric_used = None
    result.matches[0].score = 1.5
    result.matches[0].index = 3

    # The metric: a pybind11 enumeration, not enum.Enum.
    metric = SimilarityMetric(0)
    assert_type(metric.value, int)
    assert_type(metric.name, str)
    assert_type(int(metric) + [0, 1, 2][metric], int)
    assert_type(metric == 0, bool)
    assert_type(SimilarityMetric.__members__, dict[str, SimilarityMetric])
    assert_type(hash(metric), int)
    assert_type(metric.__getstate__(), int)
    metric.__setstate__(1)

    # What the module refuses at run time, the stubs refuse too.
    engine.dimensions = 3  # E: misc
    engine.embeddings_ptr = 0.0  # E: misc
    metric.value = 1  # E: misc
    engine.vector_search(query, similarity_metric=0)  # E: arg-type
    engine.vector_search(query, max_results=2.0)  # E: arg-type
    engine.vector_search("1234")  # E: arg-type
    engine.vector_search(query, top_k=3)  # E: call-arg
    SimilarityMetric.COSINE < SimilarityMetric.EUCLIDEAN  # E: operator
    SimilarityMetric(1.0)  # E: arg-type
    VectorSearchEngine(7, 4)  # E: arg-type
    VectorSearchEngine("data.bin", 4.0)  # E: arg-type
    result.matches[0].index = "3"  # E: assignment
    result.matches = [1, 2]  # E: list-item
    result.extra = 1  # E: attr-defined
