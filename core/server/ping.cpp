/*
 * Asks a server for its status over one TCP connection and measures the round trip of a small
 * packet on it. ping_server runs the steps in order: look up the host, connect, send the handshake
 * and the status request, read the status, then send a ping and wait for an answer. Packets go
 * through write_packet and read_packet, which handle the varint length in front of each body.
 * Input and output steps return an IoError, which ping_server turns into an unreachable error
 * naming host and port; ping_server_within puts one time limit on the whole run.
 */
#include "core/server/ping.hpp"

#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/failure.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/suspend.hpp"
#include "core/runtime/timer.hpp"

namespace corv::server {
namespace {

using asio::ip::tcp;
// Makes an awaited operation return its error code as the first tuple element instead of throwing
// it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What the status JSON holds for us; every other key (description, favicon,
// player sample, protocol number) is skipped.
struct StatusVersion {
    std::string name;
};
struct StatusPlayers {
    std::uint32_t online = 0;
    std::uint32_t max = 0;
};
// Both parts are optional, so a status that lacks them still counts as an answer.
struct StatusJson {
    std::optional<StatusVersion> version;
    std::optional<StatusPlayers> players;
};

}  // namespace
}  // namespace corv::server

// The specialisations have to stand outside corv::server and before parse_status uses them, which
// is why the namespaces are closed above and reopened below.
template <>
struct corv::json::Record<corv::server::StatusVersion> {
    static constexpr std::string_view name = "Version";
    static constexpr auto fields = std::make_tuple(required("name", &corv::server::StatusVersion::name));
};
template <>
struct corv::json::Record<corv::server::StatusPlayers> {
    static constexpr std::string_view name = "Players";
    static constexpr auto fields = std::make_tuple(required("online", &corv::server::StatusPlayers::online),
                                                   required("max", &corv::server::StatusPlayers::max));
};
template <>
struct corv::json::Record<corv::server::StatusJson> {
    static constexpr std::string_view name = "StatusJson";
    static constexpr auto fields = std::make_tuple(optional("version", &corv::server::StatusJson::version),
                                                   optional("players", &corv::server::StatusJson::players));
};

