// Block kernels in plain C++ (no intrinsics): the portable fallback.
//
// Numerics: eight stored vectors per step, each with its own scalar
// accumulator(s) that add that vector's terms one at a time in increasing
// component order; every product, difference and sum is rounded on its own
// (-ffp-contract=off, no reassociation). Square root and division are the
// correctly rounded scalar ones. Vectors left over after the last group of
// eight go through the scalar reference kernels. Scores are therefore bit for
// bit those of kernels.cpp.
#include <cmath>
#include <cstddef>

#include "scan.hpp"

namespace Quillmar {
namespace {

constexpr std::size_t group = 8;

void dot_block(const float* query, const float* stored, std::size_t d, std::size_t count,
               float /*query_norm*/, float* scores) {
    std::size_t j = 0;
    for (; j + group <= count; j += group, stored += group * d) {
        float s[group] = {};
        for (std::size_t k = 0; k < d; ++k) {
            const float q = query[k];
            for (std::size_t g = 0; g < group; ++g) s[g] = s[g] + q * stored[g * d + k];
        }
        for (std::size_t g = 0; g < group; ++g) scores[j + g] = s[g];
    }
    reference_block(DOT_PRODUCT, query, stored, d, count - j, 0.0f, scores + j);
}

void euclidean_block(const float* query, const float* stored, std::size_t d, std::size_t count,
                     float /*query_norm*/, float* scores) {
    std::size_t j = 0;
    for (; j + group <= count; j += group, stored += group * d) {
        float s[group] = {};
        for (std::size_t k = 0; k < d; ++k) {
            const float q = query[k];
            for (std::size_t g = 0; g < group; ++g) {
                const float t = stored[g * d + k] - q;
                s[g] = s[g] + t * t;
            }
        }
        for (std::size_t g = 0; g < group; ++g) scores[j + g] = std::sqrt(s[g]);
    }
    reference_block(EUCLIDEAN, query, stored, d, count - j, 0.0f, scores + j);
}

void cosine_block(const float* query, const float* stored, std::size_t d, std::size_t count,
                  float query_norm, float* scores) {
    std::size_t j = 0;
    for (; j + group <= count; j += group, stored += group * d) {
        float dot[group] = {};
        float ss[group] = {};
        for (std::size_t k = 0; k < d; ++k) {
            const float q = query[k];
            for (std::size_t g = 0; g < group; ++g) {
                const float x = stored[g * d + k];
                dot[g] = dot[g] + x * q;
                ss[g] = ss[g] + x * x;
            }
        }
        for (std::size_t g = 0; g < group; ++g) {
            scores[j + g] = (query_norm == 0.0f || ss[g] == 0.0f)
                                ? 0.0f
                                : dot[g] / (std::sqrt(ss[g]) * query_norm);
        }
    }
    reference_block(COSINE, query, stored, d, count - j, query_norm, scores + j);
}

}  // namespace

const ScanVariant baseline_scan_variant = {"baseline", cosine_block, euclidean_block, dot_block};

}  // namespace Quillmar
