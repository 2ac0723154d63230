#include "tests/support/fake_server.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace corv::test {

using asio::ip::tcp;

namespace {

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Parks the session on a year-long timer, leaving its connection open and silent. Destroying the
// io_context in stop() is what ends it.
Task<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await timer.async_wait(asio::use_awaitable);
}

// Suspends only the calling session; the others keep running on the same thread.
Task<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

struct FakeServerAccess {
    static Task<void> session(FakeServer* server, tcp::socket socket);
    static Task<void> listen(FakeServer* server);
    // Writes one answer; false when the connection must end afterwards.
    static Task<bool> deliver(FakeServer* server, tcp::socket& socket, const Reply& reply, const std::string& method);
};

FakeServer::FakeServer() { listen_on(0); }

// Port 0 lets the system choose a free port; port_ then holds the real number, which start()
// passes back in to listen at the same address after a stop.
void FakeServer::listen_on(std::uint16_t port) {
    io_ = std::make_unique<asio::io_context>();
    acceptor_ = std::make_unique<tcp::acceptor>(*io_);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_->open(endpoint.protocol());
    // Must come before bind: it allows the same port to be bound again while old connections on it
    // are still in TIME_WAIT.
    acceptor_->set_option(tcp::acceptor::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_->local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when the io_context has no
    // work.
    asio::co_spawn(*io_, FakeServerAccess::listen(this), asio::detached);
    thread_ = std::thread([this] { io_->run(); });
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
    // Already stopped, so the destructor does nothing after an explicit stop().
    if (!io_) return;
    // A session waiting on a gate is parked on the gate's token, out of the
    // io_context's reach: it would outlive the server. Opening the gates
    // hands each one back to the io_context, whose end destroys it.
    std::vector<std::shared_ptr<Gate>> gates;
    {
        std::lock_guard l(mu_);
        gates.swap(gates_);
    }
    for (auto& gate : gates) gate->open();
    io_->stop();
    if (thread_.joinable()) thread_.join();
    acceptor_.reset();
    io_.reset();  // ends the sessions still pending (stalls, held answers)
}

// Does nothing while the server runs. After a stop, the earlier URLs work again, and the routes
// and the log are still there.
void FakeServer::start() {
    if (!io_) listen_on(port_);
}

std::string FakeServer::url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", port_, target); }

void FakeServer::on(std::string method, std::string target, Reply reply) {
    on_sequence(std::move(method), std::move(target), {std::move(reply)});
}

// Replaces an earlier route for the same method and target and starts again at the first reply. An
// empty list is answered with 404.
void FakeServer::on_sequence(std::string method, std::string target, std::vector<Reply> replies) {
    std::lock_guard l(mu_);
    routes_[{std::move(method), std::move(target)}] = Route{std::move(replies), 0, {}};
}

// The function runs on the server's thread, so it delays all other sessions until it returns.
void FakeServer::on_call(std::string method, std::string target, std::function<Reply(const LoggedRequest&)> fn) {
    std::lock_guard l(mu_);
    routes_[{std::move(method), std::move(target)}] = Route{{}, 0, std::move(fn)};
}

std::vector<LoggedRequest> FakeServer::requests() const {
    std::lock_guard l(mu_);
    return log_;
}

std::size_t FakeServer::count(std::string_view target) const {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) { return r.target == target; }));
}

// With five requests logged, 3 gives the targets at indexes 3 and 4; an index past the end gives
// an empty list.
std::vector<std::string> FakeServer::targets_since(std::size_t from) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < log_.size(); ++i) out.push_back(log_[i].target);
    return out;
}

// Here n is a total over the whole log, not a number of new requests. False means the guard ran
// out first.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::seconds guard) const {
    std::unique_lock l(mu_);
    return arrived_.wait_for(l, guard, [&] { return log_.size() >= n; });
}

void FakeServer::record(LoggedRequest request) {
    {
        std::lock_guard l(mu_);
        log_.push_back(std::move(request));
    }
    arrived_.notify_all();
}

// Matches method and target exactly, query string included. The last reply repeats: a route with
// replies A and B answers A, B, B and so on.
Reply FakeServer::pick(const LoggedRequest& request) {
    std::function<Reply(const LoggedRequest&)> fn;
    {
        std::lock_guard l(mu_);
        auto it = routes_.find({request.method, request.target});
        if (it == routes_.end()) return Reply::status_code(404, "no such route");
        Route& route = it->second;
        if (!route.fn) {
            if (route.replies.empty()) return Reply::status_code(404, "no reply");
            std::size_t i = std::min(route.next, route.replies.size() - 1);
            ++route.next;
            return route.replies[i];
        }
        // Copied so that it can be called after the lock is released: it may then use the server's
        // own methods that take mu_, and replacing the route cannot destroy it during the call.
        fn = route.fn;
    }
    return fn(request);
}

