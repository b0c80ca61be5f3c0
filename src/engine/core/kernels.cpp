/*
 * Scores a query against stored float vectors with plain scalar loops that keep no state between
 * calls. The caller gets the query's norm from vector_norm once and passes it down, so scoring
 * many vectors does not recompute it. reference_block walks contiguous vectors and sends each
 * through similarity_score, which picks the loop for the metric.
 */
#include "engine/core/kernels.hpp"

#include <cmath>

namespace Quillmar {

float dot_product(const float* query, const float* stored, std::size_t d) noexcept {
    float s = 0.0f;
    for (std::size_t k = 0; k < d; ++k) {
        const float p = query[k] * stored[k];
        s = s + p;
    }
    return s;
}

float euclidean_distance(const float* query, const float* stored, std::size_t d) noexcept {
    float s = 0.0f;
    for (std::size_t k = 0; k < d; ++k) {
        const float t = stored[k] - query[k];
        s = s + t * t;
    }
    return std::sqrt(s);
}

float vector_norm(const float* values, std::size_t d) noexcept {
    float s = 0.0f;
    for (std::size_t k = 0; k < d; ++k) s = s + values[k] * values[k];
    return std::sqrt(s);
}

// Stored {3, 4} with query {1, 0} and norm 1 gives dot 3, ss 25, m 5 and score 0.6.
float cosine_similarity(const float* query, const float* stored, float query_norm,
                        std::size_t d) noexcept {
    float dot = 0.0f;
    float ss = 0.0f;
    for (std::size_t k = 0; k < d; ++k) {
        dot = dot + stored[k] * query[k];
        ss = ss + stored[k] * stored[k];
    }
    // Tiny components can underflow: 1e-30 squared rounds to 0, so such a vector scores 0 here
    // instead of dividing by zero. NaN compares unequal and carries through to the result.
    if (query_norm == 0.0f || ss == 0.0f) return 0.0f;
    const float m = std::sqrt(ss) * query_norm;
    return dot / m;
}

float similarity_score(SimilarityMetric metric, const float* query, const float* stored,
                       float query_norm, std::size_t d) noexcept {
    switch (canonical_metric(metric)) {
        case COSINE:
            return cosine_similarity(query, stored, query_norm, d);
        case EUCLIDEAN:
            return euclidean_distance(query, stored, d);
        case DOT_PRODUCT:
            break;
    }
    return dot_product(query, stored, d);
}

void reference_block(SimilarityMetric metric, const float* query, const float* stored,
                     std::size_t d, std::size_t count, float query_norm, float* scores) noexcept {
    // A count of 0 writes nothing.
    for (std::size_t j = 0; j < count; ++j, stored += d)
        scores[j] = similarity_score(metric, query, stored, query_norm, d);
}

}  // namespace Quillmar
