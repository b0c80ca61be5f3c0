// admit_block against the sequential rule: admitting a block of scores at once
// (pieces with no candidate rejected whole) must leave exactly the heap that
// admitting the same scores one at a time leaves, entry by entry, whatever the
// block boundaries, ties and NaN scores.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/search/admission.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

std::vector<Match> drain(TopMatches top) {
    std::vector<Match> out;
    while (top.size() > 0) {
        out.push_back(top.top());
        top.pop();
    }
    return out;
}

}  // namespace

TEST_CASE("admitting a block equals admitting its scores one at a time") {
    const float nan_value = std::numeric_limits<float>::quiet_NaN();
    const std::size_t n = 5 * admit_piece + 7;
    Rng rng{17};
    // Score sequences: each makes the heap's top move in another way.
    std::vector<std::vector<float>> sequences(6, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        sequences[0][i] = static_cast<float>(i);      // every score a candidate
        sequences[1][i] = static_cast<float>(n - i);  // none after the fill
        sequences[2][i] = static_cast<float>(i % 5);  // ties only
        sequences[3][i] = i % 7 == 3 ? nan_value : static_cast<float>((i * 37) % 101);
        sequences[4][i] = (i + 1) % admit_piece == 0 ? static_cast<float>(i) : -1.0f;  // piece ends
        sequences[5][i] = static_cast<float>(rng.next() % 1000) / 8.0f;
    }
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        const std::vector<float>& scores = sequences[s];
        for (const bool higher : {true, false}) {
            for (const std::size_t k : {std::size_t{1}, std::size_t{3}, admit_piece - 1,
                                        admit_piece, admit_piece + 1, 2 * admit_piece + 5, n}) {
                for (const std::size_t block :
                     {std::size_t{1}, std::size_t{7}, admit_piece, 3 * admit_piece + 1, n}) {
                    CAPTURE(s);
                    CAPTURE(higher);
                    CAPTURE(k);
                    CAPTURE(block);
                    TopMatches one(MatchOrder{higher});
                    TopMatches blocks(MatchOrder{higher});
                    for (std::size_t i = 0; i < n; ++i) admit(one, k, i, scores[i]);
                    for (std::size_t i = 0; i < n; i += block)
                        admit_block(blocks, k, i, scores.data() + i, std::min(block, n - i));
                    const std::vector<Match> want = drain(one);
                    const std::vector<Match> got = drain(blocks);
                    REQUIRE(got.size() == want.size());
                    for (std::size_t p = 0; p < got.size(); ++p) {
                        CHECK(got[p].index == want[p].index);
                        CHECK(same_score(got[p].score, want[p].score));
                    }
                }
            }
        }
    }
}

TEST_CASE("admitting into a heap of no matches keeps nothing") {
    TopMatches top(MatchOrder{true});
    const float scores[] = {1.0f, 2.0f, 3.0f};
    admit_block(top, 0, 0, scores, 3);
    CHECK(top.size() == 0);
}
