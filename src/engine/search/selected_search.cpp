#include "engine/search/selected_search.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/core/kernels.hpp"
#include "engine/search/admission.hpp"
#include "engine/search/batch_search.hpp"
#include "engine/search/block_pipeline.hpp"
#include "engine/search/top_matches.hpp"
#include "engine/search/worker_team.hpp"

namespace Quillmar {

std::uint64_t StoredSegments::total_rows() const noexcept {
    std::uint64_t total = 0;
    for (std::size_t v = 0; v < count; ++v) total += views[v].count;
    return total;
}

void check_selection(const RowSelection& selection, std::uint64_t total_rows) {
    if (selection.every_row() || selection.count == 0) return;
    // Strictly ascending, the first row at least 0 and the last below the
    // total: then every row is in range. That test runs as vector compares;
    // only a selection that fails it is walked for the first fault.
    const std::int64_t* rows = selection.rows;
    const std::uint64_t n = selection.count;
    int descending = 0;
    for (std::uint64_t i = 1; i < n; ++i) descending |= rows[i] <= rows[i - 1] ? 1 : 0;
    if (descending == 0 && rows[0] >= 0 && static_cast<std::uint64_t>(rows[n - 1]) < total_rows)
        return;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int64_t row = rows[i];
        if (row < 0 || static_cast<std::uint64_t>(row) >= total_rows)
            throw std::invalid_argument("allowed row " + std::to_string(row) + " is outside the " +
                                        std::to_string(total_rows) + " stored vectors");
        if (i > 0 && row <= rows[i - 1])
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
        // A checked selection is strictly ascending below total, so it cannot hold more than total
        // rows; once that width is reached no later query can raise it. With counts 3 and 7 and
        // max_results 10, the result has 7 columns.
        if (widest == total) break;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(max_results, widest));
}

namespace {
std::atomic<BlockScoring> forced_scoring{BlockScoring::automatic};
}  // namespace

void set_block_scoring(BlockScoring scoring) noexcept { forced_scoring.store(scoring); }

BlockScoring block_scoring() noexcept { return forced_scoring.load(); }

namespace {

// One piece of a query's work, in ascending row order: a block scored whole
// and admitted whole; a block scored whole of which only the allowed rows are
// admitted; the allowed rows of a block scored where they lie (by the kernel
// over listed rows); or allowed rows gathered from anywhere (possibly several
// blocks and views) and scored in a buffer.
struct Item {
    enum Kind : std::uint8_t { whole, dense, listed, gathered };
    Kind kind = whole;
    const void* block = nullptr;   // whole, dense: the block's first element
    std::int64_t first = 0;        // whole, dense: global row of the block's first row
    std::size_t count = 0;         // whole, dense: rows of the block
    std::uint64_t lo = 0, hi = 0;  // dense, gathered: entries [lo, hi) of the selection

    std::size_t candidates() const noexcept {
        return kind == whole ? count : static_cast<std::size_t>(hi - lo);
    }
    std::size_t floats_read(std::size_t d) const noexcept {
        return (kind == gathered || kind == listed ? static_cast<std::size_t>(hi - lo) : count) * d;
    }
};

// The views with their global row offsets, and the work of one query.
class Layout {
public:
    // Builds prefix sums so that view v owns the global rows [offsets_[v], offsets_[v + 1]): views
    // of 5, 0 and 7 rows give {0, 5, 5, 12}. Width and type come from view 0; the types of the
    // others are compared with it, while an equal width is a precondition on the caller.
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
    std::size_t row_bytes() const noexcept { return row_bytes_; }
    // Floats an item's scores may need at most.
    std::size_t item_capacity() const noexcept { return std::max(block_, gather_rows); }

