/*
 * Finds and opens the Discord client's Unix socket, then turns JSON payloads into length-prefixed
 * frames and back. connect_discord walks the candidate paths and gives a stream, which the caller
 * wraps in an IpcConnection. Incoming bytes are collected in that connection's buffer by `receive`
 * and cut into frames by `take_frame`; the free functions below loop over those two, adding the
 * answers to pings and the matching of nonces. Failures travel as IpcError values through every
 * layer.
 */
#include "core/presence/ipc.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"

namespace corv::presence {
namespace {

// Makes an asio operation give its error code as the first element of a tuple instead of throwing,
// so each call site checks `ec`.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Local = asio::local::stream_protocol;

// A sockaddr_un holds 108 bytes of path, the last one for the terminating zero.
constexpr std::size_t kMaxSocketPath = 107;

// The empty first entry stands for the base folder itself, which is therefore tried before its
// sub-folders.
constexpr std::array<std::string_view, 6> kSubFolders = {
    "", "app/com.discordapp.Discord", "app/com.discordapp.DiscordCanary", "snap.discord", "snap.discord-canary",
    ".flatpak/dev.vencord.Vesktop/xdg-run",
};

// A path's components, as a path comparison sees them: repeated and trailing
// separators and "." steps (other than a leading one) make no difference.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    // The root is kept as a component of its own, so "/tmp" and "tmp" stay different.
    if (!path.empty() && path.front() == '/') out.emplace_back("/");
    std::size_t start = 0;
    // A trailing separator leaves start equal to the size, which gives one last empty part that is
    // dropped below. "/tmp/./a//" comes out as "/", "tmp", "a".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        bool leading = out.empty();
        if (!part.empty() && (part != "." || leading)) out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
    // Each byte is widened before the shift: left as a promoted int, a top byte of 0x80 or more
    // would be shifted into the sign bit. The bytes 2c 01 00 00 read as 300.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_sorted(json::Writer& w, const json::Value& v) {
    if (v.is_array()) {
        w.begin_array();
        for (const auto& e : v.as_array()) write_sorted(w, e);
        w.end_array();
        return;
    }
    if (!v.is_object()) {
        w.value(v);
        return;
    }
    // Sorts pointers, so no member is copied; they stay valid because `v` is not changed during
    // the call. Recursion through arrays and members applies the order at every depth.
    std::vector<const json::Value::Member*> members;
    for (const auto& m : v.as_object()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* m : members) {
        w.key(m->first);
        write_sorted(w, m->second);
    }
    w.end_object();
}

IpcError invalid_data(std::string text) { return IpcError{IpcError::Kind::InvalidData, std::move(text)}; }

// The listening end of a Discord socket must belong to us: the credentials
// the kernel recorded when its owner started listening.
Result<void, IpcError> check_peer_is_us(IpcStream& socket, const std::filesystem::path& path) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return IpcError::os(std::error_code(errno, std::system_category()));
    // Only an exact match with our effective user passes, so a socket served by root is refused
    // for an ordinary user too.
    if (peer.uid != geteuid())
        return IpcError{IpcError::Kind::NotOurs,
                        fmt::format("{} belongs to another user (uid {})", path.string(), peer.uid)};
    return {};
}

}  // namespace

IpcError IpcError::os(const std::error_code& ec) {
    // End of file is asio's own code and not a system error number, so it gets its own kind and
    // text here instead of falling through to the last line.
    if (ec == asio::error::eof) return IpcError{Kind::UnexpectedEof, "Discord closed the connection"};
    // These categories carry errno values, so the number is worth logging, as in "Connection
    // refused (os error 111)" on Linux.
    if (ec.category() == asio::system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category())
        return IpcError{Kind::Os, fmt::format("{} (os error {})", ec.message(), ec.value())};
    return IpcError{Kind::Os, ec.message()};
}

