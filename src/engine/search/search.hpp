// The searches over a view of stored vectors.
//
// Both return the best max_results matches, best first, with the same
// contract: an empty result at once when max_results or the view's count is
// 0; std::invalid_argument when the query length differs from the width;
// diagnostics (time of the scan only) when asked. The reference search scores
// one stored vector at a time with the scalar kernels and stays in the
// library as the yardstick; the block search must return exactly what it
// returns (indices, order and score bits).
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/isa/scan.hpp"

namespace Quillmar {

// A check that a scan runs on its own thread between blocks, about every
// search_check_floats stored floats. It may throw to end the search (the
// bindings deliver Ctrl-C this way); the search releases what it holds.
struct SearchCheck {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
};
constexpr std::size_t search_check_floats = std::size_t{1} << 20;  // 4 MiB of data

// The stop of a search on several threads. check() runs the caller's check
// (on the calling thread); when it throws, or a failing member calls stop(),
// stopped() turns true for every member, which ends its work at its next call.
class SearchStop {
public:
    explicit SearchStop(const SearchCheck* check) noexcept : check_(check) {}
    void check() {
        if (check_ == nullptr || check_->run == nullptr) return;
        try {
            check_->run(check_->context);
        } catch (...) {
            stop();
            throw;
        }
    }
    void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

private:
    const SearchCheck* check_;
    std::atomic<bool> stopped_{false};
};

// What a caller must set up on every thread that reads the stored vectors,
// for as long as it reads them (the engine: a guard over its mapped file). A
// search calls run(context, body, arg) on each such thread; run must call
// body(arg) exactly once, inside that set-up, and let what it throws pass.
struct ThreadHook {
    void (*run)(void* context, void (*body)(void* arg), void* arg) = nullptr;
    void* context = nullptr;
};

// f() on this thread, inside `hook` when one is given.
template <class F>
void run_in_hook(const ThreadHook* hook, F&& f) {
    if (hook == nullptr || hook->run == nullptr) {
        f();
        return;
    }
    hook->run(
        hook->context, [](void* arg) { (*static_cast<std::remove_reference_t<F>*>(arg))(); },
        static_cast<void*>(&f));
}

// Stored vectors per block of a search: scan_block, or fewer (a multiple of
// 16, at least 16) for vectors so wide that a whole block would hold much more
// than search_check_floats, so that the check still runs every few MiB.
// Scores do not depend on the block size; only the check's pace does.
constexpr std::size_t search_block(std::size_t d) noexcept {
    const std::size_t fit = d == 0 ? scan_block : search_check_floats / d / 16 * 16;
    return fit < 16 ? 16 : fit > scan_block ? scan_block : fit;
}

SearchResult reference_vector_search(const StoredVectors& stored, const std::vector<float>& query,
                                     std::size_t max_results, SimilarityMetric similarity_metric,
                                     bool show_diagnostics);

SearchResult block_vector_search(const StoredVectors& stored, const std::vector<float>& query,
                                 std::size_t max_results, SimilarityMetric similarity_metric,
                                 bool show_diagnostics, const InstructionSet& variant,
                                 const SearchCheck* check = nullptr);

}  // namespace Quillmar
