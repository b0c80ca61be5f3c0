// The ordered pipeline of the searches split by rows: the members of a team
// take tasks (blocks of stored vectors) in turn from a shared cursor and
// score each into one of `ring` slots; every member then admits its own share
// of the queries from the slot, task after task in order, as the tasks come
// scored. A slot is reused once every member has admitted the task it holds.
// No barrier: a member that can neither score (its slot still held) nor admit
// (the next task not scored yet) waits briefly. Since each member admits its
// queries in task order, the admission sees the scores in file order however
// the scoring was shared out.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "engine/search/search.hpp"
#include "engine/search/worker_team.hpp"

namespace Quillmar {

// Slots of the ring for a team: two per member.
inline std::size_t pipeline_ring(std::size_t team_size) noexcept { return 2 * team_size; }

// Whether [data, data + bytes) is mostly in memory: mincore on 64 pages
// spread over it, at least three in four resident. Memory mincore cannot
// tell about (or another system) counts as resident.
inline bool mostly_resident(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__)
    if (bytes == 0) return true;
    const long size = sysconf(_SC_PAGESIZE);
    const std::uintptr_t page = size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    constexpr std::size_t samples = 64;
    std::size_t resident = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uintptr_t at = (start + bytes / samples * i) / page * page;
        unsigned char in_memory = 0;
        if (mincore(reinterpret_cast<void*>(at), page, &in_memory) != 0) return true;
        resident += in_memory & 1u;
    }
    return resident * 4 >= samples * 3;
#else
    (void)data;
    (void)bytes;
    return true;
#endif
}

// Bytes a member claims at once from a file that is not in memory (a run
// of blocks), and the most floats of slots a search keeps for such runs.
constexpr std::size_t cold_claim_bytes = std::size_t{32} << 20;
constexpr std::size_t cold_ring_floats = std::size_t{4} << 20;  // 16 MiB
// The span of blocks that concurrent faults may cover and still be read as
// one stream: the read-ahead window of the device measured on (read_ahead_kb
// 8192; at 1.5 MiB blocks, 4 threads stayed at the 1-thread speed, 6 fell to
// half and 8 to a third, with reads of 80-110 KiB).
constexpr std::size_t cold_stream_bytes = std::size_t{8} << 20;
// Files smaller than this are not checked: whatever their state, they are
// read in a few milliseconds.
constexpr std::size_t cold_check_bytes = std::size_t{256} << 20;

// Runs `tasks` tasks on `team` through `ring` slots; each member claims `run`
// consecutive tasks at a time (1 unless the data is read from the device,
// where long runs keep each thread's faults sequential for the read-ahead)
// and scores them in order. Any ring works (the lowest task not scored yet
// can always get its slot), but members only score at once while the ring
// holds about team_size * run tasks. score(member, task, slot)
// scores the task into the slot and returns false when the search stopped (it
// runs the check itself, on member 0, after each kernel call); admit(member,
// task, slot) admits the member's share of the slot. Member 0 runs the check
// after each task it admits and while it waits. Every member runs under
// `hook`; the first failure stops the others and is rethrown.
template <class Score, class Admit>
void run_block_pipeline(WorkerTeam& team, SearchStop& halt, const ThreadHook* hook,
                        std::uint64_t tasks, std::size_t ring, std::uint64_t run, Score&& score,
                        Admit&& admit) {
    if (tasks == 0) return;
    const std::size_t team_size = team.size();
    // scored[s]: 1 + the task slot s holds, once scored (0: none yet);
    // released[s]: members done admitting it (team_size: the slot is free).
    std::unique_ptr<std::atomic<std::uint64_t>[]> scored(new std::atomic<std::uint64_t>[ring]);
    std::unique_ptr<std::atomic<std::size_t>[]> released(new std::atomic<std::size_t>[ring]);
    for (std::size_t s = 0; s < ring; ++s) {
        scored[s].store(0, std::memory_order_relaxed);
        released[s].store(team_size, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> cursor{0};
    halt.check();
    team.run([&](std::size_t member) {
        try {
            run_in_hook(hook, [&] {
                std::uint64_t next = 0;  // the next task to admit
                std::uint64_t claim = 0;
                std::uint64_t run_end = 0;  // the end of the member's current run
                bool claimed = false;
                bool exhausted = false;
                unsigned idle = 0;
                while (next < tasks) {
                    if (halt.stopped()) return;
                    bool progress = false;
                    // Admission of this member's share, in task order.
                    for (;;) {
                        const std::size_t s = static_cast<std::size_t>(next % ring);
                        if (next >= tasks || scored[s].load(std::memory_order_acquire) != next + 1)
                            break;
                        admit(member, next, s);
                        released[s].fetch_add(1, std::memory_order_acq_rel);
                        ++next;
                        progress = true;
                        if (member == 0) halt.check();
                    }
                    // Scoring of the next task, once its slot is free.
                    if (!claimed && !exhausted) {
                        if (claim + 1 < run_end) {
                            ++claim;
                        } else {
                            claim = cursor.fetch_add(run, std::memory_order_relaxed);
                            run_end = std::min<std::uint64_t>(claim + run, tasks);
                        }
                        claimed = claim < tasks;
                        exhausted = !claimed;
                    }
                    if (claimed) {
                        const std::size_t s = static_cast<std::size_t>(claim % ring);
                        const bool free =
                            claim < ring ||
                            (scored[s].load(std::memory_order_acquire) == claim - ring + 1 &&
                             released[s].load(std::memory_order_acquire) == team_size);
                        if (free) {
                            released[s].store(0, std::memory_order_relaxed);
                            if (!score(member, claim, s)) return;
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
}

}  // namespace Quillmar
