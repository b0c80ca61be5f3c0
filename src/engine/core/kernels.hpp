// Scalar reference kernels.
//
// Numerics: single precision throughout; every sum starts at +0.0 and adds its
// terms one at a time in increasing component order, with one accumulator per
// sum; every product, difference, sum, square root and quotient is rounded on
// its own (the build pins -ffp-contract=off, so no fused multiply-add). Faster
// paths must reproduce these results bit for bit; these functions stay as the
// reference they are tested against.
#pragma once

#include <cstddef>

#include "engine/core/records.hpp"

namespace Quillmar {

// sum of query[k] * stored[k], k = 0 .. d-1
float dot_product(const float* query, const float* stored, std::size_t d) noexcept;

// sqrt of sum of (stored[k] - query[k])^2
float euclidean_distance(const float* query, const float* stored, std::size_t d) noexcept;

// sqrt of sum of values[k]^2
float vector_norm(const float* values, std::size_t d) noexcept;

// dot / (sqrt(ss) * query_norm), or +0.0 when query_norm or ss equals zero
float cosine_similarity(const float* query, const float* stored, float query_norm,
                        std::size_t d) noexcept;

// The kernel the metric selects (canonical_metric: unknown values score as dot).
float similarity_score(SimilarityMetric metric, const float* query, const float* stored,
                       float query_norm, std::size_t d) noexcept;

// scores[j] = similarity_score of the stored vector at stored + j * d, for
// j = 0 .. count-1: the vectors that a block kernel's tiles leave over.
void reference_block(SimilarityMetric metric, const float* query, const float* stored,
                     std::size_t d, std::size_t count, float query_norm, float* scores) noexcept;

}  // namespace Quillmar
