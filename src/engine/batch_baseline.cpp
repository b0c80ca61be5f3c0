// Batch kernels in plain C++ (no intrinsics): the portable fallback.
//
// The lane type is a small array of floats whose operations are loops over
// its lanes; each lane is still one stored vector summed in component order
// with separately rounded operations (-ffp-contract=off, no reassociation),
// so the compiler may vectorise across lanes but cannot change a value.
// Square root and division are the correctly rounded scalar ones.
#include <cstddef>

#include "engine/batch_impl.hpp"
#include "engine/lane_step.hpp"

namespace Quillmar {
namespace {

// lane_step.hpp's plain lanes, four wide, with the loads, stores and
// transposes of a tile.
struct BatchPortableLanes : PortableLanes<4> {
    static reg load(const float* p) { return each([p](std::size_t i) { return p[i]; }); }
    static void store(float* p, reg a) {
        for (std::size_t i = 0; i < lanes; ++i) p[i] = a.v[i];
    }
    static void transpose_rows(const float* rows, std::size_t d, float* tile, std::size_t stride) {
        for (std::size_t k = 0; k < d; ++k) {
            for (std::size_t j = 0; j < lanes; ++j) tile[k * stride + j] = rows[j * d + k];
        }
    }
};

}  // namespace

const BatchVariant baseline_batch_variant = BatchKernels<BatchPortableLanes, 2, 4>::variant("baseline");

}  // namespace Quillmar
