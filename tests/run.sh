#!/usr/bin/env bash
# Installs what the tests need, then runs every test of the project: the
# native tests of the core (doctest, from Debian's packages) and the Python
# suite (pytest) against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/doctest/doctest.h ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq doctest-dev
fi
python3 -m pip install -q ".[test]"

cmake -S . -B build/native -DQUILLMAR_BUILD_MODULE=OFF -DQUILLMAR_BUILD_TESTS=ON \
      -DCMAKE_BUILD_TYPE=Release
cmake --build build/native -j 2
ctest --test-dir build/native --output-on-failure

python3 -m pytest "$@"
