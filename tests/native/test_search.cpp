// The searches over in-memory views of stored vectors: the heap's order of
// ties and the NaN ranking rule (reference and every variant), every
// variant's block search against the reference search (indices, order and
// score bits), the early return, the length check, the diagnostics, very wide
// vectors, and the value semantics of the records a search returns.
#include <doctest/doctest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/search/search.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

// The reference search (null) and the block search of every variant.
std::vector<const InstructionSet*> every_search() {
    // Null comes first and stands for the reference search, so every expectation written out by
    // hand is checked against the reference as well as against each variant.
    std::vector<const InstructionSet*> searches{nullptr};
    for (const InstructionSet* v : available_scan_variants()) searches.push_back(v);
    return searches;
}

// Returns just the row indices, best first, and drops the scores. The view points straight into
// `scores` without owning it, so the caller's vector has to live through the call. When k exceeds
// the number of scores, the list is as long as `scores`.
std::vector<std::uint64_t> ranked(const std::vector<float>& scores, std::size_t k,
                                  SimilarityMetric metric, const InstructionSet* variant) {
    // Width-1 vectors against the query [1]: dot products equal the stored
    // values (and Euclidean distances against [0] their magnitudes).
    const StoredVectors stored{scores.data(), scores.size(), 1};
    // A stored 0.9 scores 0.9 * 1 = 0.9 for the dot product and |0.9 - 0| = 0.9 for the distance,
    // so one list of inputs serves both directions of ranking.
    const std::vector<float> query{metric == EUCLIDEAN ? 0.0f : 1.0f};
    const SearchResult result =
        variant == nullptr ? reference_vector_search(stored, query, k, metric, false)
                           : block_vector_search(stored, query, k, metric, false, *variant);
    std::vector<std::uint64_t> out;
    for (const Match& m : result.matches) out.push_back(m.index);
    return out;
}

}  // namespace

// These index lists are part of the contract: among equal scores the order comes from how the heap
// moves its entries, not from the row number. A change to the heap that still finds the right
// scores can fail here.
TEST_CASE("ranking follows the heap: ties and direction") {
    using V = std::vector<std::uint64_t>;
    for (const InstructionSet* variant : every_search()) {
        CAPTURE(variant == nullptr ? "reference" : variant->name);
        const auto rank = [&](const std::vector<float>& scores, std::size_t k,
                              SimilarityMetric metric) {
            return ranked(scores, k, metric, variant);
        };
        // The three largest are 0.9, 0.7 and 0.5 at rows 1, 3 and 0. As distances the same numbers
        // rank from the smallest, 0.1, 0.3 and 0.5, which gives rows 2, 4 and 0.
        CHECK(rank({0.5f, 0.9f, 0.1f, 0.7f, 0.3f}, 3, DOT_PRODUCT) == V{1, 3, 0});
        CHECK(rank({0.5f, 0.9f, 0.1f, 0.7f, 0.3f}, 3, EUCLIDEAN) == V{2, 4, 0});
        for (SimilarityMetric metric : {DOT_PRODUCT, EUCLIDEAN}) {
            // Twelve equal scores with room for ten: rows 10 and 11 are missing from the result
            // because an equal score does not displace one already kept. Both metrics must give
            // the same order, since ties do not depend on the direction.
            CHECK(rank(std::vector<float>(12, 2.0f), 10, metric) ==
                  V{3, 1, 4, 7, 5, 8, 9, 6, 2, 0});
            // The order of ties depends on how many entries the heap holds. Four entries come out
            // as 3, 1, 2, 0, which is not the start of the list above.
            CHECK(rank(std::vector<float>(4, 2.0f), 4, metric) == V{3, 1, 2, 0});
        }
        // Rows 0 and 1 fill the heap with scores 2 and 1. Row 2 replaces the 1, row 3 then pushes
        // out one of the two tied 2s, which must be row 0, and row 4 only ties with the worst kept
        // score, so it stays out.
        CHECK(rank({2, 1, 2, 3, 2}, 2, DOT_PRODUCT) == V{3, 2});
    }
}

