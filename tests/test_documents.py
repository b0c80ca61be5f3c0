"""Collection documents: storage beside the rows through add, delete and
compaction, BM25 text search and its filters, hybrid fusion, embedding
functions, and the command line's --documents and --text."""

import json
import os
import sqlite3
import subprocess
import sys
import zlib

import numpy as np
import pytest

from quillmar import Collection, SimilarityMetric
from quillmar.embed import embed_texts

DIMS = 8
WORDS = "apple banana cherry delta echo fox golf hotel india juliet kilo lima".split()


class FakeEmbedding:
    """A deterministic embedding: the sum of one fixed random vector per word."""

    def __init__(self, dims=DIMS, name="fake-words"):
        self.dims = dims
        self.name = name
        self.calls = []

    def settings(self):
        return {"kind": "fake", "model": self.name}

    def __call__(self, texts):
        self.calls.append(len(texts))
        out = np.zeros((len(texts), self.dims), np.float32)
        for row, text in enumerate(texts):
            for word in text.lower().split():
                out[row] += np.random.default_rng(zlib.crc32(word.encode())).standard_normal(self.dims)
        return out


def corpus(n, seed=0):
    rng = np.random.default_rng(seed)
    return [" ".join(rng.choice(WORDS, size=int(rng.integers(3, 12)))) for _ in range(n)]


def index_matches_rows(path):
    """The FTS5 index agrees with the documents table (its own integrity
    check), and the documents belong to live rows only."""
    with Collection(path) as c:
        live = set(c.snapshot().live_ids().tolist())
    db = sqlite3.connect(os.path.join(path, "catalog.sqlite"))
    try:
        db.execute("INSERT INTO documents_fts (documents_fts, rank) VALUES ('integrity-check', 1)")
        ids = {row[0] for row in db.execute("SELECT id FROM documents")}
    finally:
        db.close()
    assert ids <= live
    return ids


@pytest.fixture
def filled(tmp_path):
    path = str(tmp_path / "c")
    texts = corpus(300)
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((300, DIMS)).astype(np.float32)
    with Collection.create(path, DIMS, metadata={"n": "integer"}) as c:
        c.add(vectors[:200], metadata={"n": list(range(200))}, documents=texts[:200])
        c.add(vectors[200:], metadata={"n": list(range(200, 300))}, documents=texts[200:])
    return path, texts, vectors


def test_documents_follow_rows_through_add_delete_and_compaction(tmp_path):
    path = str(tmp_path / "c")
    with Collection.create(path, DIMS) as c:
        vectors = np.eye(DIMS, dtype=np.float32)
        c.add(vectors[:4], documents=["apple pie", None, "banana split", "apple banana"])
        c.add(vectors[4:6])  # no documents at all
        c.add(vectors[6:], ids=[100, 101], documents=["cherry", "apple again"])
        assert c.documents([0, 1, 2, 3, 4, 100, 101]) == [
            "apple pie",
            None,
            "banana split",
            "apple banana",
            None,
            "cherry",
            "apple again",
        ]
        assert c.delete([0, 3]) == 2
        assert c.search_text("apple")[0].tolist() == [101]
        with pytest.raises(KeyError):
            c.documents([0])
        c.compact()
        assert c.documents([2, 100, 101]) == ["banana split", "cherry", "apple again"]
        assert sorted(c.search_text("apple banana cherry")[0].tolist()) == [2, 100, 101]
    assert index_matches_rows(path) == {2, 100, 101}
    with Collection(path) as reader:  # another connection sees the same
        assert reader.documents([101]) == ["apple again"]
        assert reader.search_text("cherry")[0].tolist() == [100]


@pytest.mark.parametrize(
    "documents, error",
    [
        ("one text", TypeError),
        (["a", "b"], ValueError),  # three rows
        (["a", 2, "c"], TypeError),
    ],
)
def test_bad_documents_write_nothing(tmp_path, documents, error):
    with Collection.create(str(tmp_path / "c"), DIMS) as c:
        with pytest.raises(error):
            c.add(np.ones((3, DIMS), np.float32), documents=documents)
        assert len(c) == 0


