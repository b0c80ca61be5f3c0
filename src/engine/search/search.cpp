/*
 * Scores one query against the stored vectors and returns the kept matches, best first. Both
 * searches pass a scan to one shared routine, which rejects or prepares the query, lets the scan
 * fill a bounded heap, then empties that heap into the result. One scan widens and scores a vector
 * at a time; the other scores a block into a stack array and admits it as a whole. The heap is the
 * only state that passes from scan to result, and both feed it in rising index order.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/core/kernels.hpp"
#include "engine/isa/scan.hpp"
#include "engine/search/admission.hpp"
#include "engine/search/search.hpp"
#include "engine/search/top_matches.hpp"

namespace Quillmar {
namespace {

// Steady time never runs backwards, so a change of the system clock cannot make a measured span
// negative.
std::int64_t monotonic_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What every search shares: the early return, the length check, the query
// norm, the clock around the scan, the diagnostics and the extraction. `scan`
// performs the scan itself: scan(top, query, query_norm) must offer every
// stored vector to `admit` in file order (or skip only what admit would reject).
template <class Scan>
SearchResult run_search(const StoredVectors& stored, const std::vector<float>& query,
                        std::size_t max_results, SimilarityMetric similarity_metric,
                        bool show_diagnostics, Scan&& scan) {
    const std::uint64_t total_vectors = stored.count;
    const std::uint64_t dimensions = stored.dimensions;
    SearchResult result;
    // This comes before the length check, so a query of the wrong length does not throw here. It
    // also keeps a limit of 0 away from admit, which would read the top of an empty heap.
    if (max_results == 0 || total_vectors == 0) return result;
    // The scan gets a bare pointer and reads d floats from it, so the length must be settled
    // first.
    if (query.size() != dimensions) {
        throw std::invalid_argument("Query size (" + std::to_string(query.size()) +
                                    ") does not match engine dimensions (" +
                                    std::to_string(dimensions) + ").");
    }

    const std::size_t d = static_cast<std::size_t>(dimensions);
    const float query_norm =
        uses_query_norm(similarity_metric) ? vector_norm(query.data(), d) : 0.0f;
    TopMatches top(MatchOrder{higher_is_better(similarity_metric)});

    const std::int64_t start = show_diagnostics ? monotonic_ns() : 0;
    scan(top, query.data(), query_norm);
    if (show_diagnostics) {
        const std::int64_t end = monotonic_ns();
        Diagnostics& diag = result.diagnostics;
        diag.search_time = static_cast<double>(end - start) / 1000000000.0;
        diag.total_vectors = total_vectors;
        // A scan shorter than one clock tick gives a time of 0; the rate is then reported as 0
        // instead of dividing by it.
        diag.vectors_per_second =
            diag.search_time > 0.0
                ? static_cast<float>(static_cast<double>(total_vectors) / diag.search_time)
                : 0.0f;
        diag.similarity_metric_used = metric_display_name(similarity_metric);
    }

    result.matches.resize(top.size());
    // The heap yields its worst match first, so rows are filled from the back: with 3 matches,
    // positions 2, 1, 0. Testing before the decrement also ends the loop at once for an empty
    // heap.
    for (std::size_t pos = result.matches.size(); pos-- > 0;) {
        result.matches[pos] = top.top();
        top.pop();
    }
    return result;
}

}  // namespace

SearchResult reference_vector_search(const StoredVectors& stored, const std::vector<float>& query,
                                     std::size_t max_results, SimilarityMetric similarity_metric,
                                     bool show_diagnostics) {
    return run_search(stored, query, max_results, similarity_metric, show_diagnostics,
                      [&](TopMatches& top, const float* q, float query_norm) {
                          const std::size_t d = stored.dimensions;
                          // One buffer serves the whole scan, overwritten for each vector.
                          std::vector<float> v(d);  // vector i, widened
                          for (std::uint64_t i = 0; i < stored.count; ++i) {
                              widen(stored.type, stored.row(i), d, v.data());
                              admit(
                                  top, max_results, i,
                                  similarity_score(similarity_metric, q, v.data(), query_norm, d));
                          }
                      });
}

SearchResult block_vector_search(const StoredVectors& stored, const std::vector<float>& query,
                                 std::size_t max_results, SimilarityMetric similarity_metric,
                                 bool show_diagnostics, const InstructionSet& variant,
                                 const SearchCheck* check) {
    const ScoreBlockFn kernel = block_kernel(variant, similarity_metric, stored.type);
    return run_search(stored, query, max_results, similarity_metric, show_diagnostics,
                      [&](TopMatches& top, const float* q, float query_norm) {
                          const std::size_t d = stored.dimensions;
                          const std::uint64_t n = stored.count;
                          // With d = 100,000 a block is 16 vectors, or 1,600,000 floats, and the
                          // division below gives 0; the max raises it to 1, since a remainder by 0
                          // is undefined.
                          const std::size_t block = search_block(d);
                          // Blocks between two checks: about search_check_floats of data.
                          const std::uint64_t check_every =
                              std::max<std::uint64_t>(1, search_check_floats / (block * d));
                          // Counted before the test, so an interval of 1 checks ahead of every
                          // block, the first included, while a scan of fewer blocks than the
                          // interval runs no check.
                          std::uint64_t blocks = 0;
                          float scores[scan_block];
                          for (std::uint64_t first = 0; first < n; first += block) {
                              if (check != nullptr && ++blocks % check_every == 0)
                                  check->run(check->context);
                              // The last block may be short: 100 vectors in blocks of 16 leave 4
                              // at first = 96. Since first < n, the subtraction cannot wrap.
                              const std::size_t count =
                                  static_cast<std::size_t>(n - first < block ? n - first : block);
                              kernel(q, stored.row(first), d, count, query_norm, scores);
                              admit_block(top, max_results, first, scores, count);
                          }
                      });
}

}  // namespace Quillmar