TEST_CASE("a NaN score ranks below every number and never hides a match") {
    using V = std::vector<std::uint64_t>;
    for (const InstructionSet* variant : every_search()) {
        CAPTURE(variant == nullptr ? "reference" : variant->name);
        const auto rank = [&](const std::vector<float>& scores, std::size_t k,
                              SimilarityMetric metric) {
            return ranked(scores, k, metric, variant);
        };
        // With k above the six rows everything is returned, so the NaN at row 1 must come last,
        // after 0.5.
        CHECK(rank({1, nan_value, 3, 2, 5, 0.5f}, 10, DOT_PRODUCT) == V{4, 2, 3, 0, 5, 1});
        // The NaN fills the single slot first. A plain `score > worst` is false against NaN, so
        // without the ranking rule it would hold the slot and hide the 3 at row 3.
        CHECK(rank({nan_value, 1, 2, 3, -1}, 1, DOT_PRODUCT) == V{3});
        CHECK(rank({nan_value, 1, nan_value, 3, 2}, 2, DOT_PRODUCT) == V{3, 4});
        CHECK(rank({nan_value, 3, 1, 2}, 2, EUCLIDEAN) == V{2, 3});
        CHECK(rank({1, nan_value, 3, nan_value}, 1, DOT_PRODUCT) == V{2});
        // Even the worst possible number beats NaN: minus infinity for the dot product, plus
        // infinity for a distance.
        CHECK(rank({nan_value, -inf}, 1, DOT_PRODUCT) == V{1});
        CHECK(rank({nan_value, inf}, 1, EUCLIDEAN) == V{1});
        // NaNs among themselves keep the order of equal numbers.
        CHECK(rank(std::vector<float>(5, nan_value), 3, DOT_PRODUCT) ==
              rank(std::vector<float>(5, 7.0f), 3, DOT_PRODUCT));
        // Fewer numbers than max_results: the numbers first, then NaN scores.
        const V mixed = rank({nan_value, nan_value, 4, nan_value}, 3, DOT_PRODUCT);
        // The size is required before `mixed[0]` is read, as an empty result would make that
        // access invalid.
        REQUIRE(mixed.size() == 3);
        CHECK(mixed[0] == 2);
    }
}

// The reference result is computed once per query, metric and k, then each variant is held against
// it. `data` must stay alive and unresized for the whole case, because `stored` points into it.
TEST_CASE("every variant's search returns exactly what the reference search returns") {
    for (const SearchCase& c : search_cases()) {
        const std::vector<float> data = c.vectors();
        const StoredVectors stored{data.data(), c.n, c.d};
        for_each_search_of(
            c, [&](const std::vector<float>& q, SimilarityMetric metric, std::size_t k) {
                const SearchResult want = reference_vector_search(stored, q, k, metric, false);
                for (const InstructionSet* variant : available_scan_variants()) {
                    check_same_result(block_vector_search(stored, q, k, metric, false, *variant),
                                      want, variant->name);
                }
            });
    }
}

