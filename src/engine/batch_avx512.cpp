// Batch kernels for AVX-512F (this file alone is compiled with -mavx512f; no
// FMA intrinsic is used and the build forbids contraction).
//
// A tile is 32 stored vectors (two groups of 16 lanes); the micro-kernel
// scores 12 queries against it at once: 24 accumulators, two tile columns
// and a broadcast query component, within the 32 vector registers. The tile
// is transposed 16 rows x 16 components at a time in registers; the last
// partial run of components is loaded with zero-masked loads (nothing past a
// vector is read) and only its real columns are stored. The numerics are those
// of batch_impl.hpp: _mm512_mul_ps / _sub_ps / _add_ps per term, and
// _mm512_sqrt_ps / _div_ps, all correctly rounded per lane.
#include <immintrin.h>

#include <cstddef>

#include "engine/batch_impl.hpp"
#include "engine/lanes_avx512.hpp"

namespace Quillmar {
namespace {

struct BatchAvx512Lanes : Avx512Lanes {
    // r[j] = components 0..15 of row j  ->  r[c] = component c of rows 0..15.
    [[gnu::always_inline]] static inline void transpose16(__m512 r[16]) {
        __m512 t[16];
        // t[2i], t[2i+1]: rows 2i and 2i+1 interleaved within each 128-bit lane
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
        // u[4g + m], 128-bit lane L: component 4L + m of rows 4g .. 4g+3
        __m512 u[16];
        for (int g = 0; g < 4; ++g) {
            u[4 * g + 0] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
            u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
            u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
            u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
        }
        // gather 128-bit lane L of u[m], u[4+m], u[8+m], u[12+m] -> component 4L + m
        for (int m = 0; m < 4; ++m) {
            const __m512 even_lo = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);   // lanes 0, 2
            const __m512 odd_lo = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);    // lanes 1, 3
            const __m512 even_hi = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
            const __m512 odd_hi = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);
            r[m] = _mm512_shuffle_f32x4(even_lo, even_hi, 0x88);
            r[8 + m] = _mm512_shuffle_f32x4(even_lo, even_hi, 0xDD);
            r[4 + m] = _mm512_shuffle_f32x4(odd_lo, odd_hi, 0x88);
            r[12 + m] = _mm512_shuffle_f32x4(odd_lo, odd_hi, 0xDD);
        }
    }

    static void transpose_rows(const float* rows, std::size_t d, float* tile, std::size_t stride) {
        __m512 r[16];
        for (std::size_t k0 = 0; k0 < d; k0 += lanes) {
            const std::size_t ncols = d - k0 < lanes ? d - k0 : lanes;
            const __mmask16 mask = static_cast<__mmask16>((1u << ncols) - 1u);
            for (std::size_t j = 0; j < lanes; ++j) r[j] = _mm512_maskz_loadu_ps(mask, rows + j * d + k0);
            transpose16(r);
            for (std::size_t c = 0; c < ncols; ++c) _mm512_store_ps(tile + (k0 + c) * stride, r[c]);
        }
    }};

}  // namespace

const BatchVariant avx512_batch_variant = BatchKernels<BatchAvx512Lanes, 2, 12>::variant("avx512");

}  // namespace Quillmar
