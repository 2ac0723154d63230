// FakeServer: a scripted HTTP/1.1 server on 127.0.0.1, on a free port, with
// real sockets, for tests of everything that talks HTTP (downloads, game
// metadata, Fabric, Modrinth, Microsoft sign-in, the network's API).
//
//   FakeServer server;
//   server.on("GET", "/a.json", Reply::ok(R"({"x":1})"));            // every request
//   server.on_sequence("GET", "/f", {Reply::status(503), Reply::ok("data")});  // one each, last repeats
//   server.on_call("POST", "/token", [](const LoggedRequest& r) {     // computed per request
//       return Reply::ok(r.body); });
//   client.get(server.url("/a.json"));
//   server.requests();          // the log: method, target, headers, body, in arrival order
//   server.count("/f");         // requests for one target
//   server.targets_since(n);    // targets of the requests after the first n
//   server.peak_in_flight();    // most requests being answered at the same moment
//   server.connections();       // connections accepted so far
//   server.wait_for_requests(9);  // blocks the test thread until 9 have arrived
//
// Routes match method and target (path with query) exactly; anything else is
// answered 404. A `Reply` has a status, headers and a body, and a delivery
// shape:
//   hold         a Gate; the answer waits until the test opens it
//   stall_head   the answer never comes (until the server is destroyed)
//   cut_after    the full Content-Length is declared, only n body bytes are
//                sent, then the connection is closed (a truncated body)
//   stall_after  n body bytes are sent, then silence, connection kept open
//   drip         the body goes one byte at a time with this pause between
//   close        "Connection: close" and the connection is closed afterwards
//   chunked      no Content-Length: the body goes `repeat` times over, each
//                time as one chunk of "Transfer-Encoding: chunked", so the
//                client learns its length only as it arrives (a big body
//                costs the server one copy of `body`)
// Reply::redirect(status, location) builds a redirect; Content-Length is added
// unless the reply sets one itself. Connections are kept alive otherwise.
//
// A request counts as in flight from the moment it has been read in full until
// its answer has been written (or its connection died).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/net/http_client.hpp"
#include "core/runtime/cancellation.hpp"

namespace corv::test {

struct FakeServerAccess;

// Holds answers back until the test opens it; opening is final.
class Gate {
public:
    void open() { token_.cancel(); }
    bool is_open() const { return token_.is_cancelled(); }

private:
    friend struct FakeServerAccess;
    CancellationToken token_;
};

struct Reply {
    int status = 200;
    Headers headers;
    std::string body;

    std::shared_ptr<Gate> hold;
    bool stall_head = false;
    std::optional<std::size_t> cut_after;
    std::optional<std::size_t> stall_after;
    std::chrono::milliseconds drip{0};
    bool close = false;
    bool chunked = false;
    std::size_t repeat = 1;

    static Reply ok(std::string body) {
        Reply r;
        r.body = std::move(body);
        return r;
    }
    static Reply status_code(int status, std::string body = {}) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply redirect(int status, std::string location) {
        Reply r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
    static Reply streamed(std::string body, std::size_t repeat) {
        Reply r;
        r.body = std::move(body);
        r.chunked = true;
        r.repeat = repeat;
        return r;
    }
    Reply header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
};

struct LoggedRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Goes from the network, as a server that is down: its connections are
    // closed, and new ones refused, until `start` listens again on the same
    // port. The routes and the log stay.
    void stop();
    void start();
    // "http://127.0.0.1:<port>" followed by `target` (which starts with "/").
    std::string url(std::string_view target) const;

    void on(std::string method, std::string target, Reply reply);
    void on_sequence(std::string method, std::string target, std::vector<Reply> replies);
    void on_call(std::string method, std::string target, std::function<Reply(const LoggedRequest&)> fn);

    std::vector<LoggedRequest> requests() const;
    std::size_t count(std::string_view target) const;
    // The targets of the requests logged from index `from` on, in arrival order.
    std::vector<std::string> targets_since(std::size_t from) const;
    std::size_t in_flight() const { return in_flight_.load(); }
    std::size_t peak_in_flight() const { return peak_.load(); }
    std::size_t connections() const { return connections_.load(); }
    // Waits until at least `n` requests have arrived; false if `guard` passed
    // first (a hang guard for a broken test, not a timing assertion).
    bool wait_for_requests(std::size_t n, std::chrono::seconds guard = std::chrono::seconds(30)) const;

private:
    struct Route {
        std::vector<Reply> replies;  // used in turn, the last one repeats
        std::size_t next = 0;
        std::function<Reply(const LoggedRequest&)> fn;
    };
    friend struct FakeServerAccess;

    void listen_on(std::uint16_t port);
    Reply pick(const LoggedRequest& request);
    void record(LoggedRequest request);

    // Members below the io_context must outlive it: its destruction ends the
    // pending sessions, which still count themselves out.
    mutable std::mutex mu_;
    mutable std::condition_variable arrived_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<LoggedRequest> log_;
    // Gates answers have waited on: opened when the server goes, so that no
    // session stays parked on a gate the test never opened.
    std::vector<std::shared_ptr<Gate>> gates_;
    std::atomic<std::size_t> in_flight_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::size_t> connections_{0};

    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace corv::test
