// The kernels for aarch64 Advanced SIMD (NEON), part of every aarch64 CPU, so
// the file needs no flags of its own: the block kernels of the single-query
// scan, then the batch kernels.
//
// Block kernels. Numerics: a tile is 4 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile. For each run of 4 components
// the 4 x 4 tile is transposed in registers (NeonLanes: vtrnq + vcombine), so that column
// c holds component k0 + c of the 4 vectors, and the columns are added in
// increasing c with the arithmetic of lane_step.hpp (vmulq_f32, vsubq_f32,
// vaddq_f32, never vfmaq/vmlaq; vsqrtq_f32 and vdivq_f32, correctly rounded
// per lane). The components past the last full run are gathered into a lane
// register one column at a time; vectors past the last full tile go through
// the scalar reference kernels. Checked under qemu-user by tests/aarch64.sh.
#include <arm_neon.h>

#include <cstddef>

#include "engine/isa/batch_impl.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/isa/lane_step.hpp"
#include "engine/isa/lanes_neon.hpp"
#include "engine/isa/stored_columns.hpp"

namespace Quillmar {
namespace {

constexpr std::size_t lanes = NeonLanes::lanes;

// The block kernels of the scan, by metric.
struct BlockKernels {
    template <SimilarityMetric M>
    static void score(const float* query, const float* stored, std::size_t d, std::size_t count,
                      float query_norm, float* scores) {
        using Step = LaneStep<NeonLanes, M>;
        std::size_t j = 0;
        for (; j + lanes <= count; j += lanes) {
            const float* v = stored + j * d;
            typename Step::Acc acc;
            std::size_t k = 0;
            for (; k + lanes <= d; k += lanes) {
                float32x4_t col[4];
                NeonLanes::load_transposed(v + k, d, col);
                for (std::size_t c = 0; c < lanes; ++c)
                    Step::add(acc, col[c], vdupq_n_f32(query[k + c]));
            }
            for (; k < d; ++k) {  // the last components, one column at a time
                const float column[lanes] = {v[k], v[d + k], v[2 * d + k], v[3 * d + k]};
                Step::add(acc, vld1q_f32(column), vdupq_n_f32(query[k]));
            }
            vst1q_f32(scores + j, Step::finish(acc, vdupq_n_f32(query_norm)));
        }
        reference_block(M, query, stored + j * d, d, count - j, query_norm, scores + j);
    }
};

}  // namespace

// Batch kernels: a tile is 16 stored vectors (four groups of 4 lanes); the
// micro-kernel scores 6 queries against it at once: 24 accumulators, four
// tile columns and a broadcast query component, within the 32 vector
// registers. The tile is transposed 4 rows x 4 components at a time with the
// block kernels' transpose; components past the last full run of 4 are copied
// one by one. The numerics are those of batch_impl.hpp (vmulq_f32 /
// vsubq_f32 / vaddq_f32 per term, never vfmaq or vmlaq).
// The other stored types widen with NeonLanes::widen (stored_columns.hpp).
extern const KernelColumns neon_kernels =
    typed_columns<NeonLanes, BlockKernels, BatchKernels<NeonLanes, 4, 6>, batch_max_tile>();

}  // namespace Quillmar
