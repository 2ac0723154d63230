// The Discord IPC transport: frame decoding and encoding, the candidate
// socket paths, and reading over a real Unix socket pair (partial frames,
// several frames in one read, pings answered, replies matched by nonce).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "core/json/json.hpp"
#include "core/presence/ipc.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/discord_ipc.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::presence {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::IpcEnvironment;
using test::ipc_frame;

// Flattens the three possible decode outcomes into one string, so a table row can state its
// expectation as text. Going through compact_sorted makes the result independent of the key order
// in the payload.
std::string describe(const Decoded& d) {
    if (std::holds_alternative<NeedMore>(d)) return "need more";
    if (auto* e = std::get_if<IpcError>(&d)) return "error: " + e->message;
    const auto& f = std::get<IpcFrame>(d);
    return "frame " + std::to_string(static_cast<int>(f.opcode)) + " " + compact_sorted(f.payload);
}

// The rows fix the order of the checks: the 8-byte header first, then the announced length against
// the 65536 limit, then the wait for the whole payload, and only then the opcode and the JSON.
// That is why opcode 5 still waits while its two payload bytes are missing, yet 65537 fails on the
// header alone.
TEST(IpcFrames, DecodingChecksInOrder) {
    Bytes ten = ipc_frame(1, R"({"a":12345})");
    ASSERT_EQ(ten.size(), 8u + 11u);
    Bytes nine_of_ten = ten;
    nine_of_ten.pop_back();
    struct Case {
        const char* name;
        Bytes buffer;
        std::string expected;
        std::size_t left;  // bytes in the buffer afterwards
    };
    // The third argument of ipc_frame sets the announced length apart from the bytes that follow,
    // so those rows hold a bare 8-byte header. Only a decoded frame is taken out of the buffer:
    // after an error the bytes stay, 8 + 2 = 10 for opcode 5 and 8 + 5 = 13 for the broken JSON.
    const Case cases[] = {
        {"seven bytes", Bytes(7, 0), "need more", 7},
        {"payload one byte short", nine_of_ten, "need more", nine_of_ten.size()},
        {"whole frame", ten, R"(frame 1 {"a":12345})", 0},
        {"65537 announced, nothing else", ipc_frame(1, "", 65537), "error: frame of 65537 bytes", 8},
        {"65536 announced, waits", ipc_frame(1, "", 65536), "need more", 8},
        {"opcode 5 without its payload waits", ipc_frame(5, "", 2), "need more", 8},
        {"opcode 5 whole", ipc_frame(5, "{}"), "error: opcode 5", 10},
        {"payload not JSON", ipc_frame(1, "{nope"), "error: frame JSON: ", 13},
        {"Close is a frame here", ipc_frame(2, R"({"code":1000})"), R"(frame 2 {"code":1000})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.buffer;
        std::string got = describe(decode_ipc_frame(buffer));
        // A prefix is enough because the JSON row leaves open what the parser says after "frame
        // JSON: ".
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
        EXPECT_EQ(buffer.size(), c.left);
    }

    // A frame of exactly 65536 payload bytes is accepted.
    std::string big = "\"" + std::string(65534, 'x') + "\"";
    // 65534 letters and the two quotes make exactly 65536 bytes, the largest length that passes;
    // one more is the refused 65537 above.
    Bytes full = ipc_frame(3, big);
    EXPECT_TRUE(describe(decode_ipc_frame(full)).starts_with("frame 3 \"xxx"));
}

// The input has unsorted keys at the top, in nested objects and in an object inside an array, so
// sorting just the outer level would fail. Comparing whole frames also checks the opcode and the
// length in the header.
TEST(IpcFrames, EncodingIsCompactWithSortedKeysAtEveryDepth) {
    auto parsed = json::parse(R"({"nonce":"1","cmd":"SET_ACTIVITY","args":{"pid":7,"activity":{"type":0,"b":[{"z":1,"a":2}]}}})");
    const auto& value = std::get<json::Value>(parsed);
    const std::string text = R"({"args":{"activity":{"b":[{"a":2,"z":1}],"type":0},"pid":7},"cmd":"SET_ACTIVITY","nonce":"1"})";
    EXPECT_EQ(encode_ipc_frame(IpcOpcode::Frame, value), ipc_frame(1, text));
    // A pong of an empty object: 04 00 00 00, 02 00 00 00, "{}".
    EXPECT_EQ(encode_ipc_frame(IpcOpcode::Pong, json::Value::object()), (Bytes{4, 0, 0, 0, 2, 0, 0, 0, '{', '}'}));
}

TEST(IpcPaths, CandidatesFollowTheBasesAndSubFolders) {
    {
        IpcEnvironment env({{"XDG_RUNTIME_DIR", "/run/user/1000"}});
        auto paths = discord_ipc_paths();
        // Two bases, the runtime folder and then /tmp, each give 60 paths: the base itself and
        // five sub-folders, with sockets 0 to 9 in each. The socket number runs fastest, so index
        // 10 is already the next sub-folder.
        ASSERT_EQ(paths.size(), 120u);
        EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-0");
        EXPECT_EQ(paths[9], "/run/user/1000/discord-ipc-9");
        EXPECT_EQ(paths[10], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
        EXPECT_EQ(paths[59], "/run/user/1000/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-9");
        EXPECT_EQ(paths[60], "/tmp/discord-ipc-0");
        EXPECT_EQ(paths[119], "/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-9");
    }
    {
        IpcEnvironment env({{"TMPDIR", "/tmp/"}});
        EXPECT_EQ(discord_ipc_paths().size(), 60u) << "/tmp/ and /tmp are one folder";
    }
    {
        // Only neighbours are compared.
        IpcEnvironment env({{"XDG_RUNTIME_DIR", "/tmp"}, {"TMPDIR", "/var/tmp"}, {"TMP", "/var//tmp/."}, {"TEMP", "/tmp"}});
        auto paths = discord_ipc_paths();
        // The bases in order are /tmp, /var/tmp, /var//tmp/., /tmp and the closing /tmp. The
        // second /var/tmp spelling and the last /tmp equal their neighbour and drop out, which
        // leaves three bases of 60. The first /tmp stays although it comes back later.
        ASSERT_EQ(paths.size(), 180u);
        EXPECT_EQ(paths[0], "/tmp/discord-ipc-0");
        EXPECT_EQ(paths[60], "/var/tmp/discord-ipc-0");
        EXPECT_EQ(paths[120], "/tmp/discord-ipc-0");
    }
}

// Needs a machine where nothing listens on a candidate socket below /tmp, since those paths are
// tried too.
TEST(IpcConnect, WithNoSocketTheLastCandidatesFailureIsReported) {
    test::TempDir dir("corv-ipc");
    IpcEnvironment env({{"XDG_RUNTIME_DIR", dir.path().string()}});
    auto paths = discord_ipc_paths();
    ASSERT_EQ(paths.back(), "/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-9");
    Runtime runtime;
    auto connected = runtime.block_on(connect_discord());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "No such file or directory (os error 2)");
}

TEST(IpcConnect, CandidatesTooLongForASocketAddressArePassedOver) {
    // The folder alone is 125 characters, more than the 108 bytes a Unix socket address holds on
    // Linux, so no candidate below it can fit.
    std::string deep = "/tmp/" + std::string(120, 'd');
    IpcEnvironment env({{"XDG_RUNTIME_DIR", deep}, {"TMPDIR", deep}});
    // Candidates too long for a socket address are passed over; the last
    // base, /tmp, is short and its failure is the one reported.
    Runtime runtime;
    auto connected = runtime.block_on(connect_discord());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message, "No such file or directory (os error 2)");
}