def test_search_text_order_ties_and_truncation(tmp_path):
    with Collection.create(str(tmp_path / "c"), DIMS) as c:
        # Identical texts under ids given in descending order: equal scores, ascending ids.
        c.add(np.ones((3, DIMS), np.float32), ids=[30, 20, 10], documents=["delta echo"] * 3)
        c.add(np.ones((3, DIMS), np.float32), ids=[1, 2, 3], documents=["delta delta delta", "echo", "fox"])
        ids, scores = c.search_text("delta echo", k=10)
        assert scores.dtype == np.float64 and bool(np.all(scores > 0))
        assert bool(np.all(np.diff(scores) <= 0))
        tied = [i for i, s in zip(ids.tolist(), scores.tolist()) if s == scores[ids.tolist().index(10)]]
        assert tied == [10, 20, 30]
        assert 3 not in ids.tolist()
        top2 = c.search_text("delta echo", k=2)
        assert top2[0].tolist() == ids[:2].tolist() and top2[1].tolist() == scores[:2].tolist()
        assert c.search_text("zulu")[0].size == 0
        assert c.search_text("   ")[0].size == 0


@pytest.mark.parametrize(
    "text",
    ['"', 'apple"', "AND", "apple AND", "NEAR(apple", "apple*", "text:apple", "-apple", "^apple", "(", "a'b"],
)
def test_plain_words_never_fail(filled, text):
    path, _, _ = filled
    with Collection(path) as c:
        ids, scores = c.search_text(text)
        assert ids.shape == scores.shape


def test_fts5_syntax_on_request(filled):
    path, texts, _ = filled
    with Collection(path) as c:
        ids, _ = c.search_text("apple NOT banana", k=300, syntax="fts5")
        expected = [i for i, t in enumerate(texts) if "apple" in t.split() and "banana" not in t.split()]
        assert sorted(ids.tolist()) == expected
        with pytest.raises(ValueError, match="syntax error"):
            c.search_text("apple AND", syntax="fts5")
        with pytest.raises(ValueError, match="syntax must be"):
            c.search_text("apple", syntax="sql")


@pytest.mark.parametrize(
    "tokenizer, query, matches",
    [
        ("unicode61", "running", [0]),
        ("unicode61", "run", []),
        ("porter", "run", [0, 1]),
        ("trigram", "unni", [0]),
        ("unicode61", "café", [2, 3]),  # diacritics folded
    ],
)
def test_tokenizers(tmp_path, tokenizer, query, matches):
    path = str(tmp_path / "c")
    with Collection.create(path, DIMS, tokenizer=tokenizer) as c:
        c.add(np.ones((4, DIMS)), documents=["Running fast", "he runs", "cafe noir", "Café au lait"])
        assert sorted(c.search_text(query)[0].tolist()) == matches
    with Collection(path) as c:
        assert c.tokenizer == tokenizer


def test_bad_tokenizer(tmp_path):
    with pytest.raises(ValueError, match="tokenizer must be one of"):
        Collection.create(str(tmp_path / "c"), DIMS, tokenizer="icu")
    assert not os.path.exists(tmp_path / "c")


WHERE_DOCUMENT = [
    ({"$contains": "apple"}, lambda t: "apple" in t),
    ({"$not_contains": "apple"}, lambda t: "apple" not in t),
    ({"$and": [{"$contains": "apple"}, {"$contains": "kilo"}]}, lambda t: "apple" in t and "kilo" in t),
    ({"$or": [{"$contains": "lima"}, {"$contains": "golf"}]}, lambda t: "lima" in t or "golf" in t),
]


