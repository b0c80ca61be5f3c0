// The ordered pipeline of the split by rows: every task is scored exactly
// once, every member admits every task in task order and sees the slot's
// scores of that task, for any ring (down to one slot) and any length of the
// members' runs of claims, and a member's failure reaches the caller.
#include <doctest/doctest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/search/block_pipeline.hpp"
#include "engine/search/search.hpp"
#include "engine/search/worker_team.hpp"

using namespace Quillmar;

TEST_CASE("the pipeline scores each task once and every member admits all in order") {
    for (const std::size_t members : {1, 2, 3}) {
        for (const std::size_t ring :
             {std::size_t{1}, std::size_t{2}, 2 * members, std::size_t{17}}) {
            for (const std::uint64_t run : {1, 2, 5, 64}) {
                for (const std::uint64_t tasks : {1, 7, 200}) {
                    INFO("members " << members << " ring " << ring << " run " << run << " tasks "
                                    << tasks);
                    WorkerTeam team(members);
                    SearchStop halt(nullptr);
                    std::vector<std::uint64_t> slots(ring, 0);
                    std::vector<std::atomic<int>> scored(tasks);
                    for (std::atomic<int>& s : scored) s.store(0);
                    // seen[m]: the tasks member m admitted, in its order, with
                    // whether the slot held that task's value.
                    std::vector<std::vector<std::uint64_t>> seen(members);
                    std::vector<int> wrong(members, 0);
                    run_block_pipeline(
                        team, halt, nullptr, tasks, ring, run,
                        [&](std::size_t, std::uint64_t t, std::size_t s) {
                            scored[t].fetch_add(1);
                            slots[s] = 1000 + t;
                            return true;
                        },
                        [&](std::size_t m, std::uint64_t t, std::size_t s) {
                            seen[m].push_back(t);
                            wrong[m] += slots[s] == 1000 + t ? 0 : 1;
                        });
                    for (std::uint64_t t = 0; t < tasks; ++t) CHECK(scored[t].load() == 1);
                    for (std::size_t m = 0; m < members; ++m) {
                        CHECK(wrong[m] == 0);
                        REQUIRE(seen[m].size() == tasks);
                        for (std::uint64_t t = 0; t < tasks; ++t) CHECK(seen[m][t] == t);
                    }
                }
            }
        }
    }
}

TEST_CASE("a member's failure in the pipeline stops the others and reaches the caller") {
    for (const std::uint64_t run : {1, 8}) {
        WorkerTeam team(3);
        SearchStop halt(nullptr);
        std::atomic<std::uint64_t> scored{0};
        CHECK_THROWS_WITH_AS(run_block_pipeline(
                                 team, halt, nullptr, 10000, 6, run,
                                 [&](std::size_t, std::uint64_t t, std::size_t) {
                                     if (t == 40) throw std::runtime_error("block 40");
                                     scored.fetch_add(1);
                                     return !halt.stopped();
                                 },
                                 [](std::size_t, std::uint64_t, std::size_t) {}),
                             "block 40", std::runtime_error);
        CHECK(scored.load() < 10000);
    }
}