std::vector<std::filesystem::path> discord_ipc_paths() {
    std::vector<std::string> bases;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"})
        if (const char* value = std::getenv(name)) bases.emplace_back(value);
    // Added without a condition, so the list of bases is never empty.
    bases.emplace_back("/tmp");
    // Only neighbours are compared: the same folder further down the list stays.
    std::vector<std::string> kept;
    // With XDG_RUNTIME_DIR=/run/user/1000, TMPDIR=/tmp and TMP=/tmp/, the bases kept are
    // /run/user/1000 and /tmp: "/tmp/" and the final "/tmp" each equal the last one kept.
    for (auto& base : bases)
        if (kept.empty() || components(kept.back()) != components(base)) kept.push_back(std::move(base));

    std::vector<std::filesystem::path> out;
    // Six sub-folders times ten numbers make 60 paths for each base, so two bases give 120.
    out.reserve(kept.size() * kSubFolders.size() * 10);
    for (const auto& base : kept)
        for (std::string_view sub : kSubFolders)
            for (int n = 0; n <= 9; ++n) {
                std::filesystem::path p(base);
                if (!sub.empty()) p /= std::string(sub);
                out.push_back(p / fmt::format("discord-ipc-{}", n));
            }
    return out;
}

Task<Result<IpcStream, IpcError>> connect_discord() {
    auto executor = co_await asio::this_coro::executor;
    IpcError last{IpcError::Kind::Os, "no candidate socket"};
    for (const auto& path : discord_ipc_paths()) {
        const std::string text = path.string();
        // A path of 107 bytes still fits. A longer one must not reach the endpoint constructor,
        // which throws for it and would end the search instead of moving on.
        if (text.size() > kMaxSocketPath) {
            last = IpcError{IpcError::Kind::InvalidInput, fmt::format("path too long for a socket address: {}", text)};
            continue;
        }
        // Each candidate gets a fresh socket; one that fails is closed by its destructor when the
        // loop continues.
        IpcStream socket(executor);
        auto [ec] = co_await socket.async_connect(Local::endpoint(text), kTuple);
        if (ec) {
            last = IpcError::os(ec);
            continue;
        }
        // The peer's credentials exist only once connected, so the check comes after the connect,
        // but before the stream is handed out and anything is written to it.
        if (auto ours = check_peer_is_us(socket, path); !ours) {
            last = ours.error();
            continue;
        }
        co_return std::move(socket);
    }
    co_return last;
}

DiscordConnector discord_connector() {
    return [] { return connect_discord(); };
}

std::string compact_sorted(const json::Value& value) {
    json::Writer w(false);
    write_sorted(w, value);
    return w.take();
}

