// Batch kernels in plain C++ (no intrinsics): the portable fallback.
//
// The lane type is a small array of floats whose operations are loops over
// its lanes; each lane is still one stored vector summed in component order
// with separately rounded operations (-ffp-contract=off, no reassociation),
// so the compiler may vectorise across lanes but cannot change a value.
// Square root and division are the correctly rounded scalar ones.
#include <cmath>
#include <cstddef>

#include "engine/batch_impl.hpp"

namespace Quillmar {
namespace {

struct PortableLanes {
    static constexpr std::size_t lanes = 4;
    struct reg {
        float v[lanes];
    };
    template <class F>
    static reg each(F f) {
        reg r;
        for (std::size_t i = 0; i < lanes; ++i) r.v[i] = f(i);
        return r;
    }
    static reg zero() { return each([](std::size_t) { return 0.0f; }); }
    static reg load(const float* p) { return each([p](std::size_t i) { return p[i]; }); }
    static reg broadcast(float x) { return each([x](std::size_t) { return x; }); }
    static reg add(reg a, reg b) { return each([&](std::size_t i) { return a.v[i] + b.v[i]; }); }
    static reg sub(reg a, reg b) { return each([&](std::size_t i) { return a.v[i] - b.v[i]; }); }
    static reg mul(reg a, reg b) { return each([&](std::size_t i) { return a.v[i] * b.v[i]; }); }
    static reg sqrt(reg a) { return each([&](std::size_t i) { return std::sqrt(a.v[i]); }); }
    static reg div(reg a, reg b) { return each([&](std::size_t i) { return a.v[i] / b.v[i]; }); }
    static void store(float* p, reg a) {
        for (std::size_t i = 0; i < lanes; ++i) p[i] = a.v[i];
    }
    using mask = reg;  // 1.0f where the lane is zero, else 0.0f
    static mask eq_zero(reg a) {
        return each([&](std::size_t i) { return a.v[i] == 0.0f ? 1.0f : 0.0f; });
    }
    static reg zero_where(mask m, reg v) {
        return each([&](std::size_t i) { return m.v[i] != 0.0f ? 0.0f : v.v[i]; });
    }
    static void transpose_rows(const float* rows, std::size_t d, float* tile, std::size_t stride) {
        for (std::size_t k = 0; k < d; ++k) {
            for (std::size_t j = 0; j < lanes; ++j) tile[k * stride + j] = rows[j * d + k];
        }
    }
};

}  // namespace

const BatchVariant baseline_batch_variant = BatchKernels<PortableLanes, 2, 4>::variant("baseline");

}  // namespace Quillmar
