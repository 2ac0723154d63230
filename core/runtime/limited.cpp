/*
 * Runs numbered jobs through worker coroutines on one strand that draw indexes from a shared
 * counter. A worker ends when the indexes run out or stop is cancelled, and its completion handler
 * publishes the count of ended workers. run_limited waits until that count reaches the number
 * started.
 */
#include "core/runtime/limited.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/runtime/watch.hpp"

namespace corv {
namespace {

struct Shared {
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t ended = 0;
    CancellationToken stop;
    std::function<Task<void>(std::size_t)> body;
    Watch<std::size_t> ended_watch{0};
};

Task<void> worker(std::shared_ptr<Shared> sh) {
    while (!sh->stop.is_cancelled() && sh->next < sh->count) {
        // Nothing suspends between the check and this increment, so two workers cannot take the
        // same index.
        std::size_t i = sh->next++;
        co_await sh->body(i);
    }
}

}  // namespace

Task<void> run_limited(std::size_t count, std::size_t limit, CancellationToken stop,
                       std::function<Task<void>(std::size_t)> body) {
    auto sh = std::make_shared<Shared>();
    sh->count = count;
    sh->stop = stop;
    sh->body = std::move(body);
    // A limit of 0 counts as 1; limit 8 with count 3 gives 3 workers, and count 0 gives none.
    const std::size_t workers = std::min(std::max<std::size_t>(limit, 1), count);
    if (workers == 0) co_return;

    auto rx = sh->ended_watch.subscribe();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    for (std::size_t w = 0; w < workers; ++w) {
        // The completion runs on the strand (the default executor of the
        // handler), like the workers themselves.
        asio::co_spawn(strand, worker(sh), [sh](std::exception_ptr e) {
            if (e) {
                log::error("corv_core::runtime", "limited task failed", {{"error", exception_text(e)}});
                // Keeps the other workers from taking further indexes; the exception is logged,
                // not passed to the caller.
                sh->stop.cancel();
            }
            sh->ended_watch.send(++sh->ended);
        });
    }
    try {
        while (rx.borrow() < workers) co_await rx.changed();
    } catch (...) {
        stop.cancel();
        throw;
    }
}

}  // namespace corv
