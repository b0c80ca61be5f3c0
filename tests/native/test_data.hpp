// Test data shared by the native tests: a fixed-seed generator, vectors
// that stress rounding and the special values, and score comparison.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "float_bits.hpp"
#include "engine/records.hpp"

namespace Quillmar {

// Identical bits; two NaNs count as the same score, since IEEE leaves open
// which operand's payload (and sign) a NaN result carries, and ranking only
// sees that it is a NaN.
inline bool same_score(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return bits(a) == bits(b);
}

inline std::string show(float x) {
    return std::to_string(x) + " (0x" + [&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", bits(x));
        return std::string(buf);
    }() + ")";
}

// Small fixed-seed generator (splitmix64), the same sequence everywhere.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform() { return static_cast<float>(next() >> 40) / 16777216.0f; }  // [0, 1)
    float value() { return uniform() * 4.0f - 2.0f; }
};

inline const float nan_value = std::numeric_limits<float>::quiet_NaN();
inline const float inf = std::numeric_limits<float>::infinity();

// Values that stress the rounding and the special cases: signed zeros,
// subnormals, squares that underflow to zero (|x| <= 2^-75) or just not,
// squares and products that overflow, infinities and NaN.
inline float special(Rng& rng) {
    static const float table[] = {
        0.0f,  -0.0f, from_bits(0x00000001u), -from_bits(0x00000001u), from_bits(0x007FFFFFu),
        1e-40f, std::ldexp(1.0f, -75), std::nextafter(std::ldexp(1.0f, -75), 1.0f),
        1e20f, -3e19f, 1e38f, std::numeric_limits<float>::max(), inf, -inf, nan_value};
    return table[rng.next() % (sizeof table / sizeof table[0])];
}

enum Profile { PLAIN, SPRINKLED, WILD, ZERO, TINY };

// `count` vectors of width d; some rows are exact copies of earlier rows (ties)
// and some are all zero, whatever the profile.
inline std::vector<float> make_vectors(Profile profile, std::size_t count, std::size_t d,
                                std::uint64_t seed) {
    Rng rng{seed};
    std::vector<float> v(count * d);
    for (std::size_t j = 0; j < count; ++j) {
        float* row = v.data() + j * d;
        const std::uint64_t kind = rng.next() % 16;
        if (j > 0 && kind == 0) {  // duplicate of an earlier vector
            std::memcpy(row, v.data() + (rng.next() % j) * d, d * sizeof(float));
            continue;
        }
        if (kind == 1) continue;  // all zeros
        for (std::size_t k = 0; k < d; ++k) {
            switch (profile) {
                case PLAIN:
                    row[k] = rng.value();
                    break;
                case SPRINKLED:
                    row[k] = rng.next() % 97 == 0 ? special(rng) : rng.value();
                    break;
                case WILD:
                    row[k] = rng.next() % 3 == 0 ? special(rng) : rng.value() * 1e18f;
                    break;
                case ZERO:
                    row[k] = rng.next() % 2 ? 0.0f : -0.0f;
                    break;
                case TINY:
                    row[k] = (rng.next() % 2 ? 1.0f : -1.0f) *
                             std::ldexp(1.0f + rng.uniform(), -76 + static_cast<int>(rng.next() % 4));
                    break;
            }
        }
    }
    return v;
}

inline std::vector<float> make_query(Profile profile, std::size_t d, std::uint64_t seed) {
    std::vector<float> q = make_vectors(profile, 1, d, seed);
    // make_vectors may return a zero row; keep that only for the ZERO profile.
    if (profile != ZERO) {
        Rng rng{seed ^ 0xABCDEFull};
        for (float& x : q) {
            if (x == 0.0f && rng.next() % 2) x = rng.value();
        }
    }
    return q;
}

inline const Profile all_profiles[] = {PLAIN, SPRINKLED, WILD, ZERO, TINY};
inline const SimilarityMetric all_metrics[] = {COSINE, EUCLIDEAN, DOT_PRODUCT,
                                        static_cast<SimilarityMetric>(7)};

}  // namespace Quillmar