    // The first element of global row `row`.
    const void* row_data(std::int64_t row) const noexcept {
        const auto g = static_cast<std::uint64_t>(row);
        // Finds the last view whose offset is not above the row, which also steps over empty
        // views. With offsets {0, 5, 5, 12}, row 5 gives upper_bound index 3, hence view 2 and
        // local row 0. The row must be below the total, or the index would land past the last
        // view.
        const std::size_t v =
            static_cast<std::size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), g) -
                                     offsets_.begin()) -
            1;
        return stored_.views[v].row(g - offsets_[v]);
    }

    // The items of a query, in row order; `listed`: whether the rows of a
    // block may be scored where they lie (a kernel over listed rows exists).
    void plan(const RowSelection& selection, std::vector<Item>& items, bool listed = false) const {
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
                // The rows ascend strictly, so at most `count` of them lie in
                // this block: the first one past it is found by bisection.
                cursor = static_cast<std::uint64_t>(
                    std::lower_bound(rows + lo, rows + std::min<std::uint64_t>(n, lo + count),
                                     static_cast<std::int64_t>(stop)) -
                    rows);
                const std::uint64_t m = cursor - lo;
                if (m * 100 >= count * (listed ? listed_min_percent : dense_block_percent)) {
                    Item item;
                    item.kind = listed && m * 100 < count * listed_block_percent ? Item::listed
                                                                                 : Item::dense;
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

    // Scores the item's candidates, in order, into out[0 .. candidates); a
    // dense item, every row of its block into out[0 .. count).
    // gather: a buffer of gather_rows * d floats (rows are copied into it
    // in the stored type, which takes at most as many bytes); listed: room for
    // block() row addresses; rows_kernel: the kernel over listed rows (needed
    // only by listed items).
    void score(const Item& item, const RowSelection& selection, ScoreBlockFn kernel,
               ScoreRowsFn rows_kernel, const float* query, float query_norm, float* out,
               float* gather, const void** listed) const {
        switch (item.kind) {
            case Item::whole:
                kernel(query, item.block, d_, item.count, query_norm, out);
                return;
            case Item::dense:
                // The scores of every row of the block: the allowed ones are
                // read where they lie (candidate_score).
                kernel(query, item.block, d_, item.count, query_norm, out);
                return;
            case Item::listed: {
                const auto* block = static_cast<const unsigned char*>(item.block);
                std::size_t j = 0;
                for (std::uint64_t i = item.lo; i < item.hi; ++i, ++j)
                    listed[j] = block + static_cast<std::size_t>(selection.rows[i] - item.first) *
                                            row_bytes_;
                rows_kernel(query, listed, d_, j, query_norm, out);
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
        // Steps through the row in 64-byte strides, one prefetch per stride. These are hints: they
        // change timing, not results.
        for (std::size_t off = 0; off < row_bytes_; off += 64) __builtin_prefetch(bytes + off);
    }

    // Held by reference, so the StoredSegments and its views must outlive the Layout.
    const StoredSegments& stored_;
    StoredType type_ = StoredType::float32;
    std::size_t row_bytes_ = 0;  // bytes of one stored row
    std::vector<std::uint64_t> offsets_;
    std::size_t d_ = 0;
    std::size_t block_ = 0;
};

// The score of an item's candidate j, from the scores that Layout::score wrote.
inline float candidate_score(const Item& item, const RowSelection& selection, const float* out,
                             std::size_t j) noexcept {
    return item.kind == Item::dense
               ? out[static_cast<std::size_t>(selection.rows[item.lo + j] - item.first)]
               : out[j];
}

// Admits the scores of an item's candidates, in order.
void admit_item(TopMatches& top, std::size_t max_results, const Item& item,
                const RowSelection& selection, const float* out) {
    if (item.kind == Item::whole) {
        admit_block(top, max_results, static_cast<std::uint64_t>(item.first), out, item.count);
        return;
    }
    // A dense item's scores are its whole block's: when none of them beats
    // the top, none of its allowed rows does either.
    const std::size_t m = item.candidates();
    if (top.size() >= max_results &&
        !any_beats_top(top, out, item.kind == Item::dense ? item.count : m))
        return;
    for (std::size_t j = 0; j < m; ++j)
        admit(top, max_results, static_cast<std::uint64_t>(selection.rows[item.lo + j]),
              candidate_score(item, selection, out, j));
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
        const float s = candidate_score(item, selection, out, j);
        if (higher ? s >= threshold : s <= threshold) {
            matches.rows.push_back(candidate_row(item, selection, j));
            matches.scores.push_back(s);
        }
    }
}

// Best first, equal scores by ascending row (the rows arrive ascending).
void order_matches(RangeMatches& matches, bool higher) {
    // Sorts an index permutation and then applies it to both arrays, which keeps rows and scores
    // paired. Rows {2, 4, 7} with scores {0.5, 0.9, 0.5}, higher being better, give the order {1,
    // 0, 2} and so rows 4, 2, 7. A sort that is not stable could swap 2 and 7.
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
    const ScoreRowsFn listed_kernel = rows_kernel(variant, metric, layout.type());
    const bool listed = listed_kernel != nullptr;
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
        layout.plan(selection, items, listed);
        if (items.empty()) return;
        const float norm = norm_of(0);
        const std::size_t team_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(
            std::min<std::uint64_t>(threads, max_search_threads), 1, items.size()));
        const std::size_t ring = pipeline_ring(team_size);
        std::vector<float> out(ring * capacity);
        std::vector<std::vector<float>> gather(team_size, std::vector<float>(gather_rows * d));
        std::vector<std::vector<const void*>> addresses(
            team_size, std::vector<const void*>(listed ? layout.block() : 0));
        WorkerTeam team(team_size);
        std::size_t read = 0;  // floats member 0 read since its last check
        run_block_pipeline(
            team, halt, hook, items.size(), ring, 1,
            [&](std::size_t member, std::uint64_t i, std::size_t s) {
                layout.score(items[i], selection, kernel, listed_kernel, queries, norm,
                             out.data() + s * capacity, gather[member].data(),
                             addresses[member].data());
                if (member == 0) {
                    read += items[i].floats_read(d);
                    if (read >= search_check_floats) {
                        read = 0;
                        halt.check();
                    }
                }
                return !halt.stopped();
            },
            [&](std::size_t member, std::uint64_t i, std::size_t s) {
                if (member == 0) take(std::size_t{0}, items[i], out.data() + s * capacity);
            });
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
        std::vector<const void*> addresses(listed ? layout.block() : 0);
        run_in_hook(hook, [&] {
            std::size_t read = 0;
            for (std::size_t q = member; q < nq; q += team.size()) {
                const RowSelection& selection = selection_of(q);
                layout.plan(selection, items, listed);
                const float norm = norm_of(q);
                for (const Item& item : items) {
                    layout.score(item, selection, kernel, listed_kernel, queries + q * d, norm,
                                 out.data(), gather.data(), addresses.data());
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

// Where the allowed rows of a selection start in each block: bounds[b] is the
// first entry at or after blocks[b].first, bounds[blocks.size()] the count.
// (A galloping search from the previous block's start: the cost follows the
// blocks and the log of the gaps, not the allowed rows.)
void block_bounds(const RowSelection& selection, const std::vector<Item>& blocks,
                  std::vector<std::uint64_t>& bounds) {
    const std::int64_t* rows = selection.rows;
    const std::uint64_t n = selection.count;
    bounds.resize(blocks.size() + 1);
    std::uint64_t pos = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::int64_t target = blocks[b].first;
        if (pos < n && rows[pos] < target) {
            std::uint64_t lo = pos, step = 1;
            while (lo + step < n && rows[lo + step] < target) {
                lo += step;
                step *= 2;
            }
            pos = static_cast<std::uint64_t>(
                std::lower_bound(rows + lo + 1, rows + std::min(n, lo + step + 1), target) - rows);
        }
        bounds[b] = pos;
    }
    bounds[blocks.size()] = n;
}

// Relative costs of the ways to score a block, in query x row products of the
// batch kernels: a stored row copied into a buffer costs about gather_cost of
// them, a row scored alone by the scan kernel (from the cache) scan_cost.
// Measured with benchmarks/bench_filters.py (1M x 384, 100 queries).
constexpr std::size_t gather_cost = 4;
constexpr std::size_t scan_cost = 12;

// Several queries over dense (or all) rows, on the pipeline of the split by
// rows (block_pipeline.hpp). The tasks are the blocks holding a row that some
// query of the group allows; the others are never read. Each block is scored
// in the cheapest of three ways, which give the same score bits:
//  * whole: the batch kernels score the block for every query of the group;
//  * union: the rows some query allows are copied into a buffer, and the
//    batch kernels score them for every query;
//  * per query: each query's allowed rows are copied into a buffer and
//    scored there by the scan kernel (every row of an every-row query).
// Each score lands in the slot at its row's place in the block, and each
// member admits its share of the group's queries, block after block, each
// query's allowed rows only. `members`: the queries (indices into
// queries/selections) to search here.
void batch_scan(const Layout& layout, const float* queries, const std::vector<std::size_t>& members,
                const RowSelection* selections, std::size_t max_results, SimilarityMetric metric,
                std::size_t threads, const InstructionSet& variant,
                const InstructionSet& batch_variant, std::vector<TopMatches>& heaps,
                const SearchCheck* check, const ThreadHook* hook) {
    const std::size_t d = layout.dimensions();
    const BatchScoreFn batch = batch_kernel(batch_variant, metric, layout.type());
    const ScoreBlockFn kernel = block_kernel(variant, metric, layout.type());
    std::vector<Item> blocks;
    layout.plan(every_rows(), blocks);
    if (blocks.empty() || members.empty()) return;
    const std::size_t nb = blocks.size();
    const std::size_t block_vectors = layout.block();
    const std::size_t row_bytes = layout.row_bytes();
    const std::size_t team_size = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(std::min<std::uint64_t>(threads, max_search_threads), 1, nb));
    const std::size_t ring = pipeline_ring(team_size);
    const std::size_t group = std::max<std::size_t>(
        1, std::min(members.size(), batch_scratch_budget / (ring * block_vectors)));
    const std::size_t call_queries =
        std::clamp<std::size_t>(batch_check_products / (block_vectors * d), 1, batch_query_block);
    std::vector<float> buffer(ring * group * block_vectors);
    std::vector<float> grouped(group * d);
    std::vector<float> norms(group);
    // Per member: the batch kernels' scratch, a block's copied rows (in the
    // stored type, at most a float each), the union's places, and the
    // allowed scores of one query in admission.
    struct Scratch {
        std::vector<float> batch, rows, allowed;
        std::vector<std::uint32_t> places;
        std::vector<std::uint8_t> marks;
    };
    std::vector<Scratch> scratch(team_size);
    for (Scratch& own : scratch) {
        own.batch.resize(batch_scratch_floats(d));
        own.rows.resize(block_vectors * d);
        own.allowed.resize(block_vectors);
        own.places.resize(block_vectors);
        own.marks.resize(block_vectors);
    }
    // The distinct selections of a group (a list shared by several queries
    // counts once) with their block bounds; list_of[i]: query i's, or
    // every_list for every row.
    constexpr std::size_t every_list = static_cast<std::size_t>(-1);
    std::vector<std::size_t> list_of(group);
    std::vector<const RowSelection*> lists;
    std::vector<std::vector<std::uint64_t>> bounds;
    std::vector<std::uint64_t> tasks;

    const BlockScoring forced = block_scoring();
    SearchStop halt(check);
    WorkerTeam team(team_size);
    for (std::size_t g0 = 0; g0 < members.size(); g0 += group) {
        const std::size_t gq = std::min(group, members.size() - g0);
        const std::size_t slot_floats = gq * block_vectors;
        lists.clear();
        bool any_every = false;
        for (std::size_t i = 0; i < gq; ++i) {
            const float* q = queries + members[g0 + i] * d;
            std::copy(q, q + d, grouped.begin() + i * d);
            norms[i] = uses_query_norm(metric) ? vector_norm(q, d) : 0.0f;
            const RowSelection& selection = selections[members[g0 + i]];
            if (selection.every_row()) {
                list_of[i] = every_list;
                any_every = true;
                continue;
            }
            std::size_t l = 0;
            while (l < lists.size() &&
                   (lists[l]->rows != selection.rows || lists[l]->count != selection.count))
                ++l;
            if (l == lists.size()) lists.push_back(&selection);
            list_of[i] = l;
        }
        bounds.resize(lists.size());
        team.run([&](std::size_t member) {
            for (std::size_t l = member; l < lists.size(); l += team_size)
                block_bounds(*lists[l], blocks, bounds[l]);
        });
        tasks.clear();
        for (std::size_t b = 0; b < nb; ++b) {
            bool needed = any_every;
            for (std::size_t l = 0; !needed && l < lists.size(); ++l)
                needed = bounds[l][b + 1] > bounds[l][b];
            if (needed) tasks.push_back(b);
        }
        const auto allowed_in = [&](std::size_t l, std::size_t b) {
            return static_cast<std::size_t>(bounds[l][b + 1] - bounds[l][b]);
        };
        const auto rows_in = [&](std::size_t l, std::size_t b) {
            return lists[l]->rows + bounds[l][b];
        };
        // Copies the rows at `places` of the block into `to`, runs at once.
        const auto copy_rows = [&](const Item& block, const std::uint32_t* places, std::size_t m,
                                   float* to) {
            const auto* from = static_cast<const unsigned char*>(block.block);
            auto* out = reinterpret_cast<unsigned char*>(to);
            for (std::size_t j = 0; j < m;) {
                std::size_t run = 1;
                while (j + run < m && places[j + run] == places[j] + run) ++run;
                std::memcpy(out + j * row_bytes, from + places[j] * row_bytes, run * row_bytes);
                j += run;
            }
        };
        // Moves the compact scores out[0 .. m) to their places (ascending,
        // each at or after its index: from the last down, nothing is lost).
        const auto spread = [](float* out, const std::uint32_t* places, std::size_t m) {
            for (std::size_t j = m; j-- > 0;) out[places[j]] = out[j];
        };
        const auto batch_all = [&](std::size_t member, const void* rows, std::size_t count,
                                   float* slot) {
            for (std::size_t q = 0; q < gq; q += call_queries) {
                batch(grouped.data() + q * d, std::min(call_queries, gq - q), norms.data() + q,
                      rows, d, count, slot + q * block_vectors, block_vectors,
                      scratch[member].batch.data());
                if (member == 0) halt.check();
                if (halt.stopped()) return false;
            }
            return true;
        };
        // Whether the union of the lists in block b may be cheaper to score
        // than the whole block: independent lists would unite to about
        // count * (1 - prod(1 - m / count)) rows; where even that leaves
        // little to gain, the union is not worked out.
        const auto union_may_pay = [&](std::size_t count_lists, std::size_t b, std::size_t count) {
            double none = 1.0;
            for (std::size_t l = 0; l < count_lists; ++l)
                none *= 1.0 - static_cast<double>(allowed_in(l, b)) / static_cast<double>(count);
            const double expected = static_cast<double>(count) * (1.0 - none);
            return static_cast<double>(gq + gather_cost) * expected <
                   0.9 * static_cast<double>(gq * count);
        };
        run_block_pipeline(
            team, halt, hook, tasks.size(), ring, 1,
            [&](std::size_t member, std::uint64_t t, std::size_t s) {
                const std::size_t b = static_cast<std::size_t>(tasks[t]);
                const Item& block = blocks[b];
                float* slot = buffer.data() + s * slot_floats;
                Scratch& own = scratch[member];
                std::size_t allowed = 0;
                for (std::size_t i = 0; i < gq; ++i)
                    allowed += list_of[i] == every_list ? block.count : allowed_in(list_of[i], b);
                // The union of the allowed rows, as places in the block.
                std::size_t united = block.count;
                if (!any_every && lists.size() == 1) {
                    united = allowed_in(0, b);
                    const std::int64_t* rows = rows_in(0, b);
                    for (std::size_t j = 0; j < united; ++j)
                        own.places[j] = static_cast<std::uint32_t>(rows[j] - block.first);
                } else if (!any_every && (forced == BlockScoring::united ||
                                          union_may_pay(lists.size(), b, block.count))) {
                    std::fill(own.marks.begin(), own.marks.begin() + block.count, 0);
                    for (std::size_t l = 0; l < lists.size(); ++l) {
                        const std::int64_t* rows = rows_in(l, b);
                        for (std::size_t j = 0, m = allowed_in(l, b); j < m; ++j)
                            own.marks[static_cast<std::size_t>(rows[j] - block.first)] = 1;
                    }
                    united = 0;
                    for (std::size_t j = 0; j < block.count; ++j)
                        if (own.marks[j] != 0) own.places[united++] = static_cast<std::uint32_t>(j);
                }
                BlockScoring way = forced;
                if (way == BlockScoring::automatic) {
                    const std::size_t whole_cost = gq * block.count;
                    const std::size_t union_cost = (gq + gather_cost) * united;
                    const std::size_t alone_cost = (scan_cost + gather_cost) * allowed;
                    way = alone_cost < std::min(whole_cost, union_cost) ? BlockScoring::alone
                          : union_cost < whole_cost                     ? BlockScoring::united
                                                                        : BlockScoring::whole;
                }
                if (way == BlockScoring::alone) {
                    std::size_t read = 0;
                    for (std::size_t i = 0; i < gq; ++i) {
                        float* out = slot + i * block_vectors;
                        const float* query = grouped.data() + i * d;
                        if (list_of[i] == every_list) {
                            kernel(query, block.block, d, block.count, norms[i], out);
                            read += block.count * d;
                        } else {
                            const std::size_t m = allowed_in(list_of[i], b);
                            if (m == 0) continue;
                            const std::int64_t* rows = rows_in(list_of[i], b);
                            for (std::size_t j = 0; j < m; ++j)
                                own.places[j] = static_cast<std::uint32_t>(rows[j] - block.first);
                            copy_rows(block, own.places.data(), m, own.rows.data());
                            kernel(query, own.rows.data(), d, m, norms[i], out);
                            spread(out, own.places.data(), m);
                            read += m * d;
                        }
                        if (read >= search_check_floats) {
                            read = 0;
                            if (member == 0) halt.check();
                            if (halt.stopped()) return false;
                        }
                    }
                    return !halt.stopped();
                }
                if (way == BlockScoring::united && united < block.count) {
                    copy_rows(block, own.places.data(), united, own.rows.data());
                    if (!batch_all(member, own.rows.data(), united, slot)) return false;
                    for (std::size_t i = 0; i < gq; ++i)
                        spread(slot + i * block_vectors, own.places.data(), united);
                    return true;
                }
                return batch_all(member, block.block, block.count, slot);
            },
            [&](std::size_t member, std::uint64_t t, std::size_t s) {
                const std::size_t b = static_cast<std::size_t>(tasks[t]);
                const Item& block = blocks[b];
                const float* slot = buffer.data() + s * slot_floats;
                float* allowed = scratch[member].allowed.data();
                const std::size_t hi = gq * (member + 1) / team_size;
                for (std::size_t i = gq * member / team_size; i < hi; ++i) {
                    TopMatches& top = heaps[members[g0 + i]];
                    const float* out = slot + i * block_vectors;
                    if (list_of[i] == every_list) {
                        admit_block(top, max_results, static_cast<std::uint64_t>(block.first), out,
                                    block.count);
                        continue;
                    }
                    const std::size_t m = allowed_in(list_of[i], b);
                    if (m == 0) continue;
                    // Once the heap is full, a block none of whose slot
                    // entries beats its top holds no allowed row that does
                    // (the entries of rows not allowed are stale scores or
                    // zeros: they can only send the block the long way).
                    if (top.size() >= max_results && !any_beats_top(top, out, block.count))
                        continue;
                    const std::int64_t* rows = rows_in(list_of[i], b);
                    for (std::size_t j = 0; j < m; ++j)
                        allowed[j] = out[static_cast<std::size_t>(rows[j] - block.first)];
                    admit_listed(top, max_results, rows, allowed, m);
                }
            });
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
               variant, batch_variant, heaps, check, hook);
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
    // With no stored rows the caller still gets nq entries, each of them empty.
    if (nq == 0 || stored.total_rows() == 0) return results;
    const Layout layout(stored);
    const bool higher = higher_is_better(similarity_metric);
    const RowSelection every = every_rows();
    run_queries(layout, queries, nq, selections, similarity_metric, threads, variant, check, hook,
                [&](std::size_t q, const Item& item, const float* out) {
                    collect_item(results[q], item, selections == nullptr ? every : selections[q],
                                 out, threshold, higher);
                });
    // Sorting waits until a query's matches are complete, as they are gathered in row order and
    // the tie rule in order_matches builds on that.
    for (RangeMatches& matches : results) order_matches(matches, higher);
    return results;
}

}  // namespace Quillmar