@pytest.mark.parametrize("where_document, keep", WHERE_DOCUMENT)
def test_filters_in_every_search(filled, where_document, keep):
    path, texts, vectors = filled
    allowed = {i for i, t in enumerate(texts) if keep(t) and i % 3 != 0}
    where = "n % 3 != 0"
    with Collection(path) as c:
        full_ids, full_scores = c.search_text("apple golf", k=300)
        ids, scores = c.search_text("apple golf", k=7, where=where, where_document=where_document)
        expected = [(i, s) for i, s in zip(full_ids.tolist(), full_scores.tolist()) if i in allowed][:7]
        assert list(zip(ids.tolist(), scores.tolist())) == expected

        q = vectors[5]
        vids, vscores = c.search(q, 300, where=where, where_document=where_document)
        assert set(vids[vids >= 0].tolist()) == allowed
        all_ids, all_scores = c.search(q, 300)
        kept = [(i, s) for i, s in zip(all_ids.tolist(), all_scores.tolist()) if i in allowed]
        assert list(zip(vids.tolist(), vscores.tolist()))[: len(kept)] == kept

        lims, rids, _ = c.range_search(q[None], -1e30, where=where, where_document=where_document)
        assert set(rids.tolist()) == allowed

        hids, _ = c.hybrid_search("apple golf", q, k=20, where=where, where_document=where_document)
        assert set(hids.tolist()) <= allowed


def test_where_document_errors(filled):
    path, _, _ = filled
    with Collection(path) as c:
        for bad, error in [
            ({"$contains": 3}, TypeError),
            ({"$like": "a"}, ValueError),
            ({"$and": []}, ValueError),
            ("apple", ValueError),
        ]:
            with pytest.raises(error):
                c.search_text("apple", where_document=bad)


def expected_fusion(vector, text, k, fusion, rrf_k=60.0, weight=0.5, larger_better=True):
    """The fusion of the docs, written out plainly."""
    (vids, vscores), (tids, tscores) = vector, text

    def scaled(s, larger):
        s = np.asarray(s, np.float64)
        lo, hi = s.min(), s.max()
        if not hi > lo:
            return [1.0] * len(s)
        return list((s - lo) / (hi - lo) if larger else (hi - s) / (hi - lo))

    fused, vrank, trank = {}, {}, {}
    if fusion == "rrf":
        vparts = [1.0 / (rrf_k + r + 1) for r in range(len(vids))]
        tparts = [1.0 / (rrf_k + r + 1) for r in range(len(tids))]
    else:
        vparts = [weight * x for x in scaled(vscores, larger_better)] if len(vids) else []
        tparts = [(1.0 - weight) * x for x in scaled(tscores, True)] if len(tids) else []
    for r, (i, p) in enumerate(zip(vids, vparts)):
        fused[int(i)] = p
        vrank[int(i)] = r
    for r, (i, p) in enumerate(zip(tids, tparts)):
        fused[int(i)] = fused.get(int(i), 0.0) + p
        trank[int(i)] = r
    big = 10**9
    order = sorted(fused, key=lambda i: (-fused[i], vrank.get(i, big), trank.get(i, big), i))[:k]
    return order, [fused[i] for i in order]


@pytest.mark.parametrize(
    "fusion, options, metric",
    [
        ("rrf", {}, SimilarityMetric.DOT_PRODUCT),
        ("rrf", {"rrf_k": 1.0}, SimilarityMetric.COSINE),
        ("weighted", {"weight": 0.3}, SimilarityMetric.DOT_PRODUCT),
        ("weighted", {"weight": 0.7}, SimilarityMetric.EUCLIDEAN),
    ],
)
def test_hybrid_fusion_formula_and_determinism(filled, fusion, options, metric):
    path, _, vectors = filled
    q = vectors[17] + 0.1
    with Collection(path) as c:
        vector = c.search(q, 40, metric=metric)
        text = c.search_text("banana hotel", k=30)
        want_ids, want_scores = expected_fusion(
            vector, text, 15, fusion, larger_better=metric != SimilarityMetric.EUCLIDEAN, **options
        )
        runs = [
            c.hybrid_search(
                "banana hotel",
                q,
                15,
                depth=40,
                text_depth=30,
                fusion=fusion,
                metric=metric,
                threads=t,
                **options,
            )
            for t in (1, 2, 5)
        ]
    for ids, scores in runs:
        assert ids.tolist() == want_ids
        assert scores.dtype == np.float64
        assert scores.tobytes() == np.array(want_scores, np.float64).tobytes()


