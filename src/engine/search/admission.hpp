// Admission of scored vectors into a bounded heap, in file order. Every search
// (reference, block, batch, threaded) admits through these two functions, so
// that however the scores were computed, the kept matches and their order are
// those of the sequential rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/search/top_matches.hpp"

namespace Quillmar {

// One scored vector, in scan order: fill while the heap holds fewer than
// max_results, then only a strictly better score gets in, by pop-then-push.
inline void admit(TopMatches& top, std::size_t max_results, std::uint64_t index, float score) {
    if (top.size() < max_results) {
        top.push({index, score});
    } else if (top.order()({index, score}, top.top())) {
        top.pop();
        top.push({index, score});
    }
}

// Whether any of scores[0 .. count-1] is strictly better than the worst kept
// match of a full heap. While none is, the top never moves, so the sequential
// rule would reject the whole block one score at a time: it may be skipped.
// A NaN top is beaten by any number; a NaN score beats nothing.
inline bool any_beats_top(const TopMatches& top, const float* scores, std::size_t count) noexcept {
    const float t = top.top().score;
    bool any = false;
    if (t != t) {
        for (std::size_t j = 0; j < count; ++j) any |= scores[j] == scores[j];
    } else if (top.order().higher_is_better) {
        for (std::size_t j = 0; j < count; ++j) any |= scores[j] > t;
    } else {
        for (std::size_t j = 0; j < count; ++j) any |= scores[j] < t;
    }
    return any;
}

// Admits scores[0 .. count-1] of the vectors first .. first+count-1.
inline void admit_block(TopMatches& top, std::size_t max_results, std::uint64_t first,
                        const float* scores, std::size_t count) {
    if (top.size() >= max_results && !any_beats_top(top, scores, count)) return;
    for (std::size_t j = 0; j < count; ++j) admit(top, max_results, first + j, scores[j]);
}

}  // namespace Quillmar
