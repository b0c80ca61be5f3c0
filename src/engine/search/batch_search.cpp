#include "engine/search/batch_search.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/search/admission.hpp"
#include "engine/search/block_pipeline.hpp"
#include "engine/search/top_matches.hpp"
#include "engine/search/worker_team.hpp"

namespace Quillmar {
namespace {

// Writes the kept matches of `top`, best first, to one row of the result (the
// heap gives the worst kept match first), emptying it.
void extract(TopMatches& top, std::int64_t* row_ids, float* row_scores) {
    for (std::size_t pos = top.size(); pos-- > 0;) {
        row_ids[pos] = static_cast<std::int64_t>(top.top().index);
        row_scores[pos] = top.top().score;
        top.pop();
    }
}

}  // namespace

std::size_t batch_columns(const StoredVectors& stored, std::size_t max_results) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(max_results, stored.count));
}

namespace {
std::atomic<BatchSplit> forced_split{BatchSplit::automatic};
}  // namespace

void set_batch_split(BatchSplit split) noexcept { forced_split.store(split); }

BatchSplit batch_split() noexcept { return forced_split.load(); }

bool splits_by_queries(std::size_t nq, std::size_t team_size) noexcept {
    if (nq < 2 || team_size < 2 || nq < team_size) return false;
    switch (batch_split()) {
        case BatchSplit::rows:
            return false;
        case BatchSplit::queries:
            return true;
        case BatchSplit::automatic:
            break;
    }
    return nq / team_size >= query_split_min(team_size);
}

