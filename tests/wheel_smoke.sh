#!/usr/bin/env bash
# Builds the wheel as a user would (`pip wheel .`, isolated build), checks what
# it holds, installs it into a fresh virtual environment with nothing else, and
# runs an import-and-search smoke test there, away from the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 -m pip wheel . --no-deps -w "$work/dist" -q
wheel=$(ls "$work"/dist/quillmar-*.whl)
echo "built $(basename "$wheel")"

python3 - "$wheel" <<'PY'
import sys, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
assert "quillmar_core-stubs/__init__.pyi" in names, sorted(names)
assert not any(n.endswith("py.typed") for n in names), "the stub-only package must not be partial"
modules = [n for n in names if n.startswith("quillmar_core.") and n.endswith(".so")]
assert len(modules) == 1, sorted(names)
print("wheel holds", modules[0], "and quillmar_core-stubs/__init__.pyi")
PY

python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index "$wheel"
cd "$work"
"$work/venv/bin/python" - <<'PY'
import importlib.metadata, os, struct, sys, tempfile
import quillmar_core as q

assert q.__doc__ == "Quillmar Vector Search Engine"
assert sorted(n for n in vars(q) if not n.startswith("__")) == [
    "Diagnostics", "Match", "SearchResult", "SimilarityMetric", "VectorSearchEngine"]
assert q.__file__.startswith(sys.prefix), q.__file__  # the installed copy, not a build tree
files = {str(f) for f in importlib.metadata.files("quillmar")}
assert "quillmar_core-stubs/__init__.pyi" in files

vectors = [[1.0, 0.0, 0.0], [0.0, 2.0, 0.0], [3.0, 4.0, 0.0], [-1.0, -1.0, -1.0]]
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "smoke.bin")
    with open(path, "wb") as f:
        for v in vectors:
            f.write(struct.pack("<3f", *v))
    engine = q.VectorSearchEngine(path, 3)
    assert (engine.total_vectors, engine.total_bytes, engine.embeddings_ptr) == (4, 48, 1.0)
    dot = engine.vector_search([1.0, 1.0, 0.0], 2)
    assert [(m.index, m.score) for m in dot.matches] == [(2, 7.0), (1, 2.0)]
    l2 = engine.vector_search([3.0, 4.0, 0.0], 1, q.SimilarityMetric.EUCLIDEAN, True)
    assert [(m.index, m.score) for m in l2.matches] == [(2, 0.0)]
    assert l2.diagnostics.similarity_metric_used == "Euclidean Distance"
    assert l2.diagnostics.total_vectors == 4
    try:
        engine.vector_search([1.0, 2.0])
    except ValueError as e:
        assert str(e) == "Query size (2) does not match engine dimensions (3).", e
    else:
        raise AssertionError("a short query was accepted")
    del engine
print("wheel smoke test passed:", q.__file__)
PY