def test_hybrid_ties_by_vector_rank_then_text_rank(tmp_path):
    with Collection.create(str(tmp_path / "c"), 2) as c:
        # Row 0 is the vector side's first and absent from the text side;
        # row 1 is the text side's first and absent from the vector side.
        c.add(np.array([[1.0, 0.0], [0.0, 0.0]]), documents=["nothing here", "zulu"])
        ids, scores = c.hybrid_search("zulu", np.array([1.0, 0.0]), 5, depth=1)
        assert ids.tolist() == [0, 1] and scores[0] == scores[1] == 1.0 / 61


@pytest.mark.parametrize(
    "options, error",
    [
        ({"fusion": "max"}, ValueError),
        ({"rrf_k": -1}, ValueError),
        ({"weight": 1.5}, ValueError),
        ({"weight": "half"}, TypeError),
        ({"depth": -1}, ValueError),
    ],
)
def test_hybrid_bad_options(filled, options, error):
    path, _, vectors = filled
    with Collection(path) as c:
        with pytest.raises(error):
            c.hybrid_search("apple", vectors[0], 5, **options)


def test_embedding_function_on_add_and_search(tmp_path):
    path = str(tmp_path / "c")
    texts = corpus(50, seed=3)
    fake = FakeEmbedding()
    with Collection.create(path, DIMS, embedding=fake) as c:
        ids = c.add(documents=texts)
        assert c.documents(ids) == texts
        np.testing.assert_array_equal(c.get(ids), fake(texts))
        by_text = c.search("apple kilo", 5)
        by_vector = c.search(fake(["apple kilo"])[0], 5)
        assert by_text[0].tolist() == by_vector[0].tolist()
        hybrid = c.hybrid_search("apple kilo", k=5)
        assert hybrid[0].tolist() == c.hybrid_search("apple kilo", fake(["apple kilo"])[0], k=5)[0].tolist()
    # The settings were recorded: the same function is accepted, another is refused,
    # and one this version cannot rebuild must be passed.
    with Collection(path, embedding=FakeEmbedding()) as c:
        assert c.search("apple kilo", 5)[0].tolist() == by_text[0].tolist()
    with pytest.raises(ValueError, match="created with the embedding function"):
        Collection(path, embedding=FakeEmbedding(name="other"))
    with Collection(path) as c:
        with pytest.raises(ValueError, match="pass it when opening"):
            c.search("apple", 5)


def test_embedding_errors(tmp_path):
    with Collection.create(str(tmp_path / "c"), DIMS, embedding=FakeEmbedding(dims=DIMS + 1)) as c:
        with pytest.raises(ValueError, match="vectors of 9 values, but the collection's vectors have 8"):
            c.add(documents=["apple"])
        assert len(c) == 0
    with Collection.create(str(tmp_path / "d"), DIMS) as c:
        with pytest.raises(ValueError, match="no embedding function"):
            c.add(documents=["apple"])
        with pytest.raises(TypeError, match="needs vectors"):
            c.add()
    with Collection.create(str(tmp_path / "e"), DIMS, embedding=lambda texts: np.ones((1, DIMS))) as c:
        with pytest.raises(ValueError, match="one row per text"):
            c.add(documents=["a", "b"])


def test_embed_texts_batches_and_progress(capsys):
    fake = FakeEmbedding()
    texts = corpus(600, seed=4)
    out = embed_texts(fake, texts, DIMS, progress=True)
    np.testing.assert_array_equal(out, fake(texts))
    assert fake.calls[:3] == [256, 256, 88]
    assert "embedding" in capsys.readouterr().err


def test_a_collection_made_before_documents_gets_them(tmp_path):
    path = str(tmp_path / "c")
    with Collection.create(path, DIMS) as c:
        c.add(np.ones((2, DIMS)))
    db = sqlite3.connect(os.path.join(path, "catalog.sqlite"))
    with db:
        db.execute("DROP TRIGGER documents_delete")
        db.execute("DROP TABLE documents_fts")
        db.execute("DROP TABLE documents")
        db.execute("DELETE FROM collection WHERE key = 'tokenizer'")
    db.close()
    with Collection(path, mode="w") as c:
        assert c.documents([0, 1]) == [None, None]
        assert c.search_text("apple")[0].size == 0
        c.add(np.ones((1, DIMS)), documents=["apple"])
        assert c.search_text("apple")[0].tolist() == [2]
        assert c.tokenizer == "unicode61"
    assert index_matches_rows(path) == {2}


