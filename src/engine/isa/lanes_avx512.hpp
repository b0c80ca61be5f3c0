// The AVX-512F register as a lane type: one rounded IEEE operation per lane
// for each of the elementwise steps that the kernels of kernels_avx512.cpp
// (through lane_step.hpp and batch_impl.hpp) are written in, and the register
// transpose that both the block and the batch kernels use. Include it only
// from files compiled for this instruction set; it has internal linkage, so each file keeps its own
// copy, built with its own flags. load() wants 16-float alignment;
// store() does not. eq_zero is an ordered test: -0.0 is zero, NaN is not.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace Quillmar {
namespace {

struct Avx512Lanes {
    using reg = __m512;
    using mask = __mmask16;
    static constexpr std::size_t lanes = 16;
    static reg zero() { return _mm512_setzero_ps(); }
    static reg load(const float* p) { return _mm512_load_ps(p); }
    static void store(float* p, reg a) { _mm512_storeu_ps(p, a); }
    static reg broadcast(float x) { return _mm512_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    static reg sqrt(reg a) { return _mm512_sqrt_ps(a); }
    static reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
    static mask eq_zero(reg a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_EQ_OQ); }
    static mask either(mask m, mask n) { return static_cast<mask>(m | n); }
    static reg zero_where(mask m, reg a) { return _mm512_maskz_mov_ps(static_cast<mask>(~m), a); }

    // r[j] = 16 components of row j  ->  r[c] = component c of rows 0..15.
    [[gnu::always_inline]] static void transpose(reg r[16]) {
        reg t[16];
#pragma GCC unroll 16
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
        // u[4g + m]: in 128-bit lane L, component 4L + m of rows 4g .. 4g+3
        reg u[16];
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
            const reg lo01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);       // L0,L2 of g0,g1
            const reg hi01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);       // L1,L3 of g0,g1
            const reg lo23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);  // L0,L2 of g2,g3
            const reg hi23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);  // L1,L3 of g2,g3
            r[m] = _mm512_shuffle_f32x4(lo01, lo23, 0x88);       // lane L0 -> component m
            r[8 + m] = _mm512_shuffle_f32x4(lo01, lo23, 0xDD);   // lane L2 -> component 8 + m
            r[4 + m] = _mm512_shuffle_f32x4(hi01, hi23, 0x88);   // lane L1 -> component 4 + m
            r[12 + m] = _mm512_shuffle_f32x4(hi01, hi23, 0xDD);  // lane L3 -> component 12 + m
        }
    }

    // Rows j = 0..15 at p + j * stride (components 0..15), transposed:
    // out[c] = component c of rows 0..15.
    [[gnu::always_inline]] static void load_transposed(const float* p, std::size_t stride,
                                                       reg out[16]) {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < lanes; ++j) out[j] = _mm512_loadu_ps(p + j * stride);
        transpose(out);
    }
    // The same for the first ncols < 16 components of each row (zero-masked
    // loads: the rest read as +0.0, and nothing past them is read).
    [[gnu::always_inline]] static void load_transposed(const float* p, std::size_t stride,
                                                       reg out[16], std::size_t ncols) {
        const mask m = static_cast<mask>((1u << ncols) - 1u);
#pragma GCC unroll 16
        for (std::size_t j = 0; j < lanes; ++j) out[j] = _mm512_maskz_loadu_ps(m, p + j * stride);
        transpose(out);
    }
};

}  // namespace
}  // namespace Quillmar