// A connection over a real socket pair; the test writes Discord's side.
class IpcConnectionTest : public ::testing::Test {
protected:
    IpcConnectionTest() : ours(runtime.io_context()), theirs(runtime.io_context()) {
        asio::local::connect_pair(ours, theirs);
    }
    void send_theirs(const Bytes& bytes) { asio::write(theirs, asio::buffer(bytes)); }
    // Blocks until exactly n bytes have come, so asking for more than the connection wrote would
    // hang the test.
    Bytes read_theirs(std::size_t n) {
        Bytes out(n);
        asio::read(theirs, asio::buffer(out));
        return out;
    }

    // Declared before the streams because both are built on its io_context, and members are
    // destroyed in reverse order, so the streams go first.
    Runtime runtime;
    IpcStream ours;
    IpcStream theirs;
};

TEST_F(IpcConnectionTest, FramesArriveWholeWhateverTheReadsAndCloseEndsTheConnection) {
    IpcConnection connection(std::move(ours));
    // Two frames and the start of a third in one write; the rest later.
    Bytes first = ipc_frame(1, R"({"evt":"A"})");
    Bytes second = ipc_frame(1, R"({"evt":"B"})");
    Bytes third = ipc_frame(2, R"({"code":1000,"message":"x"})");
    Bytes burst = first;
    burst.insert(burst.end(), second.begin(), second.end());
    // Five bytes end inside the third frame's 8-byte header, so not even its length is known yet.
    burst.insert(burst.end(), third.begin(), third.begin() + 5);
    send_theirs(burst);

    auto a = runtime.block_on(read_ipc_frame(connection));
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(compact_sorted(a->payload), R"({"evt":"A"})");
    // Nothing new was written since the first read, so this frame has to come from bytes the
    // connection kept.
    auto b = runtime.block_on(read_ipc_frame(connection));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(compact_sorted(b->payload), R"({"evt":"B"})");

    send_theirs(Bytes(third.begin() + 5, third.end()));
    // The decoder hands out opcode 2 as an ordinary frame; read_ipc_frame is what turns it into an
    // error that carries the payload.
    auto closed = runtime.block_on(read_ipc_frame(connection));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind, IpcError::Kind::ConnectionAborted);
    EXPECT_EQ(closed.error().message, R"(Discord closed the connection: {"code":1000,"message":"x"})");

    // With the Close frame consumed and no bytes left over, the next read meets the end of the
    // stream, which has its own kind and a message without payload.
    theirs.close();
    auto ended = runtime.block_on(read_ipc_frame(connection));
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, IpcError::Kind::UnexpectedEof);
    EXPECT_EQ(ended.error().message, "Discord closed the connection");
}

