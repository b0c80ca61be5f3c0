// Searches over several mapped files taken as one: the rows of engines[0],
// then those of engines[1], and so on, with allowed rows per query
// (search/selected_search.hpp). These own the read protocol for all of the
// files at once, as VectorSearchEngine::search_many does for one: each file's
// mapping is checked before the scan, every thread reads under a guard over
// every file, and a file that changed under a read is reported after it
// (std::runtime_error naming it). Nothing is read when there is nothing to
// return. The engines must have the same width and stay alive for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/search/selected_search.hpp"
#include "engine/store/vector_search_engine.hpp"

namespace Quillmar {

// Total rows of the engines.
std::uint64_t segments_total_rows(const VectorSearchEngine* const* engines, std::size_t count);

// selected_search over the engines' mappings, with the selected instruction
// set. `selections` must have been checked (check_selection).
void search_segments(const VectorSearchEngine* const* engines, std::size_t count,
                     const float* queries, std::size_t nq, const RowSelection* selections,
                     std::size_t max_results, SimilarityMetric similarity_metric,
                     std::size_t threads, std::int64_t* ids, float* scores,
                     const SearchCheck* check = nullptr);

// Columns search_segments fills.
std::size_t segments_columns(const VectorSearchEngine* const* engines, std::size_t count,
                             const RowSelection* selections, std::size_t nq,
                             std::size_t max_results);

// selected_range_search over the engines' mappings.
std::vector<RangeMatches> range_search_segments(const VectorSearchEngine* const* engines,
                                                std::size_t count, const float* queries,
                                                std::size_t nq, const RowSelection* selections,
                                                float threshold, SimilarityMetric similarity_metric,
                                                std::size_t threads,
                                                const SearchCheck* check = nullptr);

}  // namespace Quillmar
