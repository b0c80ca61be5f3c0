// What the native tests share: float bit patterns and score comparison, a
// fixed-seed generator with vectors that stress rounding and the special
// values, the comparison of two search results, and the temporary directory
// that the tests of files (and only they) write into.
#pragma once

#include <doctest/doctest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/isa/instruction_sets.hpp"

namespace Quillmar {

// The bit pattern of a float and back: scores are compared bit for bit.
inline std::uint32_t bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline float from_bits(std::uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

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
    static const float table[] = {0.0f,
                                  -0.0f,
                                  from_bits(0x00000001u),
                                  -from_bits(0x00000001u),
                                  from_bits(0x007FFFFFu),
                                  1e-40f,
                                  std::ldexp(1.0f, -75),
                                  std::nextafter(std::ldexp(1.0f, -75), 1.0f),
                                  1e20f,
                                  -3e19f,
                                  1e38f,
                                  std::numeric_limits<float>::max(),
                                  inf,
                                  -inf,
                                  nan_value};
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
                    row[k] =
                        (rng.next() % 2 ? 1.0f : -1.0f) *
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

// The shapes every search is checked on against the reference search, in
// memory (test_search.cpp) and through the engine's mapping of a file
// (test_engine_mapping.cpp): vector counts around the group sizes and the
// scan block, every profile, wide vectors; three kinds of query, and k from
// 1 to more than the count.
struct SearchCase {
    std::size_t n;
    std::size_t d;
    Profile profile;

    std::vector<float> vectors() const { return make_vectors(profile, n, d, 31 * n + d); }
    std::vector<float> query(Profile qprofile) const {
        return make_query(qprofile, d, 5 * d + qprofile);
    }
    std::vector<std::size_t> max_results() const { return {1, 2, 10, 100, n + 5}; }
};

inline const Profile search_query_profiles[] = {PLAIN, SPRINKLED, ZERO};

// Calls check(query, metric, k) for every query, metric and k of case c, with
// the case, query profile, metric and k shown on a failure.
template <typename Check>
void for_each_search_of(const SearchCase& c, Check check) {
    for (const Profile qprofile : search_query_profiles) {
        const std::vector<float> q = c.query(qprofile);
        for (const SimilarityMetric metric : all_metrics) {
            for (const std::size_t k : c.max_results()) {
                INFO("n " << c.n << ", d " << c.d << ", profile " << c.profile << ", query "
                          << qprofile << ", metric " << static_cast<int>(metric) << ", k " << k);
                check(q, metric, k);
            }
        }
    }
}

inline std::vector<SearchCase> search_cases() {
    std::vector<SearchCase> cases;
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8}, std::size_t{9},
          std::size_t{16}, std::size_t{17}, std::size_t{33}, std::size_t{127}, std::size_t{128},
          std::size_t{129}, std::size_t{300}, scan_block - 1, scan_block, scan_block + 1,
          2 * scan_block + 25}) {
        for (const std::size_t d : {1, 3, 16, 19}) cases.push_back({n, d, SPRINKLED});
    }
    for (const Profile p : all_profiles) cases.push_back({517, 24, p});
    cases.push_back({1000, 384, PLAIN});
    cases.push_back({700, 70, WILD});
    return cases;
}

// The same matches (indices, order, score bits) as `want`, position by position.
inline void check_same_result(const SearchResult& got, const SearchResult& want,
                              const char* variant) {
    INFO("variant " << std::string(variant));
    REQUIRE(got.matches.size() == want.matches.size());
    for (std::size_t p = 0; p < want.matches.size(); ++p) {
        INFO("position " << p);
        CHECK(got.matches[p].index == want.matches[p].index);
        CHECK_MESSAGE(same_score(got.matches[p].score, want.matches[p].score),
                      show(got.matches[p].score) << " vs " << show(want.matches[p].score));
    }
}

// A directory of its own under the system temporary directory ($TMPDIR or
// /tmp), removed with its files at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string name =
            (std::filesystem::temp_directory_path() / "quillmar_test_XXXXXX").string();
        REQUIRE(::mkdtemp(name.data()) != nullptr);
        path_ = name;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `values` as raw float32 to the file `name` in the directory and
    // returns the file's path.
    std::string write(const std::string& name, const std::vector<float>& values) const {
        const std::string file = (path_ / name).string();
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(values.size() * sizeof(float)));
        out.close();
        REQUIRE(out.good());
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace Quillmar
