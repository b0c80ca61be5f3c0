// Guarded reads of a mapping whose file shrinks under them: the pages lost
// read as zeros and the guard reports the fault; every bus error the guard
// does not cover still ends the process; signals that are not ours reach the
// handlers installed before and after ours, each once, in order. Cases that
// end a process run in a forked child.
#include <doctest/doctest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/mapped_reads.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A file of `pages` pages of 1.0f, mapped read-only; unmapped and removed at
// the end of the test.
struct MappedFile {
    explicit MappedFile(std::size_t pages)
        : length(pages * page),
          path(dir.write("pages.bin", std::vector<float>(length / sizeof(float), 1.0f))) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        REQUIRE(fd >= 0);
        void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        REQUIRE(view != MAP_FAILED);
        data = static_cast<const float*>(view);
    }
    ~MappedFile() { ::munmap(const_cast<float*>(data), length); }
    void shrink_to(std::size_t bytes) const { REQUIRE(::truncate(path.c_str(), bytes) == 0); }

    // Sum of the floats of [first, last) pages, read one by one.
    float sum(std::size_t first, std::size_t last) const {
        float total = 0.0f;
        const std::size_t per_page = page / sizeof(float);
        for (std::size_t i = first * per_page; i < last * per_page; ++i)
            total += static_cast<const volatile float*>(data)[i];
        return total;
    }

    TempDir dir;
    std::size_t length;
    std::string path;
    const float* data = nullptr;
};

// Runs `body` in a forked child and returns its wait status.
int in_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    REQUIRE(::waitpid(pid, &status, 0) == pid);
    return status;
}

bool killed_by_sigbus(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS; }

std::atomic<int> previous_calls{0}, later_calls{0};
struct sigaction later_previous;

// Keeps itself installed, like a handler that deals with the signal.
void previous_handler(int, siginfo_t*, void*) { ++previous_calls; }

// Restores the handler it replaced and raises the signal again, as Python's
// faulthandler does.
void later_handler(int sig) {
    ++later_calls;
    ::sigaction(sig, &later_previous, nullptr);
    ::raise(sig);
}

}  // namespace

TEST_CASE("a guard turns pages lost during its reads into zeros and reports it") {
    const float per_page = static_cast<float>(page / sizeof(float));
    MappedFile file(4);
    std::atomic<bool> patched{false};
    {
        MappedReadGuard guard(file.data, file.length, &patched);
        CHECK(file.sum(0, 2) == 2 * per_page);
        file.shrink_to(2 * page);
        CHECK(file.sum(0, 2) == 2 * per_page);
        CHECK_FALSE(guard.faulted());
        CHECK(file.sum(2, 4) == 0.0f);  // pages 2 and 3 are gone
        CHECK(guard.faulted());
        CHECK(patched.load());
    }
    // The patched pages stay: a later guard reads zeros without a fault.
    MappedReadGuard again(file.data, file.length);
    CHECK(file.sum(0, 4) == 2 * per_page);
    CHECK_FALSE(again.faulted());
}

TEST_CASE("one guard over several ranges patches the range that faulted, and only its flag") {
    const float per_page = static_cast<float>(page / sizeof(float));
    MappedFile first(2), second(3), third(2);
    std::atomic<bool> flags[3] = {false, false, false};
    const GuardedRange ranges[3] = {{first.data, first.length, &flags[0]},
                                    {second.data, second.length, &flags[1]},
                                    {third.data, third.length, &flags[2]}};
    MappedReadGuard guard(GuardedRanges{ranges, 3});
    second.shrink_to(page);
    CHECK(first.sum(0, 2) == 2 * per_page);
    CHECK(third.sum(0, 2) == 2 * per_page);
    CHECK_FALSE(guard.faulted());
    CHECK(second.sum(0, 3) == per_page);  // pages 1 and 2 read as zeros
    CHECK(guard.faulted());
    CHECK_FALSE(flags[0].load());
    CHECK(flags[1].load());
    CHECK_FALSE(flags[2].load());
    CHECK(third.sum(0, 2) == 2 * per_page);  // the ranges after it are untouched
}

TEST_CASE("guards are per thread and per range; a fault they do not cover ends the process") {
    const std::vector<std::pair<const char*, int>> cases = {
        {"no guard", 0},
        {"a guard over another range", 1},
        {"a guard over the range, on another thread", 2},
        {"a guard here (control)", 3}};
    for (const auto& [name, setup] : cases) {
        CAPTURE(name);
        MappedFile file(2);
        const int status = in_child([&] {
            std::mutex m;
            std::condition_variable cv;
            bool guarding = false, done = false;
            std::thread holder;
            std::unique_ptr<MappedReadGuard> guard;
            if (setup == 1) guard = std::make_unique<MappedReadGuard>(file.data, page);
            if (setup == 3) guard = std::make_unique<MappedReadGuard>(file.data, file.length);
            if (setup == 2) {
                holder = std::thread([&] {
                    MappedReadGuard theirs(file.data, file.length);
                    std::unique_lock<std::mutex> lock(m);
                    guarding = true;
                    cv.notify_all();
                    cv.wait(lock, [&] { return done; });
                });
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return guarding; });
            }
            file.shrink_to(page);
            const float lost = file.sum(1, 2);  // fatal unless guarded here
            if (setup == 2) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    done = true;
                }
                cv.notify_all();
                holder.join();
            }
            ::_exit(lost == 0.0f && guard != nullptr && guard->faulted() ? 0 : 1);
        });
        if (setup == 3) {
            CHECK(WIFEXITED(status));
            CHECK(WEXITSTATUS(status) == 0);
        } else {
            CHECK(killed_by_sigbus(status));
        }
    }
}

TEST_CASE("a foreign signal reaches the handlers installed before and after ours, each once") {
    MappedFile file(2);  // made here: the child ends with _exit, which removes nothing
    const int status = in_child([&] {
        struct sigaction action{};
        action.sa_sigaction = &previous_handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, nullptr);
        {
            MappedReadGuard guard(nullptr, 0);
        }  // ours goes in front of it

        struct sigaction later{};
        later.sa_handler = &later_handler;
        later.sa_flags = SA_NODEFER;
        sigemptyset(&later.sa_mask);
        ::sigaction(SIGBUS, &later, &later_previous);  // its previous is ours
        {
            MappedReadGuard guard(nullptr, 0);
        }  // ours goes back in front

        ::raise(SIGBUS);  // later, then previous
        const bool first = later_calls == 1 && previous_calls == 1;
        ::raise(SIGBUS);  // later removed itself: previous only
        const bool second = later_calls == 1 && previous_calls == 2;

        // Ours is still in front: a guarded fault is still recovered.
        MappedReadGuard guard(file.data, file.length);
        file.shrink_to(0);
        const bool recovered = file.sum(0, 2) == 0.0f && guard.faulted();
        ::_exit(first && second && recovered ? 0 : 10 + first + 2 * second + 4 * recovered);
    });
    CHECK(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
}
