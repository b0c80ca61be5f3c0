// Batch kernels for AVX2 (this file alone is compiled with -mavx2; no FMA
// intrinsic is used and the build forbids contraction).
//
// A tile is 16 stored vectors (two groups of 8 lanes); the micro-kernel
// scores 6 queries against it at once: 12 accumulators, two tile columns and
// a broadcast query component, within the 16 vector registers. The tile is
// transposed 8 rows x 8 components at a time in registers; the components
// past the last full run of 8 are copied one by one. The numerics are those
// of batch_impl.hpp: _mm256_mul_ps / _sub_ps / _add_ps per term, and
// _mm256_sqrt_ps / _div_ps, all correctly rounded per lane.
#include <immintrin.h>

#include <cstddef>

#include "engine/batch_impl.hpp"
#include "engine/lanes_avx2.hpp"

namespace Quillmar {
namespace {

struct BatchAvx2Lanes : Avx2Lanes {
    static void transpose_rows(const float* rows, std::size_t d, float* tile, std::size_t stride) {
        std::size_t k0 = 0;
        for (; k0 + lanes <= d; k0 += lanes) {
            __m256 r[8];
            for (std::size_t j = 0; j < lanes; ++j) r[j] = _mm256_loadu_ps(rows + j * d + k0);
            __m256 t[8];  // rows 2i, 2i+1 interleaved within each 128-bit half
            for (int i = 0; i < 4; ++i) {
                t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
            }
            __m256 u[8];  // u[4h + m], half L: component 4L + m of rows 4h .. 4h+3
            for (int h = 0; h < 2; ++h) {
                u[4 * h + 0] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
                u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
                u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
                u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
            }
            for (int m = 0; m < 4; ++m) {
                _mm256_store_ps(tile + (k0 + m) * stride, _mm256_permute2f128_ps(u[m], u[4 + m], 0x20));
                _mm256_store_ps(tile + (k0 + 4 + m) * stride,
                                _mm256_permute2f128_ps(u[m], u[4 + m], 0x31));
            }
        }
        for (; k0 < d; ++k0) {
            for (std::size_t j = 0; j < lanes; ++j) tile[k0 * stride + j] = rows[j * d + k0];
        }
    }};

}  // namespace

const BatchVariant avx2_batch_variant = BatchKernels<BatchAvx2Lanes, 2, 6>::variant("avx2");

}  // namespace Quillmar