TEST_F(IpcConnectionTest, AReplyIsMatchedByItsNonceTextAndPingsOnTheWayAreAnswered) {
    IpcConnection connection(std::move(ours));
    EXPECT_EQ(connection.next_nonce(), "1");
    EXPECT_EQ(connection.next_nonce(), "2");
    EXPECT_EQ(connection.next_nonce(), "3");
    Bytes script;
    // Before the real reply come a ping, another nonce, the number 3 instead of the text "3", no
    // nonce, an array holding both words, and a second ping. Accepting a wrong one would show up
    // in the payload compared below.
    for (const auto& f : {ipc_frame(3, "{}"), ipc_frame(1, R"({"nonce":"2","evt":"ERROR"})"),
                          ipc_frame(1, R"({"nonce":3,"evt":"ERROR"})"), ipc_frame(1, R"({"evt":"ERROR"})"),
                          ipc_frame(1, R"(["nonce","3"])"), ipc_frame(3, R"({"p":[1]})"),
                          ipc_frame(1, R"({"nonce":"3","evt":null})")})
        script.insert(script.end(), f.begin(), f.end());
    send_theirs(script);

    auto reply = runtime.block_on(await_ipc_reply(connection, "3"));
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(compact_sorted(reply->payload), R"({"evt":null,"nonce":"3"})");
    // Each ping was answered with a pong carrying its payload, and nothing else was written.
    EXPECT_EQ(read_theirs(10), (Bytes{4, 0, 0, 0, 2, 0, 0, 0, '{', '}'}));
    EXPECT_EQ(read_theirs(8 + 9), ipc_frame(4, R"({"p":[1]})"));
    // Without this the read for a surplus byte would block forever. The would_block result also
    // tells an idle open connection from a closed one.
    theirs.non_blocking(true);
    std::uint8_t extra = 0;
    std::error_code ec;
    EXPECT_EQ(theirs.read_some(asio::buffer(&extra, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(IpcConnectionTest, AnOversizedHeaderFailsWithoutWaitingForItsPayload) {
    IpcConnection connection(std::move(ours));
    // Only the header is sent, announcing 2147483647 bytes, so a reader that waited for the
    // payload before checking the limit would never return.
    send_theirs(ipc_frame(1, "", 0x7fffffff));
    auto got = runtime.block_on(read_ipc_reply(connection));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, IpcError::Kind::InvalidData);
    EXPECT_EQ(got.error().message, "frame of 2147483647 bytes");
}

}  // namespace
}  // namespace corv::presence
