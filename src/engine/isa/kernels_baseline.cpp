// The kernels in plain C++ (no intrinsics): the portable fallback, which
// every CPU runs. The block kernels of the single-query scan, then the batch
// kernels.
//
// Block kernels. Numerics: eight stored vectors per step, each in one lane of the portable
// lane type (lane_step.hpp): the lanes add their vector's terms one at a time
// in increasing component order, every product, difference and sum rounded on
// its own (-ffp-contract=off, no reassociation); square root and division are
// the correctly rounded scalar ones. Vectors left over after the last group
// of eight go through the scalar reference kernels. Scores are therefore bit
// for bit those of kernels.cpp.
#include <cstddef>

#include "engine/isa/batch_impl.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/isa/lane_step.hpp"
#include "engine/isa/stored_columns.hpp"

namespace Quillmar {
namespace {

using Lanes = PortableLanes<8>;
constexpr std::size_t group = Lanes::lanes;

// The block kernels of the scan, by metric.
struct BlockKernels {
    template <SimilarityMetric M>
    static void score(const float* query, const float* stored, std::size_t d, std::size_t count,
                      float query_norm, float* scores) {
        using Step = LaneStep<Lanes, M>;
        std::size_t j = 0;
        for (; j + group <= count; j += group, stored += group * d) {
            typename Step::Acc acc;
            for (std::size_t k = 0; k < d; ++k) {
                const Lanes::reg x = Lanes::each([&](std::size_t g) { return stored[g * d + k]; });
                Step::add(acc, x, Lanes::broadcast(query[k]));
            }
            const Lanes::reg s = Step::finish(acc, Lanes::broadcast(query_norm));
            for (std::size_t g = 0; g < group; ++g) scores[j + g] = s.v[g];
        }
        reference_block(M, query, stored, d, count - j, query_norm, scores + j);
    }
};

}  // namespace

// Batch kernels: the portable lanes four wide, tiles of two groups, four
// queries per micro-kernel step. Each lane is still one stored vector summed
// in component order with separately rounded operations, so the compiler may
// vectorise across lanes but cannot change a value.
// The other stored types widen with plain C++ (stored_columns.hpp).
extern const KernelColumns baseline_kernels =
    typed_columns<PortableWiden, BlockKernels, BatchKernels<PortableLanes<4>, 2, 4>,
                  batch_max_tile>();

}  // namespace Quillmar
