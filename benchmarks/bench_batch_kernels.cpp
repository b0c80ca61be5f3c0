// Throughput of the batch kernels, per variant and metric, in G triples
// (stored vector x query x component) per second on one thread, and the
// machine's no-FMA peak to compare them with.
//
// Build and run (the engine library comes from the same CMake build):
//   cmake -S . -B build/bench -DQUILLMAR_BUILD_MODULE=OFF -DQUILLMAR_BUILD_BENCHMARKS=ON
//   cmake --build build/bench -j2 --target bench_batch_kernels
//   build/bench/bench_batch_kernels [--d 384] [--stream 1000000] [--repeats 5]
//                                   [--nq N] [--variant avx512]
//
// "L2": one block of 1024 stored vectors scored again and again (the
// caller's working set while it scores a block for every query). "stream":
// every block of a `--stream` x d array in turn, as a search over a file in
// the page cache does. Each figure is the median of --repeats timed runs
// after one warm-up, in this thread's CPU time; the spread is min-max.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/isa/instruction_sets.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace Quillmar;

namespace {

// CPU time of this thread: the machine these figures come from is shared, and
// time spent waiting for a core is not the kernel's.
struct Clock {
    using time_point = double;
    static time_point now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
};

double seconds_since(Clock::time_point t0) { return Clock::now() - t0; }

struct Stats {
    double median, lo, hi;
};

template <class F>
Stats time_runs(int repeats, F run) {
    run();  // warm-up
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        const Clock::time_point t0 = Clock::now();
        run();
        t.push_back(seconds_since(t0));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front(), t.back()};
}

std::vector<float> seeded(std::size_t n, std::uint64_t seed) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(seed >> 40) / 16777216.0f * 2.0f - 1.0f;
    }
    return v;
}

// Clock from a dependent chain of register-to-register integer adds (one
// cycle each on x86-64 cores; adds of an immediate are not used, as some
// cores fold them): roughly the clock of scalar code.
#if defined(__x86_64__)
double scalar_clock_ghz() {
    constexpr std::uint64_t iterations = 20'000'000;
    const Clock::time_point t0 = Clock::now();
    std::uint64_t x = 0;
    const std::uint64_t step = 1;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        asm volatile(
            ".rept 50\n\t"
            "add %1, %0\n\t"
            ".endr"
            : "+r"(x)
            : "r"(step));
    }
    return 50.0 * static_cast<double>(iterations) / seconds_since(t0) / 1e9;
}

// Separately rounded multiplies and adds per second with full-width
// registers when nothing waits: 12 independent chains, each step a multiply
// and an add (no FMA), the mix of the micro-kernel's inner loop. (x / 2 + 1
// stays near 2: no overflow or subnormals; each chain starts elsewhere, so
// the compiler cannot merge them.) A macro, because the body must be
// compiled inside each target-specific function.
#define QUILLMAR_VECTOR_OPS(Reg, lanes, set1, mul, add, store)                         \
    constexpr std::uint64_t iterations = 4'000'000;                                    \
    const Reg half = set1(0.5f), one = set1(1.0f);                                     \
    Reg a0 = set1(0.0f), a1 = set1(1.0f), a2 = set1(2.0f), a3 = set1(3.0f);            \
    Reg a4 = set1(4.0f), a5 = set1(5.0f), a6 = set1(6.0f), a7 = set1(7.0f);            \
    Reg a8 = set1(8.0f), a9 = set1(9.0f), a10 = set1(10.0f), a11 = set1(11.0f);        \
    const Clock::time_point t0 = Clock::now();                                         \
    for (std::uint64_t i = 0; i < iterations; ++i) {                                   \
        a0 = add(mul(a0, half), one);                                                  \
        a1 = add(mul(a1, half), one);                                                  \
        a2 = add(mul(a2, half), one);                                                  \
        a3 = add(mul(a3, half), one);                                                  \
        a4 = add(mul(a4, half), one);                                                  \
        a5 = add(mul(a5, half), one);                                                  \
        a6 = add(mul(a6, half), one);                                                  \
        a7 = add(mul(a7, half), one);                                                  \
        a8 = add(mul(a8, half), one);                                                  \
        a9 = add(mul(a9, half), one);                                                  \
        a10 = add(mul(a10, half), one);                                                \
        a11 = add(mul(a11, half), one);                                                \
    }                                                                                  \
    const double t = seconds_since(t0);                                                \
    const Reg low = add(add(add(a0, a1), add(a2, a3)), add(add(a4, a5), add(a6, a7))); \
    store(sink, add(low, add(add(a8, a9), add(a10, a11))));                            \
    return 2.0 * 12.0 * (lanes) * static_cast<double>(iterations) / t;

__attribute__((target("avx512f"))) double avx512_ops(float* sink) {
    QUILLMAR_VECTOR_OPS(__m512, 16, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps, _mm512_storeu_ps)
}

