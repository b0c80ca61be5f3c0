#!/usr/bin/env bash
# Sanitizer run: the native tests and the Python module are built with
# AddressSanitizer and UndefinedBehaviorSanitizer (CMake option
# QUILLMAR_SANITIZE), then the native tests and the whole Python suite run
# against them. Any sanitizer report fails the run, including one written by a
# subprocess that a test starts: every report goes to a file under
# build/asan/reports, and the run fails when that directory is not empty.
#
# Leak checking: on for the native tests; off inside the interpreter, whose own
# allocations at exit would drown the module's (descriptor, mapping and memory
# growth of the module are checked by tests/test_resources_and_faults.py
# instead).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/asan
reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"

source tests/debian.sh
need_doctest

libasan="$(gcc -print-file-name=libasan.so)"
if [ ! -e "$libasan" ]; then
  echo "sanitize.sh: gcc has no libasan ($libasan)" >&2
  exit 1
fi

# halt_on_error: the first report ends the process (UBSan is also built with
# -fno-sanitize-recover). allocator_may_return_null: an impossible allocation
# throws std::bad_alloc as in the normal build instead of aborting.
# handle_sigbus=0: the module has its own SIGBUS handler, which recovers bus
# errors in reads of a mapping and passes every other one on to what was
# installed before it. tests/test_resources_and_faults.py checks that a foreign
# SIGBUS ends the process exactly as without the module; ASan's handler would
# turn it into a report instead (and would stand in front of the module's
# handler in the native tests).
common_asan="halt_on_error=1:allocator_may_return_null=1:handle_sigbus=0:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

# --- native tests, leak checking on --------------------------------------
cmake -S . -B "$build/native" -DQUILLMAR_BUILD_MODULE=OFF -DQUILLMAR_BUILD_TESTS=ON \
      -DQUILLMAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build/native" -j 2
status=0
ASAN_OPTIONS="$common_asan:detect_leaks=1:log_path=$reports/asan-native" \
  ctest --test-dir "$build/native" --output-on-failure || status=$?

# --- Python module in its own venv, whole Python suite -----------------------
venv="$build/venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
export PIP_CONSTRAINT="$PWD/tests/constraints.txt"  # the pinned test tools
"$venv/bin/python" -m pip install -q \
  -C cmake.define.QUILLMAR_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
  -C build-dir="$build/module" ".[test]"

module="$("$venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("quillmar_core").origin)')"
if ! ldd "$module" | grep libasan > /dev/null; then  # no -q: ldd must not get SIGPIPE
  echo "sanitize.sh: $module is not instrumented" >&2
  exit 1
fi

# The interpreter is not instrumented, so the ASan runtime must be loaded
# first, and libstdc++ with it: ASan resolves the real __cxa_throw when it
# starts, before the module would bring libstdc++ in. PYTHONMALLOC=malloc
# routes Python objects through ASan's allocator too.
# The slow tests (the scan of a 16 GiB sparse file) are left to tests/run.sh:
# a file mapping has no ASan shadow, so the instrumented build checks nothing
# more there, and the scan costs a minute of page faults.
libstdcxx="$(gcc -print-file-name=libstdc++.so)"
LD_PRELOAD="$libasan $libstdcxx" PYTHONMALLOC=malloc \
ASAN_OPTIONS="$common_asan:detect_leaks=0:log_path=$reports/asan" \
  "$venv/bin/python" -m pytest -p no:cacheprovider -m "not slow" "$@" || status=$?

if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "=== $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize.sh: tests failed under the sanitizers (status $status)" >&2
  exit "$status"
fi
echo "sanitize.sh: no sanitizer reports"
