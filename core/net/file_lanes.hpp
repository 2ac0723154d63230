// Work on files handed from one thread to the blocking pool: each file's
// steps run in order, one at a time, and the files of a batch share a few
// pool threads that stay awake while steps keep coming.
//
// Waking a sleeping pool thread costs the thread that posts a futex wake, and
// on a virtual machine an interrupt to another processor as well. Posting
// each file to the pool on its own woke a thread per file: on a batch of 4,000
// small files the transfer thread spent about a third of its time waking pool
// threads, and the batch took 1.6 times as long as a single thread that hashes
// as it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

namespace corv {

class FileLanes : public std::enable_shared_from_this<FileLanes> {
public:
    // Pool threads at work on the lanes at most. One works while steps come
    // in; another joins only when more lanes wait than threads work.
    static constexpr std::size_t kWorkers = 4;
    // How long a thread that ran out of steps keeps looking before it gives
    // its pool thread back. The files of a busy batch come less than this
    // apart (4,000 small files in about 0.45 s on eight transfers), so the
    // next one is picked up without a wake-up; an idle batch costs one
    // thread this long.
    static constexpr std::chrono::microseconds kLinger{200};

    // One file's steps.
    class Lane {
        friend class FileLanes;
        std::deque<std::function<void()>> steps_;  // under the lanes' lock
        bool queued_ = false;                      // in the ready list, or being worked
    };

    explicit FileLanes(asio::any_io_executor pool) : pool_(std::move(pool)) {}

    // From any thread: `step` runs on the pool after the steps posted to
    // `lane` before it.
    void post(const std::shared_ptr<Lane>& lane, std::function<void()> step);

private:
    void work();

    asio::any_io_executor pool_;
    std::mutex mu_;
    std::deque<std::shared_ptr<Lane>> ready_;
    std::size_t workers_ = 0;
    std::atomic<std::size_t> waiting_{0};  // ready_.size(), read without the lock while lingering
};

}  // namespace corv