Task<void> FakeServerAccess::listen(FakeServer* server) {
    for (;;) {
        tcp::socket socket = co_await server->acceptor_->async_accept(asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        ++server->connections_;
        asio::co_spawn(*server->io_, session(server, std::move(socket)), asio::detached);
    }
}

Task<void> FakeServerAccess::session(FakeServer* server, tcp::socket socket) {
    asio::streambuf buffer;
    for (;;) {
        // The read may take in bytes beyond the blank line; they stay in the buffer for the body
        // or the next request. When the client closes the connection this throws, which ends the
        // session, and the detached spawn drops the exception.
        std::size_t head_len = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
        std::string head(static_cast<const char*>(buffer.data().data()), head_len);
        buffer.consume(head_len);

        LoggedRequest request;
        std::string_view rest(head);
        auto line_end = rest.find("\r\n");
        std::string_view first = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        request.method = std::string(first.substr(0, sp1));
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // characters from index 4.
        request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        while (!rest.empty()) {
            auto end = rest.find("\r\n");
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
        }
        std::size_t body_len = 0;
        if (auto cl = request.header("content-length")) body_len = std::stoul(std::string(*cl));
        // Part of the body may have arrived with the head: with 4 of 10 bytes buffered, only 6
        // more are read. Asking for all 10 would wait for bytes that never come.
        if (buffer.size() < body_len)
            co_await asio::async_read(socket, buffer, asio::transfer_exactly(body_len - buffer.size()),
                                      asio::use_awaitable);
        request.body.assign(static_cast<const char*>(buffer.data().data()), body_len);
        buffer.consume(body_len);

        Reply reply = server->pick(request);
        // The method and the close flag are taken now because the request is moved into the log
        // below.
        std::string method = request.method;
        bool client_closes = request.header("connection") && *request.header("connection") == "close";

        // Counts this request as in flight until its answer is finished, also when a write throws
        // or stop() destroys the session. A failed exchange reloads peak, so the loop ends once
        // the stored peak is at least now.
        struct InFlight {
            FakeServer* s;
            explicit InFlight(FakeServer* srv) : s(srv) {
                auto now = ++s->in_flight_;
                auto peak = s->peak_.load();
                while (now > peak && !s->peak_.compare_exchange_weak(peak, now)) {
                }
            }
            ~InFlight() { --s->in_flight_; }
        } counting(server);
        // Logged before the answer is written, so a test can wait for a request whose answer is
        // held or stalled.
        server->record(std::move(request));

        bool keep = co_await deliver(server, socket, reply, method);
        if (!keep || client_closes) break;
    }
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

// The socket, reply and method are references into the session's coroutine, which stays alive
// while it awaits this one.
Task<bool> FakeServerAccess::deliver(FakeServer* server, tcp::socket& socket, const Reply& reply, const std::string& method) {
    if (reply.stall_head) co_await forever();
    if (reply.hold) {
        {
            // Registered before the wait so that stop() can open the gate; the inner scope
            // releases mu_ before the coroutine suspends.
            std::lock_guard l(server->mu_);
            server->gates_.push_back(reply.hold);
        }
        co_await reply.hold->token_.cancelled();
    }

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        head += fmt::format("{}: {}\r\n", name, value);
        // A Content-Length given by the reply, in any letter case, suppresses the computed one, so
        // a test can announce a length that differs from the body.
        if (name.size() == 14 && std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            has_length = true;
    }
    if (reply.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!has_length && reply.status != 204 && reply.status != 304)
        head += fmt::format("Content-Length: {}\r\n", reply.body.size());
    if (reply.close) head += "Connection: close\r\n";
    head += "\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    // A HEAD answer carries the headers, the length included, but no body, so the cut, stall and
    // drip settings below do not apply.
    if (method == "HEAD") co_return !reply.close;
    if (reply.chunked) {
        const std::string size = fmt::format("{:x}\r\n", reply.body.size());
        // Sends the whole body as one chunk, repeat times; a 26-byte body has the size line "1a".
        // An empty body is skipped because a zero-sized chunk would end the answer early.
        for (std::size_t i = 0; i < reply.repeat && !reply.body.empty(); ++i) {
            std::array<asio::const_buffer, 3> chunk{asio::buffer(size), asio::buffer(reply.body), asio::buffer("\r\n", 2)};
            co_await asio::async_write(socket, chunk, asio::use_awaitable);
        }
        co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
        co_return !reply.close;
    }

    std::size_t send = reply.body.size();
    // The head has already announced its length, so a 100-byte body cut after 10 leaves the client
    // 90 bytes short. With both limits set, the smaller decides how much is sent.
    if (reply.cut_after) send = std::min(send, *reply.cut_after);
    if (reply.stall_after) send = std::min(send, *reply.stall_after);
    if (reply.drip.count() > 0) {
        for (std::size_t i = 0; i < send; ++i) {
            co_await asio::async_write(socket, asio::buffer(reply.body.data() + i, 1), asio::use_awaitable);
            // No pause follows the last byte: 5 bytes at 10 ms take 4 pauses, about 40 ms.
            if (i + 1 < send) co_await pause(reply.drip);
        }
    } else if (send > 0) {
        co_await asio::async_write(socket, asio::buffer(reply.body.data(), send), asio::use_awaitable);
    }
    if (reply.cut_after) {
        std::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        co_return false;
    }
    if (reply.stall_after) co_await forever();
    co_return !reply.close;
}

}  // namespace corv::test
