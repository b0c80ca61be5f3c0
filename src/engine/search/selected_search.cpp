#include "engine/search/selected_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/core/kernels.hpp"
#include "engine/search/admission.hpp"
#include "engine/search/batch_search.hpp"
#include "engine/search/top_matches.hpp"
#include "engine/search/worker_team.hpp"

namespace Quillmar {

std::uint64_t StoredSegments::total_rows() const noexcept {
    std::uint64_t total = 0;
    for (std::size_t v = 0; v < count; ++v) total += views[v].count;
    return total;
}

void check_selection(const RowSelection& selection, std::uint64_t total_rows) {
    if (selection.every_row()) return;
    for (std::uint64_t i = 0; i < selection.count; ++i) {
        const std::int64_t row = selection.rows[i];
        if (row < 0 || static_cast<std::uint64_t>(row) >= total_rows)
            throw std::invalid_argument("allowed row " + std::to_string(row) + " is outside the " +
                                        std::to_string(total_rows) + " stored vectors");
        if (i > 0 && row <= selection.rows[i - 1])
            throw std::invalid_argument("allowed rows must be strictly ascending");
    }
}

std::size_t selected_columns(const StoredSegments& stored, const RowSelection* selections,
                             std::size_t nq, std::size_t max_results) noexcept {
    const std::uint64_t total = stored.total_rows();
    std::uint64_t widest = 0;
    for (std::size_t q = 0; q < nq; ++q) {
        const bool every = selections == nullptr || selections[q].every_row();
        widest = std::max(widest, every ? total : selections[q].count);
        if (widest == total) break;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(max_results, widest));
}

namespace {

// One piece of a query's work, in ascending row order: a block scored whole
// and admitted whole; a block scored whole of which only the allowed rows are
// admitted; or allowed rows gathered from anywhere (possibly several blocks
// and views) and scored in a buffer.
struct Item {
    enum Kind : std::uint8_t { whole, dense, gathered };
    Kind kind = whole;
    const void* block = nullptr;   // whole, dense: the block's first element
    std::int64_t first = 0;        // whole, dense: global row of the block's first row
    std::size_t count = 0;         // whole, dense: rows of the block
    std::uint64_t lo = 0, hi = 0;  // dense, gathered: entries [lo, hi) of the selection

    std::size_t candidates() const noexcept {
        return kind == whole ? count : static_cast<std::size_t>(hi - lo);
    }
    std::size_t floats_read(std::size_t d) const noexcept {
        return (kind == gathered ? static_cast<std::size_t>(hi - lo) : count) * d;
    }
};

// The views with their global row offsets, and the work of one query.
class Layout {
public:
    explicit Layout(const StoredSegments& stored) : stored_(stored) {
        offsets_.resize(stored.count + 1, 0);
        for (std::size_t v = 0; v < stored.count; ++v)
            offsets_[v + 1] = offsets_[v] + stored.views[v].count;
        d_ = stored.count == 0 ? 0 : stored.views[0].dimensions;
        type_ = stored.count == 0 ? StoredType::float32 : stored.views[0].type;
        for (std::size_t v = 0; v < stored.count; ++v) {
            if (stored.views[v].type != type_)
                throw std::invalid_argument("the segments of one search must share a stored type");
        }
        row_bytes_ = d_ * element_size(type_);
        block_ = search_block(d_);
    }

    std::size_t dimensions() const noexcept { return d_; }
    StoredType type() const noexcept { return type_; }
    std::size_t block() const noexcept { return block_; }
    // Floats an item's scores may need at most.
    std::size_t item_capacity() const noexcept { return std::max(block_, gather_rows); }

