// The server-list ping against a raw TCP fake of a game server on loopback,
// written from the protocol's byte layout: what the launcher sends, and what
// it makes of good, slow, oversized and malformed answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/server/ping.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using server::Bytes;
using test::eventually;

Bytes varint(std::int32_t v) {
    Bytes out;
    server::write_varint(out, v);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A packet on the wire: length, then the body.
Bytes packet(const Bytes& body) { return cat({varint(static_cast<std::int32_t>(body.size())), body}); }

// The status response carrying `json`.
Bytes status(const std::string& json) {
    return packet(cat({{0x00}, varint(static_cast<std::int32_t>(json.size())), text(json)}));
}

const Bytes kPong = packet({0x01, 0, 0, 0, 0, 0, 0, 0, 0});

// What the fake does once it has read the handshake and the status request:
// the bytes it answers with, then (when `pong` is set) the bytes it answers
// the ping with. Without a pong it stays silent, or hangs up with `close`.
struct Script {
    Bytes answer;
    std::optional<Bytes> pong;
    bool close_after_answer = false;
};

// A game server on 127.0.0.1 that reads what the launcher sends and answers
// from a script, one connection at a time.
class FakeGameServer {
public:
    explicit FakeGameServer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeGameServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    // Everything the launcher sent on the last connection.
    Bytes received() const {
        std::lock_guard l(mu_);
        return received_;
    }
    // The launcher closed the last connection.
    bool hung_up() const { return hung_up_; }
    // A connection of the launcher is still open: waiting to be accepted, or
    // accepted and not yet closed by the launcher.
    bool holds_a_connection() const {
        if (open_) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    // Reads until `want` bytes in all have come, or the peer is gone.
    bool read_until(int c, std::size_t want) {
        while (received().size() < want) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) == 0) {
                if (stop_) return false;
                continue;
            }
            std::uint8_t buf[4096];
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return false;
            std::lock_guard l(mu_);
            received_.insert(received_.end(), buf, buf + n);
        }
        return true;
    }
    void write_all(int c, const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void serve() {
        while (!stop_) {
            // Marked open before it leaves the backlog, so that it always counts somewhere.
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            open_ = true;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                open_ = false;
                return;
            }
            {
                std::lock_guard l(mu_);
                received_.clear();
            }
            hung_up_ = false;
            // Handshake and status request: each packet's length tells how much follows.
            std::size_t first = 0;
            bool ok = read_until(c, 1);
            if (ok) first = 1 + received()[0];
            if (ok) ok = read_until(c, first + 2);
            if (ok) write_all(c, script_.answer);
            if (ok && script_.close_after_answer) {
                ::shutdown(c, SHUT_WR);  // the launcher reads the end of the stream
                ok = false;
            }
            if (ok && script_.pong && read_until(c, first + 2 + 10)) write_all(c, *script_.pong);
            // Wait for the launcher to hang up (or the test to end).
            while (!stop_ && read_until(c, received().size() + 1)) {
            }
            hung_up_ = !stop_;
            ::close(c);
            open_ = false;
        }
    }

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_up_{false};
    std::atomic<bool> open_{false};
    mutable std::mutex mu_;
    Bytes received_;
};

class PingTest : public ::testing::Test {
protected:
    Result<server::ServerPing> ping(const FakeGameServer& fake, std::chrono::milliseconds limit = 10s) {
        return runtime.block_on(server::ping_server_within("127.0.0.1", fake.port(), limit));
    }
    Runtime runtime;
};

