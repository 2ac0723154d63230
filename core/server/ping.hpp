// The game's server-list ping: the status exchange of the Java Edition
// network protocol over TCP, which tells the front-end a mode server's game
// version, how many players are on it and the round-trip time.
//
// Everything read from the server is bounded: a packet is at most 2 MiB, and
// the caller limits the time of the whole exchange, so a hostile server can
// neither make the launcher allocate without end nor hold a command open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::server {

// The answer to the front-end.
struct ServerPing {
    std::uint32_t online = 0;
    std::uint32_t max = 0;
    std::uint32_t latencyMs = 0;
    std::string version;
    friend bool operator==(const ServerPing&, const ServerPing&) = default;
};

// The largest packet accepted from a server.
inline constexpr std::uint32_t kMaxPacketBytes = 2u * 1024 * 1024;

using Bytes = std::vector<std::uint8_t>;

// Appends the protocol's VarInt of the 32-bit pattern of `value` (negative
// values take five bytes).
void write_varint(Bytes& out, std::int32_t value);

// Reads a VarInt at `pos` inside a packet body, at most five bytes and never
// past its end, and moves `pos` behind it; `InvalidData` "varint too long"
// when no final byte comes in time.
Result<std::int32_t> read_varint(std::span<const std::uint8_t> body, std::size_t& pos);

// One packet to the wire: its length as a VarInt, then the body, written in full.
Task<Result<void, IoError>> write_packet(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> body);

// One packet from the wire: its body, which is 1 byte to 2 MiB ("bad packet
// length" otherwise); the connection ending early is an end-of-stream error.
Task<Result<Bytes, IoError>> read_packet(asio::ip::tcp::socket& socket);

// The handshake for `host` and `port` (protocol version -1, next state status).
Bytes handshake_body(const std::string& host, std::uint16_t port);

// One status exchange with the server: resolve, connect, handshake, status
// request, ping, pong. No time limit of its own. Network and framing failures
// are `Unreachable` "ping {host}:{port}: {cause}"; a status the launcher cannot
// read is `InvalidData`.
Task<Result<ServerPing>> ping_server(std::string host, std::uint16_t port);

// `ping_server` under a limit covering everything from name resolution to the
// pong; past it, `Unreachable` "ping {host}:{port} timed out" and the
// connection is closed.
Task<Result<ServerPing>> ping_server_within(std::string host, std::uint16_t port,
                                            std::chrono::steady_clock::duration limit);

}  // namespace corv::server

template <>
struct corv::json::Record<corv::server::ServerPing> {
    static constexpr std::string_view name = "ServerPing";
    static constexpr auto fields = std::make_tuple(required("online", &corv::server::ServerPing::online),
                                                   required("max", &corv::server::ServerPing::max),
                                                   required("latencyMs", &corv::server::ServerPing::latencyMs),
                                                   required("version", &corv::server::ServerPing::version));
};