__attribute__((target("avx2"))) double avx2_ops(float* sink) {
    QUILLMAR_VECTOR_OPS(__m256, 8, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps, _mm256_storeu_ps)
}
#endif

const char* metric_name(SimilarityMetric m) {
    return m == COSINE ? "cosine" : m == EUCLIDEAN ? "euclidean" : "dot";
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t d = 384;
    std::size_t stream_vectors = 1'000'000;
    int repeats = 5;
    std::vector<std::size_t> query_counts = {16, 32, 64, 128};
    std::string only;  // one variant by name, or all
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--d")
            d = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--stream")
            stream_vectors = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--repeats")
            repeats = std::atoi(argv[i + 1]);
        else if (a == "--nq")
            query_counts = {std::strtoull(argv[i + 1], nullptr, 10)};
        else if (a == "--variant")
            only = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    constexpr std::size_t block = 1024;
    std::printf("batch kernels, d = %zu, selected variant: %s, one thread\n", d,
                selected_batch_variant().name);

    float sink[16] = {};
#if defined(__x86_64__)
    __builtin_cpu_init();
    const double ghz = scalar_clock_ghz();
    std::printf("scalar clock (dependent integer adds): %.2f GHz\n", ghz);
    if (__builtin_cpu_supports("avx512f")) {
        const double ops = avx512_ops(sink);
        std::printf(
            "avx512 mul+add throughput: %.1f G ops/s = %.2f per cycle at the scalar clock;"
            " as 2 ports x 16 lanes: %.2f GHz; no-FMA peak %.1f G triples/s (2 ops each),"
            " %.1f for Euclidean (3)\n",
            ops / 1e9, ops / 1e9 / ghz, ops / 32e9, ops / 2e9, ops / 3e9);
    }
    if (__builtin_cpu_supports("avx2")) {
        const double ops = avx2_ops(sink);
        std::printf(
            "avx2 mul+add throughput: %.1f G ops/s = %.2f per cycle at the scalar clock;"
            " no-FMA peak %.1f G triples/s\n",
            ops / 1e9, ops / 1e9 / ghz, ops / 2e9);
    }
#endif

    const std::size_t max_nq = *std::max_element(query_counts.begin(), query_counts.end());
    const std::vector<float> queries = seeded(max_nq * d, 1);
    std::vector<float> norms(max_nq);
    for (std::size_t q = 0; q < max_nq; ++q) norms[q] = vector_norm(queries.data() + q * d, d);
    std::printf("allocating %zu x %zu stored vectors (%.2f GB)\n", stream_vectors, d,
                static_cast<double>(stream_vectors * d * sizeof(float)) / 1e9);
    const std::vector<float> stored = seeded(std::max(stream_vectors, block) * d, 2);
    std::vector<float> scores(max_nq * block);
    std::vector<float> scratch(batch_scratch_floats(d));

    std::printf("\n%-9s %-10s %5s %7s %12s %18s\n", "variant", "metric", "nq", "data",
                "G triples/s", "min-max");
    for (const InstructionSet* variant : available_batch_variants()) {
        if (!only.empty() && only != variant->name) continue;
        for (const SimilarityMetric metric : {DOT_PRODUCT, COSINE, EUCLIDEAN}) {
            const BatchScoreFn kernel = batch_kernel(*variant, metric);
            for (const std::size_t nq : query_counts) {
                // L2: about 1 G triples per run.
                const std::size_t passes =
                    std::max<std::size_t>(1, static_cast<std::size_t>(1e9 / (block * nq * d)));
                const Stats l2 = time_runs(repeats, [&] {
                    for (std::size_t p = 0; p < passes; ++p)
                        kernel(queries.data(), nq, norms.data(), stored.data(), d, block,
                               scores.data(), block, scratch.data());
                });
                const double work_l2 = static_cast<double>(passes * block * nq * d);
                std::printf("%-9s %-10s %5zu %7s %12.2f %8.2f-%-8.2f\n", variant->name,
                            metric_name(metric), nq, "L2", work_l2 / l2.median / 1e9,
                            work_l2 / l2.hi / 1e9, work_l2 / l2.lo / 1e9);
                if (stream_vectors < block) continue;
                // The portable kernels stream a quarter of the array (same rate, less waiting).
                const std::size_t n =
                    std::string(variant->name) == "baseline" ? stream_vectors / 4 : stream_vectors;
                const Stats st = time_runs(repeats, [&] {
                    for (std::size_t j = 0; j < n; j += block)
                        kernel(queries.data(), nq, norms.data(), stored.data() + j * d, d,
                               std::min(block, n - j), scores.data(), block, scratch.data());
                });
                const double work = static_cast<double>(n * nq * d);
                std::printf("%-9s %-10s %5zu %7s %12.2f %8.2f-%-8.2f\n", variant->name,
                            metric_name(metric), nq, "stream", work / st.median / 1e9,
                            work / st.hi / 1e9, work / st.lo / 1e9);
            }
        }
    }
    return sink[0] == 12345.0f;  // keeps the throughput loops' results alive
}