TEST(PingWire, HandshakeBytesFollowTheProtocolLayout) {
    EXPECT_EQ(packet(server::handshake_body("a.b", 25565)),
              (Bytes{0x0d, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x03, 0x61, 0x2e, 0x62, 0x63, 0xdd, 0x01}));
    EXPECT_EQ(varint(0), Bytes{0x00});
    EXPECT_EQ(varint(127), Bytes{0x7f});
    EXPECT_EQ(varint(128), (Bytes{0x80, 0x01}));
    EXPECT_EQ(varint(2097152), (Bytes{0x80, 0x80, 0x80, 0x01}));
    EXPECT_EQ(varint(-1), (Bytes{0xff, 0xff, 0xff, 0xff, 0x0f}));

    struct Case {
        Bytes body;
        std::optional<std::int32_t> value;
        std::size_t end;
    };
    const Case cases[] = {
        {{0x05, 0xaa}, 5, 1},
        {{0xff, 0xff, 0xff, 0xff, 0x0f}, -1, 5},
        {{0xff, 0xff, 0xff, 0xff, 0x7f}, -1, 5},  // bits beyond 32 fall off
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt, 5},  // no final byte within five
        {{0x80, 0x80}, std::nullopt, 2},                          // the body ends first
        {{}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        auto got = server::read_varint(c.body, pos);
        ASSERT_EQ(got.ok(), c.value.has_value());
        if (c.value) EXPECT_EQ(*got, *c.value);
        else EXPECT_EQ(got.error().message(), "invalid data: varint too long");
        EXPECT_EQ(pos, c.end);
    }
}

TEST_F(PingTest, AGoodAnswerGivesCountsVersionAndLatency) {
    FakeGameServer fake({status(R"({"version":{"name":"1.21.1","protocol":767},)"
                                R"("players":{"online":12,"max":200,"sample":[{"name":"x","id":"y"}]},)"
                                R"("description":{"text":"Corvath"},"favicon":"data:image/png;base64,AA=="})"),
                         kPong});
    auto got = ping(fake);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->online, 12u);
    EXPECT_EQ(got->max, 200u);
    EXPECT_EQ(got->version, "1.21.1");
    EXPECT_LT(got->latencyMs, 1000u);
    EXPECT_EQ(json::to_compact(server::ServerPing{12, 200, 3, "1.21.1"}),
              R"({"online":12,"max":200,"latencyMs":3,"version":"1.21.1"})");

    // What the server saw: handshake, status request, ping, nothing more.
    Bytes expected = cat({packet(server::handshake_body("127.0.0.1", fake.port())), {0x01, 0x00},
                          {0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}});
    EXPECT_TRUE(eventually([&] { return fake.hung_up(); }));
    EXPECT_EQ(fake.received(), expected);
}

TEST_F(PingTest, AnswersTheLauncherReadsOrRefuses) {
    // A status of exactly 2 MiB (the largest packet accepted), padded in the description.
    std::string big_json = R"({"players":{"online":1,"max":2},"description":")";
    const std::size_t overhead = 1 + 3 + big_json.size() + 2;  // id, string length (3 bytes), closing quote and brace
    big_json += std::string(server::kMaxPacketBytes - overhead, 'x') + "\"}";
    Bytes big = status(big_json);

    Bytes empty_status_json = status("{}");
    struct Case {
        const char* name;
        Script script;
        std::string code;     // empty: success
        std::string message;  // the error message, or the version on success
    };
    const std::string at = "ping 127.0.0.1:{}: ";
    const std::vector<Case> cases = {
        {"no version, no players", {status("{}"), kPong}, "", ""},
        {"status of exactly 2 MiB", {big, kPong}, "", ""},
        {"pong of another id and content", {status("{}"), packet({0x7a, 1, 2, 3})}, "", ""},
        {"length 0", {{0x00}}, "network", at + "bad packet length"},
        {"length over 2 MiB", {varint(server::kMaxPacketBytes + 1)}, "network", at + "bad packet length"},
        {"length varint of five bytes over 32 bits", {{0xff, 0xff, 0xff, 0xff, 0xff}}, "network",
         at + "bad packet length"},
        {"status shorter than announced, then hang-up", {cat({varint(10), {0x00, 0x05}}), std::nullopt, true},
         "network", at + "unexpected end of stream"},
        {"hang-up instead of a pong", {status("{}"), std::nullopt, true}, "network", at + "unexpected end of stream"},
        {"not packet 0x00", {packet({0x01, 0x02, '{', '}'})}, "invalid_data", "unexpected status packet"},
        {"unterminated string length", {packet({0x00, 0x80, 0x80, 0x80, 0x80, 0x80})}, "invalid_data",
         "varint too long"},
        {"string length beyond the body", {packet(cat({{0x00}, varint(3), text("{}")}))}, "invalid_data",
         "truncated status json"},
        {"negative string length", {packet(cat({{0x00}, varint(-2), text("{}")}))}, "invalid_data",
         "truncated status json"},
        {"non-numeric player count", {status(R"({"players":{"online":"12","max":20}})")}, "invalid_data",
         "invalid type: string \"12\", expected u32 at line 1 column 25"},
        {"negative player count", {status(R"({"players":{"online":-1,"max":20}})")}, "invalid_data",
         "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {"version without name", {status(R"({"version":{"protocol":767}})")}, "invalid_data",
         "missing field `name` at line 1 column 27"},
        {"garbage instead of JSON", {status("\x89PNG\r\n")}, "invalid_data", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGameServer fake(c.script);
        auto got = ping(fake);
        if (c.code.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            continue;
        }
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().code(), c.code);
        if (c.code == "network") {
            EXPECT_EQ(got.error().text(), fmt::format(fmt::runtime(c.message), fake.port()));
        } else if (!c.message.empty()) {
            EXPECT_EQ(got.error().text(), c.message);
        }
        EXPECT_TRUE(eventually([&] { return fake.hung_up(); })) << "the connection stays open";
    }
}