std::vector<std::uint8_t> encode_ipc_frame(IpcOpcode opcode, const json::Value& payload) {
    // The text is made first because its size goes into the header. The length counts the payload
    // alone: a Frame holding {} is 01 00 00 00, 02 00 00 00 and the two braces, ten bytes in all.
    std::string text = compact_sorted(payload);
    std::vector<std::uint8_t> out;
    out.reserve(8 + text.size());
    put_u32_le(out, static_cast<std::uint32_t>(opcode));
    put_u32_le(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Decoded decode_ipc_frame(std::vector<std::uint8_t>& buffer) {
    if (buffer.size() < 8) return NeedMore{};
    std::uint32_t opcode = read_u32_le(buffer.data());
    std::uint32_t length = read_u32_le(buffer.data() + 4);
    // Tested before waiting for the payload, so the buffer never has to grow to a length the other
    // side made up: 65536 passes, 65537 is refused.
    if (length > kMaxIpcPayload) return invalid_data(fmt::format("frame of {} bytes", length));
    if (buffer.size() - 8 < length) return NeedMore{};
    // An unknown opcode is reported only once its whole payload has arrived; until then the answer
    // is NeedMore.
    if (opcode > static_cast<std::uint32_t>(IpcOpcode::Pong)) return invalid_data(fmt::format("opcode {}", opcode));
    std::string_view text(reinterpret_cast<const char*>(buffer.data() + 8), length);
    auto parsed = json::parse(text);
    if (auto* err = std::get_if<json::Error>(&parsed)) return invalid_data(fmt::format("frame JSON: {}", err->text()));
    IpcFrame frame{static_cast<IpcOpcode>(opcode), std::get<json::Value>(std::move(parsed))};
    // Must come after the parse, because `text` points into the buffer. Bytes of a following frame
    // move to the front for the next call.
    buffer.erase(buffer.begin(), buffer.begin() + 8 + length);
    return frame;
}

bool IpcConnection::frame_ready() const {
    if (buffer_.size() < 8) return false;
    std::uint32_t length = read_u32_le(buffer_.data() + 4);
    // Must agree with the size tests in decode_ipc_frame. An oversized length counts as ready so
    // that the caller goes on to take_frame and gets the error instead of waiting for more bytes.
    return length > kMaxIpcPayload || buffer_.size() - 8 >= length;
}

std::optional<Result<IpcFrame, IpcError>> IpcConnection::take_frame() {
    Decoded decoded = decode_ipc_frame(buffer_);
    if (std::holds_alternative<NeedMore>(decoded)) return std::nullopt;
    if (auto* err = std::get_if<IpcError>(&decoded)) return Result<IpcFrame, IpcError>(std::move(*err));
    auto& frame = std::get<IpcFrame>(decoded);
    // The Close frame has already left the buffer here; its payload survives only in the error
    // text.
    if (frame.opcode == IpcOpcode::Close)
        return Result<IpcFrame, IpcError>(IpcError{IpcError::Kind::ConnectionAborted,
                                                   fmt::format("Discord closed the connection: {}",
                                                               compact_sorted(frame.payload))});
    return Result<IpcFrame, IpcError>(std::move(frame));
}

Task<Result<void, IpcError>> IpcConnection::receive() {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch_), kTuple);
    if (ec) co_return IpcError::os(ec);
    buffer_.insert(buffer_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return Result<void, IpcError>();
}

Task<Result<void, IpcError>> IpcConnection::send(IpcOpcode opcode, const json::Value& payload) {
    // asio::buffer does not copy, so the bytes live in this coroutine until the write ends. If the
    // write is abandoned halfway, Discord may hold part of a frame, and the connection can't be
    // used again.
    auto bytes = encode_ipc_frame(opcode, payload);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kTuple);
    if (ec) co_return IpcError::os(ec);
    co_return Result<void, IpcError>();
}

Task<Result<IpcFrame, IpcError>> read_ipc_frame(IpcConnection& connection) {
    for (;;) {
        // The buffer is tried before the socket, since one read may have brought several frames;
        // reading first could wait for bytes that are already here.
        if (auto frame = connection.take_frame()) co_return std::move(*frame);
        auto received = co_await connection.receive();
        if (!received) co_return std::move(received).error();
    }
}

Task<Result<void, IpcError>> write_ipc_frame(IpcConnection& connection, IpcOpcode opcode,
                                             const json::Value& payload) {
    co_return co_await connection.send(opcode, payload);
}

namespace {

// The next frame that is not a ping; each ping on the way is answered.
Task<Result<IpcFrame, IpcError>> next_non_ping(IpcConnection& connection) {
    for (;;) {
        auto frame = co_await read_ipc_frame(connection);
        // The error test comes first because `frame->opcode` may be read only on success.
        if (!frame || frame->opcode != IpcOpcode::Ping) co_return std::move(frame);
        auto pong = co_await write_ipc_frame(connection, IpcOpcode::Pong, frame->payload);
        if (!pong) co_return std::move(pong).error();
    }
}

}  // namespace

Task<Result<IpcFrame, IpcError>> read_ipc_reply(IpcConnection& connection) {
    co_return co_await next_non_ping(connection);
}

Task<Result<IpcFrame, IpcError>> await_ipc_reply(IpcConnection& connection, std::string nonce) {
    for (;;) {
        auto frame = co_await next_non_ping(connection);
        if (!frame) co_return std::move(frame);
        const json::Value* got = frame->payload.find("nonce");
        // A frame without a nonce, or with another request's nonce, is dropped and the loop reads
        // on.
        if (got && got->is_string() && got->as_string() == nonce) co_return std::move(frame);
    }
}

}  // namespace corv::presence
