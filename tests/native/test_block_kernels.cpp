// Every single-query block-kernel variant this CPU can run: the selection
// and the metric each kernel serves, and every score against the scalar
// reference kernels bit for bit, on every width, vector count around the
// group and split sizes, and hand-picked special values.
#include <doctest/doctest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

// Runs every variant's kernel for `metric` on `count` vectors and checks each
// score against the reference kernel. Returns the number of mismatches.
int check_kernels(const std::vector<float>& q, const std::vector<float>& data, std::size_t d,
                  std::size_t count, SimilarityMetric metric) {
    const float qn = vector_norm(q.data(), d);
    int mismatches = 0;
    for (const InstructionSet* variant : available_scan_variants()) {
        std::vector<float> scores(count + 1, 12345.0f);  // one sentinel past the end
        block_kernel(*variant, metric)(q.data(), data.data(), d, count, qn, scores.data());
        for (std::size_t j = 0; j < count; ++j) {
            const float want = similarity_score(metric, q.data(), data.data() + j * d, qn, d);
            if (!same_score(scores[j], want)) {
                if (++mismatches <= 5) {
                    MESSAGE(std::string(variant->name)
                            << " metric " << static_cast<int>(metric) << " d=" << d
                            << " count=" << count << " vector " << j << ": got " << show(scores[j])
                            << ", reference " << show(want));
                }
            }
        }
        if (bits(scores[count]) != bits(12345.0f)) {
            ++mismatches;
            MESSAGE(std::string(variant->name) << " wrote past the end of the scores, d=" << d);
        }
        // The kernel over listed rows, where the set has one: the vectors in
        // another order (every third listed twice), each scored as itself.
        const ScoreRowsFn rows = rows_kernel(*variant, metric);
        if (rows == nullptr) continue;
        std::vector<std::size_t> order;
        for (std::size_t j = count; j-- > 0;) {
            order.push_back(j);
            if (j % 3 == 0) order.push_back(j);
        }
        std::vector<const void*> listed;
        for (const std::size_t j : order) listed.push_back(data.data() + j * d);
        std::vector<float> listed_scores(order.size() + 1, 12345.0f);
        rows(q.data(), listed.data(), d, order.size(), qn, listed_scores.data());
        for (std::size_t i = 0; i < order.size(); ++i) {
            const float want =
                similarity_score(metric, q.data(), data.data() + order[i] * d, qn, d);
            if (!same_score(listed_scores[i], want)) {
                if (++mismatches <= 5) {
                    MESSAGE(std::string(variant->name)
                            << " listed rows, metric " << static_cast<int>(metric) << " d=" << d
                            << " count=" << order.size() << " entry " << i << ": got "
                            << show(listed_scores[i]) << ", reference " << show(want));
                }
            }
        }
        if (bits(listed_scores[order.size()]) != bits(12345.0f)) {
            ++mismatches;
            MESSAGE(std::string(variant->name) << " listed rows: wrote past the end, d=" << d);
        }
    }
    return mismatches;
}

}  // namespace

TEST_CASE("scan variants: the selected one is first, the baseline always there, metrics map") {
    const std::vector<const InstructionSet*> variants = available_scan_variants();
    REQUIRE(!variants.empty());
    CHECK(variants.front() == &selected_scan_variant());
    CHECK(std::string(variants.back()->name) == "baseline");
    CHECK(&selected_scan_variant() == &selected_scan_variant());
    for (const InstructionSet* v : variants) {
        // Every metric has its own kernel in both families; unknown metrics
        // score as dot product.
        const auto check_family = [](auto kernel_of) {
            CHECK((kernel_of(COSINE) != kernel_of(EUCLIDEAN)));
            CHECK((kernel_of(COSINE) != kernel_of(DOT_PRODUCT)));
            CHECK((kernel_of(EUCLIDEAN) != kernel_of(DOT_PRODUCT)));
            for (const int unknown : {3, 7, -1})
                CHECK(
                    (kernel_of(static_cast<SimilarityMetric>(unknown)) == kernel_of(DOT_PRODUCT)));
        };
        check_family([&](SimilarityMetric m) { return block_kernel(*v, m); });
        check_family([&](SimilarityMetric m) { return batch_kernel(*v, m); });
        // Every column (stored type) is filled for every metric.
        for (const MetricKernels& column : *v->kernels) {
            for (std::size_t m = 0; m < metric_count; ++m) {
                CHECK((column.scan[m] != nullptr));
                CHECK((column.batch[m] != nullptr));
            }
        }
    }
    MESSAGE("variants here: " << [&] {
        std::string s;
        for (const InstructionSet* v : variants) s += std::string(v->name) + " ";
        return s;
    }());
}

