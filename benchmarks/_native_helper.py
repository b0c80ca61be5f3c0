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
#include <pthread.h>
#include <time.h>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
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

/* The no-FMA peak: twelve independent chains of a separately rounded
   multiply and add per step (the batch kernels' inner-loop mix), in
   full-width registers of `lanes` floats (16: AVX-512, 8: AVX2, 4: NEON).
   x / 2 + 1 stays near 2, so no overflow or subnormals. Built with
   -ffp-contract=off, so no multiply and add are fused. */
#define PEAK_BODY(Reg, set1, mul, add, store)                                   \
    const Reg half = set1(0.5f), one = set1(1.0f);                             \
    Reg a[12];                                                                 \
    for (int c = 0; c < 12; ++c) a[c] = set1((float)c);                        \
    for (uint64_t i = 0; i < iterations; ++i) {                                \
        a[0] = add(mul(a[0], half), one); a[1] = add(mul(a[1], half), one);    \
        a[2] = add(mul(a[2], half), one); a[3] = add(mul(a[3], half), one);    \
        a[4] = add(mul(a[4], half), one); a[5] = add(mul(a[5], half), one);    \
        a[6] = add(mul(a[6], half), one); a[7] = add(mul(a[7], half), one);    \
        a[8] = add(mul(a[8], half), one); a[9] = add(mul(a[9], half), one);    \
        a[10] = add(mul(a[10], half), one); a[11] = add(mul(a[11], half), one);\
    }                                                                          \
    for (int c = 1; c < 12; ++c) a[0] = add(a[0], a[c]);                       \
    store(sink, a[0]);

#if defined(__x86_64__)
__attribute__((target("avx512f"))) static void peak16(uint64_t iterations, float* sink) {
    PEAK_BODY(__m512, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps, _mm512_storeu_ps)
}
__attribute__((target("avx2"))) static void peak8(uint64_t iterations, float* sink) {
    PEAK_BODY(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps, _mm256_storeu_ps)
}
#elif defined(__aarch64__)
static void peak4(uint64_t iterations, float* sink) {
    PEAK_BODY(float32x4_t, vdupq_n_f32, vmulq_f32, vaddq_f32, vst1q_f32)
}
#endif

struct peak_job { int lanes; uint64_t iterations; float sink[16]; };

static void* peak_run(void* arg) {
    struct peak_job* job = (struct peak_job*)arg;
#if defined(__x86_64__)
    if (job->lanes == 16) peak16(job->iterations, job->sink);
    else peak8(job->iterations, job->sink);
#elif defined(__aarch64__)
    peak4(job->iterations, job->sink);
#endif
    return NULL;
}

/* Multiplies and adds per second on `threads` threads at once (each
   `iterations` steps of 24 operations of `lanes` lanes), by the wall clock;
   -1 where the lanes are not this machine's. */
double helper_peak_ops(int threads, int lanes, uint64_t iterations) {
#if defined(__x86_64__)
    if (lanes != 16 && lanes != 8) return -1.0;
#elif defined(__aarch64__)
    if (lanes != 4) return -1.0;
#else
    return -1.0;
#endif
    if (threads < 1 || threads > 256) return -1.0;
    pthread_t tid[256];
    struct peak_job jobs[256];
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int started = 0;
    for (int t = 0; t < threads; ++t) {
        jobs[t].lanes = lanes;
        jobs[t].iterations = iterations;
        if (pthread_create(&tid[t], NULL, peak_run, &jobs[t]) != 0) break;
        ++started;
    }
    for (int t = 0; t < started; ++t) pthread_join(tid[t], NULL);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (started != threads) return -1.0;
    double seconds = (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
    return 24.0 * lanes * (double)iterations * threads / seconds;
}
"""

# Lanes of a full register of each batch variant (the peak's width).
BATCH_LANES = {"avx512": 16, "avx2": 8, "neon": 4}


class NativeHelper:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="quillmar_bench_")
        src = os.path.join(self._dir.name, "helper.c")
        lib = os.path.join(self._dir.name, "helper.so")
        with open(src, "w") as f:
            f.write(_SOURCE)
        subprocess.run(
            ["cc", "-O2", "-ffp-contract=off", "-pthread", "-shared", "-fPIC", "-o", lib, src], check=True
        )
        self._lib = ctypes.CDLL(lib)
        self._lib.helper_map.restype = ctypes.c_void_p
        self._lib.helper_map.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t)]
        self._lib.helper_unmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._lib.helper_read.restype = ctypes.c_uint64
        self._lib.helper_read.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._lib.helper_peak_ops.restype = ctypes.c_double
        self._lib.helper_peak_ops.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_uint64]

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

    def peak_ops(self, threads, variant, iterations=30_000_000):
        """Separately rounded multiplies and adds per second that `threads`
        threads reach at once with the registers of batch variant `variant`
        (the best of three runs); None for a variant without a peak here."""
        lanes = BATCH_LANES.get(variant)
        if lanes is None:
            return None
        best = max(self._lib.helper_peak_ops(threads, lanes, iterations) for _ in range(3))
        return best if best > 0 else None
