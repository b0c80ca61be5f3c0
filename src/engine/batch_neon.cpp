// Batch kernels for aarch64 Advanced SIMD (NEON). Compiled only on aarch64,
// where NEON is always present, so it needs no flags of its own.
//
// A tile is 16 stored vectors (four groups of 4 lanes); the micro-kernel
// scores 6 queries against it at once: 24 accumulators, four tile columns and
// a broadcast query component, within the 32 vector registers. The tile is
// transposed 4 rows x 4 components at a time (vtrnq + vcombine); components
// past the last full run of 4 are copied one by one. The numerics are those of
// batch_impl.hpp: vmulq_f32 / vsubq_f32 / vaddq_f32 per term (never vfmaq or
// vmlaq), vsqrtq_f32 and vdivq_f32, all correctly rounded per lane.

#include <arm_neon.h>

#include <cstddef>

#include "engine/batch_impl.hpp"
#include "engine/lanes_neon.hpp"

namespace Quillmar {
namespace {

struct BatchNeonLanes : NeonLanes {
    static void transpose_rows(const float* rows, std::size_t d, float* tile, std::size_t stride) {
        std::size_t k0 = 0;
        for (; k0 + lanes <= d; k0 += lanes) {
            const float32x4x2_t t01 = vtrnq_f32(vld1q_f32(rows + k0), vld1q_f32(rows + d + k0));
            const float32x4x2_t t23 =
                vtrnq_f32(vld1q_f32(rows + 2 * d + k0), vld1q_f32(rows + 3 * d + k0));
            vst1q_f32(tile + k0 * stride,
                      vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0])));
            vst1q_f32(tile + (k0 + 1) * stride,
                      vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1])));
            vst1q_f32(tile + (k0 + 2) * stride,
                      vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0])));
            vst1q_f32(tile + (k0 + 3) * stride,
                      vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1])));
        }
        for (; k0 < d; ++k0) {
            for (std::size_t j = 0; j < lanes; ++j) tile[k0 * stride + j] = rows[j * d + k0];
        }
    }};

}  // namespace

const BatchVariant neon_batch_variant = BatchKernels<BatchNeonLanes, 4, 6>::variant("neon");

}  // namespace Quillmar

