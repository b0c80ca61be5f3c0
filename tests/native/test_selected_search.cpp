// Searches over allowed rows of a concatenation of views: each query's result
// equals the reference search over a view of only its allowed rows, in
// ascending order, with the indices mapped back to global rows (ids, order
// and score bits), for every variant, thread count, split into views, and
// kind of selection (every row, sparse, dense, runs, none). Range search
// equals a filter of the reference scores, best first, ties by row.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/search/search.hpp"
#include "engine/search/selected_search.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

// The ways a test picks its allowed rows. The tests turn EVERY into every_rows() and the other
// kinds into an explicit list from make_rows. SPARSE, DENSE and HALF are drawn at random, while
// RUNS, CLUSTER and LATE follow from the row number alone.
enum Kind { EVERY, SPARSE, DENSE, RUNS, HALF, NONE, CLUSTER, LATE };

// Walks the rows once in ascending order, so the list is strictly ascending without repeats, as
// check_selection demands. The generator is taken by reference: a random kind draws one number per
// row, so adding or reordering such calls changes the lists drawn after them.
std::vector<std::int64_t> make_rows(Kind kind, std::size_t n, Rng& rng) {
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < n; ++i) {
        bool keep = false;
        switch (kind) {
            case EVERY:
                keep = true;
                break;
            case SPARSE:
                keep = rng.next() % 50 == 0;
                break;
            case DENSE:
                keep = rng.next() % 10 != 0;
                break;
            case RUNS:
                // Runs of 37 rows kept, then 74 skipped: rows 0 to 36, then 111 to 147, because
                // 111 / 37 = 3 and 3 % 3 = 0.
                keep = (i / 37) % 3 == 0;
                break;
            case HALF:
                keep = rng.next() % 2 == 0;
                break;
            case NONE:
                break;
            case CLUSTER:  // a fifth of the rows from a third on: other blocks unneeded
                // With n = 100 this keeps rows 33 to 52: 100 / 3 = 33, and the end 33 + 20 is
                // excluded.
                keep = i >= n / 3 && i < n / 3 + n / 5;
                break;
            case LATE:  // the last tenth, every other row
                // With n = 100 this keeps 90, 92, 94, 96 and 98. Below ten rows n / 10 is 0, so
                // nothing is kept.
                keep = i >= n - n / 10 && i % 2 == 0;
                break;
        }
        if (keep) rows.push_back(static_cast<std::int64_t>(i));
    }
    return rows;
}

// The views: `data` split at the given row boundaries.
std::vector<StoredVectors> split(const std::vector<float>& data, std::size_t n, std::size_t d,
                                 const std::vector<std::size_t>& cuts) {
    // The views only point into `data`, so the vector must outlive them and must not be resized
    // while they are in use.
    std::vector<StoredVectors> views;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        // The cuts must ascend and stay within n, since `cut - start` is unsigned and would wrap.
        // Equal cuts are allowed and give an empty view: n = 50 with cuts 10, 10, 31 gives views
        // of 10, 0, 21 and 19 rows.
        views.push_back({data.data() + start * d, cut - start, d});
        start = cut;
    }
    // The rest after the last cut. With no cuts this is the single view over all the rows.
    views.push_back({data.data() + start * d, n - start, d});
    return views;
}

// Computes the expected answer independently of the selection code: copies the allowed rows into a
// contiguous array, runs the reference search over it, then maps the positions back. A null `rows`
// means every row, which differs from an empty list, meaning none. As `rows` ascends, rows keep
// their relative order in the copy, so an order by position among ties carries over to global
// rows.
SearchResult sub_file_search(const std::vector<float>& data, std::size_t d,
                             const std::vector<std::int64_t>* rows, const std::vector<float>& query,
                             std::size_t k, SimilarityMetric metric) {
    std::vector<float> sub;
    const std::size_t n = data.size() / d;
    if (rows == nullptr) {
        sub = data;
    } else {
        for (std::int64_t r : *rows)
            sub.insert(sub.end(), data.begin() + r * d, data.begin() + (r + 1) * d);
    }
    // The row count comes from what was copied, so an empty list gives a view of zero rows.
    const StoredVectors view{sub.data(), sub.size() / d, d};
    SearchResult result = reference_vector_search(view, query, k, metric, false);
    // A match's index is a position in the copy: with rows {4, 9}, index 1 becomes global row 9.
    // Without a list the copy is the whole data and the index is already global.
    for (Match& m : result.matches)
        if (rows != nullptr) m.index = static_cast<std::uint64_t>((*rows)[m.index]);
    (void)n;
    return result;
}

}  // namespace