namespace corv::server {
namespace {

// The end of the stream gets a text of its own, system codes are passed on as errno values, and
// the rest keep their error code.
IoError stream_error(const std::error_code& ec) {
    if (ec == asio::error::eof) return IoError::other("unexpected end of stream");
    if (ec.category() == asio::system_category()) return IoError::from_errno(ec.value());
    return IoError::from_error_code(ec);
}

using Endpoints = std::vector<tcp::endpoint>;

// The system resolver runs on the blocking pool. The lookup owns copies of
// its inputs, so a ping that runs out of time leaves at once and a late
// lookup finishes unseen.
Task<Result<Endpoints, IoError>> resolve(const std::string& host, std::uint16_t port) {
    using R = Result<Endpoints, IoError>;
    auto pool = co_await blocking_executor();
    if (!pool) co_return IoError::other("no blocking pool on this task's runtime");
    co_return co_await suspend<R>(
        [&](Resume<R> resume) {
            asio::post(*pool, [host, port, resume] {
                // An exception must also end in a resume: if it left this handler, the waiting
                // coroutine would get no answer.
                try {
                    asio::io_context scratch;  // the resolver wants an executor; resolve() itself blocks
                    tcp::resolver resolver(scratch);
                    std::error_code ec;
                    auto found = resolver.resolve(host, std::to_string(port), ec);
                    if (ec) return resume(IoError::from_error_code(ec));
                    Endpoints out;
                    for (const auto& entry : found) out.push_back(entry.endpoint());
                    if (out.empty()) return resume(IoError::other("could not resolve to any address"));
                    resume(std::move(out));
                } catch (...) {
                    resume(IoError::other(exception_text(std::current_exception())));
                }
            });
        },
        [](const Resume<R>& resume) { resume.abort(); });
}

// The first address that accepts a connection, in the resolver's order.
Task<Result<tcp::socket, IoError>> connect_any(const Endpoints& endpoints) {
    auto executor = co_await asio::this_coro::executor;
    // Returned as it is when the list is empty; otherwise each failed attempt replaces it, so the
    // caller sees the error of the last address tried.
    IoError last = IoError::other("could not resolve to any address");
    for (const auto& endpoint : endpoints) {
        // A fresh socket for each address, so that no attempt starts from the state a failed
        // connect left behind.
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, kTuple);
        if (!ec) co_return std::move(socket);
        last = stream_error(ec);
    }
    co_return last;
}

CoreError unreachable(const std::string& host, std::uint16_t port, const IoError& cause) {
    return CoreError::unreachable(fmt::format("ping {}:{}: {}", host, port, cause.message()));
}

// The body is the packet id 0x00, a varint byte count and the JSON text. For 00 02 7B 7D the count
// is 2 and pos moves to 2, which leaves exactly the two bytes "{}". Bytes after the counted text
// are ignored.
Result<StatusJson> parse_status(const Bytes& body) {
    if (body.empty() || body[0] != 0x00) return CoreError::invalid_data("unexpected status packet");
    std::size_t pos = 1;
    auto length = read_varint(body, pos);
    if (!length) return std::move(length).error();
    // The subtraction cannot wrap, because read_varint never moves pos past the end of the body.
    if (*length < 0 || static_cast<std::uint64_t>(*length) > body.size() - pos)
        return CoreError::invalid_data("truncated status json");
    std::string_view text(reinterpret_cast<const char*>(body.data() + pos), static_cast<std::size_t>(*length));
    return json::from_text<StatusJson>(text);
}

// Drops fractions of a millisecond (12.9 ms gives 12) and clamps to the range of the result:
// negative becomes 0, too large becomes 4294967295.
std::uint32_t whole_ms_saturating(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms < 0) return 0;
    if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

// Writes seven bits per byte, lowest group first, with the high bit set while more follow: 300
// becomes AC 02.
void write_varint(Bytes& out, std::int32_t value) {
    // Unsigned, so the shift brings in zeros and the loop ends for negative values too: -1 takes
    // five bytes, FF FF FF FF 0F.
    auto bits = static_cast<std::uint32_t>(value);
    while (bits >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((bits & 0x7f) | 0x80));
        bits >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(bits));
}

// Reverses write_varint: AC 02 gives 0x2C + (2 << 7) = 300. pos ends just behind the last byte
// read, also on failure. A body that ends before the final byte gives the same error as five bytes
// that all announce another.
Result<std::int32_t> read_varint(std::span<const std::uint8_t> body, std::size_t& pos) {
    std::uint32_t value = 0;
    for (int i = 0; i < 5 && pos < body.size(); ++i) {
        std::uint8_t byte = body[pos++];
        value |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);  // bits past 32 fall off
        if ((byte & 0x80) == 0) return static_cast<std::int32_t>(value);
    }
    return CoreError::invalid_data("varint too long");
}

Task<Result<void, IoError>> write_packet(tcp::socket& socket, std::span<const std::uint8_t> body) {
    Bytes wire;
    // Five bytes are the longest length prefix write_varint produces.
    wire.reserve(body.size() + 5);
    write_varint(wire, static_cast<std::int32_t>(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
    // Prefix and body leave in one write; wire lives in the coroutine's frame, so the buffer stays
    // valid while the write is pending.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(wire), kTuple);
    if (ec) co_return stream_error(ec);
    co_return Result<void, IoError>();
}

// Reads the length one byte at a time, since its size is known only once a byte without the high
// bit arrives, and reading further would swallow part of the body.
Task<Result<Bytes, IoError>> read_packet(tcp::socket& socket) {
    std::uint32_t length = 0;
    for (int i = 0; i < 5; ++i) {
        std::uint8_t byte = 0;
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), kTuple);
        if (ec) co_return stream_error(ec);
        length |= static_cast<std::uint32_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) break;
    }
    // Checked before the buffer is allocated, so the number the peer sends cannot demand more than
    // kMaxPacketBytes. A zero length is refused because it leaves no room for a packet id.
    if (length == 0 || length > kMaxPacketBytes) co_return IoError::other("bad packet length");
    Bytes body(length);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(body), kTuple);
    if (ec) co_return stream_error(ec);
    co_return std::move(body);
}

