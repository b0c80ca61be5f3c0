// Searches restricted to chosen rows, over stored vectors given as a sequence
// of views (segments) searched as their concatenation.
//
// The rows of the views are numbered globally: view 0's rows first, then view
// 1's, and so on. Each query comes with its allowed rows (RowSelection), and
// its result is exactly what the block search returns over a view that holds
// only those rows in ascending order, with each index mapped back to its global
// row number: the same matches, score bits and order among equal scores. That
// holds because the allowed rows are offered to the admission rule
// (admission.hpp) in ascending order, and the rule looks only at the scores.
//
// Cost follows the allowed rows. The rows are visited block by block (blocks
// never cross a view); a block where the allowed rows are dense is scored
// whole with the block kernel and only its allowed rows are admitted; in a
// block with fewer, only the allowed rows are scored, where they lie, by the
// kernel over listed rows (where the scan variant has one); the allowed rows
// of the sparse blocks are gathered, in ascending order, into a small buffer
// and scored there, so that only they are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/search/search.hpp"

namespace Quillmar {

// The allowed rows of one query: `count` global row numbers at `rows`,
// strictly ascending and each below the total row count of the views (see
// check_selection); or every row, when `all` is set (every_rows()).
struct RowSelection {
    const std::int64_t* rows = nullptr;
    std::uint64_t count = 0;
    bool all = false;
    bool every_row() const noexcept { return all; }
};
constexpr RowSelection every_rows() noexcept { return {nullptr, 0, true}; }

// The stored vectors as the concatenation of `count` views of the same width.
struct StoredSegments {
    const StoredVectors* views = nullptr;
    std::size_t count = 0;
    std::uint64_t total_rows() const noexcept;
};

// Without a kernel over listed rows: a block with at least this share of its
// rows allowed is scored whole (the rows in between are read, but in one
// sequential stream); below it, its allowed rows are gathered. Measured with
// benchmarks/bench_filters.py (1M x 384, one query): gathering stays faster
// than the whole block up to about this share.
constexpr std::size_t dense_block_percent = 30;

// Where the scan variant has a kernel over listed rows (scan.hpp), a block
// with at least listed_min_percent but less than listed_block_percent of its
// rows allowed has only its allowed rows scored, where they lie: only their
// bytes are read and nothing is copied; from listed_block_percent on it is
// scored whole, and below listed_min_percent its rows are gathered (with
// those of the next sparse blocks: a block's few rows would leave most of
// them to the reference kernel, which scores the rows past the last tile of
// 8). Measured with bench_filters.py and a native harness (1M x 384, one
// query, Zen 5): at 50 % allowed, 0.60-0.70 of the unfiltered time on 1 and
// on 8 threads (scored whole: 1.0); at 70 % 0.74-0.83 (whole: 0.97-1.0); at
// 90 % 1.05 on 8 threads (whole: 0.98) and 0.99 on one (whole: 1.04); at 10
// and 20 % on 8 threads 0.25 and 0.34 (gathered: 0.31 and 0.57); at 5 % even.
constexpr std::size_t listed_min_percent = 5;
constexpr std::size_t listed_block_percent = 75;

// With several queries, a query with at least this share of all rows allowed
// (or every row) is scored by the batch kernels over every block, together
// with the other such queries, and admits only its rows; one with fewer is
// searched alone over its gathered rows. Measured (1M x 384, 100 queries, 2
// threads): the batch costs about 9 ns per query and stored row, a gathered
// row about 250 ns, so the batch wins from about 4 %.
constexpr std::size_t batch_dense_percent = 4;

// How a search of several queries scores each block for its queries with many
// allowed rows (see selected_search): by the cost rule, or one way forced for
// every later search of this process (for the tests and the benchmarks,
// which measure each way). Every way returns the same rows.
//  * whole: the batch kernels score the block for every query of a group;
//  * united: the rows some query of the group allows are copied out and the
//    batch kernels score those for every query;
//  * alone: each query's own allowed rows are copied out and scored by the
//    scan kernel.
enum class BlockScoring { automatic, whole, united, alone };
void set_block_scoring(BlockScoring scoring) noexcept;
BlockScoring block_scoring() noexcept;

// Rows gathered per kernel call: the gathered rows stay in L2.
constexpr std::size_t gather_rows = 64;

// Throws std::invalid_argument unless `selection` is strictly ascending and
// every row is below `total_rows` (the native search trusts nothing else about
// it: a row out of range would be read out of bounds).
void check_selection(const RowSelection& selection, std::uint64_t total_rows);

// Columns of the result: min(max_results, m), m the largest allowed count over
// the queries (every row for a null `selections` or an every-row entry).
std::size_t selected_columns(const StoredSegments& stored, const RowSelection* selections,
                             std::size_t nq, std::size_t max_results) noexcept;

// The top max_results of each query over its allowed rows. queries: nq rows
// of the views' width, back to back. selections: nq entries (already checked),
// or null for every row of every query. ids and scores: nq rows of
// selected_columns() entries, best first, global row numbers; a query with
// fewer matches than columns has its row padded with id -1 and score NaN.
// Threads, check and hook as in batch_vector_search: one query is shared out
// by blocks (scored on the team, admitted in order on the calling thread).
// Of several queries, those with many allowed rows (batch_dense_percent) go
// through the pipeline of the split by rows, in groups: the blocks where some
// query of the group has an allowed row are scored on the team (BlockScoring)
// and each member admits its share of the group in order; the blocks no query
// needs are not read. The other queries are shared out whole among the team,
// each admitted in order by the member that scores it. Every view is read
// only under `hook`.
void selected_search(const StoredSegments& stored, const float* queries, std::size_t nq,
                     const RowSelection* selections, std::size_t max_results,
                     SimilarityMetric similarity_metric, std::size_t threads,
                     const InstructionSet& variant, const InstructionSet& batch_variant,
                     std::int64_t* ids, float* scores, const SearchCheck* check = nullptr,
                     const ThreadHook* hook = nullptr);

// The matches of one query within a range: global rows and their scores.
struct RangeMatches {
    std::vector<std::int64_t> rows;
    std::vector<float> scores;
};

// Every allowed row whose score is within `threshold` (>= for the metrics
// where higher is better, <= for the Euclidean distance; a NaN score never)
// for each query, best first, equal scores by ascending row. Memory grows with
// the matches; std::bad_alloc when they do not fit. Threads, check and hook as
// in selected_search. Returns one entry per query.
std::vector<RangeMatches> selected_range_search(const StoredSegments& stored, const float* queries,
                                                std::size_t nq, const RowSelection* selections,
                                                float threshold, SimilarityMetric similarity_metric,
                                                std::size_t threads, const InstructionSet& variant,
                                                const SearchCheck* check = nullptr,
                                                const ThreadHook* hook = nullptr);

}  // namespace Quillmar
