#include "engine/search/batch_search.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/search/admission.hpp"
#include "engine/search/top_matches.hpp"
#include "engine/search/worker_team.hpp"

namespace Quillmar {
namespace {

// Blocks per chunk of the row split: enough to give every thread work and to
// make a chunk long compared with waking the team.
constexpr std::size_t min_chunk_blocks = 8;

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

    // The check runs on the calling thread (member 0) at the start and after
    // each of its own kernel calls (the row split: also before each chunk);
    // when it throws, or any member fails, the other members stop at their
    // next call and the exception ends the search.
    std::atomic<bool> stopped{false};
    const auto run_check = [&] {
        if (check == nullptr || check->run == nullptr) return;
        try {
            check->run(check->context);
        } catch (...) {
            stopped.store(true, std::memory_order_relaxed);
            throw;
        }
    };
    const auto is_stopped = [&] { return stopped.load(std::memory_order_relaxed); };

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
                    if (member == 0) run_check();
                    for (std::uint64_t b = 0; b < total_blocks; ++b) {
                        const std::uint64_t first = b * block_vectors;
                        const std::size_t count = block_count(b);
                        const void* block = stored.row(first);
                        for (std::size_t q = 0; q < slice; q += per_call) {
                            const std::size_t m = std::min(per_call, slice - q);
                            batch(queries + (lo + q) * d, m, norms.data() + lo + q, block, d, count,
                                  buffer.data(), block_vectors, scratch.data());
                            if (member == 0) run_check();
                            if (is_stopped()) return;
                            for (std::size_t i = 0; i < m; ++i)
                                admit_block(heaps[q + i], columns, first,
                                            buffer.data() + i * block_vectors, count);
                        }
                    }
                });
            } catch (...) {
                stopped.store(true, std::memory_order_relaxed);
                throw;
            }
            if (is_stopped()) return;
            for (std::size_t i = 0; i < slice; ++i)
                extract(heaps[i], ids + (lo + i) * columns, scores + (lo + i) * columns);
        });
        return;
    }

    // The split by rows: chunks of blocks scored for a group of queries (the
    // blocks shared out among the members), then admitted (the queries shared
    // out). A lone query is memory-bound and its scores are few: longer
    // chunks wake the team less often.
    const std::size_t chunk_blocks =
        std::max(nq == 1 ? 4 * min_chunk_blocks : min_chunk_blocks, team_size);
    const std::size_t chunk_floats = chunk_blocks * block_vectors;
    const std::size_t group =
        std::max<std::size_t>(1, std::min(nq, batch_scratch_budget / chunk_floats));
    std::vector<float> buffer(group * chunk_floats);
    // One scratch buffer per member for the batch kernels' transposed tiles.
    std::vector<std::vector<float>> scratch(nq > 1 ? team_size : 0);
    for (std::vector<float>& s : scratch) s.resize(batch_scratch_floats(d));
    for (std::size_t g0 = 0; g0 < nq; g0 += group) {
        const std::size_t gq = std::min(group, nq - g0);
        std::vector<TopMatches> heaps(gq, TopMatches(order));

        for (std::uint64_t b0 = 0; b0 < total_blocks; b0 += chunk_blocks) {
            run_check();
            const std::size_t nb =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_blocks, total_blocks - b0));

            // Scoring: the chunk's blocks shared out among the members.
            team.run([&](std::size_t member) {
                run_in_hook(hook, [&] {
                    // Between two kernel calls: the check on member 0, the
                    // stop on the others. False: the search is ending.
                    const auto between_calls = [&] {
                        if (member == 0) run_check();
                        return !is_stopped();
                    };
                    for (std::size_t b = member; b < nb; b += team.size()) {
                        const std::size_t count = block_count(b0 + b);
                        const void* block = stored.row((b0 + b) * block_vectors);
                        float* out = buffer.data() + b * block_vectors;
                        if (nq == 1) {
                            kernel(queries, block, d, count, norms[0], out);
                            if (!between_calls()) return;
                            continue;
                        }
                        for (std::size_t q = 0; q < gq; q += call_queries) {
                            batch(queries + (g0 + q) * d, std::min(call_queries, gq - q),
                                  norms.data() + g0 + q, block, d, count, out + q * chunk_floats,
                                  chunk_floats, scratch[member].data());
                            if (!between_calls()) return;
                        }
                    }
                });
            });

            // Admission: each query's scores in file order, queries shared out.
            team.run([&](std::size_t member) {
                for (std::size_t q = member; q < gq; q += team.size()) {
                    for (std::size_t b = 0; b < nb; ++b) {
                        admit_block(heaps[q], columns, (b0 + b) * block_vectors,
                                    buffer.data() + q * chunk_floats + b * block_vectors,
                                    block_count(b0 + b));
                    }
                }
            });
        }

        for (std::size_t q = 0; q < gq; ++q)
            extract(heaps[q], ids + (g0 + q) * columns, scores + (g0 + q) * columns);
    }
}

}  // namespace Quillmar