TEST_CASE("block kernels match the reference kernels bit for bit on every width") {
    // Vector counts around every group size (4, 8, 16, 32), around the splits of
    // a block into halves plus one whole tile left over (23-25, 39-41), and
    // up to the scan block.
    const std::size_t counts[] = {1,  3,  4,  5,  7,  8,   9,   15,   16,        17,
                                  23, 24, 25, 31, 32, 33,  39,  40,   41,        47,
                                  48, 49, 63, 64, 65, 128, 129, 1000, scan_block};
    std::vector<std::size_t> widths;
    for (std::size_t d = 1; d <= 70; ++d) widths.push_back(d);
    widths.push_back(384);
    widths.push_back(1000);
    for (const Profile profile : all_profiles) {
        for (const std::size_t d : widths) {
            const std::vector<float> data =
                make_vectors(profile, scan_block, d, 1000 * d + profile);
            for (const Profile qprofile : {PLAIN, SPRINKLED, ZERO, WILD}) {
                const std::vector<float> q = make_query(qprofile, d, 7 * d + qprofile);
                for (const SimilarityMetric metric : all_metrics) {
                    for (const std::size_t count : counts) {
                        INFO("profile " << profile << ", query profile " << qprofile << ", d " << d
                                        << ", metric " << static_cast<int>(metric) << ", count "
                                        << count);
                        REQUIRE(check_kernels(q, data, d, count, metric) == 0);
                    }
                }
            }
        }
    }
}

TEST_CASE("block kernels on hand-picked vectors") {
    // Each row pins one rule; the reference kernels are the judge.
    const std::size_t d = 3;
    const float tiny = std::ldexp(1.0f, -75);
    const float above_tiny = std::nextafter(tiny, 1.0f);
    const std::vector<std::vector<float>> rows = {{4, 5, 6},           {1, 2, 3},
                                                  {0, 0, 0},           {-0.0f, -0.0f, -0.0f},
                                                  {tiny, -tiny, tiny}, {above_tiny, 0, 0},
                                                  {nan_value, 1, 1},   {inf, 1, 1},
                                                  {-inf, 0, 0},        {1e20f, 1e20f, 1e20f},
                                                  {3e38f, 3e38f, 0},   {1e-40f, 1e-40f, 1e-40f},
                                                  {1, 1, 1},           {-1, -2, -3},
                                                  {inf, -inf, 0},      {0, nan_value, 0},
                                                  {2, 2, 2},           {1, 1, 0}};
    std::vector<float> data;
    for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
    const std::size_t n = rows.size();
    const std::vector<std::vector<float>> queries = {
        {1, 2, 3},         {0, 0, 0},   {-0.0f, 0, -0.0f}, {1, 1, 1},
        {nan_value, 0, 0}, {inf, 0, 0}, {1e20f, 0, 0},     {tiny, tiny, tiny}};
    for (const auto& q : queries) {
        for (const SimilarityMetric metric : all_metrics) {
            for (std::size_t count = 1; count <= n; ++count) {
                CHECK(check_kernels(q, data, d, count, metric) == 0);
            }
        }
    }
}
