// The one table of instruction sets: what the searches run on.
//
// Each instruction set compiled into the build has one entry (dispatch.cpp):
// its name, its CPU check, and its kernels, a small immutable array indexed
// first by stored type (a column per element type of the stored vectors) and
// then by canonical metric (metric_index). Both kernel families of a set, the
// block kernels of the single-query scan (scan.hpp) and the batch kernels of
// many queries (batch.hpp), sit in the same column. The CPU is asked once, on
// first use; the two preference orders over the table (scan and batch, which
// were measured to differ) are fixed in dispatch.cpp.
//
// A kernel file fills its set's kernels with kernel_columns(...) of one
// metric_kernels<Block, Batch>() per stored type, from two families that each
// give a kernel per canonical metric.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/batch.hpp"
#include "engine/isa/scan.hpp"

namespace Quillmar {

// StoredType and stored_type_count: core/stored_vectors.hpp.

// The kernels of one instruction set for one stored type, by metric_index.
struct MetricKernels {
    ScoreBlockFn scan[metric_count];
    BatchScoreFn batch[metric_count];
    ScoreRowsFn rows[metric_count];  // all nullptr where the set has none
};

// All kernels of one instruction set: a column per stored type, by StoredType.
using KernelColumns = std::array<MetricKernels, stored_type_count>;

// One row of the table.
struct InstructionSet {
    const char* name;              // "avx512", "avx2", "neon", "baseline"
    bool (*supported)() noexcept;  // whether this CPU runs it
    const KernelColumns* kernels;  // the set's kernels (kernels_<name>.cpp)
};

// Every compiled instruction set that this CPU runs, in the preference order of
// the single-query scan of a stored type or of the batch kernels (first: the
// selected one; "baseline", which every CPU runs, last).
std::vector<const InstructionSet*> available_scan_variants(StoredType type = StoredType::float32);
std::vector<const InstructionSet*> available_batch_variants();

// The first of each order, chosen once on first use and never changed (the
// scan's per stored type), unless set_scan_variant forced one.
const InstructionSet& selected_scan_variant(StoredType type = StoredType::float32) noexcept;
const InstructionSet& selected_batch_variant() noexcept;

// For measuring: the single-query scan of every stored type runs on the set
// named (false, and no change, when this CPU does not run it), or again on
// the selected ones (nullptr). Every variant gives the same scores.
bool set_scan_variant(const char* name) noexcept;

// The kernels of `set` for the metric (unknown metrics score as dot product)
// and the stored type.
inline ScoreBlockFn block_kernel(const InstructionSet& set, SimilarityMetric metric,
                                 StoredType type = StoredType::float32) noexcept {
    return (*set.kernels)[static_cast<std::size_t>(type)].scan[metric_index(metric)];
}
// The scan kernel over listed rows (scan.hpp), or nullptr where the set has none.
inline ScoreRowsFn rows_kernel(const InstructionSet& set, SimilarityMetric metric,
                               StoredType type = StoredType::float32) noexcept {
    return (*set.kernels)[static_cast<std::size_t>(type)].rows[metric_index(metric)];
}
inline BatchScoreFn batch_kernel(const InstructionSet& set, SimilarityMetric metric,
                                 StoredType type = StoredType::float32) noexcept {
    return (*set.kernels)[static_cast<std::size_t>(type)].batch[metric_index(metric)];
}

namespace detail {
template <class Block, class Batch, std::size_t... M>
constexpr MetricKernels metric_kernels(std::index_sequence<M...>) {
    return {{&Block::template score<static_cast<SimilarityMetric>(M)>...},
            {&Batch::template score<static_cast<SimilarityMetric>(M)>...},
            {}};
}
template <class Block, class Batch, std::size_t... M>
constexpr MetricKernels metric_kernels_with_rows(std::index_sequence<M...>) {
    return {{&Block::template score<static_cast<SimilarityMetric>(M)>...},
            {&Batch::template score<static_cast<SimilarityMetric>(M)>...},
            {&Block::template rows<static_cast<SimilarityMetric>(M)>...}};
}
}  // namespace detail

// One stored type's kernels: Block::score<M> (a ScoreBlockFn) and
// Batch::score<M> (a BatchScoreFn) for every canonical metric M; no kernels
// over listed rows.
template <class Block, class Batch>
constexpr MetricKernels metric_kernels() {
    return detail::metric_kernels<Block, Batch>(std::make_index_sequence<metric_count>());
}
// The same, with Block::rows<M> (a ScoreRowsFn) for every metric.
template <class Block, class Batch>
constexpr MetricKernels metric_kernels_with_rows() {
    return detail::metric_kernels_with_rows<Block, Batch>(std::make_index_sequence<metric_count>());
}

// A set's columns, one per stored type in StoredType order; a missing column
// does not compile.
template <class... Columns>
constexpr KernelColumns kernel_columns(Columns... columns) {
    static_assert(sizeof...(Columns) == stored_type_count, "one column per stored type");
    return {{columns...}};
}

}  // namespace Quillmar
