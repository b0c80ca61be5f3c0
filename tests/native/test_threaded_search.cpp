// The many-query search on a team of threads: every row equals the block
// search of that query alone (indices, order, score bits), for every variant,
// thread count and query count, over in-memory views of stored vectors.
// tests/tsan.sh also runs this file under ThreadSanitizer.
#include <doctest/doctest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/isa/instruction_sets.hpp"
#include "engine/search/batch_search.hpp"
#include "engine/search/search.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

// Each query searched alone: the rows every threaded search must return.
std::vector<SearchResult> rows_alone(const StoredVectors& stored, const std::vector<float>& queries,
                                     std::size_t nq, std::size_t k, SimilarityMetric metric,
                                     const InstructionSet& variant) {
    const std::size_t d = stored.dimensions;
    std::vector<SearchResult> rows;
    for (std::size_t q = 0; q < nq; ++q) {
        const std::vector<float> query(queries.begin() + q * d, queries.begin() + (q + 1) * d);
        rows.push_back(block_vector_search(stored, query, k, metric, false, variant));
    }
    return rows;
}

void check_rows(const StoredVectors& stored, const std::vector<float>& queries, std::size_t nq,
                std::size_t k, SimilarityMetric metric, std::size_t threads,
                const InstructionSet& variant, const InstructionSet& batch_variant,
                const std::vector<SearchResult>& want) {
    const std::size_t columns = batch_columns(stored, k);
    std::vector<std::int64_t> ids(nq * columns, -7);
    std::vector<float> scores(nq * columns, 12345.0f);
    batch_vector_search(stored, queries.data(), nq, k, metric, threads, variant, batch_variant,
                        ids.data(), scores.data());
    for (std::size_t q = 0; q < nq; ++q) {
        REQUIRE(want[q].matches.size() == columns);
        // The first position that differs, or columns: one assertion a row.
        std::size_t pos = 0;
        while (pos < columns &&
               ids[q * columns + pos] == static_cast<std::int64_t>(want[q].matches[pos].index) &&
               same_score(scores[q * columns + pos], want[q].matches[pos].score))
            ++pos;
        INFO("query " << q << ", first difference at position " << pos);
        CHECK(pos == columns);
    }
}

// Forces a split for its lifetime.
struct ForcedSplit {
    explicit ForcedSplit(BatchSplit split) { set_batch_split(split); }
    ~ForcedSplit() { set_batch_split(BatchSplit::automatic); }
    ForcedSplit(const ForcedSplit&) = delete;
    ForcedSplit& operator=(const ForcedSplit&) = delete;
};

const BatchSplit splits[] = {BatchSplit::automatic, BatchSplit::rows, BatchSplit::queries};

}  // namespace

