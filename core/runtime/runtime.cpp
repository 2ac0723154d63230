#include "core/runtime/runtime.hpp"

#include <algorithm>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>

#include "core/failure.hpp"
#include "core/log.hpp"

namespace corv {
namespace {

// Ties an io_context to the blocking pool of its runtime, so that a task can
// find the pool from its own executor.
class BlockingPoolService : public asio::execution_context::service {
public:
    using key_type = BlockingPoolService;
    static inline asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& ctx) : service(ctx) {}
    BlockingPoolService(asio::execution_context& ctx, asio::thread_pool& pool) : service(ctx), pool_(&pool) {}

    asio::thread_pool* pool() const { return pool_; }

private:
    void shutdown() override {}
    asio::thread_pool* pool_ = nullptr;
};

unsigned default_workers() {
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp(hw, 2u, 4u);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, options.blocking_threads)) {
    asio::make_service<BlockingPoolService>(io_, blocking_);
    unsigned n = options.worker_threads ? options.worker_threads : default_workers();
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    // The io_context is stopped first, so no new file work arrives; work in
    // progress finishes and its results are dropped with the pending tasks.
    blocking_.stop();
    blocking_.join();
}

asio::any_io_executor Runtime::new_strand() { return asio::make_strand(io_); }

void Runtime::spawn(Task<void> task, std::string name) {
    asio::co_spawn(new_strand(), std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) log::error("corv_core::runtime", "task failed", {{"task", name}, {"error", exception_text(e)}});
    });
}

Task<std::optional<asio::thread_pool::executor_type>> blocking_executor() {
    auto ex = co_await asio::this_coro::executor;
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<BlockingPoolService>(ctx)) co_return std::nullopt;
    auto* pool = asio::use_service<BlockingPoolService>(ctx).pool();
    if (!pool) co_return std::nullopt;
    co_return pool->get_executor();
}

}  // namespace corv
