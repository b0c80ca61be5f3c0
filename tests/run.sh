#!/usr/bin/env bash
# Installs what the tests need, then runs every test of the project: the
# native tests of the core (doctest) and the Python suite (pytest) against the
# installed module, with the Dask cluster tests (the `distributed` extra) and
# the LangChain and LlamaIndex adapters (the `langchain` and `llamaindex` extras).
# Arguments go to pytest.
#
# Needs: a C++17 compiler, and Debian's doctest-dev (installed here with
# apt-get; the package index has no doctest). CMake and Ninja come from the
# package index with the `test` extra, since pip's own build keeps no copy.
set -euo pipefail
cd "$(dirname "$0")/.."

source tests/debian.sh
need_doctest
# The test tools at the versions of tests/constraints.txt; this also pins the
# build tools of pip's isolated build.
export PIP_CONSTRAINT="$PWD/tests/constraints.txt"
python3 -m pip install -q ".[test,distributed,langchain,llamaindex]"

# The CMake and Ninja just installed, wherever pip put their scripts.
tools="$(python3 -c 'import cmake, ninja; print(cmake.CMAKE_BIN_DIR + ":" + ninja.BIN_DIR)')"
PATH="$tools:$PATH"
build=build/native
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=(-G Ninja)  # an existing tree keeps its generator
cmake -S . -B "$build" "${generator[@]}" -DQUILLMAR_BUILD_MODULE=OFF -DQUILLMAR_BUILD_TESTS=ON \
      -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j 2
ctest --test-dir "$build" --output-on-failure

python3 -m pytest "$@"