def run_cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "quillmar", *args], capture_output=True, text=True, timeout=120
    )


@pytest.mark.parametrize("layout", ["lines", "jsonl"])
def test_cli_documents_and_text_search(tmp_path, layout):
    path = str(tmp_path / "c")
    texts = ["apple pie", "banana split", "apple and banana"]
    vectors = np.eye(3, DIMS, dtype=np.float32)
    np.save(tmp_path / "v.npy", vectors)
    source = tmp_path / ("docs.txt" if layout == "lines" else "docs.jsonl")
    if layout == "lines":
        source.write_text("\n".join(texts) + "\n")
    else:
        source.write_text("\n".join(json.dumps({"text": t}) for t in texts) + "\n")
    assert run_cli("create", path, "-d", str(DIMS)).returncode == 0
    done = run_cli("add", path, str(tmp_path / "v.npy"), "--documents", str(source))
    assert done.returncode == 0, done.stderr
    with Collection(path) as c:
        assert c.documents([0, 1, 2]) == texts
    found = run_cli("search", path, "--text", "banana", "-k", "5", "--json")
    assert found.returncode == 0, found.stderr
    with Collection(path) as c:
        ids, scores = c.search_text("banana", 5)
    assert json.loads(found.stdout) == {"ids": ids.tolist(), "scores": scores.tolist()}
    assert sorted(ids.tolist()) == [1, 2]
    hybrid = run_cli(
        "search", path, "--text", "banana", "--query", ",".join(["1"] + ["0"] * (DIMS - 1)), "--json"
    )
    assert hybrid.returncode == 0, hybrid.stderr
    with Collection(path) as c:
        ids, _ = c.hybrid_search("banana", np.eye(1, DIMS)[0], 10)
    assert json.loads(hybrid.stdout)["ids"] == ids.tolist()


def test_cli_documents_count_must_match(tmp_path):
    path = str(tmp_path / "c")
    np.save(tmp_path / "v.npy", np.eye(3, DIMS, dtype=np.float32))
    (tmp_path / "docs.txt").write_text("one\ntwo\n")
    assert run_cli("create", path, "-d", str(DIMS)).returncode == 0
    done = run_cli("add", path, str(tmp_path / "v.npy"), "--documents", str(tmp_path / "docs.txt"))
    assert done.returncode != 0 and "documents" in done.stderr
    with Collection(path) as c:
        assert len(c) == 0


@pytest.fixture(scope="module")
def real_model():
    """all-MiniLM-L6-v2 through sentence-transformers, where it is installed
    and the model downloads; the test skips otherwise."""
    pytest.importorskip("sentence_transformers")
    from quillmar.embed import SentenceTransformerEmbedding

    model = SentenceTransformerEmbedding()
    try:
        model(["warm up"])
    except Exception as error:  # no network, no cache, no such model
        pytest.skip(f"the model does not load here: {error}")
    return model


@pytest.mark.model
def test_sentence_transformer_is_recorded_and_rebuilt(tmp_path, real_model):
    path = str(tmp_path / "c")
    texts = ["The cat sleeps on the sofa.", "Stock markets fell sharply today.", "A kitten naps in the sun."]
    with Collection.create(path, real_model.dims, embedding=real_model) as c:
        c.add(documents=texts)
    with Collection(path) as c:  # no embedding passed: the recorded model
        assert c.embedding.settings() == real_model.settings()
        ids, scores = c.search("a sleeping cat", 3, metric=SimilarityMetric.COSINE)
        np.testing.assert_array_equal(
            scores, c.search(real_model(["a sleeping cat"])[0], 3, metric="cosine")[1]
        )
        assert ids[-1] == 1
    from quillmar.embed import SentenceTransformerEmbedding

    with pytest.raises(ValueError, match="created with the embedding function"):
        Collection(path, embedding=SentenceTransformerEmbedding("sentence-transformers/all-mpnet-base-v2"))