// Gives six queries one kind of selection each, runs them singly and as one mixed batch, and
// compares each slot of the output with sub_file_search. Mixing kinds in a batch means that
// queries with full, partial and empty selections share one call and one output width.
TEST_CASE("a selected search equals the reference search over a file of the allowed rows") {
    struct Case {
        std::size_t n, d, nq, k;
        Profile profile;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {1, 3, 2, 4, PLAIN, {}},
        {50, 5, 3, 7, WILD, {10, 10, 31}},  // an empty view inside
        {scan_block + 7, 8, 4, 10, SPRINKLED, {300}},
        {3 * scan_block + 5, 16, 3, 25, PLAIN, {scan_block - 1, 2 * scan_block + 3}},
        {2 * scan_block, 4, 2, 3 * scan_block, TINY, {}},  // k beyond every count
        {700, 33, 2, 40, ZERO, {699}},
    };
    // Indexed by q % 6 below, both to build a query's list and to decide whether it becomes
    // every_rows(), so the entries and that modulus must change together.
    const Kind kinds[] = {EVERY, SPARSE, DENSE, RUNS, HALF, NONE};
    for (const Case& c : cases) {
        const std::vector<float> data = make_vectors(c.profile, c.n, c.d, 7 * c.n + c.d);
        const std::vector<StoredVectors> views = split(data, c.n, c.d, c.cuts);
        const StoredSegments stored{views.data(), views.size()};
        Rng rng{c.n * 13 + c.nq};
        // One query per kind, cycling through the kinds, plus a batch of them.
        std::vector<std::vector<std::int64_t>> lists;
        // A selection is made from the address and length of a list, so `lists` must stay alive
        // and unchanged until the last search of the case.
        std::vector<RowSelection> selections;
        std::vector<float> queries;
        const std::size_t nq = 6;
        for (std::size_t q = 0; q < nq; ++q) {
            lists.push_back(make_rows(kinds[q % 6], c.n, rng));
            // Three query profiles cycle against six kinds, so each profile meets two of them: the
            // first goes with EVERY (q = 0) and RUNS (q = 3).
            const std::vector<float> query =
                make_query(search_query_profiles[q % 3], c.d, 97 * q + c.n);
            queries.insert(queries.end(), query.begin(), query.end());
        }
        for (std::size_t q = 0; q < nq; ++q) {
            selections.push_back(kinds[q % 6] == EVERY
                                     ? every_rows()
                                     : RowSelection{lists[q].data(), lists[q].size()});
            check_selection(selections.back(), c.n);
        }
        for (const SimilarityMetric metric : all_metrics) {
            // Raised before it is used, so the first scan variant is paired with batch variant 1 %
            // count: the second one where there are several, the only one otherwise.
            std::size_t variant_index = 0;
            for (const InstructionSet* variant : available_scan_variants()) {
                ++variant_index;
                for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
                    // A batch of 1 makes six separate calls, and a batch of nq makes one. Both
                    // step sizes divide nq, so q0 + batch never passes the end of the queries.
                    for (const std::size_t batch : {std::size_t{1}, nq}) {
                        for (std::size_t q0 = 0; q0 < nq; q0 += batch) {
                            // One width for the whole batch, used as the row stride of both output
                            // arrays. A query with fewer matches than this has its remaining slots
                            // padded.
                            const std::size_t columns =
                                selected_columns(stored, selections.data() + q0, batch, c.k);
                            // The fill values can be neither a result nor padding: no row is -7,
                            // and padding is -1 with NaN. A slot the search leaves unwritten
                            // therefore fails the checks below.
                            std::vector<std::int64_t> ids(batch * columns, -7);
                            std::vector<float> scores(batch * columns, 1234.0f);
                            selected_search(
                                stored, queries.data() + q0 * c.d, batch, selections.data() + q0,
                                c.k, metric, threads, *variant,
                                *available_batch_variants()[variant_index %
                                                            available_batch_variants().size()],
                                ids.data(), scores.data());
                            for (std::size_t b = 0; b < batch; ++b) {
                                const std::size_t q = q0 + b;
                                const std::vector<float> query(queries.begin() + q * c.d,
                                                               queries.begin() + (q + 1) * c.d);
                                const SearchResult want = sub_file_search(
                                    data, c.d, kinds[q % 6] == EVERY ? nullptr : &lists[q], query,
                                    c.k, metric);
                                INFO("n " << c.n << " metric " << metric << " variant "
                                          << variant->name << " threads " << threads << " query "
                                          << q << " batch " << batch);
                                // Must hold before the slots are compared: the loop stops at
                                // `columns`, so surplus expected matches would otherwise go
                                // unnoticed.
                                REQUIRE(want.matches.size() <= columns);
                                for (std::size_t pos = 0; pos < columns; ++pos) {
                                    const std::int64_t id = ids[b * columns + pos];
                                    const float s = scores[b * columns + pos];
                                    if (pos < want.matches.size()) {
                                        CHECK(id ==
                                              static_cast<std::int64_t>(want.matches[pos].index));
                                        CHECK(same_score(s, want.matches[pos].score));
                                    } else {
                                        // Padding after the last match: with 10 columns and 3
                                        // matches, slots 3 to 9 must hold -1 and NaN. `s != s` is
                                        // true only for NaN.
                                        CHECK(id == -1);
                                        CHECK(s != s);
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Places the decisive rows at chosen positions inside blocks, so that a block scored as a whole
// must still admit only its allowed rows, up to its very last one. The expected rows come from
// sub_file_search, because the metrics need not agree on which row ranks first.
TEST_CASE("a dense block's allowed rows are admitted wherever they lie in it") {
    // Nine rows in ten allowed: each block is scored whole. The best allowed
    // row is the last of the third block, and a better one that is not allowed
    // lies in the second.
    const std::size_t d = 4, n = 4 * scan_block;
    std::vector<float> data(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j)
            data[i * d + j] = 0.001f * static_cast<float>((i * 7 + j) % 13) + 0.01f;
    // Blocks start at each view's first row: the views are cut at `cut`.
    const std::size_t cut = scan_block / 3;
    // The second view starts at `cut`, and its blocks with it. Were scan_block 300, cut would be
    // 100, barred 550, in the middle of that view's second block of 400 to 699, and best 999, the
    // last row of its third. `best` is allowed only while it isn't a multiple of ten, which
    // depends on scan_block.
    const std::size_t barred = cut + scan_block + scan_block / 2, best = cut + 3 * scan_block - 1;
    for (std::size_t j = 0; j < d; ++j) {
        // Against the all-ones query a dot product gives the barred row 400 and the best row 10 +
        // 11 + 12 + 13 = 46, while the others reach at most 0.082. Admitting the barred row by
        // mistake would thus put it first.
        data[barred * d + j] = 100.0f;
        data[best * d + j] = 10.0f + static_cast<float>(j);
    }
    std::vector<std::int64_t> rows;
    // Drops every tenth row and the barred one. The loop ascends, so the list is in the order a
    // selection needs.
    for (std::size_t i = 0; i < n; ++i)
        if (i % 10 != 0 && i != barred) rows.push_back(static_cast<std::int64_t>(i));
    const std::vector<StoredVectors> views = split(data, n, d, {cut});
    const StoredSegments stored{views.data(), views.size()};
    const RowSelection selection{rows.data(), rows.size()};
    const std::vector<float> query(d, 1.0f);
    for (const SimilarityMetric metric : all_metrics) {
        for (const InstructionSet* variant : available_scan_variants()) {
            for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
                for (const std::size_t k : {std::size_t{1}, std::size_t{3}}) {
                    // Sized by k itself rather than by selected_columns, as far more than three
                    // rows are allowed and no slot needs padding.
                    std::vector<std::int64_t> ids(k, -7);
                    std::vector<float> scores(k, 1234.0f);
                    selected_search(stored, query.data(), 1, &selection, k, metric, threads,
                                    *variant, *available_batch_variants()[0], ids.data(),
                                    scores.data());
                    const SearchResult want = sub_file_search(data, d, &rows, query, k, metric);
                    INFO("metric " << metric << " variant " << variant->name << " threads "
                                   << threads << " k " << k);
                    // Confirms that k matches exist, so the loop below can index them without a
                    // padding branch.
                    REQUIRE(want.matches.size() == k);
                    for (std::size_t pos = 0; pos < k; ++pos) {
                        CHECK(ids[pos] == static_cast<std::int64_t>(want.matches[pos].index));
                        CHECK(same_score(scores[pos], want.matches[pos].score));
                    }
                }
            }
        }
    }
}

// Runs the same batches under each BlockScoring setting and compares them all with one expected
// result, so the setting may change how the work is done but never the ids or scores. The batches
// mix lists that are shared, equal but separate, overlapping and disjoint.
TEST_CASE("a batch of selected queries returns the same rows whichever way its blocks are scored") {
    struct Case {
        std::size_t n, d, k;
        Profile profile;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {3 * scan_block + 5, 8, 10, SPRINKLED, {scan_block + 300}},
        {scan_block + 7, 5, 2 * scan_block, WILD, {}},  // k beyond every count: padded rows
    };
    // Each batch: the kinds of its queries' lists; `shared`: one list (the
    // first kind's) for every query, as the package passes a shared allow.
    struct Batch {
        std::vector<Kind> kinds;
        bool shared;
    };
    const Batch batches[] = {
        {{CLUSTER, CLUSTER, CLUSTER}, true},
        {{HALF, HALF, HALF, HALF}, true},
        {{CLUSTER, LATE, RUNS, DENSE}, false},
        {{CLUSTER, CLUSTER, LATE}, false},  // equal lists, not shared
        {{EVERY, LATE, HALF}, false},
    };
    // `automatic` is also the value put back after each search, so the other tests run with it.
    const BlockScoring ways[] = {BlockScoring::automatic, BlockScoring::whole, BlockScoring::united,
                                 BlockScoring::alone};
    for (const Case& c : cases) {
        const std::vector<float> data = make_vectors(c.profile, c.n, c.d, 5 * c.n + c.d);
        const std::vector<StoredVectors> views = split(data, c.n, c.d, c.cuts);
        const StoredSegments stored{views.data(), views.size()};
        for (const Batch& batch : batches) {
            const std::size_t nq = batch.kinds.size();
            Rng rng{c.n + nq};
            std::vector<std::vector<std::int64_t>> lists;
            std::vector<RowSelection> selections;
            std::vector<float> queries;
            for (std::size_t q = 0; q < nq; ++q) {
                // A list is built for each query even when the batch shares one. The random draws
                // of HALF differ from query to query, so under `shared` both the selection and the
                // expected result must use list 0.
                lists.push_back(make_rows(batch.kinds[q], c.n, rng));
                const std::vector<float> query =
                    make_query(search_query_profiles[q % 3], c.d, 31 * q + c.n);
                queries.insert(queries.end(), query.begin(), query.end());
            }
            for (std::size_t q = 0; q < nq; ++q) {
                // Sharing means the same address, not just the same content: all the queries then
                // point at lists[0]. In the unshared batch with two CLUSTER queries the two lists
                // have equal rows at different addresses.
                const std::vector<std::int64_t>& list = lists[batch.shared ? 0 : q];
                selections.push_back(batch.kinds[q] == EVERY
                                         ? every_rows()
                                         : RowSelection{list.data(), list.size()});
                check_selection(selections.back(), c.n);
            }
            const std::size_t columns = selected_columns(stored, selections.data(), nq, c.k);
            for (const SimilarityMetric metric : all_metrics) {
                // Computed once per metric, outside the loops over variants, ways and threads,
                // since none of these may affect the answer.
                std::vector<SearchResult> want;
                for (std::size_t q = 0; q < nq; ++q) {
                    const std::vector<float> query(queries.begin() + q * c.d,
                                                   queries.begin() + (q + 1) * c.d);
                    want.push_back(sub_file_search(
                        data, c.d, batch.kinds[q] == EVERY ? nullptr : &lists[batch.shared ? 0 : q],
                        query, c.k, metric));
                }
                std::size_t variant_index = 0;
                for (const InstructionSet* variant : available_scan_variants()) {
                    // The index is raised after use here, so the first scan variant goes with the
                    // first batch variant, and the modulus wraps round when there are more scan
                    // variants than batch ones.
                    const InstructionSet& batch_variant =
                        *available_batch_variants()[variant_index++ %
                                                    available_batch_variants().size()];
                    for (const BlockScoring way : ways) {
                        for (const std::size_t threads : {1, 2, 3}) {
                            // The setting isn't an argument of selected_search but state that
                            // outlives the call, so it has to be in place before the search
                            // starts.
                            set_block_scoring(way);
                            std::vector<std::int64_t> ids(nq * columns, -7);
                            std::vector<float> scores(nq * columns, 1234.0f);
                            selected_search(stored, queries.data(), nq, selections.data(), c.k,
                                            metric, threads, *variant, batch_variant, ids.data(),
                                            scores.data());
                            // Put back before any check, because a failing REQUIRE leaves the test
                            // case at once and would otherwise carry the forced setting into later
                            // tests.
                            set_block_scoring(BlockScoring::automatic);
                            for (std::size_t q = 0; q < nq; ++q) {
                                INFO("n " << c.n << " kinds[0] " << batch.kinds[0] << " metric "
                                          << metric << " variant " << variant->name << " way "
                                          << static_cast<int>(way) << " threads " << threads
                                          << " query " << q);
                                REQUIRE(want[q].matches.size() <= columns);
                                for (std::size_t pos = 0; pos < columns; ++pos) {
                                    const std::int64_t id = ids[q * columns + pos];
                                    const float s = scores[q * columns + pos];
                                    if (pos < want[q].matches.size()) {
                                        CHECK(id == static_cast<std::int64_t>(
                                                        want[q].matches[pos].index));
                                        CHECK(same_score(s, want[q].matches[pos].score));
                                    } else {
                                        CHECK(id == -1);
                                        CHECK(s != s);
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Builds the expected matches by scoring each allowed row directly, filtering by the threshold and
// sorting, then demands the same rows and the same score bits. The threshold is taken from real
// scores, so the boundary itself is exercised.
TEST_CASE("a range search keeps every allowed row within the threshold, best first") {
    const std::size_t n = 2 * scan_block + 9, d = 12;
    const std::vector<float> data = make_vectors(SPRINKLED, n, d, 5);
    const std::vector<StoredVectors> views = split(data, n, d, {scan_block / 2, scan_block + 40});
    const StoredSegments stored{views.data(), views.size()};
    Rng rng{99};
    const Kind kinds[] = {EVERY, SPARSE, DENSE, RUNS};
    std::vector<std::vector<std::int64_t>> lists;
    std::vector<RowSelection> selections;
    std::vector<float> queries;
    for (std::size_t q = 0; q < 4; ++q) {
        lists.push_back(make_rows(kinds[q], n, rng));
        const std::vector<float> query = make_query(PLAIN, d, 11 * q + 1);
        queries.insert(queries.end(), query.begin(), query.end());
    }
    // Query 0 is the EVERY entry of `kinds`. The filter below relies on the same position when it
    // skips the list lookup for q == 0, so the two must stay in step.
    for (std::size_t q = 0; q < 4; ++q)
        selections.push_back(q == 0 ? every_rows()
                                    : RowSelection{lists[q].data(), lists[q].size()});
    for (const SimilarityMetric metric : all_metrics) {
        const bool higher = higher_is_better(metric);
        for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
            for (const std::size_t batch : {std::size_t{1}, std::size_t{4}}) {
                for (std::size_t q0 = 0; q0 < 4; q0 += batch) {
                    // A threshold at the median score of the first query keeps ties.
                    const float* query = queries.data() + q0 * d;
                    const float norm = vector_norm(query, d);
                    std::vector<float> all(n);
                    for (std::size_t i = 0; i < n; ++i)
                        all[i] = similarity_score(metric, query, data.data() + i * d, norm, d);
                    // Despite the name this drops only NaN, as infinities equal themselves. NaN
                    // has to go because it breaks the ordering that nth_element requires.
                    std::vector<float> finite;
                    for (float s : all)
                        if (s == s) finite.push_back(s);
                    std::nth_element(finite.begin(), finite.begin() + finite.size() / 2,
                                     finite.end());
                    // An actual row's score rather than a midpoint, so at least one row of the
                    // batch's first query, allowed or not, lies exactly on the threshold. The
                    // later queries of the batch are searched with the same value.
                    const float threshold = finite[finite.size() / 2];
                    const std::vector<RangeMatches> got = selected_range_search(
                        stored, queries.data() + q0 * d, batch, selections.data() + q0, threshold,
                        metric, threads, selected_scan_variant());
                    REQUIRE(got.size() == batch);
                    for (std::size_t b = 0; b < batch; ++b) {
                        const std::size_t q = q0 + b;
                        const float* qv = queries.data() + q * d;
                        const float qn = vector_norm(qv, d);
                        std::vector<std::pair<float, std::int64_t>> want;
                        for (std::size_t i = 0; i < n; ++i) {
                            // The binary search depends on the lists being ascending, which
                            // make_rows guarantees.
                            if (q != 0 && !std::binary_search(lists[q].begin(), lists[q].end(),
                                                              static_cast<std::int64_t>(i)))
                                continue;
                            const float s =
                                similarity_score(metric, qv, data.data() + i * d, qn, d);
                            // The threshold is inclusive in both directions. A NaN score fails
                            // either comparison, so such a row is never expected.
                            if (higher ? s >= threshold : s <= threshold)
                                want.push_back({s, static_cast<std::int64_t>(i)});
                        }
                        // The rows were appended in ascending order and the sort is stable, so
                        // equal scores stay ordered by row. The comparator needs no NaN case,
                        // because the filter has removed them.
                        std::stable_sort(
                            want.begin(), want.end(), [&](const auto& a, const auto& b2) {
                                return higher ? a.first > b2.first : a.first < b2.first;
                            });
                        INFO("metric " << metric << " threads " << threads << " query " << q);
                        REQUIRE(got[b].rows.size() == want.size());
                        for (std::size_t i = 0; i < want.size(); ++i) {
                            CHECK(got[b].rows[i] == want[i].second);
                            // Comparing bits is stricter than ==, which would accept -0.0 for 0.0.
                            CHECK(bits(got[b].scores[i]) == bits(want[i].first));
                        }
                    }
                }
            }
        }
    }
}

// Each array breaks one rule: descending, repeated, below zero, or past the last row. {0, 10} is
// refused for 10 rows, whose last is 9, but accepted for 11. No rows at all is valid, both as an
// empty list and as every_rows().
TEST_CASE("a selection out of range or out of order is refused") {
    const std::int64_t unordered[] = {3, 1};
    const std::int64_t repeated[] = {1, 1};
    const std::int64_t negative[] = {-1};
    const std::int64_t beyond[] = {0, 10};
    CHECK_THROWS_AS(check_selection({unordered, 2}, 10), std::invalid_argument);
    CHECK_THROWS_AS(check_selection({repeated, 2}, 10), std::invalid_argument);
    CHECK_THROWS_AS(check_selection({negative, 1}, 10), std::invalid_argument);
    CHECK_THROWS_AS(check_selection({beyond, 2}, 10), std::invalid_argument);
    CHECK_NOTHROW(check_selection({beyond, 2}, 11));
    CHECK_NOTHROW(check_selection({}, 0));
    CHECK_NOTHROW(check_selection(every_rows(), 0));
}
