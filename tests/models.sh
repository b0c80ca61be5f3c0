#!/usr/bin/env bash
# The tests that load a pretrained model (marked `model`): the examples that
# embed with all-MiniLM-L6-v2 (the packaged copy of examples/semantic_search.py,
# and the one that examples/documents.py, examples/langchain_rag.py and
# examples/llama_index_query.py load by name from the Hugging Face hub), and
# quillmar.embed's SentenceTransformerEmbedding. They need torch and
# sentence-transformers (the `embed` and `examples` extras), which the test
# command leaves out: on x86-64 Linux the package index's torch wheel is the
# CUDA build, gigabytes with its CUDA packages. Where torch's CPU build is at
# hand (a local wheel, or PyTorch's CPU index as the README says) this installs
# it; a test whose model cannot be downloaded here skips and says why.
# Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

export PIP_CONSTRAINT="$PWD/tests/constraints.txt"
python3 -m pip install -q ".[test,embed,examples,langchain,llamaindex]"
python3 -m pytest -p no:cacheprovider -m model "$@"
