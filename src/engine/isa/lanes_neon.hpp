// The NEON (Advanced SIMD) register as a lane type: one rounded IEEE
// operation per lane for each of the elementwise steps that the kernels of
// kernels_neon.cpp (through lane_step.hpp and batch_impl.hpp) are written in,
// and the register transpose that both the block and the batch kernels use.
// Include it only from files compiled for this instruction set; it has internal linkage, so each
// file keeps its own copy, built with its own flags. load() wants 4-float alignment; store() does
// not. eq_zero is an ordered test: -0.0 is zero, NaN is not.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "engine/core/stored_vectors.hpp"

namespace Quillmar {
namespace {

struct NeonLanes {
    using reg = float32x4_t;
    using mask = uint32x4_t;
    static constexpr std::size_t lanes = 4;
    static reg zero() { return vdupq_n_f32(0.0f); }
    static reg load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, reg a) { vst1q_f32(p, a); }
    static reg broadcast(float x) { return vdupq_n_f32(x); }
    static reg add(reg a, reg b) { return vaddq_f32(a, b); }
    static reg sub(reg a, reg b) { return vsubq_f32(a, b); }
    static reg mul(reg a, reg b) { return vmulq_f32(a, b); }
    static reg sqrt(reg a) { return vsqrtq_f32(a); }
    static reg div(reg a, reg b) { return vdivq_f32(a, b); }
    static mask eq_zero(reg a) { return vceqq_f32(a, vdupq_n_f32(0.0f)); }
    static mask either(mask m, mask n) { return vorrq_u32(m, n); }
    static reg zero_where(mask m, reg a) {
        return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(a), m));
    }

    // Exact widening of the n stored elements of `type` at `in` to binary32
    // (stored_columns.hpp): vcvt_f32_f16 for float16, a 16-bit shift
    // (vshll) for bfloat16, sign-extend and convert for int8; the last
    // elements with core widen().
    static void widen(StoredType type, const void* in, std::size_t n, float* out) noexcept {
        const auto* b = static_cast<const unsigned char*>(in);
        std::size_t k = 0;
        switch (type) {
            case StoredType::float32:
                std::memcpy(out, in, n * sizeof(float));
                return;
            case StoredType::float16:
                for (; k + 4 <= n; k += 4) {
                    std::uint16_t h[4];
                    std::memcpy(h, b + 2 * k, sizeof h);
                    vst1q_f32(out + k, vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(h))));
                }
                break;
            case StoredType::bfloat16:
                for (; k + 4 <= n; k += 4) {
                    std::uint16_t h[4];
                    std::memcpy(h, b + 2 * k, sizeof h);
                    vst1q_f32(out + k, vreinterpretq_f32_u32(vshll_n_u16(vld1_u16(h), 16)));
                }
                break;
            case StoredType::int8:
                for (; k + 8 <= n; k += 8) {
                    const int16x8_t w = vmovl_s8(vld1_s8(reinterpret_cast<const int8_t*>(b + k)));
                    vst1q_f32(out + k, vcvtq_f32_s32(vmovl_s16(vget_low_s16(w))));
                    vst1q_f32(out + k + 4, vcvtq_f32_s32(vmovl_s16(vget_high_s16(w))));
                }
                break;
        }
        Quillmar::widen(type, b + k * element_size(type), n - k, out + k);
    }

    // Rows j = 0..3 at p + j * stride (components 0..3), transposed in
    // registers (vtrnq + vcombine): out[c] = component c of rows 0..3.
    [[gnu::always_inline]] static void load_transposed(const float* p, std::size_t stride,
                                                       reg out[4]) {
        // [r0_0 r1_0 r0_2 r1_2], [r0_1 r1_1 r0_3 r1_3]
        const float32x4x2_t t01 = vtrnq_f32(vld1q_f32(p), vld1q_f32(p + stride));
        const float32x4x2_t t23 = vtrnq_f32(vld1q_f32(p + 2 * stride), vld1q_f32(p + 3 * stride));
        out[0] = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
        out[1] = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
        out[2] = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
        out[3] = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
    }
};

}  // namespace
}  // namespace Quillmar
