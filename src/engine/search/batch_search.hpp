// The search of many queries at once, on a team of threads.
//
// Row i of the result is exactly what block_vector_search returns for query i
// alone (indices, order and score bits), whatever the number of queries and
// threads: scores are computed in parallel, but each query's scores are
// admitted into its own heap in file order by the one admission rule
// (admission.hpp). The work is shared out in one of two ways:
//  * by rows: the threads take blocks of stored vectors in turn and score each
//    for every query of a group into a small ring of score slots; each thread
//    admits its own share of the queries, block after block in file order, as
//    the blocks come scored (a pipeline without barriers);
//  * by queries, with enough of them per thread: each thread scans the whole
//    file for its own slice of the queries and admits as it goes.
// Scratch memory is bounded by batch_scratch_budget floats of scores per
// search (rows) or batch_query_block blocks of scores per thread (queries),
// however many queries there are and whatever max_results is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/search/search.hpp"

namespace Quillmar {

// Floats of score slots per search (4 MiB) in the split by rows.
constexpr std::size_t batch_scratch_budget = std::size_t{1} << 20;

// Query x stored-float products of one batch kernel call at most: a block of
// at most search_check_floats floats (every width up to 65,536) against
// batch_query_block queries, some milliseconds of arithmetic. The check runs
// between calls, so Ctrl-C is seen as soon in a search of a few very wide
// vectors (blocks of 16 vectors, fewer queries per call) as of many narrow
// ones.
constexpr std::size_t batch_check_products = batch_query_block * search_check_floats;

// Threads one search starts at most; a larger request runs with this many.
// A search never starts more threads than it has blocks of stored vectors.
constexpr std::size_t max_search_threads = 256;

// Queries per thread from which a search of many queries on team_size
// threads splits the queries among its threads rather than the rows: 128 /
// team_size, at least 16. Below 16 a thread's slice is too small to share
// each transposed tile of the batch kernels among several query blocks, and
// the row split (every query per tile) is faster. Above that the row split
// loses ground as the team grows: every block's scores are handed from the
// thread that scored them to every other, and on many threads that costs
// more than the query split's smaller tile sharing. Measured on two threads
// (the split by queries ahead from about 64 per thread) and on 2, 4 and 8
// threads of a 15-core Zen 5 (ahead from 16 at 8 threads, 35 but not 25 at
// 4, not yet at 50 at 2): docs/performance.md. Either split returns the same
// rows; only the speed depends on this.
constexpr std::size_t query_split_min(std::size_t team_size) noexcept {
    const std::size_t share = 128 / (team_size < 1 ? 1 : team_size);
    return share < 16 ? 16 : share;
}

// Which split the searches use: the rule above, or one forced for every later
// search of this process (for the benchmarks, which measure both splits in one
// run). Either split returns the same rows; only the speed differs.
enum class BatchSplit { automatic, rows, queries };
void set_batch_split(BatchSplit split) noexcept;
BatchSplit batch_split() noexcept;

// Whether a search of nq queries on a team of team_size threads splits by
// queries: under the rule, or as forced (the query split needs two or more
// threads and at least one query for each).
bool splits_by_queries(std::size_t nq, std::size_t team_size) noexcept;

// Columns of the result: min(max_results, stored.count).
std::size_t batch_columns(const StoredVectors& stored, std::size_t max_results) noexcept;

// queries: nq rows of stored.dimensions floats, back to back. ids and scores:
// nq rows of batch_columns() entries each, best first. threads >= 1 (1: the
// calling thread only); the search starts at most max_search_threads, and no
// more than its blocks. A lone query is scored by the single-query block
// kernels of `variant` (a memory-bound scan); two or more by the batch
// kernels of `batch_variant` (compute-bound). `check` runs on the calling
// thread at the start, after each of its kernel calls (each at most a block
// of about search_check_floats stored floats, or batch_check_products
// products), after each block it admits and while it waits, and may throw to
// end the search; the other threads then stop at their next call. When any
// thread fails, the others stop likewise and the search rethrows its
// exception. `hook`, when given, wraps every thread's reads of the stored vectors
// (see ThreadHook). The query length is the caller's to check.
void batch_vector_search(const StoredVectors& stored, const float* queries, std::size_t nq,
                         std::size_t max_results, SimilarityMetric similarity_metric,
                         std::size_t threads, const InstructionSet& variant,
                         const InstructionSet& batch_variant, std::int64_t* ids, float* scores,
                         const SearchCheck* check = nullptr, const ThreadHook* hook = nullptr);

}  // namespace Quillmar