    // The first element of global row `row`.
    const void* row_data(std::int64_t row) const noexcept {
        const auto g = static_cast<std::uint64_t>(row);
        const std::size_t v =
            static_cast<std::size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), g) -
                                     offsets_.begin()) -
            1;
        return stored_.views[v].row(g - offsets_[v]);
    }

    // The items of a query, in row order.
    void plan(const RowSelection& selection, std::vector<Item>& items) const {
        items.clear();
        if (selection.every_row()) {
            for (std::size_t v = 0; v < stored_.count; ++v) {
                const StoredVectors& view = stored_.views[v];
                for (std::uint64_t first = 0; first < view.count; first += block_) {
                    Item item;
                    item.block = view.row(first);
                    item.first = static_cast<std::int64_t>(offsets_[v] + first);
                    item.count = static_cast<std::size_t>(
                        std::min<std::uint64_t>(block_, view.count - first));
                    items.push_back(item);
                }
            }
            return;
        }
        const std::int64_t* rows = selection.rows;
        const std::uint64_t n = selection.count;
        std::uint64_t cursor = 0;
        bool pending = false;  // the last item is a gathered one still taking rows
        for (std::size_t v = 0; v < stored_.count && cursor < n; ++v) {
            const StoredVectors& view = stored_.views[v];
            const std::uint64_t offset = offsets_[v];
            const std::uint64_t end = offsets_[v + 1];
            // Only the blocks that hold an allowed row are visited.
            while (cursor < n && static_cast<std::uint64_t>(rows[cursor]) < end) {
                const std::uint64_t first =
                    (static_cast<std::uint64_t>(rows[cursor]) - offset) / block_ * block_;
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(block_, view.count - first));
                const std::uint64_t stop = offset + first + count;
                const std::uint64_t lo = cursor;
                while (cursor < n && static_cast<std::uint64_t>(rows[cursor]) < stop) ++cursor;
                const std::uint64_t m = cursor - lo;
                if (m * 100 >= count * dense_block_percent) {
                    Item item;
                    item.kind = Item::dense;
                    item.block = view.row(first);
                    item.first = static_cast<std::int64_t>(offset + first);
                    item.count = count;
                    item.lo = lo;
                    item.hi = cursor;
                    items.push_back(item);
                    pending = false;
                    continue;
                }
                for (std::uint64_t i = lo; i < cursor;) {
                    if (!pending || items.back().hi - items.back().lo == gather_rows) {
                        Item item;
                        item.kind = Item::gathered;
                        item.lo = item.hi = i;
                        items.push_back(item);
                        pending = true;
                    }
                    Item& item = items.back();
                    const std::uint64_t take =
                        std::min<std::uint64_t>(cursor - i, gather_rows - (item.hi - item.lo));
                    item.hi += take;
                    i += take;
                }
            }
        }
    }

    // Scores the item's candidates, in order, into out[0 .. candidates).
    // gather: a buffer of gather_rows * d floats (rows are copied into it
    // in the stored type, which takes at most as many bytes).
    void score(const Item& item, const RowSelection& selection, ScoreBlockFn kernel,
               const float* query, float query_norm, float* out, float* gather) const {
        switch (item.kind) {
            case Item::whole:
                kernel(query, item.block, d_, item.count, query_norm, out);
                return;
            case Item::dense: {
                kernel(query, item.block, d_, item.count, query_norm, out);
                // Rows ascend, so each allowed row's score moves down or stays.
                std::size_t j = 0;
                for (std::uint64_t i = item.lo; i < item.hi; ++i, ++j)
                    out[j] = out[static_cast<std::size_t>(selection.rows[i] - item.first)];
                return;
            }
            case Item::gathered: {
                // The rows are far apart: each is fetched a few rows ahead of
                // its copy, so that their misses overlap.
                const std::uint64_t ahead =
                    std::min<std::uint64_t>(item.hi, item.lo + gather_ahead);
                for (std::uint64_t i = item.lo; i < ahead; ++i)
                    prefetch_row(row_data(selection.rows[i]));
                std::size_t j = 0;
                for (std::uint64_t i = item.lo; i < item.hi; ++i, ++j) {
                    if (i + gather_ahead < item.hi)
                        prefetch_row(row_data(selection.rows[i + gather_ahead]));
                    std::memcpy(reinterpret_cast<unsigned char*>(gather) + j * row_bytes_,
                                row_data(selection.rows[i]), row_bytes_);
                }
                kernel(query, gather, d_, j, query_norm, out);
                return;
            }
        }
    }

private:
    // Rows fetched ahead of the copy in a gather.
    static constexpr std::uint64_t gather_ahead = 4;

    void prefetch_row(const void* row) const noexcept {
        const char* bytes = static_cast<const char*>(row);
        for (std::size_t off = 0; off < row_bytes_; off += 64) __builtin_prefetch(bytes + off);
    }

    const StoredSegments& stored_;
    StoredType type_ = StoredType::float32;
    std::size_t row_bytes_ = 0;  // bytes of one stored row
    std::vector<std::uint64_t> offsets_;
    std::size_t d_ = 0;
    std::size_t block_ = 0;
};

// Admits the scores of an item's candidates, in order.
void admit_item(TopMatches& top, std::size_t max_results, const Item& item,
                const RowSelection& selection, const float* out) {
    if (item.kind == Item::whole) {
        admit_block(top, max_results, static_cast<std::uint64_t>(item.first), out, item.count);
        return;
    }
    const std::size_t m = item.candidates();
    if (top.size() >= max_results && !any_beats_top(top, out, m)) return;
    for (std::size_t j = 0; j < m; ++j)
        admit(top, max_results, static_cast<std::uint64_t>(selection.rows[item.lo + j]), out[j]);
}

