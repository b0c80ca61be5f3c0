// A fixed team of threads for one search: the calling thread is member 0 and
// n - 1 std::threads are started once, at construction. run(f) calls f(i) on
// every member i at the same time and returns when all have finished, so a
// search alternates parallel phases without starting threads per phase.
// Members never touch Python objects; the first exception thrown by any
// member is rethrown by run() on the calling thread after all have finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Quillmar {

class WorkerTeam {
public:
    explicit WorkerTeam(std::size_t members) {
        if (members == 0) members = 1;
        threads_.reserve(members - 1);
        try {
            for (std::size_t i = 1; i < members; ++i)
                threads_.emplace_back([this, i] { serve(i); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~WorkerTeam() { stop(); }
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    std::size_t size() const noexcept { return threads_.size() + 1; }

    // f(i) on every member i in [0, size()); blocks until all return.
    void run(const std::function<void(std::size_t)>& f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = &f;
            pending_ = threads_.size();
            error_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        std::exception_ptr mine;
        try {
            f(0);
        } catch (...) {
            mine = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
        task_ = nullptr;
        if (mine) std::rethrow_exception(mine);
        if (error_) std::rethrow_exception(error_);
    }

private:
    void serve(std::size_t index) {
        std::size_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* task = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                task = task_;
            }
            std::exception_ptr error;
            try {
                (*task)(index);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (error && !error_) error_ = error;
            if (--pending_ == 0) done_.notify_one();
        }
    }

    void stop() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t pending_ = 0;
    std::size_t generation_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
};

}  // namespace Quillmar