TEST_CASE("searches with ties and NaN scores at the top keep the reference order") {
    const std::size_t d = 2;
    // Mostly 300 vectors: equal scores everywhere (ties), NaN rows early and late so
    // that a NaN sits at the top of the heap for small k, and isolated better
    // vectors after it that the reference must not admit.
    struct Layout {
        // The name identifies the layout in a failure message. The lambdas capture nothing, so
        // they convert to plain function pointers, and each array is built only when the loop
        // reaches its layout.
        const char* name;
        std::vector<float> (*make)();
    };
    const Layout layouts[] = {
        {"all equal", [] { return std::vector<float>(300 * 2, 1.0f); }},
        {"NaN first then better ones",
         [] {
             std::vector<float> v(300 * 2, 1.0f);
             v[0] = nan_value;
             // Row 0 is NaN and every seventh row from 150 on stands out from the ones: row 150
             // holds 155, row 157 holds 162, and so on.
             for (std::size_t j = 150; j < 300; j += 7) v[2 * j] = 5.0f + static_cast<float>(j);
             return v;
         }},
        {"NaN in every block",
         [] {
             std::vector<float> v(300 * 2);
             // The fixed seed gives the same rows on every run, so a failure can be repeated.
             Rng rng{99};
             for (std::size_t j = 0; j < 300; ++j) {
                 // Rows 3, 40, 77 and so on are NaN. The others take one of the five values 0 to
                 // 4, so almost every kept score is tied with many more.
                 v[2 * j] = j % 37 == 3 ? nan_value : static_cast<float>(rng.next() % 5);
                 v[2 * j + 1] = 1.0f;
             }
             return v;
         }},
        {"rising scores",
         [] {
             std::vector<float> v(300 * 2, 0.0f);
             // The values climb from 0 to 129 and start again at row 130, so the highest value
             // occurs twice, at rows 129 and 259.
             for (std::size_t j = 0; j < 300; ++j) v[2 * j] = static_cast<float>(j % 130);
             return v;
         }},
        // Exactly one vector per scan block beats everything before it, at a
        // different place in each block (first, last, both halves): the block
        // skip must never miss it.
        {"one riser per block, anywhere in it",
         [] {
             std::vector<float> v(130 * scan_block * 2, 0.0f);
             for (std::size_t b = 0; b < 130; ++b) {
                 // Block 0 has its riser at offset 0, block 1 at its last row, and later blocks
                 // step through the offsets by 41, wrapping at the block size.
                 const std::size_t at = b == 1 ? scan_block - 1 : (b * 41) % scan_block;
                 // The risers grow by one per block. With query [1, 0], the dot product and k =
                 // 129, the heap is full of risers after block 128, and the last one, 130, must
                 // still evict the 1 from block 0.
                 v[2 * (scan_block * b + at)] = static_cast<float>(b + 1);
             }
             return v;
         }},
        {"falling scores",
         [] {
             std::vector<float> v(300 * 2, 0.0f);
             // With query [1, 0] and the dot product, no row after the first k can enter the heap.
             // With [-1, 0] the order turns round and each row beats all those before it.
             for (std::size_t j = 0; j < 300; ++j) v[2 * j] = static_cast<float>(300 - j);
             return v;
         }},
    };
    for (const Layout& layout : layouts) {
        const std::vector<float> data = layout.make();
        const StoredVectors stored{data.data(), data.size() / d, d};
        // The zero query makes all finite rows tie under the dot product. The query at 1000 lies
        // beyond every stored first component, so under the Euclidean distance the largest
        // components become the nearest.
        for (const std::vector<float>& q :
             {std::vector<float>{1, 0}, std::vector<float>{-1, 0}, std::vector<float>{0, 0},
              std::vector<float>{1000, 0}}) {
            for (const SimilarityMetric metric : all_metrics) {
                // The last k, 400, is more than the 300 rows of most layouts, so there the full
                // ranking is compared, NaN rows included.
                for (const std::size_t k : {1, 2, 3, 10, 100, 129, 400}) {
                    INFO(layout.name << ", q " << q[0] << ", metric " << static_cast<int>(metric)
                                     << ", k " << k);
                    const SearchResult want = reference_vector_search(stored, q, k, metric, false);
                    for (const InstructionSet* variant : available_scan_variants()) {
                        check_same_result(
                            block_vector_search(stored, q, k, metric, false, *variant), want,
                            variant->name);
                    }
                }
            }
        }
    }
}

TEST_CASE("the block search keeps the early return, the length check and the diagnostics") {
    const std::vector<float> data = make_vectors(PLAIN, 200, 4, 5);
    const StoredVectors stored{data.data(), 200, 4};
    for (const InstructionSet* variant : available_scan_variants()) {
        INFO("variant " << std::string(variant->name));
        // k = 0: empty, all-zero diagnostics, a wrong-length query not reported.
        const SearchResult empty = block_vector_search(stored, {1, 2}, 0, COSINE, true, *variant);
        CHECK(empty.matches.empty());
        CHECK(empty.diagnostics.search_time == 0.0);
        CHECK(empty.diagnostics.total_vectors == 0);
        CHECK(empty.diagnostics.similarity_metric_used == nullptr);
        // Both the exception type and the whole message are compared, so a change of wording
        // breaks this check.
        CHECK_THROWS_WITH_AS(block_vector_search(stored, {1, 2, 3}, 5, COSINE, false, *variant),
                             "Query size (3) does not match engine dimensions (4).",
                             std::invalid_argument);
        const std::vector<float> q = {1, 2, 3, 4};
        const SearchResult with = block_vector_search(stored, q, 5, EUCLIDEAN, true, *variant);
        CHECK(with.diagnostics.total_vectors == 200);
        // Zero is accepted because a search this short may take less than one tick of the clock.
        CHECK(with.diagnostics.search_time >= 0.0);
        // The field is a C string pointer, so it is wrapped in `std::string` to compare the text
        // and not the addresses.
        CHECK(std::string(with.diagnostics.similarity_metric_used) == "Euclidean Distance");
        const SearchResult without = block_vector_search(stored, q, 5, EUCLIDEAN, false, *variant);
        CHECK(without.diagnostics.total_vectors == 0);
        CHECK(without.diagnostics.vectors_per_second == 0.0f);
        CHECK(without.diagnostics.similarity_metric_used == nullptr);
        check_same_result(with, without, variant->name);
        // A metric value of 7 is not rejected: the search runs and reports the dot product's name.
        const SearchResult other =
            block_vector_search(stored, q, 5, static_cast<SimilarityMetric>(7), true, *variant);
        CHECK(std::string(other.diagnostics.similarity_metric_used) == "Dot Product");
    }
}

