// Batch kernels: many queries scored against many stored vectors per call.
// Each instruction set has one per metric (and stored type); they are chosen
// from the table of instruction_sets.hpp.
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

#include "engine/core/records.hpp"

namespace Quillmar {

// scores[q * score_stride + j] = similarity_score of stored vector j (its d
// elements of the column's stored type from element j * d of `stored`,
// widened exactly to binary32) for the query at queries + q * d, for q < nq and j < count
// (any values >= 0; nothing else in `scores` is written). query_norms[q] =
// vector_norm of query q, read by the cosine kernel only. scratch: a buffer of
// batch_scratch_floats(d) floats owned by the calling thread; the kernels keep
// no other state and may run on many threads at once.
using BatchScoreFn = void (*)(const float* queries, std::size_t nq, const float* query_norms,
                              const void* stored, std::size_t d, std::size_t count, float* scores,
                              std::size_t score_stride, float* scratch);

// Queries per call for which the kernels were measured fastest on streamed
// data (d = 384, blocks of 1024 vectors): each tile is transposed once per
// call and its successor fetched while the call's queries are scored, so
// fewer queries per call leave the transposes and memory less to hide behind
// (docs/performance.md).
constexpr std::size_t batch_query_block = 128;

// Widest tile (stored vectors transposed at once) of any instruction set; it
// sizes the scratch.
constexpr std::size_t batch_max_tile = 32;

// Floats of scratch any kernel needs for width d: one transposed tile, the
// cosine's sums of squares and their square roots, and room to align the tile
// to 64 bytes.
constexpr std::size_t batch_scratch_floats(std::size_t d) noexcept {
    return d * batch_max_tile + 2 * batch_max_tile + 64 / sizeof(float);
}

}  // namespace Quillmar
