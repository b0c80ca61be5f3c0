#!/usr/bin/env bash
# The aarch64 build, checked on an x86-64 machine: the native tests are
# cross-compiled with Debian's aarch64 compiler (toolchain file
# tests/aarch64-linux-gnu.cmake) and run under qemu-user, so the NEON block
# kernels are compared with the scalar reference bit for bit, as on a real
# aarch64 CPU. No sanitizers under emulation. On an aarch64 machine
# tests/run.sh covers the same ground natively.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v aarch64-linux-gnu-g++ > /dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 > /dev/null || missing+=(qemu-user)
[ -f /usr/include/doctest/doctest.h ] || missing+=(doctest-dev)
source tests/debian.sh
[ "${#missing[@]}" -eq 0 ] || debian_install "${missing[@]}"

build=build/aarch64
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/aarch64-linux-gnu.cmake" \
      -DQUILLMAR_BUILD_MODULE=OFF -DQUILLMAR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j 2

# The emulated CPU must select the NEON kernels, or the run proves nothing.
variants="$(qemu-aarch64 -L /usr/aarch64-linux-gnu "$build/tests/native/quillmar_scan_variants")"
echo "$variants"
if ! grep -qx 'selected: neon' <<< "$variants"; then
  echo "aarch64.sh: the NEON variant is not selected" >&2
  exit 1
fi
ctest --test-dir "$build" --output-on-failure
