// Every batch-kernel variant this CPU can run, against the scalar reference
// kernels: the same score bits for every (query, stored vector) pair, whatever
// the number of queries and vectors per call, and nothing written outside the
// requested scores or the scratch.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

const float sentinel = -12345.0f;

// Fixed-seed 64-bit LCG with the high bits taken (the same values on every machine).
struct Generator {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    float between(float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(next() % 65536) / 65536.0f;
    }
};

// One row of width d, its character chosen by `kind`: plain values, plain with
// rare special values (signed zeros, subnormals, squares that underflow to
// zero, overflowing products, infinities, NaN), huge values whose sums
// overflow, tiny values whose squares all underflow (cosine's zero rule),
// all zeros, or all negative zeros.
void fill_row(float* row, std::size_t d, unsigned kind, Generator& gen) {
    static const float specials[] = {0.0f,
                                     -0.0f,
                                     from_bits(1u),
                                     -from_bits(0x007FFFFFu),
                                     1e-40f,
                                     std::ldexp(1.0f, -75),
                                     std::ldexp(1.0f, -74),
                                     3e38f,
                                     -1e20f,
                                     inf,
                                     -inf,
                                     nan_value};
    for (std::size_t k = 0; k < d; ++k) {
        float x = gen.between(-2.0f, 2.0f);
        switch (kind) {
            case 1:
                if (gen.next() % 16 == 0) x = specials[gen.next() % 12];
                break;
            case 2:
                x *= 1e19f;
                break;
            case 3:
                x = std::ldexp(x, -76);
                break;
            case 4:
                x = 0.0f;
                break;
            case 5:
                x = -0.0f;
                break;
            default:
                break;
        }
        row[k] = x;
    }
}

// `rows` rows of width d; row kinds cycle with a seeded offset, and every so
// often a row repeats an earlier one exactly (equal scores).
std::vector<float> make_rows(std::size_t rows, std::size_t d, std::uint64_t seed) {
    Generator gen{seed};
    std::vector<float> v(rows * d);
    for (std::size_t r = 0; r < rows; ++r) {
        if (r > 2 && gen.next() % 9 == 0) {
            const std::size_t from = gen.next() % r;
            std::copy(v.begin() + from * d, v.begin() + (from + 1) * d, v.begin() + r * d);
        } else {
            fill_row(v.data() + r * d, d, (r + seed) % 8 < 2 ? 0 : (r + seed) % 6, gen);
        }
    }
    return v;
}

const SimilarityMetric metrics[] = {COSINE, EUCLIDEAN, DOT_PRODUCT,
                                    static_cast<SimilarityMetric>(5)};

// Queries and stored vectors of one width, with the reference score of every pair.
struct Problem {
    std::size_t d, nq, count;
    std::vector<float> queries, norms, stored;

    Problem(std::size_t d_, std::size_t nq_, std::size_t count_)
        : d(d_),
          nq(nq_),
          count(count_),
          queries(make_rows(nq_, d_, 11 * d_ + 3)),
          stored(make_rows(count_, d_, 17 * d_ + 5)) {
        for (std::size_t q = 0; q < nq; ++q)
            norms.push_back(vector_norm(queries.data() + q * d, d));
    }
    float reference(SimilarityMetric metric, std::size_t q, std::size_t j) const {
        return similarity_score(metric, queries.data() + q * d, stored.data() + j * d, norms[q], d);
    }

    // Runs the kernel for the first nq x count pairs into a stride with a gap
    // and a misaligned scratch with a guard, and returns the mismatches.
    int check(const InstructionSet& variant, SimilarityMetric metric, std::size_t use_nq,
              std::size_t use_count, std::size_t scratch_offset) const {
        const std::size_t stride = use_count + 3;
        std::vector<float> scores(use_nq * stride + 5, sentinel);
        const std::size_t scratch_floats = batch_scratch_floats(d);
        std::vector<float> scratch(scratch_offset + scratch_floats + 16, nan_value);
        batch_kernel(variant, metric)(queries.data(), use_nq, norms.data(), stored.data(), d,
                                      use_count, scores.data(), stride,
                                      scratch.data() + scratch_offset);
        int bad = 0;
        for (std::size_t q = 0; q < use_nq; ++q) {
            for (std::size_t j = 0; j < stride; ++j) {
                const float got = scores[q * stride + j];
                const float want = j < use_count ? reference(metric, q, j) : sentinel;
                if (!same_score(got, want) && ++bad <= 3) {
                    MESSAGE(std::string(variant.name)
                            << " metric " << static_cast<int>(metric) << " d=" << d
                            << " nq=" << use_nq << " count=" << use_count << " query " << q
                            << " vector " << j << ": got " << show(got) << ", want " << show(want));
                }
            }
        }
        for (std::size_t i = use_nq * stride; i < scores.size(); ++i)
            bad += bits(scores[i]) != bits(sentinel);
        for (std::size_t i = scratch_offset + scratch_floats; i < scratch.size(); ++i)
            bad += !std::isnan(scratch[i]);
        for (std::size_t i = 0; i < scratch_offset; ++i) bad += !std::isnan(scratch[i]);
        return bad;
    }
};

std::string names(const std::vector<const InstructionSet*>& variants) {
    std::string s;
    for (const InstructionSet* v : variants) s += std::string(v->name) + " ";
    return s;
}

}  // namespace