@pytest.mark.model
def test_documents_example_runs(real_model):
    proc = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(__file__), "..", "examples", "documents.py")],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    sections = {}
    for block in proc.stdout.split("\n\n")[1:]:
        title, *lines = block.strip().splitlines()
        sections[title] = lines
    keywords = sections["by keywords (BM25):"]
    assert len(keywords) == 2 and all("E42" in line for line in keywords)
    filtered = sections["hybrid, topic = computing:"]
    assert len(filtered) == 3 and all("[computing]" in line for line in filtered)
    assert "E42" in filtered[0]
    assert "ids [4]" in proc.stdout


def test_pruned_text_search_equals_scoring_every_match(tmp_path, monkeypatch):
    """Several words skip the matches that cannot be among the best k; the
    result must be that of scoring every match (the same OR query in FTS5
    syntax, which is never pruned), with and without filters."""
    from quillmar.collection import _documents

    rng = np.random.default_rng(5)
    vocabulary = [f"w{i}" for i in range(400)]
    weights = 1.0 / np.arange(1, 401) ** 1.1
    weights /= weights.sum()
    texts = [" ".join(rng.choice(vocabulary, size=int(rng.integers(5, 30)), p=weights)) for _ in range(3000)]
    pruned = []
    real = _documents._pruned

    def spy(*args):
        found = real(*args)
        pruned.append(found is not None)
        return found

    monkeypatch.setattr(_documents, "_pruned", spy)
    with Collection.create(str(tmp_path / "c"), 2, metadata={"n": "integer"}) as c:
        c.add(np.ones((3000, 2)), metadata={"n": list(range(3000))}, documents=texts)
        for trial in range(60):
            words = list(rng.choice(vocabulary, size=int(rng.integers(2, 5)), p=weights))
            text = " ".join(words)
            k = int(rng.choice([1, 3, 10, 50]))
            where = None if trial % 2 else "n % 4 = 1"
            everything = " OR ".join(f'"{w}"' for w in words)
            want = c.search_text(everything, k, syntax="fts5", where=where)
            got = c.search_text(text, k, where=where)
            assert got[0].tolist() == want[0].tolist()
            assert got[1].tobytes() == want[1].tobytes()
    assert any(pruned) and not all(pruned)


# --- SIGKILL during writes with documents ----------------------------------------


