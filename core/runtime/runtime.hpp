// The asynchronous runtime: one io_context run by a few worker threads for
// tasks, and a separate pool of threads for blocking file work.
//
// There is no global runtime. The program builds one `Runtime` and passes it
// to what starts tasks; code running inside a task finds the blocking pool of
// its own runtime through the task's executor (`blocking_executor`), so core
// operations need no runtime argument.
//
// Every task runs on a strand of its own: its steps never run concurrently
// with each other, which the cancellation machinery relies on. Start tasks with
// `spawn` or `block_on`, not with a bare co_spawn on the io_context.
//
// Lifetime: the Runtime must outlive everything that can resume a task on it
// (HTTP clients with transfers in flight, tokens being cancelled): destroy it
// last.
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "core/runtime/task.hpp"

namespace corv {

struct RuntimeOptions {
    unsigned worker_threads = 0;    // 0: the machine's cores, kept between 2 and 4
    // Enough for the eight file operations of an install's transfers, the
    // flushes behind its batches (one each) and its stages' own file work
    // beside them.
    unsigned blocking_threads = 16;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A new strand on the io_context: the executor of one task.
    asio::any_io_executor new_strand();
    asio::io_context& io_context() { return io_; }
    unsigned worker_threads() const { return static_cast<unsigned>(threads_.size()); }

    // Starts a detached task; an exception escaping it is logged with `name`.
    void spawn(Task<void> task, std::string name);

    // Runs a task and waits for its result from a thread outside the runtime
    // (program start-up, tests). Calling it from a runtime thread deadlocks.
    template <class T>
    T block_on(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(new_strand(), std::move(task), asio::use_future).get();
        } else {
            // co_spawn needs a default-constructible result; optional always is.
            auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
            return std::move(*asio::co_spawn(new_strand(), wrapped(std::move(task)), asio::use_future).get());
        }
    }

    // Stops the worker threads and the blocking pool and waits for them;
    // pending tasks are destroyed with the runtime. Called by the destructor.
    void shutdown();

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// The blocking pool of the runtime whose executor runs the calling task, or
// nullopt for a task on an executor without one (a bare io_context).
Task<std::optional<asio::thread_pool::executor_type>> blocking_executor();

}  // namespace corv