// The row of an item's candidate j.
inline std::int64_t candidate_row(const Item& item, const RowSelection& selection, std::size_t j) {
    return item.kind == Item::whole ? item.first + static_cast<std::int64_t>(j)
                                    : selection.rows[item.lo + j];
}

// Keeps the candidates within range, in order.
void collect_item(RangeMatches& matches, const Item& item, const RowSelection& selection,
                  const float* out, float threshold, bool higher) {
    const std::size_t m = item.candidates();
    for (std::size_t j = 0; j < m; ++j) {
        const float s = out[j];
        if (higher ? s >= threshold : s <= threshold) {
            matches.rows.push_back(candidate_row(item, selection, j));
            matches.scores.push_back(s);
        }
    }
}

// Best first, equal scores by ascending row (the rows arrive ascending).
void order_matches(RangeMatches& matches, bool higher) {
    const std::size_t n = matches.rows.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::vector<float>& s = matches.scores;
    if (higher)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });
    else
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return s[a] < s[b]; });
    RangeMatches sorted;
    sorted.rows.resize(n);
    sorted.scores.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        sorted.rows[i] = matches.rows[order[i]];
        sorted.scores[i] = s[order[i]];
    }
    matches = std::move(sorted);
}

// What a query's pass needs: per query, the items are planned, scored and
// handed in order to `take(query, item, out)`, which admits or collects.
// Calls `check` on the calling thread about every search_check_floats floats
// read, and stops the other members once it throws.
template <class Take>
void run_queries(const Layout& layout, const float* queries, std::size_t nq,
                 const RowSelection* selections, SimilarityMetric metric, std::size_t threads,
                 const InstructionSet& variant, const SearchCheck* check, const ThreadHook* hook,
                 Take&& take) {
    const std::size_t d = layout.dimensions();
    const ScoreBlockFn kernel = block_kernel(variant, metric, layout.type());
    const RowSelection every = every_rows();
    const auto selection_of = [&](std::size_t q) -> const RowSelection& {
        return selections == nullptr ? every : selections[q];
    };
    const auto norm_of = [&](std::size_t q) {
        return uses_query_norm(metric) ? vector_norm(queries + q * d, d) : 0.0f;
    };

    SearchStop halt(check);
    const std::size_t capacity = layout.item_capacity();

    if (nq == 1) {
        // One query: its items are scored on the team, chunk by chunk, and
        // admitted in order on the calling thread.
        const RowSelection& selection = selection_of(0);
        std::vector<Item> items;
        layout.plan(selection, items);
        if (items.empty()) return;
        const float norm = norm_of(0);
        const std::size_t team_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(
            std::min<std::uint64_t>(threads, max_search_threads), 1, items.size()));
        const std::size_t chunk = std::max<std::size_t>(32, 4 * team_size);
        std::vector<float> out(chunk * capacity);
        std::vector<std::vector<float>> gather(team_size, std::vector<float>(gather_rows * d));
        WorkerTeam team(team_size);
        for (std::size_t i0 = 0; i0 < items.size(); i0 += chunk) {
            halt.check();
            const std::size_t n = std::min(chunk, items.size() - i0);
            team.run([&](std::size_t member) {
                run_in_hook(hook, [&] {
                    std::size_t read = 0;
                    for (std::size_t i = member; i < n; i += team.size()) {
                        layout.score(items[i0 + i], selection, kernel, queries, norm,
                                     out.data() + i * capacity, gather[member].data());
                        read += items[i0 + i].floats_read(d);
                        if (read >= search_check_floats) {
                            read = 0;
                            if (member == 0) halt.check();
                            if (halt.stopped()) return;
                        }
                    }
                });
            });
            for (std::size_t i = 0; i < n; ++i)
                take(std::size_t{0}, items[i0 + i], out.data() + i * capacity);
        }
        return;
    }

    // Several queries: each is searched whole by one member, in row order.
    const std::size_t team_size = static_cast<std::size_t>(
        std::clamp<std::size_t>(std::min<std::size_t>(threads, max_search_threads), 1, nq));
    WorkerTeam team(team_size);
    team.run([&](std::size_t member) {
        std::vector<Item> items;
        std::vector<float> out(capacity);
        std::vector<float> gather(gather_rows * d);
        run_in_hook(hook, [&] {
            std::size_t read = 0;
            for (std::size_t q = member; q < nq; q += team.size()) {
                const RowSelection& selection = selection_of(q);
                layout.plan(selection, items);
                const float norm = norm_of(q);
                for (const Item& item : items) {
                    layout.score(item, selection, kernel, queries + q * d, norm, out.data(),
                                 gather.data());
                    take(q, item, out.data());
                    read += item.floats_read(d);
                    if (read >= search_check_floats) {
                        read = 0;
                        if (member == 0) halt.check();
                        if (halt.stopped()) return;
                    }
                }
            }
        });
    });
}