void batch_vector_search(const StoredVectors& stored, const float* queries, std::size_t nq,
                         std::size_t max_results, SimilarityMetric similarity_metric,
                         std::size_t threads, const InstructionSet& variant,
                         const InstructionSet& batch_variant, std::int64_t* ids, float* scores,
                         const SearchCheck* check, const ThreadHook* hook) {
    const std::size_t columns = batch_columns(stored, max_results);
    if (nq == 0 || columns == 0) return;
    const std::size_t d = stored.dimensions;
    const std::uint64_t n = stored.count;
    const ScoreBlockFn kernel = block_kernel(variant, similarity_metric, stored.type);
    const BatchScoreFn batch = batch_kernel(batch_variant, similarity_metric, stored.type);
    const MatchOrder order{higher_is_better(similarity_metric)};

    std::vector<float> norms(nq, 0.0f);
    if (uses_query_norm(similarity_metric)) {
        for (std::size_t q = 0; q < nq; ++q) norms[q] = vector_norm(queries + q * d, d);
    }

    const std::size_t block_vectors = search_block(d);
    const std::uint64_t total_blocks = (n + block_vectors - 1) / block_vectors;
    const auto block_count = [&](std::uint64_t b) {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(block_vectors, n - b * block_vectors));
    };
    const std::size_t team_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(threads, max_search_threads), 1, total_blocks));
    // Queries per batch kernel call: batch_query_block, or fewer where the
    // vectors are so wide that a call would exceed batch_check_products.
    const std::size_t call_queries =
        std::clamp<std::size_t>(batch_check_products / (block_vectors * d), 1, batch_query_block);

    // The check runs on the calling thread (member 0): at the start, after
    // each of its kernel calls, and in the row split after each block it
    // admits and while it waits. When it throws, or any member fails, the
    // other members stop at their next call and the exception ends the search.
    SearchStop halt(check);

    WorkerTeam team(team_size);

    if (splits_by_queries(nq, team_size)) {
        // The split by queries: each member scans the whole file, in file
        // order, for its own slice of the queries, and admits each block's
        // scores at once into its own heaps. Nothing is shared but the stop.
        team.run([&](std::size_t member) {
            const std::size_t lo = nq * member / team_size;
            const std::size_t slice = nq * (member + 1) / team_size - lo;
            const std::size_t per_call = std::min(slice, call_queries);
            std::vector<TopMatches> heaps;
            try {
                heaps.assign(slice, TopMatches(order));
                std::vector<float> scratch(batch_scratch_floats(d));
                std::vector<float> buffer(per_call * block_vectors);
                run_in_hook(hook, [&] {
                    if (member == 0) halt.check();
                    for (std::uint64_t b = 0; b < total_blocks; ++b) {
                        const std::uint64_t first = b * block_vectors;
                        const std::size_t count = block_count(b);
                        const void* block = stored.row(first);
                        for (std::size_t q = 0; q < slice; q += per_call) {
                            const std::size_t m = std::min(per_call, slice - q);
                            batch(queries + (lo + q) * d, m, norms.data() + lo + q, block, d, count,
                                  buffer.data(), block_vectors, scratch.data());
                            if (member == 0) halt.check();
                            if (halt.stopped()) return;
                            for (std::size_t i = 0; i < m; ++i)
                                admit_block(heaps[q + i], columns, first,
                                            buffer.data() + i * block_vectors, count);
                        }
                    }
                });
            } catch (...) {
                halt.stop();
                throw;
            }
            if (halt.stopped()) return;
            for (std::size_t i = 0; i < slice; ++i)
                extract(heaps[i], ids + (lo + i) * columns, scores + (lo + i) * columns);
        });
        return;
    }

    // The split by rows, pipelined (block_pipeline.hpp): the members score
    // each block for every query of the group into a slot of the ring, and
    // each admits its own share of the queries in file order.
    std::size_t ring = pipeline_ring(team_size);
    const std::size_t group =
        std::max<std::size_t>(1, std::min(nq, batch_scratch_budget / (ring * block_vectors)));
    // A file that is not in memory is read by the faults of the members.
    // While they take one block at a time from the shared cursor, their
    // faults fall within team_size blocks of each other: one stream, which
    // the read-ahead follows as long as that span fits in its window. Past
    // it (cold_stream_bytes) the faults interleave and the device sees short
    // scattered reads; then each member claims long runs of blocks, each run
    // a stream of its own, and the ring grows to hold a run per member
    // (within cold_ring_floats). The admission stays in file order.
    std::uint64_t run = 1;
    const std::size_t block_bytes = block_vectors * d * element_size(stored.type);
    const std::size_t file_bytes = static_cast<std::size_t>(n) * d * element_size(stored.type);
    if (team_size > 1 && file_bytes >= cold_check_bytes &&
        !mostly_resident(stored.data, file_bytes)) {
        const std::size_t slot_floats = group * block_vectors;
        const std::size_t want = std::max<std::size_t>(1, cold_claim_bytes / block_bytes);
        const std::size_t fit =
            std::max<std::size_t>(1, cold_ring_floats / slot_floats / (2 * team_size));
        run = team_size * block_bytes <= cold_stream_bytes ? 1 : std::min(want, fit);
        ring = std::max(ring, 2 * team_size * static_cast<std::size_t>(run));
    }
    std::vector<float> buffer(ring * group * block_vectors);
    std::vector<std::vector<float>> scratch(nq > 1 ? team_size : 0);
    for (std::vector<float>& s : scratch) s.resize(batch_scratch_floats(d));
    for (std::size_t g0 = 0; g0 < nq; g0 += group) {
        const std::size_t gq = std::min(group, nq - g0);
        const std::size_t slot_floats = gq * block_vectors;
        std::vector<TopMatches> heaps(gq, TopMatches(order));
        run_block_pipeline(
            team, halt, hook, total_blocks, ring, run,
            [&](std::size_t member, std::uint64_t b, std::size_t s) {
                float* slot = buffer.data() + s * slot_floats;
                const void* block = stored.row(b * block_vectors);
                if (nq == 1) {  // a lone query: the scan's block kernel
                    kernel(queries, block, d, block_count(b), norms[0], slot);
                    if (member == 0) halt.check();
                    return !halt.stopped();
                }
                for (std::size_t q = 0; q < gq; q += call_queries) {
                    batch(queries + (g0 + q) * d, std::min(call_queries, gq - q),
                          norms.data() + g0 + q, block, d, block_count(b), slot + q * block_vectors,
                          block_vectors, scratch[member].data());
                    if (member == 0) halt.check();
                    if (halt.stopped()) return false;
                }
                return true;
            },
            [&](std::size_t member, std::uint64_t b, std::size_t s) {
                const float* slot = buffer.data() + s * slot_floats;
                const std::size_t hi = gq * (member + 1) / team_size;
                for (std::size_t q = gq * member / team_size; q < hi; ++q)
                    admit_block(heaps[q], columns, b * block_vectors, slot + q * block_vectors,
                                block_count(b));
            });
        for (std::size_t q = 0; q < gq; ++q)
            extract(heaps[q], ids + (g0 + q) * columns, scores + (g0 + q) * columns);
    }
}

}  // namespace Quillmar
