/*
 * Searches several engines as if their rows formed one table, by gathering their stored vectors
 * into one array for the shared selection code. Both searches settle the empty cases first, then
 * go through read_segments, which checks the mappings, runs the search with a hook that guards
 * each thread's work, and checks the engines again before handing back the result. The views and
 * the guarded ranges are borrowed by the running search, so both stay in place until it has
 * returned.
 */
#include "engine/store/segment_search.hpp"

#include "engine/isa/instruction_sets.hpp"

namespace Quillmar {
namespace {

// body(arg) inside one guard over all of ranges[0 .. count-1]: one
// registration per thread and chunk of work, whatever the count (a guard per
// range made each chunk cost the square of the segments).
void under_guards(const GuardedRange* ranges, std::size_t count, void (*body)(void*), void* arg) {
    // A guard covers only the thread that constructs it, so this must run on the thread that does
    // the reading. It is released when body returns or throws.
    const MappedReadGuard guard(GuardedRanges{ranges, count});
    body(arg);
}

struct Segments {
    std::vector<StoredVectors> views;
    std::vector<GuardedRange> ranges;

    Segments(const VectorSearchEngine* const* engines, std::size_t count) {
        views.reserve(count);
        for (std::size_t i = 0; i < count; ++i) views.push_back(engines[i]->stored());
    }
    // The result points into views, so it is usable only while this object lives.
    StoredSegments stored() const noexcept { return {views.data(), views.size()}; }
    // The scan variant of the segments' stored type (a collection's segments
    // share one; any variant gives the same scores).
    const InstructionSet& scan_variant() const noexcept {
        // front() on an empty vector is undefined, so zero engines fall back to float32.
        return selected_scan_variant(views.empty() ? StoredType::float32 : views.front().type);
    }
};

// read(hook) between the checks of every mapping, each thread's reads under
// the guards that `hook` sets up.
template <class Read>
auto read_segments(const VectorSearchEngine* const* engines, std::size_t count, Read&& read) {
    // Guards keep a pointer to this array and the signal handler walks it, so it is complete
    // before read starts and must not change until read returns.
    std::vector<GuardedRange> ranges;
    ranges.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        engines[i]->check_mapping();
        ranges.push_back(engines[i]->guarded_range());
    }
    // The lambda captures nothing; the ranges reach it through context.
    const ThreadHook hook{[](void* context, void (*body)(void*), void* arg) {
                              const auto& all =
                                  *static_cast<const std::vector<GuardedRange>*>(context);
                              under_guards(all.data(), all.size(), body, arg);
                          },
                          &ranges};
    auto result = read(&hook);
    // A recovered fault lets the read finish over zero pages, so a result counts only once these
    // checks pass.
    for (std::size_t i = 0; i < count; ++i) engines[i]->check_reads();
    return result;
}

}  // namespace

std::uint64_t segments_total_rows(const VectorSearchEngine* const* engines, std::size_t count) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += engines[i]->total_vectors;
    return total;
}

std::size_t segments_columns(const VectorSearchEngine* const* engines, std::size_t count,
                             const RowSelection* selections, std::size_t nq,
                             std::size_t max_results) {
    const Segments segments(engines, count);
    return selected_columns(segments.stored(), selections, nq, max_results);
}

void search_segments(const VectorSearchEngine* const* engines, std::size_t count,
                     const float* queries, std::size_t nq, const RowSelection* selections,
                     std::size_t max_results, SimilarityMetric similarity_metric,
                     std::size_t threads, std::int64_t* ids, float* scores,
                     const SearchCheck* check) {
    const Segments segments(engines, count);
    const std::size_t columns = selected_columns(segments.stored(), selections, nq, max_results);
    // ids and scores are left untouched here.
    if (nq == 0 || columns == 0) return;
    read_segments(engines, count, [&](const ThreadHook* hook) {
        selected_search(segments.stored(), queries, nq, selections, max_results, similarity_metric,
                        threads, segments.scan_variant(), selected_batch_variant(), ids, scores,
                        check, hook);
        // read_segments keeps the result in a variable, which cannot be void, so a dummy value is
        // returned.
        return 0;
    });
}

std::vector<RangeMatches> range_search_segments(const VectorSearchEngine* const* engines,
                                                std::size_t count, const float* queries,
                                                std::size_t nq, const RowSelection* selections,
                                                float threshold, SimilarityMetric similarity_metric,
                                                std::size_t threads, const SearchCheck* check) {
    const Segments segments(engines, count);
    // The result still has one entry per query: three queries over zero rows give three
    // default-constructed RangeMatches.
    if (nq == 0 || segments.stored().total_rows() == 0) return std::vector<RangeMatches>(nq);
    return read_segments(engines, count, [&](const ThreadHook* hook) {
        return selected_range_search(segments.stored(), queries, nq, selections, threshold,
                                     similarity_metric, threads, segments.scan_variant(), check,
                                     hook);
    });
}

}  // namespace Quillmar