TEST_CASE("every row of the threaded search equals the search of that query alone") {
    struct Case {
        std::size_t n, d, nq, k;
        Profile profile;
    };
    const std::size_t chunk = 8 * scan_block;
    const Case cases[] = {
        {1, 1, 3, 4, PLAIN},
        {9, 3, 5, 2, WILD},
        {scan_block - 1, 8, 4, 10, SPRINKLED},
        {scan_block + 1, 17, 2, scan_block + 9, PLAIN},
        {chunk + 3, 4, 130, 7, SPRINKLED},
        {2 * scan_block + 3, 3, 520, 7, SPRINKLED},  // more queries than a group of the row split
        {2 * chunk + 5, 2, 1, 50, TINY},
        {4 * chunk + 9, 2, 1, 5, SPRINKLED},  // a lone query over many blocks
        {300, 384, 3, 10, WILD},
        {517, 5, 6, 1, ZERO},
        {40, 70000, 3, 5, PLAIN},      // very wide: blocks of 16 vectors
        {300, 24, 129, 3, SPRINKLED},  // past one call of the batch kernels
        // Around the rule's split by queries at 2 and 3 threads; uneven
        // slices; k past a block, so the heaps fill across blocks.
        {3 * scan_block + 7, 12, 2 * query_split_min(2) + 1, scan_block + 40, SPRINKLED},
        {2 * scan_block, 6, 2 * query_split_min(2) - 1, 9, TINY},
        {5 * scan_block + 1, 3, 3 * query_split_min(3) + 2, 20, WILD},
        {4 * scan_block, 5, 3 * query_split_min(3) - 1, 8, SPRINKLED},
    };
    for (const Case& c : cases) {
        const std::vector<float> data = make_vectors(c.profile, c.n, c.d, 7 * c.n + c.d);
        std::vector<float> queries;
        for (std::size_t q = 0; q < c.nq; ++q) {
            const std::vector<float> one =
                make_query(q % 3 == 2 ? ZERO : c.profile, c.d, 11 * q + 1);
            queries.insert(queries.end(), one.begin(), one.end());
        }
        const StoredVectors stored{data.data(), c.n, c.d};
        // Every single-query variant beside the selected batch variant, and
        // every batch variant beside the selected single-query one.
        std::vector<std::pair<const InstructionSet*, const InstructionSet*>> pairs;
        for (const InstructionSet* v : available_scan_variants())
            pairs.push_back({v, &selected_batch_variant()});
        for (const InstructionSet* b : available_batch_variants())
            pairs.push_back({&selected_scan_variant(), b});
        for (const auto& [variant, batch_variant] : pairs) {
            for (const SimilarityMetric metric : all_metrics) {
                const std::vector<SearchResult> want =
                    rows_alone(stored, queries, c.nq, c.k, metric, *variant);
                for (const std::size_t threads : {1, 2, 3}) {
                    for (const BatchSplit split : splits) {
                        // One thread: one split, whatever is forced.
                        if (threads == 1 && split != BatchSplit::automatic) continue;
                        INFO("n " << c.n << ", d " << c.d << ", nq " << c.nq << ", k " << c.k
                                  << ", metric " << static_cast<int>(metric) << ", threads "
                                  << threads << ", split " << static_cast<int>(split)
                                  << ", variants " << variant->name << " / "
                                  << batch_variant->name);
                        const ForcedSplit forced(split);
                        check_rows(stored, queries, c.nq, c.k, metric, threads, *variant,
                                   *batch_variant, want);
                    }
                }
            }
        }
    }
}

TEST_CASE(
    "the threaded search writes nothing for no queries or k = 0, and stops on a throwing check") {
    const std::vector<float> data = make_vectors(PLAIN, 100 * scan_block, 4, 3);
    const StoredVectors stored{data.data(), 100 * scan_block, 4};
    const std::vector<float> query = make_query(PLAIN, 4, 5);
    std::int64_t id = -1;
    float score = -1.0f;
    batch_vector_search(stored, query.data(), 0, 5, DOT_PRODUCT, 2, selected_scan_variant(),
                        selected_batch_variant(), &id, &score);
    batch_vector_search(stored, query.data(), 1, 0, DOT_PRODUCT, 2, selected_scan_variant(),
                        selected_batch_variant(), &id, &score);
    CHECK(id == -1);
    CHECK(score == -1.0f);
    CHECK(batch_columns(stored, 0) == 0);
    CHECK(batch_columns(stored, std::size_t(-1)) == 100 * scan_block);

    struct Counter {
        int calls = 0;
        static void run(void* self) {
            if (++static_cast<Counter*>(self)->calls == 3) throw std::runtime_error("stop");
        }
    } counter;
    const SearchCheck check{&Counter::run, &counter};
    std::vector<std::int64_t> ids(5);
    std::vector<float> scores(5);
    for (const std::size_t threads : {1, 2}) {
        counter.calls = 0;
        CHECK_THROWS_WITH_AS(batch_vector_search(stored, query.data(), 1, 5, DOT_PRODUCT, threads,
                                                 selected_scan_variant(), selected_batch_variant(),
                                                 ids.data(), scores.data(), &check),
                             "stop", std::runtime_error);
        CHECK(counter.calls == 3);
    }
}

