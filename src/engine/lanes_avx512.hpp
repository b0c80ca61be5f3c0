// The AVX-512F register as a lane type: one rounded IEEE operation per lane
// for each of the elementwise steps that the block kernels (scan_avx512.cpp,
// through lane_step.hpp) and the batch kernels (batch_avx512.cpp, through
// batch_impl.hpp) are written in. Include it only from files compiled for
// this instruction set; it has internal linkage, so each file keeps its own
// copy, built with its own flags. load() wants 16-float alignment;
// store() does not. eq_zero is an ordered test: -0.0 is zero, NaN is not.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace Quillmar {
namespace {

struct Avx512Lanes {
    using reg = __m512;
    using mask = __mmask16;
    static constexpr std::size_t lanes = 16;
    static reg zero() { return _mm512_setzero_ps(); }
    static reg load(const float* p) { return _mm512_load_ps(p); }
    static void store(float* p, reg a) { _mm512_storeu_ps(p, a); }
    static reg broadcast(float x) { return _mm512_set1_ps(x); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    static reg sqrt(reg a) { return _mm512_sqrt_ps(a); }
    static reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
    static mask eq_zero(reg a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_EQ_OQ); }
    static mask either(mask m, mask n) { return static_cast<mask>(m | n); }
    static reg zero_where(mask m, reg a) { return _mm512_maskz_mov_ps(static_cast<mask>(~m), a); }
};

}  // namespace
}  // namespace Quillmar
