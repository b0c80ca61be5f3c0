// The AVX-512F kernels (this file alone is compiled with -mavx512f; no FMA
// intrinsic is used and the build forbids contraction): the block kernels of
// the single-query scan, then the batch kernels.
//
// Block kernels. Numerics: a tile is 16 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile and nothing else. For each run
// of 16 components the tile's rows are loaded and transposed in registers
// (Avx512Lanes::load_transposed), so
// that column c holds component k0 + c of all 16 vectors; the columns are then
// added in increasing c with the arithmetic of lane_step.hpp (_mm512_mul_ps/
// _sub_ps/_add_ps, never an FMA; _mm512_sqrt_ps and _mm512_div_ps, correctly
// rounded per lane): the scalar reference loop run for 16 vectors side by
// side. The last partial run of components is loaded with zero-masked loads
// (nothing past the vector is read) and only its real columns are added.
// Fewer than 16 vectors left: the scalar reference kernels.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/isa/batch_impl.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/isa/lane_step.hpp"
#include "engine/isa/lanes_avx512.hpp"
#include "engine/isa/stored_columns.hpp"

namespace Quillmar {
namespace {

template <SimilarityMetric M>
using Step = LaneStep<Avx512Lanes, M>;
constexpr std::size_t lanes = Avx512Lanes::lanes;

// How many groups of tiles ahead of the scan the memory is fetched (into L2;
// 4 measured best among 0, 2, 4, 8, 16 with the T0, T1 and NTA hints).
constexpr std::size_t prefetch_groups = 4;

// Adds components k0 .. k0+ncols-1 of the 16 vectors at `tile` (stride d) to acc.
template <SimilarityMetric M, bool Partial>
[[gnu::always_inline]] inline void add_run(typename Step<M>::Acc& acc, const float* tile,
                                           std::size_t d, const float* query, std::size_t k0,
                                           std::size_t ncols) {
    __m512 r[16];
    if constexpr (Partial) {
        Avx512Lanes::load_transposed(tile + k0, d, r, ncols);
    } else {
        Avx512Lanes::load_transposed(tile + k0, d, r);
    }
    const std::size_t n = Partial ? ncols : lanes;
#pragma GCC unroll 16
    for (std::size_t c = 0; c < n; ++c) Step<M>::add(acc, r[c], _mm512_set1_ps(query[k0 + c]));
}

// Scores T tiles (16 * T consecutive vectors) side by side.
template <SimilarityMetric M, int T>
[[gnu::always_inline]] inline void score_tiles(const float* query, const float* stored,
                                               std::size_t d, float query_norm, float* out) {
    typename Step<M>::Acc acc[T];
    // The T tiles are one contiguous run of memory, read here lanes floats
    // per row at a time; fetch the run prefetch_groups groups ahead at the same pace.
    // (Integer arithmetic: the address may lie past the mapping; a prefetch
    // there is harmless, forming such a pointer would not be.)
    std::uintptr_t pf =
        reinterpret_cast<std::uintptr_t>(stored) + prefetch_groups * T * lanes * d * sizeof(float);
    std::size_t k0 = 0;
    for (; k0 + lanes <= d; k0 += lanes) {
#pragma GCC unroll 32
        for (std::size_t l = 0; l < T * lanes * lanes * sizeof(float) / 64; ++l) {
            _mm_prefetch(reinterpret_cast<const char*>(pf + 64 * l), _MM_HINT_T1);
        }
        pf += T * lanes * lanes * sizeof(float);
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            add_run<M, false>(acc[t], stored + t * lanes * d, d, query, k0, lanes);
    }
    if (k0 < d) {
        for (int t = 0; t < T; ++t)
            add_run<M, true>(acc[t], stored + t * lanes * d, d, query, k0, d - k0);
    }
    const __m512 qn = _mm512_set1_ps(query_norm);
    for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * lanes, Step<M>::finish(acc[t], qn));
}

// The block kernels of the scan, by metric.
struct BlockKernels {
    template <SimilarityMetric M>
    static void score(const float* query, const float* stored, std::size_t d, std::size_t count,
                      float query_norm, float* scores) {
        // One tile per step: with two, the 32 registers of AVX-512 no longer hold
        // both transposes and the code spills (measured slower).
        std::size_t j = 0;
        for (; j + lanes <= count; j += lanes) {
            score_tiles<M, 1>(query, stored + j * d, d, query_norm, scores + j);
        }
        reference_block(M, query, stored + j * d, d, count - j, query_norm, scores + j);
    }
};

}  // namespace

// Batch kernels: a tile is 32 stored vectors (two groups of 16 lanes); the
// micro-kernel scores 12 queries against it at once: 24 accumulators, two tile
// columns and a broadcast query component, within the 32 vector registers.
// The tile is transposed 16 rows x 16 components at a time with the block
// kernels' transpose; the components past the last full run of 16 are copied
// one by one. The numerics are those of batch_impl.hpp.
// The other stored types widen with Avx512Lanes::widen (stored_columns.hpp).
extern const KernelColumns avx512_kernels =
    typed_columns<Avx512Lanes, BlockKernels, BatchKernels<Avx512Lanes, 2, 12>, batch_max_tile>();

}  // namespace Quillmar
