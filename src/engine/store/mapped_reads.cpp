#include "engine/store/mapped_reads.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace Quillmar {

// One registered guard. Slots are never freed: the signal handler walks the
// list without a lock, so a slot is reused by the next guard instead.
struct Slot {
    std::atomic<std::uintptr_t> owner{0};  // thread holding the slot, 0 when free
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::atomic<bool>*> patched{nullptr};
    // Several ranges guarded at once (begin and end unused then).
    std::atomic<const GuardedRange*> ranges{nullptr};
    std::atomic<std::size_t> range_count{0};
    std::atomic<bool> faulted{false};
    Slot* next = nullptr;  // written once, before the slot is published
};

namespace {

std::atomic<Slot*> slots{nullptr};
std::atomic<std::uintptr_t> page_size{0};

// The dispositions we were installed over, oldest first: chain[size - 1] is
// the one a foreign signal goes to first. A handler that another library
// installed over ours keeps ours as its "previous" and hands signals back to
// it; the handover record below then sends the next delivery on that thread
// one step further down, so each handler runs once, in the order in which
// they were installed, as they would without us.
constexpr int max_chain = 32;
struct sigaction chain[max_chain];
std::atomic<int> chain_size{0};
struct sigaction ours;  // our disposition as last installed
std::atomic_flag install_lock = ATOMIC_FLAG_INIT;

std::atomic<std::uintptr_t> handover_thread{0};
std::atomic<int> handover_next{0};

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(sizeof(pthread_t) == sizeof(std::uintptr_t));

// pthread_self() reads the thread register (glibc and musl), so it is safe
// in a signal handler although POSIX does not list it.
std::uintptr_t this_thread() noexcept {
    const pthread_t self = ::pthread_self();
    std::uintptr_t id;
    std::memcpy(&id, &self, sizeof id);
    return id;
}

void on_bus_error(int sig, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& action) noexcept {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_bus_error;
}

std::uintptr_t handler_address(const struct sigaction& action) noexcept {
    return (action.sa_flags & SA_SIGINFO) != 0
               ? reinterpret_cast<std::uintptr_t>(action.sa_sigaction)
               : reinterpret_cast<std::uintptr_t>(action.sa_handler);
}

bool same_disposition(const struct sigaction& a, const struct sigaction& b) noexcept {
    return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
           handler_address(a) == handler_address(b);
}

struct sigaction default_action() noexcept {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

// A bus error inside a range guarded on this thread: zero pages over the
// rest of the range, and the flags set. False when the fault is not ours.
bool recover(const siginfo_t* info) noexcept {
    // BUS_ADRERR: the kernel's code for a page past the end of a mapped file.
    // Sent signals carry si_code <= 0 and no address.
    if (info == nullptr || info->si_code != BUS_ADRERR) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t self = this_thread();
    const std::uintptr_t page = page_size.load();
    bool recovered = false;
    for (Slot* slot = slots.load(); slot != nullptr; slot = slot->next) {
        if (slot->owner.load() != self) continue;
        std::uintptr_t begin = slot->begin.load(), end = slot->end.load();
        std::atomic<bool>* patched = slot->patched.load();
        if (const GuardedRange* ranges = slot->ranges.load()) {
            const std::size_t count = slot->range_count.load();
            end = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const auto first = reinterpret_cast<std::uintptr_t>(ranges[i].begin);
                if (address >= first && address < first + ranges[i].length) {
                    begin = first;
                    end = first + ranges[i].length;
                    patched = ranges[i].patched;
                    break;
                }
            }
        }
        if (address < begin || address >= end) continue;
        // Flags first: a thread that reads the zero pages next sees them set.
        slot->faulted.store(true);
        if (patched != nullptr) patched->store(true);
        if (recovered) continue;
        // Every page that holds a byte of the range belongs to its mapping,
        // so whole pages up to the rounded end are ours to replace. mmap is
        // not on POSIX's list of async-signal-safe functions; on Linux it is
        // a plain system call, made here directly.
        const std::uintptr_t first = address & ~(page - 1);
        const std::uintptr_t last = (end + page - 1) & ~(page - 1);
        const long mapped = ::syscall(SYS_mmap, first, last - first, PROT_READ,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (mapped == -1) return false;  // no memory for the patch: the fault stays fatal
        recovered = true;
    }
    return recovered;
}

// Hands a signal that is not ours to the disposition that would receive it
// without us.
void pass_on(int sig, siginfo_t* info, void* context) noexcept {
    // A fault raised by the kernel for the current instruction repeats when
    // the handler returns; a sent signal does not.
    const bool fault = info != nullptr && info->si_code > 0;
    const std::uintptr_t self = this_thread();
    const int size = chain_size.load();
    int index = size - 1;
    if (handover_thread.load() == self) {
        index = handover_next.load();
        handover_thread.store(0);
    }
    const struct sigaction next = index >= 0 && index < size ? chain[index] : default_action();

    if ((next.sa_flags & SA_SIGINFO) == 0 &&
        (next.sa_handler == SIG_DFL || next.sa_handler == SIG_IGN)) {
        if (next.sa_handler == SIG_IGN && !fault) return;  // an ignored signal
        // The default action (also the kernel's answer to an ignored fault):
        // SIGBUS is blocked while this handler runs, so the repeated fault or
        // the raised signal arrives when it returns, and ends the process.
        const struct sigaction fatal = default_action();
        ::sigaction(sig, &fatal, nullptr);
        if (!fault) ::raise(sig);
        return;
    }

    // Call the handler with the signal's information, installed as it would
    // be without us, with its mask added (SA_NODEFER is not reproduced: a
    // signal it raises waits until we return, then goes where it sent it).
    const struct sigaction installed =
        (next.sa_flags & SA_RESETHAND) != 0 ? default_action() : next;
    ::sigaction(sig, &installed, nullptr);
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &next.sa_mask, &saved);
    if ((next.sa_flags & SA_SIGINFO) != 0) {
        next.sa_sigaction(sig, info, context);
    } else {
        next.sa_handler(sig);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    struct sigaction now;
    if (::sigaction(sig, nullptr, &now) != 0) return;
    if ((next.sa_flags & SA_RESETHAND) == 0 && same_disposition(now, next)) {
        // It dealt with the signal and stayed in place: ours goes back in front.
        ::sigaction(sig, &ours, nullptr);
        return;
    }
    // It removed itself: it is no longer one of the handlers to pass on to.
    if (index == size - 1) {
        int expected = size;
        chain_size.compare_exchange_strong(expected, size - 1);
    }
    if (is_ours(now)) {
        // It restored its own previous handler, ours, to pass the signal on:
        // the next delivery on this thread goes one step further down.
        handover_next.store(index - 1);
        handover_thread.store(self);
    }
    // Otherwise it installed another disposition, which takes the signal from
    // here as it would without us; the next guard puts ours back in front.
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (!recover(info)) pass_on(sig, info, context);
    errno = saved_errno;
}

}  // namespace

void install_mapped_read_handler() noexcept {
    struct sigaction current;
    if (::sigaction(SIGBUS, nullptr, &current) == 0 && is_ours(current)) return;
    while (install_lock.test_and_set(std::memory_order_acquire)) {
        // Held only for two system calls by a thread that found ours replaced.
    }
    if (page_size.load() == 0)
        page_size.store(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
    if (::sigaction(SIGBUS, nullptr, &current) == 0 && !is_ours(current)) {
        const int size = chain_size.load();
        // A handler that keeps reinstalling itself over ours is kept once.
        const bool known = size > 0 && same_disposition(chain[size - 1], current);
        if (known || size < max_chain) {
            if (!known) {
                chain[size] = current;
                chain_size.store(size + 1);
            }
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_sigaction = &on_bus_error;
            sigemptyset(&action.sa_mask);
            // SA_RESTART as the handler in front of which we stand chose it,
            // so system calls interrupted by a sent signal behave as before.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | (current.sa_flags & SA_RESTART);
            ours = action;
            handover_thread.store(0);
            ::sigaction(SIGBUS, &action, nullptr);
        }
        // With the chain full, the newcomer stays in front and faults in
        // guarded reads reach it first: as without the module.
    }
    install_lock.clear(std::memory_order_release);
}

namespace {

// A slot for this thread, registered in the list (nullptr without memory).
Slot* take_slot() noexcept {
    install_mapped_read_handler();
    const std::uintptr_t self = this_thread();
    Slot* slot = nullptr;
    for (Slot* s = slots.load(); s != nullptr && slot == nullptr; s = s->next) {
        std::uintptr_t free = 0;
        if (s->owner.compare_exchange_strong(free, self)) slot = s;
    }
    const bool fresh = slot == nullptr;
    if (fresh) {
        slot = new (std::nothrow) Slot;
        if (slot == nullptr) return nullptr;
        slot->owner.store(self);
    }
    // No fault of this thread can reach the handler while the fields are
    // set: it is not reading the range yet.
    slot->faulted.store(false);
    if (fresh) {
        slot->next = slots.load();
        while (!slots.compare_exchange_weak(slot->next, slot)) {
        }
    }
    return slot;
}

}  // namespace

MappedReadGuard::MappedReadGuard(const void* begin, std::size_t length,
                                 std::atomic<bool>* patched) noexcept
    : slot_(take_slot()) {
    if (slot_ == nullptr) return;
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    slot_->patched.store(patched);
    slot_->begin.store(first);
    slot_->end.store(first + length);
}

MappedReadGuard::MappedReadGuard(const GuardedRanges& ranges) noexcept : slot_(take_slot()) {
    if (slot_ == nullptr) return;
    slot_->range_count.store(ranges.count);
    slot_->ranges.store(ranges.ranges);
}

MappedReadGuard::~MappedReadGuard() {
    if (slot_ == nullptr) return;
    slot_->end.store(0);
    slot_->begin.store(0);
    slot_->ranges.store(nullptr);
    slot_->range_count.store(0);
    slot_->patched.store(nullptr);
    slot_->owner.store(0);
}

bool MappedReadGuard::faulted() const noexcept { return slot_ != nullptr && slot_->faulted.load(); }

}  // namespace Quillmar