TEST_CASE("every thread that reads the stored vectors reads inside the caller's hook") {
    const std::size_t n = 20 * scan_block, d = 6;
    const std::vector<float> data = make_vectors(PLAIN, n, d, 17);
    const StoredVectors stored{data.data(), n, d};
    const std::vector<float> queries = make_vectors(PLAIN, 4, d, 23);
    // The hook counts its calls, sees them from as many threads as the team
    // has.
    struct Hook {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        int calls = 0;
        static void run(void* self, void (*body)(void*), void* arg) {
            auto& hook = *static_cast<Hook*>(self);
            {
                const std::lock_guard<std::mutex> lock(hook.mutex);
                ++hook.calls;
                hook.threads.insert(std::this_thread::get_id());
            }
            body(arg);
        }
    };
    for (const std::size_t nq : {1, 4}) {
        for (const std::size_t threads : {1, 3}) {
            INFO("nq " << nq << ", threads " << threads);
            Hook hook;
            const ThreadHook on_thread{&Hook::run, &hook};
            std::vector<std::int64_t> ids(nq * 5), want_ids(nq * 5);
            std::vector<float> scores(nq * 5), want_scores(nq * 5);
            batch_vector_search(stored, queries.data(), nq, 5, EUCLIDEAN, threads,
                                selected_scan_variant(), selected_batch_variant(), ids.data(),
                                scores.data(), nullptr, &on_thread);
            batch_vector_search(stored, queries.data(), nq, 5, EUCLIDEAN, threads,
                                selected_scan_variant(), selected_batch_variant(), want_ids.data(),
                                want_scores.data());
            CHECK(ids == want_ids);
            CHECK(hook.threads.size() == threads);
            CHECK(hook.calls > 0);
            CHECK(hook.calls % static_cast<int>(threads) == 0);  // every member, every group
        }
    }
    // What the body throws passes through the hook to the caller.
    struct Throwing {
        static void run(void*, void (*)(void*), void*) { throw std::runtime_error("hook"); }
    };
    const ThreadHook throwing{&Throwing::run, nullptr};
    std::vector<std::int64_t> ids(5);
    std::vector<float> scores(5);
    CHECK_THROWS_WITH_AS(batch_vector_search(stored, queries.data(), 1, 5, DOT_PRODUCT, 2,
                                             selected_scan_variant(), selected_batch_variant(),
                                             ids.data(), scores.data(), nullptr, &throwing),
                         "hook", std::runtime_error);
}

TEST_CASE("with many wide vectors and many queries the check still runs between kernel calls") {
    // Blocks of 16 vectors of 70,000 floats: three blocks in all, so a check
    // run only per block would run a few times per search.
    const std::size_t n = 48, d = 70000, nq = 260;
    REQUIRE(search_block(d) == 16);
    const std::vector<float> data = make_vectors(PLAIN, n, d, 5);
    const std::vector<float> queries = make_vectors(PLAIN, nq, d, 6);
    const StoredVectors stored{data.data(), n, d};
    const std::size_t per_call = batch_check_products / (16 * d);  // queries per kernel call
    REQUIRE(per_call < nq);
    struct Counter {
        int calls = 0;
        int throw_at = 0;
        static void run(void* self) {
            auto& c = *static_cast<Counter*>(self);
            if (++c.calls == c.throw_at) throw std::runtime_error("stop");
        }
    };
    std::vector<std::int64_t> ids(nq * 3);
    std::vector<float> scores(nq * 3);
    for (const std::size_t threads : {1, 2}) {
        INFO("threads " << threads);
        Counter counter;
        const SearchCheck check{&Counter::run, &counter};
        batch_vector_search(stored, queries.data(), nq, 3, DOT_PRODUCT, threads,
                            selected_scan_variant(), selected_batch_variant(), ids.data(),
                            scores.data(), &check);
        // At the start, then after each of the calling thread's kernel calls:
        // alone it scores every block; two threads split these queries, and it
        // scores every block for its own slice.
        REQUIRE(splits_by_queries(nq, 2));
        const int slices = static_cast<int>((nq + per_call - 1) / per_call);
        CHECK(counter.calls >= 1 + slices);
        // A check that throws midway ends the search with its exception.
        Counter stopping;
        stopping.throw_at = 3;
        const SearchCheck stop{&Counter::run, &stopping};
        CHECK_THROWS_WITH_AS(
            batch_vector_search(stored, queries.data(), nq, 3, DOT_PRODUCT, threads,
                                selected_scan_variant(), selected_batch_variant(), ids.data(),
                                scores.data(), &stop),
            "stop", std::runtime_error);
        CHECK(stopping.calls == 3);
    }
}

