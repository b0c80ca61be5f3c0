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
// per lane). float16, bfloat16 and int8 rows are widened exactly to binary32
// in registers as they are loaded, before the transpose. The components past
// the last full run are gathered into a lane register one column at a time;
// vectors past the last full tile go through the scalar reference kernels.
// Checked under qemu-user by tests/aarch64.sh.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/isa/batch_impl.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/isa/lane_step.hpp"
#include "engine/isa/lanes_neon.hpp"
#include "engine/isa/stored_columns.hpp"

namespace Quillmar {
namespace {

constexpr std::size_t lanes = NeonLanes::lanes;

// The stored elements of each type and their exact widening, 4 at a time,
// in registers: vcvt_f32_f16 for float16, a 16-bit shift (vshll) for
// bfloat16, sign-extend (vmovl) and convert for int8. Each reads exactly its
// 4 elements.
template <StoredType T>
struct Elem;
template <>
struct Elem<StoredType::float32> {
    using type = float;
    [[gnu::always_inline]] static float32x4_t load4(const float* p) { return vld1q_f32(p); }
};
template <>
struct Elem<StoredType::float16> {
    using type = std::uint16_t;
    [[gnu::always_inline]] static float32x4_t load4(const std::uint16_t* p) {
        return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
    }
};
template <>
struct Elem<StoredType::bfloat16> {
    using type = std::uint16_t;
    [[gnu::always_inline]] static float32x4_t load4(const std::uint16_t* p) {
        return vreinterpretq_f32_u32(vshll_n_u16(vld1_u16(p), 16));
    }
};
template <>
struct Elem<StoredType::int8> {
    using type = std::int8_t;
    [[gnu::always_inline]] static float32x4_t load4(const std::int8_t* p) {
        std::int32_t four;
        std::memcpy(&four, p, sizeof four);
        const int16x8_t w = vmovl_s8(vreinterpret_s8_s32(vdup_n_s32(four)));
        return vcvtq_f32_s32(vmovl_s16(vget_low_s16(w)));
    }
};

// Rows j = 0..3 at p + j * stride (components 0..3), widened from stored
// type S as they are loaded and transposed as NeonLanes::load_transposed
// does: out[c] = component c of rows 0..3.
template <StoredType S>
[[gnu::always_inline]] inline void load_transposed(const typename Elem<S>::type* p,
                                                   std::size_t stride, float32x4_t out[4]) {
    if constexpr (S == StoredType::float32) {
        NeonLanes::load_transposed(p, stride, out);
    } else {
        const float32x4x2_t t01 = vtrnq_f32(Elem<S>::load4(p), Elem<S>::load4(p + stride));
        const float32x4x2_t t23 =
            vtrnq_f32(Elem<S>::load4(p + 2 * stride), Elem<S>::load4(p + 3 * stride));
        out[0] = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
        out[1] = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
        out[2] = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
        out[3] = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
    }
}

// The block kernels of the scan, by metric, for stored type S: the elements
// are widened in registers as they are loaded, the last components one
// element at a time (core widen()), and the fewer than 4 vectors left over
// through the reference kernels on a widened copy.
template <StoredType S>
struct BlockKernels {
    template <SimilarityMetric M>
    static void score(const float* query, const void* stored_bytes, std::size_t d,
                      std::size_t count, float query_norm, float* scores) {
        using Step = LaneStep<NeonLanes, M>;
        using E = typename Elem<S>::type;
        const E* stored = static_cast<const E*>(stored_bytes);
        std::size_t j = 0;
        for (; j + lanes <= count; j += lanes) {
            const E* v = stored + j * d;
            typename Step::Acc acc;
            std::size_t k = 0;
            for (; k + lanes <= d; k += lanes) {
                float32x4_t col[4];
                load_transposed<S>(v + k, d, col);
                for (std::size_t c = 0; c < lanes; ++c)
                    Step::add(acc, col[c], vdupq_n_f32(query[k + c]));
            }
            for (; k < d; ++k) {  // the last components, one column at a time
                float column[lanes];
                for (std::size_t r = 0; r < lanes; ++r) widen(S, v + r * d + k, 1, column + r);
                Step::add(acc, vld1q_f32(column), vdupq_n_f32(query[k]));
            }
            vst1q_f32(scores + j, Step::finish(acc, vdupq_n_f32(query_norm)));
        }
        if constexpr (S == StoredType::float32) {
            reference_block(M, query, stored + j * d, d, count - j, query_norm, scores + j);
        } else {
            float* row = widen_buffer(d);
            for (; j < count; ++j) {
                widen(S, stored + j * d, d, row);
                reference_block(M, query, row, d, 1, query_norm, scores + j);
            }
        }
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
// The block kernels widen in registers (BlockKernels<S>); the batch kernels
// through a buffer with NeonLanes::widen (stored_columns.hpp), where the
// widening is shared by every query of a call.
template <StoredType S>
using Batch = TypedBatch<S, NeonLanes, BatchKernels<NeonLanes, 4, 6>, batch_max_tile>;
extern const KernelColumns neon_kernels = kernel_columns(
    metric_kernels<BlockKernels<StoredType::float32>, Batch<StoredType::float32>>(),
    metric_kernels<BlockKernels<StoredType::float16>, Batch<StoredType::float16>>(),
    metric_kernels<BlockKernels<StoredType::bfloat16>, Batch<StoredType::bfloat16>>(),
    metric_kernels<BlockKernels<StoredType::int8>, Batch<StoredType::int8>>());

}  // namespace Quillmar
