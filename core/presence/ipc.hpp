// The client side of Discord's local RPC transport: where the desktop client's
// Unix socket is looked for, opening a connection, and the frames exchanged in
// both directions. It knows nothing of activities; the presence task drives it
// and owns the one open connection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/local/stream_protocol.hpp>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::presence {

// The protocol's published numbering; any other number is refused on input.
enum class IpcOpcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// The largest payload accepted from Discord.
inline constexpr std::uint32_t kMaxIpcPayload = 65536;

// A failure of the transport. The kind matters to the presence task only for
// `InvalidInput` (Discord refused a command); otherwise it is for the log.
struct IpcError {
    enum class Kind { InvalidData, UnexpectedEof, ConnectionAborted, InvalidInput, TimedOut, NotOurs, Os };
    Kind kind = Kind::Os;
    std::string message;

    static IpcError os(const std::error_code& ec);
};

struct IpcFrame {
    IpcOpcode opcode = IpcOpcode::Frame;
    json::Value payload;
};

// A connected Unix-domain stream socket to the Discord client.
using IpcStream = asio::local::stream_protocol::socket;

// The candidate socket paths, in the order they are tried: for each base
// folder ($XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP where set, then /tmp; a base
// equal to the one just before it left out), the folder itself and the
// sandboxed clients' sub-folders, each with discord-ipc-0 to discord-ipc-9.
// Reads the environment at each call.
std::vector<std::filesystem::path> discord_ipc_paths();

// Connects to the first candidate that accepts, without blocking the runtime.
// A socket whose listening end belongs to another user is skipped: anyone
// can plant one in a shared temporary folder and read what we send. When all
// fail, the failure of the last candidate tried.
Task<Result<IpcStream, IpcError>> connect_discord();

// Opens connections for the presence task; the built-in one is `connect_discord`.
using DiscordConnector = std::function<Task<Result<IpcStream, IpcError>>()>;
DiscordConnector discord_connector();

// A JSON value as the protocol writes it: compact, object members in ascending
// byte order of their keys at every depth.
std::string compact_sorted(const json::Value& value);

// opcode (u32 LE), payload length (u32 LE), compact payload.
std::vector<std::uint8_t> encode_ipc_frame(IpcOpcode opcode, const json::Value& payload);

// Not a whole frame in the buffer yet.
struct NeedMore {};
using Decoded = std::variant<NeedMore, IpcFrame, IpcError>;

// One frame from the front of `buffer`, whose bytes are then removed; an
// oversized header is refused as soon as it is there. On an error the buffer
// is left as it is.
Decoded decode_ipc_frame(std::vector<std::uint8_t>& buffer);

// One open connection, owned by the presence task. Reads and writes never
// overlap. Dropping it closes the socket, which is how the launcher
// disconnects (no Close frame is sent).
class IpcConnection {
public:
    explicit IpcConnection(IpcStream stream) : stream_(std::move(stream)) {}

    // "1" for the first request on this connection, then "2", ...
    std::string next_nonce() { return std::to_string(++nonce_); }

    // Whether the buffer holds a whole frame, or a header that is already an error.
    bool frame_ready() const;
    // The next buffered frame that is not `Close` (a `Close` frame is the
    // connection-aborted error), or nullopt when more bytes are needed.
    std::optional<Result<IpcFrame, IpcError>> take_frame();
    // Reads once, at most 4096 bytes, and appends them to the buffer in the
    // same step, so abandoning the wait at any point loses nothing; the end of
    // the stream is the end-of-stream error.
    Task<Result<void, IpcError>> receive();
    // Writes every byte of the frame (flushing a socket is nothing).
    Task<Result<void, IpcError>> send(IpcOpcode opcode, const json::Value& payload);

private:
    IpcStream stream_;
    std::vector<std::uint8_t> buffer_;
    std::array<std::uint8_t, 4096> scratch_{};
    std::uint64_t nonce_ = 0;
};

// The next frame that is not `Close`.
Task<Result<IpcFrame, IpcError>> read_ipc_frame(IpcConnection& connection);
Task<Result<void, IpcError>> write_ipc_frame(IpcConnection& connection, IpcOpcode opcode, const json::Value& payload);
// The next frame that is not a `Ping`, answering each `Ping` with a `Pong`
// of the same payload on the way.
Task<Result<IpcFrame, IpcError>> read_ipc_reply(IpcConnection& connection);
// The first frame whose payload is an object with the string member "nonce"
// equal to `nonce`, answering pings and dropping every other frame. No limit
// of its own: the caller bounds the wait.
Task<Result<IpcFrame, IpcError>> await_ipc_reply(IpcConnection& connection, std::string nonce);

}  // namespace corv::presence