TEST_CASE("batch variants: the selected one is first, the portable one last, one table") {
    const std::vector<const InstructionSet*> variants = available_batch_variants();
    MESSAGE("batch variants here: " << names(variants));
    REQUIRE(!variants.empty());
    CHECK(variants.front() == &selected_batch_variant());
    CHECK(std::string(variants.back()->name) == "baseline");
    // One table, two orders: the same rows, each set once.
    std::vector<const InstructionSet*> scan = available_scan_variants();
    std::vector<const InstructionSet*> batch = variants;
    std::sort(scan.begin(), scan.end());
    std::sort(batch.begin(), batch.end());
    CHECK(scan == batch);
    CHECK(std::adjacent_find(batch.begin(), batch.end()) == batch.end());
    CHECK(batch_scratch_floats(384) >= batch_scratch_floats(1));
}

TEST_CASE("batch kernels match the reference kernels bit for bit on every width and edge") {
    // Counts around every tile and lane-group edge (4, 8, 16, 32 vectors and
    // their sums); nq around every query-block edge (4, 6, 12 and multiples).
    std::vector<std::size_t> counts;
    for (std::size_t c = 1; c <= 34; ++c) counts.push_back(c);
    for (const std::size_t c : {47, 48, 49, 63, 64, 65, 95, 96, 97}) counts.push_back(c);
    std::vector<std::size_t> query_counts;
    for (std::size_t n = 1; n <= 26; ++n) query_counts.push_back(n);
    for (const std::size_t n : {35, 36, 37, 48, 49}) query_counts.push_back(n);
    std::vector<std::size_t> widths;
    for (std::size_t d = 1; d <= 70; ++d) widths.push_back(d);
    widths.push_back(384);
    widths.push_back(1000);

    for (const std::size_t d : widths) {
        const Problem p(d, 49, 97);
        for (const InstructionSet* variant : available_batch_variants()) {
            for (const SimilarityMetric metric : metrics) {
                INFO(variant->name << ", d " << d << ", metric " << static_cast<int>(metric));
                // every count with a full query block and a partial one
                for (const std::size_t count : counts) {
                    REQUIRE(p.check(*variant, metric, 25, count, count % 3) == 0);
                }
                // every nq against one tile and a partial one of every variant
                for (const std::size_t nq : query_counts) {
                    REQUIRE(p.check(*variant, metric, nq, 33, nq % 5) == 0);
                }
                // both tails at once
                for (const std::size_t count : {1, 5, 15, 31, 63}) {
                    for (const std::size_t nq : {1, 3, 7, 11, 13}) {
                        REQUIRE(p.check(*variant, metric, nq, count, 0) == 0);
                    }
                }
            }
        }
    }
}

TEST_CASE("batch kernels: one full block of a realistic call") {
    // The caller's shape: a block of 1024 stored vectors and a block of queries.
    const Problem p(384, 64, 1024);
    for (const InstructionSet* variant : available_batch_variants()) {
        for (const SimilarityMetric metric : metrics) {
            INFO(variant->name << ", metric " << static_cast<int>(metric));
            CHECK(p.check(*variant, metric, 64, 1024, 1) == 0);
        }
    }
}

TEST_CASE("batch kernels on hand-picked zero, tiny, huge and NaN rows") {
    // Each stored row pins a rule of the finish (cosine zero rules with +0.0,
    // -0.0 and NaN sums, overflow to inf, inf - inf); every query meets every row.
    // The rules themselves stand in test_kernels.cpp.
    const float tiny = std::ldexp(1.0f, -75);
    const std::vector<std::vector<float>> rows = {
        {4, 5, 6},   {0, 0, 0},    {-0.0f, -0.0f, -0.0f}, {tiny, -tiny, tiny}, {nan_value, 1, 1},
        {inf, 1, 1}, {-inf, 0, 0}, {3e38f, 3e38f, 0},     {1e-40f, 0, 0},      {inf, -inf, 0},
        {1, 2, 3},   {-1, -2, -3}};
    const std::vector<std::vector<float>> queries = {
        {1, 2, 3},   {0, 0, 0},          {-0.0f, 0, -0.0f}, {nan_value, 0, 0},
        {inf, 0, 0}, {tiny, tiny, tiny}, {3e38f, 0, 0}};
    Problem p(3, 0, 0);
    for (const auto& r : rows) p.stored.insert(p.stored.end(), r.begin(), r.end());
    for (const auto& q : queries) {
        p.queries.insert(p.queries.end(), q.begin(), q.end());
        p.norms.push_back(vector_norm(q.data(), 3));
    }
    p.nq = queries.size();
    p.count = rows.size();
    for (const InstructionSet* variant : available_batch_variants()) {
        for (const SimilarityMetric metric : metrics) {
            INFO(variant->name << ", metric " << static_cast<int>(metric));
            CHECK(p.check(*variant, metric, p.nq, p.count, 0) == 0);
        }
    }
}

TEST_CASE("batch kernels write nothing when there are no queries or no vectors") {
    const Problem p(5, 3, 4);
    for (const InstructionSet* variant : available_batch_variants()) {
        for (const SimilarityMetric metric : metrics) {
            std::vector<float> scores(16, sentinel);
            std::vector<float> scratch(batch_scratch_floats(5));
            batch_kernel(*variant, metric)(p.queries.data(), 0, p.norms.data(), p.stored.data(), 5,
                                           4, scores.data(), 4, scratch.data());
            batch_kernel(*variant, metric)(p.queries.data(), 3, p.norms.data(), p.stored.data(), 5,
                                           0, scores.data(), 4, scratch.data());
            batch_kernel(*variant, metric)(nullptr, 0, nullptr, nullptr, 5, 0, scores.data(), 4,
                                           scratch.data());
            for (const float s : scores) CHECK(bits(s) == bits(sentinel));
        }
    }
}
