#!/usr/bin/env bash
# ThreadSanitizer run: the native tests of the threaded search
# (tests/native/test_threaded_search.cpp: every row against the single-query
# search, threads 1-3, every variant) and of the per-thread read guards of
# mapped files (the guard cases of tests/native/test_mapped_reads.cpp) and of
# the pipelined filtered batches (tests/native/test_selected_search.cpp) and
# the pipeline itself (tests/native/test_block_pipeline.cpp), built
# with -fsanitize=thread. Any data race report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

source tests/debian.sh
need_doctest

build=build/tsan
cmake -S . -B "$build" -DQUILLMAR_BUILD_MODULE=OFF -DQUILLMAR_BUILD_TESTS=ON \
      -DQUILLMAR_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j 2
# handle_sigbus=0: the guard tests raise bus errors on purpose, for the
# module's own handler, which ThreadSanitizer's would take over.
TSAN_OPTIONS="halt_on_error=1:exitcode=66:handle_sigbus=0" \
  "$build/tests/native/quillmar_native_tests" -tc="*threaded*,*guard*,*batch of selected*,*pipeline*"
