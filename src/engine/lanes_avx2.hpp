// The AVX2 register as a lane type: one rounded IEEE operation per lane
// for each of the elementwise steps that the block kernels (scan_avx2.cpp,
// through lane_step.hpp) and the batch kernels (batch_avx2.cpp, through
// batch_impl.hpp) are written in. Include it only from files compiled for
// this instruction set; it has internal linkage, so each file keeps its own
// copy, built with its own flags. load() wants 8-float alignment;
// store() does not. eq_zero is an ordered test: -0.0 is zero, NaN is not.
#pragma once

#include <immintrin.h>

#include <cstddef>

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
};

}  // namespace
}  // namespace Quillmar
