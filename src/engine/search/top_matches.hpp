// Bounded best-k heap of the search.
//
// TopMatches is a binary heap in one growable array whose top (position 0) is
// a worst kept match under MatchOrder. push is a sift-up; pop sinks the hole to
// the bottom, always preferring the right child unless the left is strictly
// better, then raises the former last element into it. These exact steps fix
// the order of equal scores (two NaNs count as equal) in the results, so they
// must not be replaced by another heap algorithm.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/records.hpp"

namespace Quillmar {

// MatchOrder(a, b): a is strictly better than b. A NaN score is worse than
// every number (of either sign, infinities included) and equal to another NaN,
// so a NaN never keeps a number out of the results.
struct MatchOrder {
    bool higher_is_better = true;
    bool operator()(const Match& a, const Match& b) const noexcept {
        if (a.score != a.score) return false;  // a is NaN: better than nothing
        if (b.score != b.score) return true;   // b is NaN, a is a number
        return higher_is_better ? a.score > b.score : a.score < b.score;
    }
};

class TopMatches {
public:
    explicit TopMatches(MatchOrder order) : order_(order) {}

    std::size_t size() const noexcept { return heap_.size(); }
    const Match& top() const noexcept { return heap_.front(); }
    const MatchOrder& order() const noexcept { return order_; }

    // Inserts m; storage grows as needed (never reserved from the caller's k).
    void push(const Match& m) {
        heap_.push_back(m);
        raise(heap_.size() - 1, m);
    }

    // Removes the top. Must not be called on an empty heap.
    void pop() noexcept {
        const std::size_t n = heap_.size();
        if (n == 1) {
            heap_.pop_back();
            return;
        }
        const Match v = heap_[n - 1];
        const std::size_t b = n - 1;
        const std::size_t limit = (b - 1) / 2;
        std::size_t hole = 0;
        std::size_t idx = 0;
        while (idx < limit) {
            idx = 2 * idx + 2;
            if (order_(heap_[idx], heap_[idx - 1])) --idx;
            heap_[hole] = heap_[idx];
            hole = idx;
        }
        if (idx == limit && b % 2 == 0) {
            heap_[hole] = heap_[b - 1];
            hole = b - 1;
        }
        raise(hole, v);
        heap_.pop_back();
    }

private:
    // Moves m up from the hole while its parent is strictly better, then stores it.
    void raise(std::size_t hole, const Match& m) noexcept {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!order_(heap_[parent], m)) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = m;
    }

    MatchOrder order_;
    std::vector<Match> heap_;
};

}  // namespace Quillmar
