// Value types that cross the engine boundary: the metric selector with its one
// rule (canonical_metric, and what follows from it: metric_index,
// higher_is_better, uses_query_norm, metric_display_name), and the records a
// search returns (plain structures, zero-initialised).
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

// Canonical metrics, numbered 0 .. metric_count - 1 by their value: kernel
// tables are arrays indexed by metric_index.
constexpr std::size_t metric_count = 3;
constexpr std::size_t metric_index(SimilarityMetric metric) noexcept {
    return static_cast<std::size_t>(canonical_metric(metric));
}

// Whether a higher score is the better match (all but Euclidean distance).
constexpr bool higher_is_better(SimilarityMetric metric) noexcept {
    return canonical_metric(metric) != EUCLIDEAN;
}

// Whether the score reads the query's norm (the cosine); the searches compute
// it once per query and hand it to the kernels.
constexpr bool uses_query_norm(SimilarityMetric metric) noexcept {
    return canonical_metric(metric) == COSINE;
}

namespace detail {
// The display texts are single objects (inline variables), so a text's
// address tells it apart from any copy: the bindings rely on that.
inline constexpr char cosine_text[] = "Cosine Similarity";
inline constexpr char euclidean_text[] = "Euclidean Distance";
inline constexpr char dot_product_text[] = "Dot Product";
inline constexpr const char* metric_texts[] = {cosine_text, euclidean_text, dot_product_text};
}  // namespace detail

// Static display text of a metric ("Dot Product" for every unknown value).
constexpr const char* metric_display_name(SimilarityMetric metric) noexcept {
    return detail::metric_texts[metric_index(metric)];
}

namespace detail {
constexpr bool metrics_are_numbered() noexcept {
    for (std::size_t i = 0; i < metric_count; ++i) {
        const auto metric = static_cast<SimilarityMetric>(i);
        if (canonical_metric(metric) != metric) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::metrics_are_numbered(), "canonical metrics are 0 .. metric_count - 1");
static_assert(sizeof(detail::metric_texts) / sizeof(detail::metric_texts[0]) == metric_count,
              "one display text per canonical metric");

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

}  // namespace Quillmar
