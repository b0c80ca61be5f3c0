#include "engine/search/batch_search.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/search/admission.hpp"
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
    return nq / team_size >= query_split_min;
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

    {
        // The split by rows, pipelined: the members take blocks in turn from
        // a shared cursor and score each for every query of the group into
        // one of `ring` slots; each member admits its own share of the
        // queries, block after block in file order, as the blocks come
        // scored. A slot is reused once every member has admitted the block
        // it holds. No barrier: a member that can neither score (its slot
        // still held) nor admit (the next block not scored yet) waits briefly.
        const std::size_t ring = 2 * team_size;
        const std::size_t group =
            std::max<std::size_t>(1, std::min(nq, batch_scratch_budget / (ring * block_vectors)));
        std::vector<float> buffer(ring * group * block_vectors);
        std::vector<std::vector<float>> scratch(nq > 1 ? team_size : 0);
        for (std::vector<float>& s : scratch) s.resize(batch_scratch_floats(d));
        // scored[s]: 1 + the block slot s holds, once scored (0: none yet);
        // released[s]: members done admitting it (team_size: the slot is free).
        std::unique_ptr<std::atomic<std::uint64_t>[]> scored(new std::atomic<std::uint64_t>[ring]);
        std::unique_ptr<std::atomic<std::size_t>[]> released(new std::atomic<std::size_t>[ring]);
        for (std::size_t g0 = 0; g0 < nq; g0 += group) {
            const std::size_t gq = std::min(group, nq - g0);
            const std::size_t slot_floats = gq * block_vectors;
            std::vector<TopMatches> heaps(gq, TopMatches(order));
            for (std::size_t s = 0; s < ring; ++s) {
                scored[s].store(0, std::memory_order_relaxed);
                released[s].store(team_size, std::memory_order_relaxed);
            }
            std::atomic<std::uint64_t> cursor{0};
            halt.check();
            team.run([&](std::size_t member) {
                try {
                    run_in_hook(hook, [&] {
                        const std::size_t lo = gq * member / team_size;
                        const std::size_t hi = gq * (member + 1) / team_size;
                        std::uint64_t next = 0;  // the next block to admit
                        std::uint64_t claim = 0;
                        bool claimed = false;
                        bool exhausted = false;
                        unsigned idle = 0;
                        while (next < total_blocks) {
                            if (halt.stopped()) return;
                            bool progress = false;
                            // Admission of this member's queries, in file order.
                            for (;;) {
                                const std::size_t s = static_cast<std::size_t>(next % ring);
                                if (next >= total_blocks ||
                                    scored[s].load(std::memory_order_acquire) != next + 1)
                                    break;
                                const float* slot = buffer.data() + s * slot_floats;
                                for (std::size_t q = lo; q < hi; ++q)
                                    admit_block(heaps[q], columns, next * block_vectors,
                                                slot + q * block_vectors, block_count(next));
                                released[s].fetch_add(1, std::memory_order_acq_rel);
                                ++next;
                                progress = true;
                                if (member == 0) halt.check();
                            }
                            // Scoring of the next block, once its slot is free.
                            if (!claimed && !exhausted) {
                                claim = cursor.fetch_add(1, std::memory_order_relaxed);
                                claimed = claim < total_blocks;
                                exhausted = !claimed;
                            }
                            if (claimed) {
                                const std::size_t s = static_cast<std::size_t>(claim % ring);
                                const bool free =
                                    claim < ring ||
                                    (scored[s].load(std::memory_order_acquire) ==
                                         claim - ring + 1 &&
                                     released[s].load(std::memory_order_acquire) == team_size);
                                if (free) {
                                    released[s].store(0, std::memory_order_relaxed);
                                    float* slot = buffer.data() + s * slot_floats;
                                    const void* block = stored.row(claim * block_vectors);
                                    if (nq == 1) {  // a lone query: the scan's block kernel
                                        kernel(queries, block, d, block_count(claim), norms[0],
                                               slot);
                                        if (member == 0) halt.check();
                                        if (halt.stopped()) return;
                                    }
                                    for (std::size_t q = 0; nq > 1 && q < gq; q += call_queries) {
                                        batch(queries + (g0 + q) * d,
                                              std::min(call_queries, gq - q), norms.data() + g0 + q,
                                              block, d, block_count(claim),
                                              slot + q * block_vectors, block_vectors,
                                              scratch[member].data());
                                        if (member == 0) halt.check();
                                        if (halt.stopped()) return;
                                    }
                                    scored[s].store(claim + 1, std::memory_order_release);
                                    claimed = false;
                                    progress = true;
                                }
                            }
                            if (progress) {
                                idle = 0;
                            } else if (++idle % 64 == 0) {
                                if (member == 0) halt.check();
                                std::this_thread::yield();
                            }
                        }
                    });
                } catch (...) {
                    halt.stop();
                    throw;
                }
            });
            for (std::size_t q = 0; q < gq; ++q)
                extract(heaps[q], ids + (g0 + q) * columns, scores + (g0 + q) * columns);
        }
        return;
    }
}

}  // namespace Quillmar
