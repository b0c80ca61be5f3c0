"""Native pieces of the benchmarks, none of them part of the module.

NativeHelper is built on the fly with the system C compiler into a temporary
directory and loaded with ctypes: it reads a file's mapping once from start to
end on one core, the yardstick for a memory-speed scan. scan_variants() asks
the installed package which scan variant it selects, and the small program
built with the native tests (tests/run.sh) which variants this CPU can run.
"""

import ctypes
import os
import pathlib
import subprocess
import tempfile

_VARIANTS_PROGRAM = (
    pathlib.Path(__file__).resolve().parent.parent / "build/native/tests/native/quillmar_scan_variants"
)


def scan_variants():
    """(selected, available): the single-query scan variant that the installed
    package selects on this machine, and every variant this CPU can run as the
    program built with the native tests prints it ("unknown" when it is not
    built)."""
    import quillmar

    selected = quillmar.scan_variants()["single"]
    try:
        out = subprocess.run([str(_VARIANTS_PROGRAM)], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return selected, "unknown"
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    return selected, fields.get("available", "unknown").strip()


_SOURCE = r"""
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

/* Maps the file read-only (the same way the engine does) and returns the
   address; *bytes gets the size. NULL on failure. */
const void* helper_map(const char* path, size_t* bytes) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0) { close(fd); return NULL; }
    void* p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return NULL;
    *bytes = (size_t)st.st_size;
    return p;
}

void helper_unmap(const void* p, size_t bytes) { munmap((void*)p, bytes); }

/* Reads every byte once, in order, on the calling thread: 16-byte loads into
   four independent accumulators, so the loop waits on memory, not on itself,
   with a software prefetch 2 KiB ahead (a few percent faster than without
   on the machine of docs/performance.md). */
uint64_t helper_read(const void* p, size_t bytes) {
#if defined(__x86_64__)
    const __m128i* v = (const __m128i*)p;
    size_t n = bytes / 64;
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (size_t i = 0; i < n; ++i, v += 4) {
        _mm_prefetch((const char*)v + 2048, _MM_HINT_T0);
        a = _mm_xor_si128(a, _mm_loadu_si128(v));
        b = _mm_xor_si128(b, _mm_loadu_si128(v + 1));
        c = _mm_xor_si128(c, _mm_loadu_si128(v + 2));
        d = _mm_xor_si128(d, _mm_loadu_si128(v + 3));
    }
    a = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    uint64_t out[2];
    _mm_storeu_si128((__m128i*)out, a);
    return out[0] ^ out[1];
#else
    const uint64_t* v = (const uint64_t*)p;
    size_t n = bytes / 32;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i < n; ++i, v += 4) { a ^= v[0]; b ^= v[1]; c ^= v[2]; d ^= v[3]; }
    return a ^ b ^ c ^ d;
#endif
}
"""


class NativeHelper:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quillmar_bench_")
        src = os.path.join(self._dir.name, "helper.c")
        lib = os.path.join(self._dir.name, "helper.so")
        with open(src, "w") as f:
            f.write(_SOURCE)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, src], check=True)
        self._lib = ctypes.CDLL(lib)
        self._lib.helper_map.restype = ctypes.c_void_p
        self._lib.helper_map.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t)]
        self._lib.helper_unmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._lib.helper_read.restype = ctypes.c_uint64
        self._lib.helper_read.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

    def close(self):
        self._dir.cleanup()

    def map(self, path):
        size = ctypes.c_size_t()
        addr = self._lib.helper_map(os.fsencode(path), ctypes.byref(size))
        if not addr:
            raise OSError(f"cannot map {path}")
        return addr, size.value

    def unmap(self, addr, size):
        self._lib.helper_unmap(addr, size)

    def read(self, addr, size):
        return self._lib.helper_read(addr, size)
