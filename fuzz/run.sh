#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, -fsanitize=fuzzer,address,undefined,
# still -ffp-contract=off) and runs each for a bounded time, starting from the
# seed corpus in fuzz/corpus/{search,open}. Fails on any crash, sanitizer report or
# mismatch (the targets abort on a mismatch).
#
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   targets to run (default "fuzz_search fuzz_open")
#   FUZZ_SEED      libFuzzer's random seed (default 1, so a run can be repeated)
#
# New inputs found during a run go to build/fuzz/corpus/<target>, not into the
# repository; a crashing input is written to build/fuzz/ and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
targets="${FUZZ_TARGETS:-fuzz_search fuzz_open}"
seed="${FUZZ_SEED:-1}"

# clang with libFuzzer, from Debian's packages (clang-14 on bookworm).
have_libfuzzer() {
  command -v "$1" > /dev/null &&
    compgen -G "$("$1" -print-resource-dir)/lib/linux/libclang_rt.fuzzer-*.a" > /dev/null
}
clangxx=""
for c in clang++ clang++-14; do
  if have_libfuzzer "$c"; then clangxx="$c"; break; fi
done
if [ -z "$clangxx" ]; then
  source tests/debian.sh
  debian_install clang-14 libclang-rt-14-dev
  clangxx=clang++-14
fi

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUILLMAR_FUZZ=ON -DQUILLMAR_BUILD_MODULE=OFF -DQUILLMAR_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j 2 --target $targets

# Scratch files of the targets live here and go away with the run.
scratch="$(mktemp -d "${FUZZ_SCRATCH:-/tmp}/quillmar-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for target in $targets; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  log="$build/$target.log"
  echo "== $target: ${seconds} s"
  if TMPDIR="$scratch" "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
       -artifact_prefix="$build/$target-" -print_final_stats=1 \
       -seed="$seed" "$corpus" "fuzz/corpus/${target#fuzz_}" > "$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$log" || true
    grep -E '#[0-9]+.*(cov|ft):' "$log" | tail -n 1 || true
  else
    status=1
    echo "== $target FAILED; last lines of $log:"
    tail -n 60 "$log"
  fi
done
exit "$status"