TEST_F(PingTest, ASilentServerOrAMissingPongRunsOutOfTimeAndTheConnectionIsClosed) {
    const std::vector<Script> scripts = {Script{}, Script{status("{}")}};  // nothing at all; a status but no pong
    for (const auto& script : scripts) {
        FakeGameServer fake(script);
        auto start = std::chrono::steady_clock::now();
        auto got = ping(fake, 300ms);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().code(), "network");
        EXPECT_EQ(got.error().text(), fmt::format("ping 127.0.0.1:{} timed out", fake.port()));
        EXPECT_GE(took, 300ms);
        // On a loaded machine the limit may pass before the connection is made:
        // then there is none to close.
        EXPECT_TRUE(eventually([&] { return !fake.holds_a_connection(); }))
            << "the unfinished exchange keeps its connection";
    }
}

TEST_F(PingTest, ARefusedConnectionOrAnUnknownNameIsNetwork) {
    std::uint16_t closed_port = 0;
    {
        FakeGameServer gone(Script{});
        closed_port = gone.port();
    }
    auto refused = runtime.block_on(server::ping_server("127.0.0.1", closed_port));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "network");
    EXPECT_TRUE(refused.error().text().starts_with(fmt::format("ping 127.0.0.1:{}: ", closed_port)))
        << refused.error().text();

    // ".invalid" never resolves (RFC 6761), and no query leaves the machine for it.
    auto unknown = runtime.block_on(server::ping_server("mode.invalid", 25565));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code(), "network");
    EXPECT_TRUE(unknown.error().text().starts_with("ping mode.invalid:25565: ")) << unknown.error().text();
}

// The command: the mode's address from the list, the whole exchange within 4 seconds.
TEST(PingCommand, PingsTheModesServerWithinFourSeconds) {
    FakeGameServer good({status(R"({"version":{"name":"1.21.1"},"players":{"online":3,"max":50}})"), kPong});
    FakeGameServer silent(Script{});
    auto modes = test::test_modes();
    modes[0].server = {"127.0.0.1", good.port()};
    modes[1].server = {"127.0.0.1", silent.port()};
    test::AppFixture fx(modes);

    auto ok = fx.call("ping_mode", R"({"modeId":"alpha"})");
    ASSERT_TRUE(ok.ok) << ok.json;
    auto parsed = json::from_text<server::ServerPing>(ok.json);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, (server::ServerPing{3, 50, parsed->latencyMs, "1.21.1"}));

    auto unknown = fx.call("ping_mode", R"({"modeId":"nope"})");
    EXPECT_EQ(unknown.json, R"({"code":"unknown_mode","message":"unknown mode nope"})");

    auto start = std::chrono::steady_clock::now();
    auto late = fx.call("ping_mode", R"({"modeId":"beta"})");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(late.json, fmt::format(R"({{"code":"network","message":"unreachable: ping 127.0.0.1:{} timed out"}})",
                                     silent.port()));
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace corv