TEST_CASE("a search never starts more threads than its blocks, nor more than the maximum") {
    // The hook runs once per member and group of queries: it sees the team's threads.
    struct Threads {
        std::mutex mutex;
        std::set<std::thread::id> seen;
        static void run(void* self, void (*body)(void*), void* arg) {
            auto& t = *static_cast<Threads*>(self);
            {
                const std::lock_guard<std::mutex> lock(t.mutex);
                t.seen.insert(std::this_thread::get_id());
            }
            body(arg);
        }
    };
    struct Case {
        std::size_t blocks, threads, team;
    };
    const Case cases[] = {
        {3, 3, 3},       {3, 1000, 3},    {3, std::size_t(-1), 3},
        {300, 100, 100}, {300, 257, 256}, {300, std::size_t(-1), 256},
    };
    for (const Case& c : cases) {
        INFO("blocks " << c.blocks << ", threads " << c.threads);
        const std::size_t n = c.blocks * scan_block;  // width 1: blocks of scan_block
        const std::vector<float> data = make_vectors(PLAIN, n, 1, 8);
        const StoredVectors stored{data.data(), n, 1};
        const std::vector<float> query = make_query(PLAIN, 1, 9);
        std::vector<std::int64_t> ids(2), want_ids(2);
        std::vector<float> scores(2), want_scores(2);
        batch_vector_search(stored, query.data(), 1, 2, DOT_PRODUCT, 1, selected_scan_variant(),
                            selected_batch_variant(), want_ids.data(), want_scores.data());
        Threads seen;
        const ThreadHook hook{&Threads::run, &seen};
        batch_vector_search(stored, query.data(), 1, 2, DOT_PRODUCT, c.threads,
                            selected_scan_variant(), selected_batch_variant(), ids.data(),
                            scores.data(), nullptr, &hook);
        CHECK(seen.seen.size() == c.team);
        CHECK(ids == want_ids);
    }
}

TEST_CASE("in the threaded search a member's failure stops the others and reaches the caller") {
    const std::size_t n = 400 * scan_block, d = 64, nq = 6;
    const std::vector<float> data = make_vectors(PLAIN, n, d, 41);
    const StoredVectors stored{data.data(), n, d};
    const std::vector<float> queries = make_vectors(PLAIN, nq, d, 43);
    // The hook fails on every thread but the caller's, whose check counts its
    // kernel calls: with the stop, the caller scans a small part of the file.
    // Its first check waits until a member has failed (the members may start
    // late on a busy machine), so that the count does not depend on timing.
    struct Failing {
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> failed{false};
        static void run(void* self, void (*body)(void*), void* arg) {
            auto* me = static_cast<Failing*>(self);
            if (std::this_thread::get_id() != me->caller) {
                me->failed.store(true);
                throw std::runtime_error("worker");
            }
            body(arg);
        }
    } failing;
    struct Counter {
        std::size_t calls = 0;
        const std::atomic<bool>* failed = nullptr;
        static void run(void* self) {
            auto* me = static_cast<Counter*>(self);
            if (me->calls++ == 0)
                while (!me->failed->load()) std::this_thread::yield();
        }
    } counter;
    counter.failed = &failing.failed;
    const ThreadHook hook{&Failing::run, &failing};
    const SearchCheck check{&Counter::run, &counter};
    const ForcedSplit forced(BatchSplit::queries);
    REQUIRE(splits_by_queries(nq, 3));
    std::vector<std::int64_t> ids(nq * 5);
    std::vector<float> scores(nq * 5);
    CHECK_THROWS_WITH_AS(
        batch_vector_search(stored, queries.data(), nq, 5, DOT_PRODUCT, 3, selected_scan_variant(),
                            selected_batch_variant(), ids.data(), scores.data(), &check, &hook),
        "worker", std::runtime_error);
    CHECK(counter.calls < 400 / 2);
}
