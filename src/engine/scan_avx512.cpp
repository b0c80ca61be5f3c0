// Block kernels for AVX-512F (this file alone is compiled with -mavx512f).
//
// Numerics: a tile is 16 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile and nothing else. For each run
// of 16 components the tile's rows are loaded and transposed in registers, so
// that column c holds component k0 + c of all 16 vectors; the columns are then
// added in increasing c, one separately rounded multiply (or difference and
// multiply) and one add per component and lane (_mm512_mul_ps/_sub_ps/_add_ps,
// never an FMA). This is the scalar reference loop run for 16 vectors side by
// side. The last partial run of components is loaded with zero-masked loads
// (nothing past the vector is read) and only its real columns are added.
// _mm512_sqrt_ps and _mm512_div_ps are correctly rounded per lane; the cosine
// zero rules are per-lane ordered equality tests (-0.0 is zero, NaN is not).
// Fewer than 16 vectors left: the scalar reference kernels.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scan.hpp"

namespace Quillmar {
namespace {

constexpr std::size_t lanes = 16;

enum Kind { DOT, EUCLID, COS };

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

struct Acc {
    __m512 a = _mm512_setzero_ps();  // dot or sum of squares (Euclidean)
    __m512 b = _mm512_setzero_ps();  // cosine: stored sum of squares
};

// Adds components k0 .. k0+ncols-1 of the 16 vectors at `tile` (stride d) to acc.
template <Kind K, bool Partial>
[[gnu::always_inline]] inline void add_run(Acc& acc, const float* tile, std::size_t d, const float* query,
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
    for (std::size_t c = 0; c < n; ++c) {
        const __m512 q = _mm512_set1_ps(query[k0 + c]);
        if (K == DOT) {
            acc.a = _mm512_add_ps(acc.a, _mm512_mul_ps(q, r[c]));
        } else if (K == EUCLID) {
            const __m512 t = _mm512_sub_ps(r[c], q);
            acc.a = _mm512_add_ps(acc.a, _mm512_mul_ps(t, t));
        } else {
            acc.a = _mm512_add_ps(acc.a, _mm512_mul_ps(r[c], q));
            acc.b = _mm512_add_ps(acc.b, _mm512_mul_ps(r[c], r[c]));
        }
    }
}

template <Kind K>
[[gnu::always_inline]] inline void finish(const Acc& acc, float query_norm, float* out) {
    if (K == DOT) {
        _mm512_storeu_ps(out, acc.a);
    } else if (K == EUCLID) {
        _mm512_storeu_ps(out, _mm512_sqrt_ps(acc.a));
    } else {
        const __m512 zero = _mm512_setzero_ps();
        const __m512 qn = _mm512_set1_ps(query_norm);
        const __mmask16 is_zero = _mm512_cmp_ps_mask(acc.b, zero, _CMP_EQ_OQ) |
                                  _mm512_cmp_ps_mask(qn, zero, _CMP_EQ_OQ);
        const __m512 m = _mm512_mul_ps(_mm512_sqrt_ps(acc.b), qn);
        _mm512_storeu_ps(out, _mm512_maskz_div_ps(static_cast<__mmask16>(~is_zero), acc.a, m));
    }
}

// Scores T tiles (16 * T consecutive vectors) side by side.
template <Kind K, int T>
[[gnu::always_inline]] inline void score_tiles(const float* query, const float* stored, std::size_t d,
                        float query_norm, float* out) {
    Acc acc[T];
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
        for (int t = 0; t < T; ++t) add_run<K, false>(acc[t], stored + t * lanes * d, d, query, k0, lanes);
    }
    if (k0 < d) {
        for (int t = 0; t < T; ++t) add_run<K, true>(acc[t], stored + t * lanes * d, d, query, k0, d - k0);
    }
    for (int t = 0; t < T; ++t) finish<K>(acc[t], query_norm, out + t * lanes);
}

template <Kind K>
void score_block(const float* query, const float* stored, std::size_t d, std::size_t count,
                 float query_norm, float* scores) {
    // One tile per step: with two, the 32 registers of AVX-512 no longer hold
    // both transposes and the code spills (measured slower).
    std::size_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        score_tiles<K, 1>(query, stored + j * d, d, query_norm, scores + j);
    }
    reference_block(K == DOT ? DOT_PRODUCT : K == EUCLID ? EUCLIDEAN : COSINE, query,
                    stored + j * d, d, count - j, query_norm, scores + j);
}

}  // namespace

const ScanVariant avx512_scan_variant = {"avx512", score_block<COS>, score_block<EUCLID>,
                                         score_block<DOT>};

}  // namespace Quillmar
