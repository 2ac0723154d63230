// The HTTP client's transfer thread: one libcurl multi handle driven by one
// thread, which owns every curl handle. Other threads talk to it through a
// command queue and a wake-up; finished transfers resume their tasks through
// `Resume`, which posts to the task's own executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/suspend.hpp"

namespace corv::net_detail {

// The client's error number of a body past its cap (libcurl's
// CURLE_FILESIZE_EXCEEDED, which the engine gives for it).
inline constexpr int kBodyTooLarge = 63;

struct TransferOutcome {
    std::optional<NetError> error;
    ResponseHead head;
};

struct Transfer;

class TransferEngine {
    friend struct Transfer;
public:
    static Result<std::shared_ptr<TransferEngine>> start(ClientOptions options);
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    std::uint64_t new_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
    void submit(std::uint64_t id, Request request, std::shared_ptr<BodySink> sink, Resume<TransferOutcome> resume);
    // Drops the transfer wherever it stands and resumes its task aborted; a
    // transfer that already ended is left alone.
    void abort(std::uint64_t id);

    void attach(std::shared_ptr<TransferFeed> feed);
    void poke();
    // Drops the feed's transfers; with `detach`, forgets the feed too.
    void drop(std::shared_ptr<TransferFeed> feed, bool detach);
    std::chrono::nanoseconds transfer_time() const {
        return std::chrono::nanoseconds(busy_ns_.load(std::memory_order_relaxed));
    }

    const ClientOptions& options() const { return options_; }

    // Ends every transfer with an error and waits for the transfer thread;
    // later requests fail at once. The destructor does so too.
    void shut_down();

private:
    explicit TransferEngine(ClientOptions options);
    struct Command;

    void post(Command cmd);
    void run();
    void begin(std::unique_ptr<Transfer> t);
    void pull_feeds();
    void drop_feed(const std::shared_ptr<TransferFeed>& feed, bool detach);
    void configure_hop(Transfer& t);
    void on_done(Transfer& t, int curl_code);
    void follow_redirect(Transfer& t);
    void finish(Transfer& t, std::optional<TransferOutcome> outcome);
    long sweep();  // fails idle transfers; milliseconds until the next deadline, or -1
    void resume_ready();  // resumes the paused transfers whose sinks take more now
    void* take_easy();
    void give_back_easy(void* easy);

    ClientOptions options_;
    void* multi_ = nullptr;  // CURLM*: its connection pool and DNS cache serve every transfer
    void* share_ = nullptr;  // CURLSH*: TLS sessions, resumed across the transfers' handles
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<std::int64_t> busy_ns_{0};

    std::mutex mu_;
    std::deque<Command> inbox_;
    bool stopping_ = false;
    std::once_flag thread_ended_;

    // Touched by the transfer thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
    std::vector<void*> spare_easies_;
    std::vector<std::shared_ptr<TransferFeed>> feeds_;
    std::size_t next_feed_ = 0;  // the feed `pull_feeds` asks first (modulo their count): the one after the last that started
    std::size_t paused_ = 0;  // transfers paused for their sinks

    std::thread thread_;
};

}  // namespace corv::net_detail
