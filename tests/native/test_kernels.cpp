// The scalar reference kernels, which every faster path must reproduce bit
// for bit: worked values (the one place they are written down), cosine's zero
// rules, and the kernel and display name each metric selects.
#include <doctest/doctest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/core/records.hpp"
#include "test_support.hpp"

using namespace Quillmar;

TEST_CASE("reference kernels on worked values") {
    const float q[] = {1, 2, 3};
    const float s[] = {4, 5, 6};
    CHECK(bits(dot_product(q, s, 3)) == bits(32.0f));
    CHECK(bits(euclidean_distance(q, s, 3)) == bits(std::sqrt(27.0f)));
    CHECK(bits(cosine_similarity(q, s, vector_norm(q, 3), 3)) == bits(0.9746318f));

    const float ones[] = {1, 1, 1};
    // Both norms round to 1.4142135; their product to 2 - 2^-23; no clamping.
    CHECK(bits(cosine_similarity(ones, ones, vector_norm(ones, 2), 2)) ==
          bits(1.0f + std::ldexp(1.0f, -23)));
    CHECK(cosine_similarity(ones, ones, vector_norm(ones, 3), 3) == 1.0f);
    CHECK(bits(cosine_similarity(q, q, vector_norm(q, 3), 3)) ==
          bits(1.0f - std::ldexp(1.0f, -24)));
}

TEST_CASE("cosine zero rules and the 2^-75 threshold") {
    // +0.0 when the query norm or the stored sum of squares is zero, also when
    // the squares underflow (|x| <= 2^-75); a NaN sum is not zero.
    const float tiny = std::ldexp(1.0f, -75);
    const float above = std::nextafter(tiny, 1.0f);
    enum Want { ZERO, NONZERO, NAN_SCORE };
    struct Row {
        const char* what;
        std::vector<float> query, stored;
        Want want;
    };
    const Row rows[] = {
        {"zero query, NaN stored", {0, 0}, {nan_value, 1}, ZERO},
        {"zero query", {0, 0, 0}, {4, 5, 6}, ZERO},
        {"zero stored", {1, 2}, {0, 0}, ZERO},
        {"-0.0 stored", {1, 2}, {-0.0f, -0.0f}, ZERO},
        {"-0.0 stored, width 3", {1, 2, 3}, {-0.0f, -0.0f, -0.0f}, ZERO},
        {"squares underflow", {1, 2}, {tiny, -tiny}, ZERO},
        {"squares underflow, width 3", {1, 2, 3}, {tiny, -tiny, tiny}, ZERO},
        {"just above 2^-75", {1, 2}, {above, 0}, NONZERO},
        {"NaN stored", {1, 2, 3}, {nan_value, 1, 1}, NAN_SCORE},
    };
    for (const Row& row : rows) {
        CAPTURE(row.what);
        const std::size_t d = row.query.size();
        const float score = cosine_similarity(row.query.data(), row.stored.data(),
                                              vector_norm(row.query.data(), d), d);
        switch (row.want) {
            case ZERO:
                CHECK(bits(score) == bits(0.0f));
                break;
            case NONZERO:
                CHECK(score != 0.0f);
                CHECK(std::isfinite(score));
                break;
            case NAN_SCORE:
                CHECK(std::isnan(score));
                break;
        }
    }

    const float q[] = {1, 2};
    const float nan_query[] = {1, nan_value};
    CHECK(std::isnan(dot_product(nan_query, q, 2)));
    CHECK(std::isnan(euclidean_distance(nan_query, q, 2)));
}

TEST_CASE("similarity_score selection and display names") {
    const float q[] = {1, 2, 3};
    const float s[] = {4, 5, 6};
    const float qn = vector_norm(q, 3);
    CHECK(similarity_score(COSINE, q, s, qn, 3) == cosine_similarity(q, s, qn, 3));
    CHECK(similarity_score(EUCLIDEAN, q, s, qn, 3) == euclidean_distance(q, s, 3));
    for (int v : {2, 3, 7, -1}) {
        CHECK(similarity_score(static_cast<SimilarityMetric>(v), q, s, qn, 3) == 32.0f);
        CHECK(std::string(metric_display_name(static_cast<SimilarityMetric>(v))) == "Dot Product");
    }
    CHECK(std::string(metric_display_name(COSINE)) == "Cosine Similarity");
    CHECK(std::string(metric_display_name(EUCLIDEAN)) == "Euclidean Distance");
}
