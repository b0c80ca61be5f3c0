#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kernels.hpp"
#include "reference_search.hpp"
#include "scan.hpp"
#include "top_matches.hpp"
#include "vector_search_engine.hpp"

namespace Quillmar {
namespace {

std::int64_t monotonic_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The admission rule for one scored vector, in scan order: fill while the heap
// holds fewer than max_results, then only a strictly better score gets in, by
// pop-then-push.
inline void admit(TopMatches& top, std::size_t max_results, std::uint64_t index, float score) {
    if (top.size() < max_results) {
        top.push({index, score});
    } else if (top.order()({index, score}, top.top())) {
        top.pop();
        top.push({index, score});
    }
}

// What every search shares: the early return, the length check, the query
// norm, the clock around the scan, the diagnostics and the extraction. `scan`
// performs the scan itself: scan(top, query, query_norm) must offer every
// stored vector to `admit` in file order (or skip only what admit would reject).
template <class Scan>
SearchResult run_search(const VectorSearchEngine& engine, const std::vector<float>& query,
                        std::size_t max_results, SimilarityMetric similarity_metric,
                        bool show_diagnostics, Scan&& scan) {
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
    scan(top, query.data(), query_norm);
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
    return run_search(
        engine, query, max_results, similarity_metric, show_diagnostics,
        [&](TopMatches& top, const float* q, float query_norm) {
            const std::size_t d = static_cast<std::size_t>(engine.dimensions);
            const float* stored = engine.embeddings_ptr;
            for (std::uint64_t i = 0; i < engine.total_vectors; ++i, stored += d) {
                admit(top, max_results, i,
                      similarity_score(similarity_metric, q, stored, query_norm, d));
            }
        });
}

SearchResult block_vector_search(const VectorSearchEngine& engine,
                                 const std::vector<float>& query, std::size_t max_results,
                                 SimilarityMetric similarity_metric, bool show_diagnostics,
                                 const ScanVariant& variant) {
    const ScoreBlockFn kernel = block_kernel(variant, similarity_metric);
    return run_search(
        engine, query, max_results, similarity_metric, show_diagnostics,
        [&](TopMatches& top, const float* q, float query_norm) {
            const std::size_t d = static_cast<std::size_t>(engine.dimensions);
            const std::uint64_t n = engine.total_vectors;
            const bool higher_is_better = top.order().higher_is_better;
            float scores[scan_block];
            for (std::uint64_t first = 0; first < n; first += scan_block) {
                const std::size_t count =
                    static_cast<std::size_t>(n - first < scan_block ? n - first : scan_block);
                kernel(q, engine.embeddings_ptr + first * d, d, count, query_norm, scores);
                if (top.size() >= max_results) {
                    // Full heap: while nothing in the block beats the current top,
                    // the top never moves, so the whole block is rejected one by
                    // one exactly as the sequential rule would. A NaN top is never
                    // beaten (comparisons with NaN are false), as in that rule.
                    const float t = top.top().score;
                    bool any = false;
                    if (higher_is_better) {
                        for (std::size_t j = 0; j < count; ++j) any |= scores[j] > t;
                    } else {
                        for (std::size_t j = 0; j < count; ++j) any |= scores[j] < t;
                    }
                    if (!any) continue;
                }
                for (std::size_t j = 0; j < count; ++j) admit(top, max_results, first + j, scores[j]);
            }
        });
}

SearchResult VectorSearchEngine::vector_search(const std::vector<float>& query,
                                               std::size_t max_results,
                                               SimilarityMetric similarity_metric,
                                               bool show_diagnostics) const {
    return block_vector_search(*this, query, max_results, similarity_metric, show_diagnostics,
                               selected_scan_variant());
}

}  // namespace Quillmar
