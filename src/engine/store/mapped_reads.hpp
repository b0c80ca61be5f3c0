// Reads of a file mapping that survive the file shrinking under them.
//
// When another process truncates a mapped file, a read of a page past the new
// end raises SIGBUS, which by default ends the process. A MappedReadGuard
// marks this thread's reads of one mapped range: while it lives, a bus error
// on this thread at an address inside the range is recovered. The signal
// handler maps anonymous zero pages over the range from the faulting page to
// its end (MAP_FIXED), sets the guard's flag (and the caller's `patched` flag
// if given), and returns; the read goes on over zeros and finishes normally.
// Afterwards the caller asks faulted() and throws from ordinary code. Nothing
// jumps across frames.
//
// Every other SIGBUS (another thread, another address, a signal sent with
// kill or raise, a fault code other than an address error) is passed on to
// the disposition that was installed before ours, as if the module were not
// loaded: SIG_DFL ends the process with SIGBUS, SIG_IGN ignores a sent signal,
// and a handler is called with the signal's information. Another library may
// install its own handler over ours (Python's faulthandler, pytest); each
// guard's constructor checks that ours is still installed and reinstalls it
// over the newcomer, which then becomes the first handler we pass signals on
// to. That costs one sigaction call per guard.
//
// The patched pages stay in the mapping: its data is no longer the file's.
// The mapping's owner must remember that (the `patched` flag) and must not
// unmap the range while a guard over it is alive.
#pragma once

#include <atomic>
#include <cstddef>

namespace Quillmar {

// A mapped range as a guard needs it: what the owner of a mapping hands to
// code that reads it on threads of its own.
struct GuardedRange {
    const void* begin = nullptr;
    std::size_t length = 0;
    std::atomic<bool>* patched = nullptr;
};

// Several such ranges, for one guard over all of them.
struct GuardedRanges {
    const GuardedRange* ranges = nullptr;
    std::size_t count = 0;
};

class MappedReadGuard {
public:
    // Guards this thread's reads of [begin, begin + length), which must lie
    // inside one mapping. `patched`, when given, is set together with the
    // guard's own flag when a fault is recovered. Never fails: if the guard
    // cannot be registered (no memory), faults stay unrecovered, as without it.
    MappedReadGuard(const void* begin, std::size_t length,
                    std::atomic<bool>* patched = nullptr) noexcept;
    explicit MappedReadGuard(const GuardedRange& range) noexcept
        : MappedReadGuard(range.begin, range.length, range.patched) {}
    // Guards this thread's reads of every range of ranges.ranges[0 .. count-1] (each
    // inside one mapping) with one registration, whatever the count: the
    // array must outlive the guard. A fault patches the range that holds it.
    explicit MappedReadGuard(const GuardedRanges& ranges) noexcept;
    ~MappedReadGuard();

    MappedReadGuard(const MappedReadGuard&) = delete;
    MappedReadGuard& operator=(const MappedReadGuard&) = delete;

    // True once a bus error in the range was recovered on this guard.
    bool faulted() const noexcept;

private:
    struct Slot* slot_;
};

// Installs the bus-error handler if it is not the current disposition of
// SIGBUS (first use, or another handler was installed over it since). Every
// guard does this on construction; exposed for tests.
void install_mapped_read_handler() noexcept;

}  // namespace Quillmar