def _doc_plan(rng, state, next_id, count):
    """``count`` operations (add of new ids, upsert of old and new ones, all
    with documents) and the state ({id: (vector, text)}) after each."""
    ops, states = [], []
    version = int(rng.integers(1 << 30))
    for _ in range(count):
        state = dict(state)
        n = int(rng.integers(1, 30))
        if state and rng.random() < 0.5:
            old = rng.choice(sorted(state), min(len(state), n // 2 + 1), replace=False).tolist()
            ids = old + list(range(next_id, next_id + n - len(old)))
            kind = "upsert"
        else:
            ids = list(range(next_id, next_id + n))
            kind = "add"
        next_id = max([next_id] + [i + 1 for i in ids])
        vectors = rng.standard_normal((len(ids), DIMS)).astype(np.float32)
        version += 1
        texts = [f"t{i}v{version} " + " ".join(rng.choice(WORDS, 5)) for i in ids]
        for i, v, t in zip(ids, vectors, texts):
            state[i] = (v.tobytes(), t)
        ops.append((kind, vectors, np.array(ids, np.int64), texts))
        states.append(state)
    return ops, states, next_id


def _run_doc_ops(path, ops, progress_fd):
    c = Collection(path, "w")
    for kind, vectors, ids, texts in ops:
        if kind == "add":
            c.add(vectors, ids=ids, documents=texts)
        else:
            c.upsert(vectors, ids, documents=texts)
        os.write(progress_fd, b"x")
    c.close()


def _doc_state(path):
    with Collection(path) as c:
        ids = c.snapshot().live_ids().copy()
        if not len(ids):
            return {}
        vectors = c.get(ids)
        texts = c.documents(ids)
        state = {int(i): (v.tobytes(), t) for i, v, t in zip(ids, vectors, texts)}
        # The index finds each row by its own word, and only it.
        for i in list(state)[:: max(1, len(state) // 10)]:
            word = state[i][1].split()[0]
            assert c.search_text(word, 5)[0].tolist() == [i]
    return state


def _fork_ops(path, ops):
    import warnings

    read_fd, write_fd = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
        pid = os.fork()
    if pid == 0:
        try:
            os.close(read_fd)
            _run_doc_ops(path, ops, write_fd)
        finally:
            os._exit(0)
    os.close(write_fd)
    return pid, read_fd


def _read_all(fd):
    done = 0
    while True:
        chunk = os.read(fd, 64)
        if not chunk:
            break
        done += len(chunk)
    os.close(fd)
    return done


def _doc_kill_test(tmp_path, rounds):
    import signal
    import time

    rng = np.random.default_rng(21)
    # The kills are spread over the time a round takes on this machine.
    timing = str(tmp_path / "timing")
    Collection.create(timing, DIMS).close()
    seconds, state, next_id = [], {}, 0
    for _ in range(3):
        ops, states, next_id = _doc_plan(rng, state, next_id, 6)
        start = time.monotonic()
        pid, fd = _fork_ops(timing, ops)
        os.waitpid(pid, 0)
        _read_all(fd)
        seconds.append(time.monotonic() - start)
        state = states[-1]
    window = sorted(seconds)[1]

    path = str(tmp_path / "c")
    Collection.create(path, DIMS).close()
    state, next_id, inside = {}, 0, 0
    for _ in range(rounds):
        ops, after, next_id = _doc_plan(rng, state, next_id, 6)
        candidates = [state] + after
        pid, fd = _fork_ops(path, ops)
        time.sleep(float(rng.uniform(0, window)))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        done = _read_all(fd)
        found = _doc_state(path)
        matches = [i for i in (done, done + 1) if i < len(candidates) and candidates[i] == found]
        assert matches, f"state after a kill is none of those of ops {done} and {done + 1}"
        inside += matches[-1] < len(ops)
        state = candidates[matches[-1]]
        with Collection(path, "w"):  # the next writer cleans up
            pass
        assert index_matches_rows(path) == set(state)
    assert inside >= rounds // 8, (inside, rounds, window)


def test_sigkill_during_adds_and_upserts_with_documents(tmp_path):
    """A writer killed at random points of add and upsert with documents
    leaves every operation that returned, the one under way whole or absent,
    and texts, vectors and the text index in agreement."""
    _doc_kill_test(tmp_path, 30)


@pytest.mark.slow
def test_sigkill_during_adds_and_upserts_with_documents_200_times(tmp_path):
    _doc_kill_test(tmp_path, 200)


def test_update_and_upsert_keep_texts_and_index_right(tmp_path):
    path = str(tmp_path / "c")
    with Collection.create(path, DIMS, metadata={"n": "integer"}) as c:
        c.add(np.ones((3, DIMS)), metadata={"n": [0, 1, 2]}, documents=["apple", "banana", "cherry"])
        c.update([0], np.zeros((1, DIMS)))  # new vector: the text stays
        c.update([1], documents=["kilo"])  # new text in place
        c.update([2], metadata={"n": [20]}, documents=[None])  # both in place; the text removed
        c.upsert(np.ones((2, DIMS)), [0, 7], documents=["lima", "golf"])
        assert c.documents([0, 1, 2, 7]) == ["lima", "kilo", None, "golf"]
        assert c.search_text("apple banana cherry")[0].size == 0
        assert c.search_text("kilo lima golf", 5)[0].tolist() == sorted([0, 1, 7], key=lambda i: i)
        np.testing.assert_array_equal(c.get([0]), np.ones((1, DIMS), np.float32))
    assert index_matches_rows(path) == {0, 1, 7}
