// Value types that cross the engine boundary: the metric selector with its one
// rule (canonical_metric, higher_is_better), and the records a search returns
// (plain structures, zero-initialised). The display names are in records.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quillmar {

// Scoring rule. Any value other than COSINE and EUCLIDEAN behaves as DOT_PRODUCT.
enum SimilarityMetric : std::int32_t {
    COSINE = 0,
    EUCLIDEAN = 1,
    DOT_PRODUCT = 2,
};

// The metric a value behaves as: COSINE and EUCLIDEAN as themselves, every
// other value (DOT_PRODUCT or unknown) as DOT_PRODUCT. Every choice made on a
// metric goes through this, so a switch over its result needs no default.
constexpr SimilarityMetric canonical_metric(SimilarityMetric metric) noexcept {
    return metric == COSINE || metric == EUCLIDEAN ? metric : DOT_PRODUCT;
}

// Whether a higher score is the better match (all but Euclidean distance).
constexpr bool higher_is_better(SimilarityMetric metric) noexcept {
    return canonical_metric(metric) != EUCLIDEAN;
}

// One hit: position of the stored vector in the file, and its score.
struct Match {
    std::uint64_t index = 0;
    float score = 0.0f;
};

// Timing facts of one search; all zero when they were not gathered.
struct Diagnostics {
    double search_time = 0.0;                      // seconds spent in the scan
    std::uint64_t total_vectors = 0;               // vectors scanned
    float vectors_per_second = 0.0f;               // total_vectors / search_time
    const char* similarity_metric_used = nullptr;  // static display text, or null
};

// Outcome of one search: matches best first, and the diagnostics.
struct SearchResult {
    std::vector<Match> matches;
    Diagnostics diagnostics;
};

// Static display text of a metric ("Dot Product" for every unknown value).
const char* metric_display_name(SimilarityMetric metric) noexcept;

}  // namespace Quillmar
