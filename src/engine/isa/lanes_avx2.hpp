// The AVX2 register as a lane type: one rounded IEEE operation per lane for
// each of the elementwise steps that the kernels of kernels_avx2.cpp (through
// lane_step.hpp and batch_impl.hpp) are written in, and the register transpose
// that both the block and the batch kernels use. Include it only from files
// compiled for this instruction set; it has internal linkage, so each file
// keeps its own copy, built with its own flags. load() wants 8-float
// alignment; store() does not. eq_zero is an ordered test: -0.0 is zero, NaN
// is not.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "engine/core/stored_vectors.hpp"

namespace Quillmar {
namespace {

struct Avx2Lanes {
    using reg = __m256;
    using mask = __m256;
    static constexpr std::size_t lanes = 8;
    static reg zero() { return _mm256_setzero_ps(); }
    static reg load(const float* p) { return _mm256_load_ps(p); }
    static void store(float* p, reg a) { _mm256_storeu_ps(p, a); }
    static reg broadcast(float x) { return _mm256_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    static reg sqrt(reg a) { return _mm256_sqrt_ps(a); }
    static reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
    static mask eq_zero(reg a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ); }
    static mask either(mask m, mask n) { return _mm256_or_ps(m, n); }
    static reg zero_where(mask m, reg a) { return _mm256_andnot_ps(m, a); }

    // Exact widening of the n stored elements of `type` at `in` to binary32
    // (stored_columns.hpp): F16C vcvtph2ps for float16, a 16-bit shift for
    // bfloat16, sign-extend and convert for int8, 8 at a time; the last
    // elements with core widen().
    static void widen(StoredType type, const void* in, std::size_t n, float* out) noexcept {
        const auto* b = static_cast<const unsigned char*>(in);
        std::size_t k = 0;
        switch (type) {
            case StoredType::float32:
                std::memcpy(out, in, n * sizeof(float));
                return;
            case StoredType::float16:
                for (; k + 8 <= n; k += 8) {
                    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * k));
                    _mm256_storeu_ps(out + k, _mm256_cvtph_ps(h));
                }
                break;
            case StoredType::bfloat16:
                for (; k + 8 <= n; k += 8) {
                    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * k));
                    const __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16);
                    _mm256_storeu_ps(out + k, _mm256_castsi256_ps(w));
                }
                break;
            case StoredType::int8:
                for (; k + 8 <= n; k += 8) {
                    const __m128i i = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + k));
                    _mm256_storeu_ps(out + k, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(i)));
                }
                break;
        }
        Quillmar::widen(type, b + k * element_size(type), n - k, out + k);
    }

    // The 8 x 8 transpose of rows j = 0..7 at p + j * stride (components
    // 0..7), in two halves h = 0, 1 of four components each. load_half pairs
    // the 128-bit halves while loading: r[i] = components 4h..4h+3 of row i |
    // of row i + 4. transpose_half then needs two in-lane shuffle stages:
    // out[m] = component 4h + m of rows 0..7. Any elementwise function of the
    // rows may be applied to r between the two (the block kernels form the
    // dot and Euclidean terms there).
    [[gnu::always_inline]] static reg load_pair(const float* lo, const float* hi) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
    }
    [[gnu::always_inline]] static void load_half(const float* p, std::size_t stride, int h,
                                                 reg r[4]) {
        const float* b = p + 4 * h;
        r[0] = load_pair(b, b + 4 * stride);               // rows 0 | 4
        r[1] = load_pair(b + stride, b + 5 * stride);      // rows 1 | 5
        r[2] = load_pair(b + 2 * stride, b + 6 * stride);  // rows 2 | 6
        r[3] = load_pair(b + 3 * stride, b + 7 * stride);  // rows 3 | 7
    }
    [[gnu::always_inline]] static void transpose_half(const reg r[4], reg out[4]) {
        const reg t0 = _mm256_unpacklo_ps(r[0], r[1]);  // r0_0 r1_0 r0_1 r1_1 | r4_0 r5_0 ..
        const reg t1 = _mm256_unpackhi_ps(r[0], r[1]);  // r0_2 r1_2 r0_3 r1_3 | r4_2 r5_2 ..
        const reg t2 = _mm256_unpacklo_ps(r[2], r[3]);
        const reg t3 = _mm256_unpackhi_ps(r[2], r[3]);
        out[0] = _mm256_shuffle_ps(t0, t2, 0x44);  // r0_0 r1_0 r2_0 r3_0 | r4_0 .. r7_0
        out[1] = _mm256_shuffle_ps(t0, t2, 0xEE);
        out[2] = _mm256_shuffle_ps(t1, t3, 0x44);
        out[3] = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
    // Both halves: out[c] = component c of rows 0..7.
    [[gnu::always_inline]] static void load_transposed(const float* p, std::size_t stride,
                                                       reg out[8]) {
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            reg r[4];
            load_half(p, stride, h, r);
            transpose_half(r, out + 4 * h);
        }
    }
};

}  // namespace
}  // namespace Quillmar
