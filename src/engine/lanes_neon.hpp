// The NEON (Advanced SIMD) register as a lane type: one rounded IEEE operation per lane
// for each of the elementwise steps that the block kernels (scan_neon.cpp,
// through lane_step.hpp) and the batch kernels (batch_neon.cpp, through
// batch_impl.hpp) are written in. Include it only from files compiled for
// this instruction set; it has internal linkage, so each file keeps its own
// copy, built with its own flags. load() wants 4-float alignment;
// store() does not. eq_zero is an ordered test: -0.0 is zero, NaN is not.
#pragma once

#include <arm_neon.h>

#include <cstddef>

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
};

}  // namespace
}  // namespace Quillmar