TEST_CASE("very wide vectors: smaller blocks, the same results, and the check runs every few MiB") {
    // One vector takes 70000 * 4 = 280000 bytes, about 273 KiB, so a block of 16 covers a little
    // over 4 MiB.
    const std::size_t d = 70000;  // 1024 such vectors would be 273 MiB
    CHECK(search_block(d) == 16);
    CHECK(search_block(384) == scan_block);
    CHECK(search_block(1) == scan_block);
    // 53 rows make three full blocks of 16 and a last one of 5, so the shortened block size is
    // also tried with a partial block.
    const std::size_t n = 53;
    const std::vector<float> data = make_vectors(SPRINKLED, n, d, 70);
    const StoredVectors stored{data.data(), n, d};
    const std::vector<float> q = make_query(PLAIN, d, 71);
    // The check is a plain function pointer plus a context pointer, so `run` is static and casts
    // the context back to its counter. The counter must outlive each search that is given the
    // check.
    struct Counter {
        int calls = 0;
        static void run(void* self) { ++static_cast<Counter*>(self)->calls; }
    } counter;
    const SearchCheck check{&Counter::run, &counter};
    for (const SimilarityMetric metric : all_metrics) {
        const SearchResult want = reference_vector_search(stored, q, 10, metric, false);
        for (const InstructionSet* variant : available_scan_variants()) {
            // Reset for each variant, otherwise calls made by an earlier search would satisfy the
            // lower bound below.
            counter.calls = 0;
            check_same_result(block_vector_search(stored, q, 10, metric, false, *variant, &check),
                              want, variant->name);
            // Only a lower bound is set, so whether the check runs before, after or between blocks
            // is left open.
            CHECK(counter.calls >= 3);  // 53 vectors of 273 KiB: a check per 16
        }
    }
}

TEST_CASE("records default to zero and copy and move by value") {
    const SearchResult empty;
    CHECK(empty.matches.empty());
    CHECK(empty.diagnostics.search_time == 0.0);
    CHECK(empty.diagnostics.total_vectors == 0);
    CHECK(empty.diagnostics.vectors_per_second == 0.0f);
    CHECK(empty.diagnostics.similarity_metric_used == nullptr);

    SearchResult source;
    source.matches = {{4, 1.5f}, {2, 0.5f}};
    // The name is held as a pointer, so a copied record shares the same text, which the pointer
    // comparison below relies on.
    source.diagnostics.similarity_metric_used = metric_display_name(COSINE);
    SearchResult copy = source;
    // Changing the copy must leave the source at 1.5, which shows that the two records do not
    // share their matches.
    copy.matches[0].score = 9.0f;
    CHECK(source.matches[0].score == 1.5f);
    CHECK(copy.diagnostics.similarity_metric_used == source.diagnostics.similarity_metric_used);

    SearchResult moved = std::move(source);
    CHECK(moved.matches.size() == 2);
    CHECK(source.matches.empty());  // NOLINT(bugprone-use-after-move): the move empties it
    SearchResult assigned;
    // Move assignment is tested separately from move construction, over a record that already
    // exists. The matches must arrive in their old order, with row 2 still second.
    assigned = std::move(moved);
    CHECK(assigned.matches[1].index == 2);
    CHECK(moved.matches.empty());  // NOLINT(bugprone-use-after-move)
}
