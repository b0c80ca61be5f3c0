import signal

import pytest

import quillmar_core as qc
from helpers import SMALL_DIMS, SMALL_QUERY, SMALL_VECTORS, exact_pairs, save_floats

# The tests of Ctrl-C send SIGINT to this process and to the command lines it
# starts. A shell that starts a job in the background without job control
# makes it ignore SIGINT, and children inherit that: Python's own handler is
# taken back (children then start with the default action, and install it).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def write_bin(tmp_path):
    """Writes float32 values (little-endian, no header) to tmp_path/name and returns the path."""

    def write(values, name="data.bin"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        save_floats(path, values)
        return path

    return write


@pytest.fixture(scope="module")
def small_file(tmp_path_factory):
    """The name (str) of a file of six 4-float vectors, shared by a test module."""
    return save_floats(tmp_path_factory.mktemp("small") / "v.bin", SMALL_VECTORS)


@pytest.fixture(scope="module")
def small_engine(small_file):
    """One engine over small_file, shared by a test module: tests that aim bad
    input at it take still_usable too."""
    return qc.VectorSearchEngine(small_file, SMALL_DIMS)


def _observable(engine):
    """Everything observable about an engine, and one search of each metric."""
    out = [
        engine.embeddings_ptr,
        engine.dimensions,
        engine.total_bytes,
        engine.embedding_floats,
        engine.total_vectors,
    ]
    for metric in (
        qc.SimilarityMetric.COSINE,
        qc.SimilarityMetric.EUCLIDEAN,
        qc.SimilarityMetric.DOT_PRODUCT,
    ):
        result = engine.vector_search(SMALL_QUERY, 10, metric, True)
        out.append(exact_pairs(result))
        out.append(result.diagnostics.similarity_metric_used)
    return out


@pytest.fixture
def still_usable(small_engine):
    """Checks that small_engine answers after the test exactly as before it."""
    before = _observable(small_engine)
    yield
    assert _observable(small_engine) == before
