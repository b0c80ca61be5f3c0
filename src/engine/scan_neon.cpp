// Block kernels for aarch64 Advanced SIMD (NEON). Compiled only on aarch64,
// where NEON is always present, so it needs no flags of its own.
//
// Numerics: a tile is 4 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile. For each run of 4 components
// the 4 x 4 tile is transposed in registers (vtrnq + vcombine), so that column
// c holds component k0 + c of the 4 vectors; the columns are added in
// increasing c with one separately rounded vmulq_f32 (or vsubq_f32 and
// vmulq_f32) and one vaddq_f32 per component and lane, never vfmaq/vmlaq.
// Components past the last full run, and vectors past the last full tile, go
// through the scalar reference kernels' arithmetic one lane at a time (for the
// components) or the reference kernels themselves (for the vectors). Square
// root and division are done per lane in scalar code, which is correctly
// rounded. This file cannot be run on the x86-64 build machines; it is kept
// deliberately plain.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cmath>
#include <cstddef>

#include "engine/scan.hpp"

namespace Quillmar {
namespace {

constexpr std::size_t lanes = 4;

enum Kind { DOT, EUCLID, COS };

template <Kind K>
void score_block(const float* query, const float* stored, std::size_t d, std::size_t count,
                 float query_norm, float* scores) {
    std::size_t j = 0;
    for (; j + lanes <= count; j += lanes) {
        const float* v = stored + j * d;
        float32x4_t a = vdupq_n_f32(0.0f);  // dot, or Euclidean sum of squares
        float32x4_t b = vdupq_n_f32(0.0f);  // cosine: stored sum of squares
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
            for (std::size_t c = 0; c < lanes; ++c) {
                const float32x4_t q = vdupq_n_f32(query[k + c]);
                if (K == DOT) {
                    a = vaddq_f32(a, vmulq_f32(q, col[c]));
                } else if (K == EUCLID) {
                    const float32x4_t t = vsubq_f32(col[c], q);
                    a = vaddq_f32(a, vmulq_f32(t, t));
                } else {
                    a = vaddq_f32(a, vmulq_f32(col[c], q));
                    b = vaddq_f32(b, vmulq_f32(col[c], col[c]));
                }
            }
        }
        float sa[lanes];
        float sb[lanes];
        vst1q_f32(sa, a);
        vst1q_f32(sb, b);
        for (std::size_t g = 0; g < lanes; ++g) {
            const float* x = v + g * d;
            for (std::size_t kk = k; kk < d; ++kk) {  // the reference loop, continued
                if (K == DOT) {
                    const float p = query[kk] * x[kk];
                    sa[g] = sa[g] + p;
                } else if (K == EUCLID) {
                    const float t = x[kk] - query[kk];
                    sa[g] = sa[g] + t * t;
                } else {
                    sa[g] = sa[g] + x[kk] * query[kk];
                    sb[g] = sb[g] + x[kk] * x[kk];
                }
            }
            if (K == DOT) {
                scores[j + g] = sa[g];
            } else if (K == EUCLID) {
                scores[j + g] = std::sqrt(sa[g]);
            } else {
                scores[j + g] = (query_norm == 0.0f || sb[g] == 0.0f)
                                    ? 0.0f
                                    : sa[g] / (std::sqrt(sb[g]) * query_norm);
            }
        }
    }
    reference_block(K == DOT ? DOT_PRODUCT : K == EUCLID ? EUCLIDEAN : COSINE, query,
                    stored + j * d, d, count - j, query_norm, scores + j);
}

}  // namespace

const ScanVariant neon_scan_variant = {"neon", score_block<COS>, score_block<EUCLID>,
                                       score_block<DOT>};

}  // namespace Quillmar

#endif  // defined(__aarch64__)
