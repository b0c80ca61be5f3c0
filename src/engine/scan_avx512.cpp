// Block kernels for AVX-512F (this file alone is compiled with -mavx512f).
//
// Numerics: a tile is 16 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile and nothing else. For each run
// of 16 components the tile's rows are loaded and transposed in registers, so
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

#include "engine/lane_step.hpp"
#include "engine/lanes_avx512.hpp"
#include "engine/scan.hpp"

namespace Quillmar {
namespace {

template <SimilarityMetric M>
using Step = LaneStep<Avx512Lanes, M>;
constexpr std::size_t lanes = Avx512Lanes::lanes;

// How many groups of tiles ahead of the scan the memory is fetched (into L2;
// 4 measured best among 0, 2, 4, 8, 16 with the T0, T1 and NTA hints).
constexpr std::size_t prefetch_groups = 4;

// rows[j] = 16 components of vector j  ->  rows[c] = component c of vectors 0..15
[[gnu::always_inline]] inline void transpose16(__m512 r[16]) {
    __m512 t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[4g + m]: in 128-bit lane L, component 4L + m of rows 4g .. 4g+3
    __m512 u[16];
#pragma GCC unroll 16
    for (int g = 0; g < 4; ++g) {
        const __m512d a = _mm512_castps_pd(t[4 * g]);
        const __m512d b = _mm512_castps_pd(t[4 * g + 1]);
        const __m512d c = _mm512_castps_pd(t[4 * g + 2]);
        const __m512d e = _mm512_castps_pd(t[4 * g + 3]);
        u[4 * g + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
        u[4 * g + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
        u[4 * g + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, e));
        u[4 * g + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, e));
    }
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
        const __m512 lo01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);       // L0,L2 of g0,g1
        const __m512 hi01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);       // L1,L3 of g0,g1
        const __m512 lo23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);  // L0,L2 of g2,g3
        const __m512 hi23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);  // L1,L3 of g2,g3
        r[m] = _mm512_shuffle_f32x4(lo01, lo23, 0x88);       // lane L0 -> component m
        r[8 + m] = _mm512_shuffle_f32x4(lo01, lo23, 0xDD);   // lane L2 -> component 8 + m
        r[4 + m] = _mm512_shuffle_f32x4(hi01, hi23, 0x88);   // lane L1 -> component 4 + m
        r[12 + m] = _mm512_shuffle_f32x4(hi01, hi23, 0xDD);  // lane L3 -> component 12 + m
    }
}

// Adds components k0 .. k0+ncols-1 of the 16 vectors at `tile` (stride d) to acc.
template <SimilarityMetric M, bool Partial>
[[gnu::always_inline]] inline void add_run(typename Step<M>::Acc& acc, const float* tile, std::size_t d, const float* query,
                    std::size_t k0, std::size_t ncols) {
    __m512 r[16];
    const __mmask16 mask = Partial ? static_cast<__mmask16>((1u << ncols) - 1u) : 0xFFFF;
#pragma GCC unroll 16
    for (std::size_t j = 0; j < lanes; ++j) {
        r[j] = Partial ? _mm512_maskz_loadu_ps(mask, tile + j * d + k0)
                       : _mm512_loadu_ps(tile + j * d + k0);
    }
    transpose16(r);
    const std::size_t n = Partial ? ncols : lanes;
#pragma GCC unroll 16
    for (std::size_t c = 0; c < n; ++c) Step<M>::add(acc, r[c], _mm512_set1_ps(query[k0 + c]));
}

// Scores T tiles (16 * T consecutive vectors) side by side.
template <SimilarityMetric M, int T>
[[gnu::always_inline]] inline void score_tiles(const float* query, const float* stored, std::size_t d,
                        float query_norm, float* out) {
    typename Step<M>::Acc acc[T];
    // The T tiles are one contiguous run of memory, read here lanes floats
    // per row at a time; fetch the run prefetch_groups groups ahead at the same pace.
    // (Integer arithmetic: the address may lie past the mapping; a prefetch
    // there is harmless, forming such a pointer would not be.)
    std::uintptr_t pf = reinterpret_cast<std::uintptr_t>(stored) +
                        prefetch_groups * T * lanes * d * sizeof(float);
    std::size_t k0 = 0;
    for (; k0 + lanes <= d; k0 += lanes) {
#pragma GCC unroll 32
        for (std::size_t l = 0; l < T * lanes * lanes * sizeof(float) / 64; ++l) {
            _mm_prefetch(reinterpret_cast<const char*>(pf + 64 * l), _MM_HINT_T1);
        }
        pf += T * lanes * lanes * sizeof(float);
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) add_run<M, false>(acc[t], stored + t * lanes * d, d, query, k0, lanes);
    }
    if (k0 < d) {
        for (int t = 0; t < T; ++t) add_run<M, true>(acc[t], stored + t * lanes * d, d, query, k0, d - k0);
    }
    const __m512 qn = _mm512_set1_ps(query_norm);
    for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * lanes, Step<M>::finish(acc[t], qn));
}

template <SimilarityMetric M>
void score_block(const float* query, const float* stored, std::size_t d, std::size_t count,
                 float query_norm, float* scores) {
    // One tile per step: with two, the 32 registers of AVX-512 no longer hold
    // both transposes and the code spills (measured slower).
    std::size_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        score_tiles<M, 1>(query, stored + j * d, d, query_norm, scores + j);
    }
    reference_block(M, query, stored + j * d, d, count - j, query_norm, scores + j);
}

}  // namespace

const ScanVariant avx512_scan_variant = {"avx512", score_block<COSINE>,
                                         score_block<EUCLIDEAN>, score_block<DOT_PRODUCT>};

}  // namespace Quillmar
