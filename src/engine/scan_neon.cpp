// Block kernels for aarch64 Advanced SIMD (NEON), part of every aarch64 CPU,
// so the file needs no flags of its own.
//
// Numerics: a tile is 4 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile. For each run of 4 components
// the 4 x 4 tile is transposed in registers (vtrnq + vcombine), so that column
// c holds component k0 + c of the 4 vectors, and the columns are added in
// increasing c with the arithmetic of lane_step.hpp (vmulq_f32, vsubq_f32,
// vaddq_f32, never vfmaq/vmlaq; vsqrtq_f32 and vdivq_f32, correctly rounded
// per lane). The components past the last full run are gathered into a lane
// register one column at a time; vectors past the last full tile go through
// the scalar reference kernels. Checked under qemu-user by tests/aarch64.sh.
#include <arm_neon.h>

#include <cstddef>

#include "engine/lane_step.hpp"
#include "engine/lanes_neon.hpp"
#include "engine/scan.hpp"

namespace Quillmar {
namespace {

constexpr std::size_t lanes = NeonLanes::lanes;

template <SimilarityMetric M>
void score_block(const float* query, const float* stored, std::size_t d, std::size_t count,
                 float query_norm, float* scores) {
    using Step = LaneStep<NeonLanes, M>;
    std::size_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        const float* v = stored + j * d;
        typename Step::Acc acc;
        std::size_t k = 0;
        for (; k + lanes <= d; k += lanes) {
            const float32x4_t r0 = vld1q_f32(v + k);
            const float32x4_t r1 = vld1q_f32(v + d + k);
            const float32x4_t r2 = vld1q_f32(v + 2 * d + k);
            const float32x4_t r3 = vld1q_f32(v + 3 * d + k);
            const float32x4x2_t t01 = vtrnq_f32(r0, r1);  // [r0_0 r1_0 r0_2 r1_2], [r0_1 r1_1 r0_3 r1_3]
            const float32x4x2_t t23 = vtrnq_f32(r2, r3);
            float32x4_t col[4];
            col[0] = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
            col[1] = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
            col[2] = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
            col[3] = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
            for (std::size_t c = 0; c < lanes; ++c) Step::add(acc, col[c], vdupq_n_f32(query[k + c]));
        }
        for (; k < d; ++k) {  // the last components, one column at a time
            const float column[lanes] = {v[k], v[d + k], v[2 * d + k], v[3 * d + k]};
            Step::add(acc, vld1q_f32(column), vdupq_n_f32(query[k]));
        }
        vst1q_f32(scores + j, Step::finish(acc, vdupq_n_f32(query_norm)));
    }
    reference_block(M, query, stored + j * d, d, count - j, query_norm, scores + j);
}

}  // namespace

const ScanVariant neon_scan_variant = {"neon", score_block<COSINE>, score_block<EUCLIDEAN>,
                                       score_block<DOT_PRODUCT>};

}  // namespace Quillmar
