// The one shared HTTP client. A handle is cheap to copy and every copy shares
// the same transfer thread, connection pool (connections, DNS, TLS sessions)
// and settings.
//
// Transfers run on a dedicated thread (libcurl's multi interface); tasks wait
// for them parked, never holding a runtime thread. The body of a response goes
// to a `BodySink`, called on the transfer thread piece by piece, so a download
// is hashed and written as it arrives and is never held whole in memory.
//
// Settings: the launcher's user agent on every request; a connect time-out; a
// read time-out that is an inactivity limit, restarted whenever data arrives
// (a transfer that keeps delivering never times out, one silent for the limit
// fails); no overall time-out unless a request sets one; server certificates
// checked against the system's trust store; HTTP/2 where the server offers
// it. Redirects are followed up to a limit, never from https to http.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/version.hpp"

namespace corv {

struct ClientOptions {
    std::string user_agent = "CorvLauncher/" + std::string(kLauncherVersion);
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds read_timeout{60'000};
    unsigned max_redirects = 10;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header; names compare without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // beyond the user agent
    std::optional<std::string> body;
    // Overall limit of this request, redirects included; none by default.
    std::optional<std::chrono::milliseconds> timeout;
    // The most body the request takes: a longer one (or a longer declared
    // Content-Length) drops the transfer as it arrives and the request fails
    // with `body_too_large`. Every request whose body is kept or read back
    // whole names the cap of its kind of document.
    std::optional<std::uint64_t> max_body;

    static Request get(std::string url);
    static Request post(std::string url, std::string body, std::string content_type);
};

struct ResponseHead {
    std::uint16_t status = 0;
    Headers headers;
    std::string url;  // the address that answered, after redirects

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
    bool success() const { return status >= 200 && status <= 299; }
};

struct Response : ResponseHead {
    std::string body;
};

// Receives one response, on the transfer thread. Keep the work per call short
// and never block on a task.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The final head (redirects already followed). False: the body is not
    // read and the transfer ends there.
    virtual bool on_head(const ResponseHead& head) = 0;
    // One piece of the body. False stops the transfer; the sink keeps its
    // own reason.
    virtual bool on_data(const char* data, std::size_t len) = 0;
    // Whether the sink takes more body now. When it does not, the transfer
    // pauses (no read time-out runs meanwhile) and the transfer thread asks
    // again whenever it is poked: a sink that says no must see to a `poke`
    // once it takes more.
    virtual bool ready() const { return true; }
};

// Transfers that the transfer thread pulls for itself: whenever one of a
// feed's transfers ends (and whenever the feed is poked), the thread asks
// `next` again and starts what it gives at once, so a freed slot is refilled
// without a trip through the task runtime. Both calls run on the transfer
// thread: keep them short, never wait on a task.
// How a transfer of a feed ended: the head, a failure, or nothing when the
// transfer was dropped (`abort_feed`, `detach`).
using TransferEnd = std::optional<Result<ResponseHead>>;

class TransferFeed {
public:
    struct Start {
        std::uint64_t tag = 0;  // the feed's own name for the transfer, given back to `ended`
        Request request;
        std::shared_ptr<BodySink> sink;
    };
    virtual ~TransferFeed() = default;
    // The next transfer to start, or nullopt when none may start now.
    virtual std::optional<Start> next() = 0;
    // A transfer of the feed ended, as `HttpClient::stream` would give it.
    // The client no longer holds its sink.
    virtual void ended(std::uint64_t tag, TransferEnd outcome) = 0;
};

namespace net_detail {
class TransferEngine;
}

class HttpClient {
public:
    // Starts the transfer thread. The process-wide TLS set-up happens once,
    // on the first client.
    static Result<HttpClient> build(ClientOptions options = {});

    // One request; the body goes to `sink`. Gives the final head when the
    // body was read to its end or the sink declined it; `Network` when the
    // request could not be sent or the answer not received in full (time-outs
    // and refused redirects included).
    Task<Result<ResponseHead>> stream(Request request, std::shared_ptr<BodySink> sink) const;

    // One request with the body kept in memory, at most `max_body` bytes of
    // it (the cap of the document's kind).
    Task<Result<Response>> send(Request request, std::uint64_t max_body) const;

    const ClientOptions& options() const;

    // Lets the transfer thread pull from `feed` (see `TransferFeed`) until
    // `detach`. `poke` makes it ask again; `abort_feed` drops the transfers
    // the feed runs, and `detach` does so too and stops asking.
    void attach(std::shared_ptr<TransferFeed> feed) const;
    void poke() const;
    void abort_feed(const std::shared_ptr<TransferFeed>& feed) const;
    void detach(const std::shared_ptr<TransferFeed>& feed) const;

    // The summed lifetime of every transfer so far: its growth over an
    // interval, divided by the interval, is the mean number in flight.
    std::chrono::nanoseconds transfer_time() const;

    // Ends every transfer of this client and of its copies with a `Network`
    // error and stops its thread; later requests fail at once. Called before
    // the runtime its tasks run on goes: a task parked on a transfer may hold
    // a copy of the client, which then never ends on its own.
    void shut_down() const;

private:
    explicit HttpClient(std::shared_ptr<net_detail::TransferEngine> e) : engine_(std::move(e)) {}
    std::shared_ptr<net_detail::TransferEngine> engine_;
};

// `HttpStatus` for an answer, with the address that answered.
CoreError http_status_error(const ResponseHead& head);

// The failure of a request whose body went past its `max_body`: `Network`
// naming the address asked for and the cap. Not worth another attempt.
CoreError body_too_large(std::string_view url, std::uint64_t cap);
bool is_body_too_large(const CoreError& error);

// A size as the messages and the README give it: "16 MiB", "64 KiB" or "n bytes".
std::string size_text(std::uint64_t bytes);

}  // namespace corv
