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
#include <cstring>

#include "engine/core/stored_vectors.hpp"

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

    // Exact widening of the n stored elements of `type` at `in` to binary32
    // (stored_columns.hpp): vcvtph2ps for float16, a 16-bit shift for
    // bfloat16, sign-extend and convert for int8, 16 at a time; the last
    // elements with core widen().
    static void widen(StoredType type, const void* in, std::size_t n, float* out) noexcept {
        const auto* b = static_cast<const unsigned char*>(in);
        std::size_t k = 0;
        switch (type) {
            case StoredType::float32:
                std::memcpy(out, in, n * sizeof(float));
                return;
            case StoredType::float16:
                for (; k + 16 <= n; k += 16) {
                    const __m256i h =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * k));
                    _mm512_storeu_ps(out + k, _mm512_cvtph_ps(h));
                }
                break;
            case StoredType::bfloat16:
                for (; k + 16 <= n; k += 16) {
                    const __m256i h =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * k));
                    const __m512i w = _mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16);
                    _mm512_storeu_ps(out + k, _mm512_castsi512_ps(w));
                }
                break;
            case StoredType::int8:
                for (; k + 16 <= n; k += 16) {
                    const __m128i i = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
                    _mm512_storeu_ps(out + k, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(i)));
                }
                break;
        }
        Quillmar::widen(type, b + k * element_size(type), n - k, out + k);
    }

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
