// The reference search: the scan one stored vector at a time with the scalar
// kernels, admission into TopMatches by pop-then-push, extraction best first.
// Every faster search must return exactly what this returns (indices, order
// and score bits); it stays in the library as the yardstick for tests.
#pragma once

#include <cstddef>
#include <vector>

#include "records.hpp"
#include "vector_search_engine.hpp"

namespace Quillmar {

SearchResult reference_vector_search(const VectorSearchEngine& engine,
                                     const std::vector<float>& query, std::size_t max_results,
                                     SimilarityMetric similarity_metric, bool show_diagnostics);

}  // namespace Quillmar
