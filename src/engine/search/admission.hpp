// Admission of scored vectors into a bounded heap, in file order. Every search
// (reference, block, batch, threaded) admits through these two functions, so
// that however the scores were computed, the kept matches and their order are
// those of the sequential rule.
#pragma once

#include <algorithm>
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
// (The tests are summed into an int rather than a bool: compilers turn that
// loop into vector compares; the bool loop stayed one compare per score.)
inline bool any_beats_top(const TopMatches& top, const float* scores, std::size_t count) noexcept {
    const float t = top.top().score;
    int any = 0;
    if (t != t) {
        for (std::size_t j = 0; j < count; ++j) any |= scores[j] == scores[j] ? 1 : 0;
    } else if (top.order().higher_is_better) {
        for (std::size_t j = 0; j < count; ++j) any |= scores[j] > t ? 1 : 0;
    } else {
        for (std::size_t j = 0; j < count; ++j) any |= scores[j] < t ? 1 : 0;
    }
    return any != 0;
}

// Scores tested at once by admit_block once the heap is full.
constexpr std::size_t admit_piece = 32;

// Admits scores[0 .. count-1] of the vectors first .. first+count-1. Once the
// heap is full its top only gets better (each admission replaces the worst
// kept match by a strictly better one), so a score that does not beat the top
// now will not beat it later in the block: a piece of scores none of which
// beats the current top is rejected whole, and only pieces holding a
// candidate are walked one score at a time. With a large max_results many
// blocks hold a few candidates, and this keeps the walk to their pieces.
inline void admit_block(TopMatches& top, std::size_t max_results, std::uint64_t first,
                        const float* scores, std::size_t count) {
    if (max_results == 0) return;
    std::size_t j = 0;
    for (; j < count && top.size() < max_results; ++j) top.push({first + j, scores[j]});
    while (j < count) {
        const std::size_t end = j + std::min(admit_piece, count - j);
        if (any_beats_top(top, scores + j, end - j)) {
            for (; j < end; ++j) admit(top, max_results, first + j, scores[j]);
        } else {
            j = end;
        }
    }
}

// Admits scores[0 .. count-1] of the ascending rows rows[0 .. count-1], by
// the same rule and pieces as admit_block.
inline void admit_listed(TopMatches& top, std::size_t max_results, const std::int64_t* rows,
                         const float* scores, std::size_t count) {
    if (max_results == 0) return;
    std::size_t j = 0;
    for (; j < count && top.size() < max_results; ++j)
        top.push({static_cast<std::uint64_t>(rows[j]), scores[j]});
    while (j < count) {
        const std::size_t end = j + std::min(admit_piece, count - j);
        if (any_beats_top(top, scores + j, end - j)) {
            for (; j < end; ++j)
                admit(top, max_results, static_cast<std::uint64_t>(rows[j]), scores[j]);
        } else {
            j = end;
        }
    }
}

}  // namespace Quillmar