// Several queries over dense (or all) rows: the views' blocks are scored by
// the batch kernels for a group of queries at once (compute-bound, each block
// read once per group), and each query admits its allowed rows in order.
// `members`: the queries (indices into queries/selections) to search here.
void batch_scan(const Layout& layout, const float* queries, const std::vector<std::size_t>& members,
                const RowSelection* selections, std::size_t max_results, SimilarityMetric metric,
                std::size_t threads, const InstructionSet& batch_variant,
                std::vector<TopMatches>& heaps, const SearchCheck* check, const ThreadHook* hook) {
    const std::size_t d = layout.dimensions();
    const BatchScoreFn batch = batch_kernel(batch_variant, metric, layout.type());
    std::vector<Item> blocks;
    layout.plan(every_rows(), blocks);
    if (blocks.empty() || members.empty()) return;
    const std::size_t block_vectors = layout.block();
    const std::size_t team_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(threads, max_search_threads), 1, blocks.size()));
    // Each chunk costs two rounds of the team (score, then admit): chunks as
    // large as the scratch budget allows for these queries keep those rounds
    // few (some hundred per second of work, not some thousand).
    const std::size_t chunk_blocks =
        std::clamp<std::size_t>(batch_scratch_budget / (members.size() * block_vectors),
                                std::max<std::size_t>(8, team_size),
                                std::max<std::size_t>(8, std::max(team_size, blocks.size())));
    const std::size_t chunk_floats = chunk_blocks * block_vectors;
    const std::size_t group =
        std::max<std::size_t>(1, std::min(members.size(), batch_scratch_budget / chunk_floats));
    const std::size_t call_queries =
        std::clamp<std::size_t>(batch_check_products / (block_vectors * d), 1, batch_query_block);
    std::vector<float> buffer(group * chunk_floats);
    std::vector<float> grouped(group * d);
    std::vector<float> norms(group);
    std::vector<std::vector<float>> scratch(team_size, std::vector<float>(batch_scratch_floats(d)));
    std::vector<std::uint64_t> cursors(group);

    SearchStop halt(check);
    WorkerTeam team(team_size);
    for (std::size_t g0 = 0; g0 < members.size(); g0 += group) {
        const std::size_t gq = std::min(group, members.size() - g0);
        for (std::size_t i = 0; i < gq; ++i) {
            const float* q = queries + members[g0 + i] * d;
            std::copy(q, q + d, grouped.begin() + i * d);
            norms[i] = uses_query_norm(metric) ? vector_norm(q, d) : 0.0f;
            cursors[i] = 0;
        }
        for (std::size_t b0 = 0; b0 < blocks.size(); b0 += chunk_blocks) {
            halt.check();
            const std::size_t nb = std::min(chunk_blocks, blocks.size() - b0);
            team.run([&](std::size_t member) {
                run_in_hook(hook, [&] {
                    for (std::size_t b = member; b < nb; b += team.size()) {
                        const Item& block = blocks[b0 + b];
                        for (std::size_t q = 0; q < gq; q += call_queries) {
                            batch(grouped.data() + q * d, std::min(call_queries, gq - q),
                                  norms.data() + q, block.block, d, block.count,
                                  buffer.data() + q * chunk_floats + b * block_vectors,
                                  chunk_floats, scratch[member].data());
                            if (member == 0) halt.check();
                            if (halt.stopped()) return;
                        }
                    }
                });
            });
            team.run([&](std::size_t member) {
                for (std::size_t i = member; i < gq; i += team.size()) {
                    const std::size_t q = members[g0 + i];
                    const RowSelection& selection = selections[q];
                    for (std::size_t b = 0; b < nb; ++b) {
                        const Item& block = blocks[b0 + b];
                        const float* out = buffer.data() + i * chunk_floats + b * block_vectors;
                        if (selection.every_row()) {
                            admit_block(heaps[q], max_results,
                                        static_cast<std::uint64_t>(block.first), out, block.count);
                            continue;
                        }
                        const std::int64_t stop =
                            block.first + static_cast<std::int64_t>(block.count);
                        std::uint64_t& c = cursors[i];
                        // No score of the block beats the top of a full heap:
                        // none of its allowed rows would be admitted either.
                        if (max_results > 0 && heaps[q].size() >= max_results &&
                            !any_beats_top(heaps[q], out, block.count)) {
                            c = static_cast<std::uint64_t>(
                                std::lower_bound(selection.rows + c,
                                                 selection.rows + selection.count, stop) -
                                selection.rows);
                            continue;
                        }
                        for (; c < selection.count && selection.rows[c] < stop; ++c)
                            admit(heaps[q], max_results,
                                  static_cast<std::uint64_t>(selection.rows[c]),
                                  out[selection.rows[c] - block.first]);
                    }
                }
            });
        }
    }
}

}  // namespace

