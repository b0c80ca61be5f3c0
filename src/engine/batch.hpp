// Batch kernels: many queries scored against many stored vectors per call.
//
// Numerics: every score is exactly the reference score (kernels.hpp,
// similarity_score) of one (query, stored vector) pair, bit for bit, whatever
// the number of queries or vectors in the call. A variant transposes a tile
// of stored vectors once into the caller's scratch buffer, so that each SIMD
// lane holds one stored vector, and then runs a register-blocked micro-kernel
// over a block of queries: one accumulator per (query, group of lanes), the
// query's component broadcast to all lanes. Each lane adds its own vector's
// terms one at a time in increasing component order, every multiply,
// difference and add rounded on its own (no fused multiply-add anywhere).
// The cosine's stored sum of squares is formed once per tile, in the same
// order; square roots and quotients are IEEE correctly rounded per lane; the
// cosine zero rules are ordered equality tests (-0.0 is zero, NaN is not).
// Only the payload and sign of a NaN score are not pinned down (see scan.hpp).
#pragma once

#include <cstddef>
#include <vector>

#include "engine/records.hpp"

namespace Quillmar {

// scores[q * score_stride + j] = similarity_score of the stored vector at
// stored + j * d for the query at queries + q * d, for q < nq and j < count
// (any values >= 0; nothing else in `scores` is written). query_norms[q] =
// vector_norm of query q, read by the cosine kernel only. scratch: a buffer of
// batch_scratch_floats(d) floats owned by the calling thread; the kernels keep
// no other state and may run on many threads at once.
using BatchScoreFn = void (*)(const float* queries, std::size_t nq, const float* query_norms,
                              const float* stored, std::size_t d, std::size_t count,
                              float* scores, std::size_t score_stride, float* scratch);

// One instruction-set variant of the batch kernels.
struct BatchVariant {
    const char* name;  // "avx512", "avx2", "baseline", "neon"
    BatchScoreFn cosine;
    BatchScoreFn euclidean;
    BatchScoreFn dot;
};

// Queries per call for which the kernels were measured fastest on streamed
// data (d = 384, blocks of 1024 vectors): each tile is transposed once per
// call and its successor fetched while the call's queries are scored, so
// fewer queries per call leave the transposes and memory less to hide behind
// (docs/performance.md).
constexpr std::size_t batch_query_block = 128;

// Floats of scratch any variant needs for width d (one transposed tile, its
// sums of squares, and room to align).
std::size_t batch_scratch_floats(std::size_t d) noexcept;

// Per-file variants; each is defined only where CMake compiled its file in
// (QUILLMAR_HAVE_<NAME>, set by CMakeLists.txt).
extern const BatchVariant baseline_batch_variant;
#if QUILLMAR_HAVE_AVX2
extern const BatchVariant avx2_batch_variant;
#endif
#if QUILLMAR_HAVE_AVX512
extern const BatchVariant avx512_batch_variant;
#endif
#if QUILLMAR_HAVE_NEON
extern const BatchVariant neon_batch_variant;
#endif

// The variant this machine runs, chosen once on first use and never changed.
const BatchVariant& selected_batch_variant() noexcept;

// Every compiled variant that this CPU can run, preferred first (the first is
// the selected one; the portable one is always last).
std::vector<const BatchVariant*> available_batch_variants();

// The kernel of `variant` for the metric (unknown metrics score as dot product).
BatchScoreFn batch_kernel(const BatchVariant& variant, SimilarityMetric metric) noexcept;

}  // namespace Quillmar