// Puts the fields in the order the server reads them: packet id, protocol version, host, port,
// next state. The host's length counts bytes, not characters.
Bytes handshake_body(const std::string& host, std::uint16_t port) {
    Bytes body{0x00};
    write_varint(body, -1);  // no particular protocol version: any server answers the status
    write_varint(body, static_cast<std::int32_t>(host.size()));
    body.insert(body.end(), host.begin(), host.end());
    // High byte first: port 25565 is 0x63DD and goes out as 63 DD.
    body.push_back(static_cast<std::uint8_t>(port >> 8));
    body.push_back(static_cast<std::uint8_t>(port & 0xff));
    write_varint(body, 1);  // next state: status
    return body;
}

// Connection trouble at any step is reported as unreachable, while a status that cannot be read
// keeps the error from parse_status. The socket closes when the coroutine's frame goes, on each
// way out.
Task<Result<ServerPing>> ping_server(std::string host, std::uint16_t port) {
    auto endpoints = co_await resolve(host, port);
    if (!endpoints) co_return unreachable(host, port, endpoints.error());
    auto connected = co_await connect_any(*endpoints);
    if (!connected) co_return unreachable(host, port, connected.error());
    tcp::socket socket = std::move(*connected);
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // a ping of a few bytes should not wait for Nagle

    // The temporary body lives until the awaited write is done, so the span into it stays valid.
    if (auto sent = co_await write_packet(socket, handshake_body(host, port)); !sent)
        co_return unreachable(host, port, sent.error());
    const Bytes status_request{0x00};
    if (auto sent = co_await write_packet(socket, status_request); !sent)
        co_return unreachable(host, port, sent.error());

    auto response = co_await read_packet(socket);
    if (!response) co_return unreachable(host, port, response.error());
    auto status = parse_status(*response);
    if (!status) co_return std::move(status).error();

    const Bytes ping_request{0x01, 0, 0, 0, 0, 0, 0, 0, 0};  // the payload, a 64-bit zero, is not checked
    // Started only now, so the latency leaves out the lookup, the connection and the status
    // exchange.
    auto sent_at = std::chrono::steady_clock::now();
    if (auto sent = co_await write_packet(socket, ping_request); !sent)
        co_return unreachable(host, port, sent.error());
    // Any packet counts as the pong; its content is not looked at.
    if (auto pong = co_await read_packet(socket); !pong) co_return unreachable(host, port, pong.error());
    auto latency = std::chrono::steady_clock::now() - sent_at;

    ServerPing result;
    // Without players the counts keep the defaults of ServerPing.
    if (status->players) {
        result.online = status->players->online;
        result.max = status->players->max;
    }
    if (status->version) result.version = std::move(status->version->name);
    result.latencyMs = whole_ms_saturating(latency);
    co_return result;
}

// The limit covers the whole run, from the lookup to the last packet.
Task<Result<ServerPing>> ping_server_within(std::string host, std::uint16_t port,
                                            std::chrono::steady_clock::duration limit) {
    // host is copied, not moved, because the message below still needs it.
    auto done = co_await within(limit, ping_server(host, port));
    // An empty outcome means the time ran out; otherwise it holds the ping's own result, which may
    // itself be an error.
    if (!done) co_return CoreError::unreachable(fmt::format("ping {}:{} timed out", host, port));
    co_return std::move(*done);
}

}  // namespace corv::server
