#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels.hpp"
#include "reference_search.hpp"
#include "top_matches.hpp"
#include "vector_search_engine.hpp"

namespace Quillmar {
namespace {

std::int64_t monotonic_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const char* metric_display_name(SimilarityMetric metric) noexcept {
    switch (metric) {
        case COSINE:
            return "Cosine Similarity";
        case EUCLIDEAN:
            return "Euclidean Distance";
        default:
            return "Dot Product";
    }
}

SearchResult reference_vector_search(const VectorSearchEngine& engine,
                                     const std::vector<float>& query, std::size_t max_results,
                                     SimilarityMetric similarity_metric, bool show_diagnostics) {
    const std::uint64_t total_vectors = engine.total_vectors;
    const std::uint64_t dimensions = engine.dimensions;
    SearchResult result;
    if (max_results == 0 || total_vectors == 0) return result;
    if (query.size() != dimensions) {
        throw std::invalid_argument("Query size (" + std::to_string(query.size()) +
                                    ") does not match engine dimensions (" +
                                    std::to_string(dimensions) + ").");
    }

    const bool higher_is_better = similarity_metric != EUCLIDEAN;
    const std::size_t d = static_cast<std::size_t>(dimensions);
    const float query_norm = similarity_metric == COSINE ? vector_norm(query.data(), d) : 0.0f;
    TopMatches top(MatchOrder{higher_is_better});

    const std::int64_t start = show_diagnostics ? monotonic_ns() : 0;
    const float* stored = engine.embeddings_ptr;
    for (std::uint64_t i = 0; i < total_vectors; ++i, stored += d) {
        const float score = similarity_score(similarity_metric, query.data(), stored, query_norm, d);
        if (top.size() < max_results) {
            top.push({i, score});
        } else if (top.order()({i, score}, top.top())) {
            top.pop();
            top.push({i, score});
        }
    }
    if (show_diagnostics) {
        const std::int64_t end = monotonic_ns();
        Diagnostics& diag = result.diagnostics;
        diag.search_time = static_cast<double>(end - start) / 1000000000.0;
        diag.total_vectors = total_vectors;
        diag.vectors_per_second =
            diag.search_time > 0.0
                ? static_cast<float>(static_cast<double>(total_vectors) / diag.search_time)
                : 0.0f;
        diag.similarity_metric_used = metric_display_name(similarity_metric);
    }

    result.matches.resize(top.size());
    for (std::size_t pos = result.matches.size(); pos-- > 0;) {
        result.matches[pos] = top.top();
        top.pop();
    }
    return result;
}

}  // namespace Quillmar

namespace Quillmar {

SearchResult VectorSearchEngine::vector_search(const std::vector<float>& query,
                                               std::size_t max_results,
                                               SimilarityMetric similarity_metric,
                                               bool show_diagnostics) const {
    return reference_vector_search(*this, query, max_results, similarity_metric,
                                   show_diagnostics);
}

}  // namespace Quillmar