void selected_search(const StoredSegments& stored, const float* queries, std::size_t nq,
                     const RowSelection* selections, std::size_t max_results,
                     SimilarityMetric similarity_metric, std::size_t threads,
                     const InstructionSet& variant, const InstructionSet& batch_variant,
                     std::int64_t* ids, float* scores, const SearchCheck* check,
                     const ThreadHook* hook) {
    const std::size_t columns = selected_columns(stored, selections, nq, max_results);
    if (nq == 0 || columns == 0) return;
    const Layout layout(stored);
    const MatchOrder order{higher_is_better(similarity_metric)};
    std::vector<TopMatches> heaps(nq, TopMatches(order));
    const RowSelection every = every_rows();
    std::vector<RowSelection> resolved(nq, every);
    if (selections != nullptr) std::copy(selections, selections + nq, resolved.begin());
    // Several queries: those with many allowed rows go to the batch kernels,
    // the others are searched one by one over their gathered rows.
    const std::uint64_t total = stored.total_rows();
    std::vector<std::size_t> batched, alone;
    for (std::size_t q = 0; q < nq; ++q) {
        const bool dense =
            resolved[q].every_row() || resolved[q].count * 100 >= total * batch_dense_percent;
        (dense ? batched : alone).push_back(q);
    }
    if (batched.size() < 2) {
        alone.insert(alone.end(), batched.begin(), batched.end());
        std::sort(alone.begin(), alone.end());
        batched.clear();
    }
    batch_scan(layout, queries, batched, resolved.data(), columns, similarity_metric, threads,
               batch_variant, heaps, check, hook);
    std::vector<float> alone_queries;
    std::vector<RowSelection> alone_selections;
    for (std::size_t q : alone) {
        alone_queries.insert(alone_queries.end(), queries + q * layout.dimensions(),
                             queries + (q + 1) * layout.dimensions());
        alone_selections.push_back(resolved[q]);
    }
    run_queries(layout, alone_queries.data(), alone.size(), alone_selections.data(),
                similarity_metric, threads, variant, check, hook,
                [&](std::size_t i, const Item& item, const float* out) {
                    admit_item(heaps[alone[i]], columns, item, alone_selections[i], out);
                });
    // Extraction, best first: the heap gives the worst kept match first.
    for (std::size_t q = 0; q < nq; ++q) {
        TopMatches& top = heaps[q];
        std::int64_t* row_ids = ids + q * columns;
        float* row_scores = scores + q * columns;
        for (std::size_t pos = top.size(); pos < columns; ++pos) {
            row_ids[pos] = -1;
            row_scores[pos] = std::numeric_limits<float>::quiet_NaN();
        }
        for (std::size_t pos = top.size(); pos-- > 0;) {
            row_ids[pos] = static_cast<std::int64_t>(top.top().index);
            row_scores[pos] = top.top().score;
            top.pop();
        }
    }
}

std::vector<RangeMatches> selected_range_search(const StoredSegments& stored, const float* queries,
                                                std::size_t nq, const RowSelection* selections,
                                                float threshold, SimilarityMetric similarity_metric,
                                                std::size_t threads, const InstructionSet& variant,
                                                const SearchCheck* check, const ThreadHook* hook) {
    std::vector<RangeMatches> results(nq);
    if (nq == 0 || stored.total_rows() == 0) return results;
    const Layout layout(stored);
    const bool higher = higher_is_better(similarity_metric);
    const RowSelection every = every_rows();
    run_queries(layout, queries, nq, selections, similarity_metric, threads, variant, check, hook,
                [&](std::size_t q, const Item& item, const float* out) {
                    collect_item(results[q], item, selections == nullptr ? every : selections[q],
                                 out, threshold, higher);
                });
    for (RangeMatches& matches : results) order_matches(matches, higher);
    return results;
}

}  // namespace Quillmar
