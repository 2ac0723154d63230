// The Discord presence: the activity built from the presence state, and the
// presence task against a fake Discord client listening on a real Unix socket
// in a temporary $XDG_RUNTIME_DIR (handshakes, SET_ACTIVITY frames, pings,
// Close frames, silence, oversized frames, the socket coming and going, and
// a socket of another user).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/presence/activity.hpp"
#include "core/presence/task.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/discord_ipc.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::presence {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::eventually;
namespace fs = std::filesystem;

// Across the expected texts below, the first field ends up as the image key, the second as the
// name shown, and the third as the host in "Sur survie.corvath.net".
const ActivityMode kSurvival{"Survival-2", "Survie", "survie.corvath.net"};
constexpr const char* kLauncherPage = "https://launcher.corvath.net";

// Every activity expected here carries both buttons. The second URL repeats kLauncherPage as text,
// so the two must change together. Within each button, label stands before url because the
// comparison is made on JSON with sorted keys.
const std::string kButtons =
    R"("buttons":[{"label":"Rejoindre le Discord","url":"https://discord.gg/corvath"},)"
    R"({"label":"Télécharger le launcher","url":"https://launcher.corvath.net"}])";
// The large image is kSurvival's first field after activity_image_key: "Survival-2" becomes
// "survival_2".
const std::string kModeAssets =
    R"("assets":{"large_image":"survival_2","large_text":"Survie","small_image":"logo","small_text":"Corvath Launcher"})";
// Expected activities are compared as exact text, so the keys must stay in sorted order and
// without spaces: assets, buttons, details, state, timestamps, type. The launcher's own activity
// has neither state nor timestamps.
const std::string kInLauncher =
    R"({"assets":{"large_image":"logo","large_text":"Corvath"},)" + kButtons + R"(,"details":"Dans le launcher","type":0})";
const std::string kPreparing =
    "{" + kModeAssets + "," + kButtons + R"(,"details":"Installe Survie","state":"Prépare la partie","type":0})";
// Builds the expected text for a running game. The doubled braces are fmt's escape for literal
// ones, so playing(5) contains "timestamps":{"start":5}. The number goes out unchanged, without
// any conversion of units.
std::string playing(std::uint64_t since) {
    return "{" + kModeAssets + "," + kButtons +
           fmt::format(R"(,"details":"Survie","state":"Sur survie.corvath.net","timestamps":{{"start":{}}},"type":0}})",
                       since);
}

// An absent activity becomes the word "nothing", which no JSON object can equal, so the table
// below can expect absence and presence through the same string comparison.
std::string activity_text(const PresenceState& state) {
    auto built = build_activity(state, kLauncherPage);
    return built ? compact_sorted(*built) : "nothing";
}

// Each state is written as activity, setting on, window shown. The setting overrides everything,
// while the window matters for the launcher's own activity but not for preparing or playing.
TEST(PresenceActivity, WhatEachStateShows) {
    const auto in = GameActivity::in_launcher();
    const auto prep = GameActivity::preparing(kSurvival);
    const auto play = GameActivity::playing(kSurvival, 1700000000123);
    struct Case {
        const char* name;
        PresenceState state;
        std::string expected;
    };
    const Case cases[] = {
        {"setting off while playing", {play, false, true}, "nothing"},
        {"setting off in the launcher", {in, false, true}, "nothing"},
        {"in the launcher, window hidden", {in, true, false}, "nothing"},
        {"in the launcher, window shown", {in, true, true}, kInLauncher},
        {"preparing, window hidden", {prep, true, false}, kPreparing},
        {"playing, window hidden", {play, true, false}, playing(1700000000123)},
        {"playing since the epoch", {GameActivity::playing(kSurvival, 0), true, true}, playing(0)},
    };
    // EXPECT rather than ASSERT, so a failing row is named and the remaining rows still run.
    for (const auto& c : cases) EXPECT_EQ(activity_text(c.state), c.expected) << c.name;

    auto built = build_activity({play, true, true}, kLauncherPage);
    ASSERT_TRUE(built);
    // Written out, the object starts with "assets" and ends with "type".
    EXPECT_TRUE(compact_sorted(*built).starts_with(R"({"assets":)"));
    EXPECT_TRUE(compact_sorted(*built).ends_with(R"("type":0})"));

    EXPECT_EQ(activity_image_key("Survival-2"), "survival_2");
    // ASCII letters are lowered and hyphens become underscores; the dot, the digits, existing
    // underscores and the non-ASCII É pass through. Lowering É too would change the key and fail
    // here.
    EXPECT_EQ(activity_image_key("A-Z_a-z.09-É"), "a_z_a_z.09_É");
    // A mode without a display name still gets an activity: the fixed "Installe " stays, trailing
    // space included, and neither "x" nor "h" takes the name's place.
    ActivityMode unnamed{"x", "", "h"};
    auto prep_unnamed = build_activity({GameActivity::preparing(unnamed), true, true}, kLauncherPage);
    EXPECT_EQ(prep_unnamed->find("details")->as_string(), "Installe ");
}

// ---- a fake Discord client ----

using test::ipc_frame;

// READY is an event, not a reply to a request, hence the null nonce. It is what turns an open
// connection into a usable one: the tests that answer with anything else expect the handshake to
// fail.
const Bytes kReady = ipc_frame(1, R"({"cmd":"DISPATCH","data":{"v":1,"user":{"id":"1"}},"evt":"READY","nonce":null})");
// Accepts the request with this nonce. The nonce is written as a JSON string, since a number with
// the same digits does not count as the answer, and the null evt separates acceptance from a
// refusal, which says ERROR.
Bytes ack(const std::string& nonce) {
    return ipc_frame(1, fmt::format(R"({{"cmd":"SET_ACTIVITY","data":{{}},"evt":null,"nonce":"{}"}})", nonce));
}

// One frame as the fake read it. The connection is the 0-based index in order of acceptance; text
// keeps the payload byte for byte for exact comparisons, while payload is its parsed form, or a
// default value when the text is not JSON.
struct Received {
    int connection;
    std::uint32_t opcode;
    std::string text;
    json::Value payload;
};

// What the fake answers to one received frame.
using Responder = std::function<std::vector<Bytes>(const Received&)>;

// Answers the handshake with READY and every SET_ACTIVITY with its nonce.
std::vector<Bytes> answer_everything(const Received& r) {
    // Opcode 0 is the handshake. Frames that match neither condition, such as a pong with opcode
    // 4, get no reply at all.
    if (r.opcode == 0) return {kReady};
    const json::Value* nonce = r.payload.find("nonce");
    if (r.opcode == 1 && nonce && nonce->is_string()) return {ack(nonce->as_string())};
    return {};
}

// Returns a listening socket that the caller must close. An existing file at the path is removed
// first, because bind fails on a name already in use. The launcher can connect as soon as listen
// returns, even before the first accept, as the kernel queues the connection.
int listen_unix(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen on " + path.string());
    return fd;
}

// Runs one thread that accepts and one per connection, all kept in threads_ until the destructor
// joins them. mu_ guards the state shared with the test's thread. Connections stay in conns_ after
// they end, so an index keeps naming the same connection for the whole test.
class FakeDiscord {
public:
    // Constructing the fake opens nothing: until listen() runs, Discord is absent, which some
    // tests rely on.
    explicit FakeDiscord(fs::path path) : path_(std::move(path)) {}
    ~FakeDiscord() {
        stop();
        // A connection accepted while stopping starts one more thread.
        for (;;) {
            // The threads are moved out under the lock but joined without it. Both accept_loop and
            // serve need mu_ to finish, so joining them while holding it would deadlock.
            std::vector<std::thread> threads;
            {
                std::lock_guard l(mu_);
                threads.swap(threads_);
            }
            if (threads.empty()) break;
            for (auto& t : threads) t.join();
        }
    }

    // May be called again after stop(), which is how a test brings Discord back. The loop gets its
    // descriptor by value, so a later stop() or listen() that changes listen_fd_ does not affect
    // the loop already running.
    void listen() {
        std::lock_guard l(mu_);
        listen_fd_ = listen_unix(path_);
        threads_.emplace_back([this, fd = listen_fd_] { accept_loop(fd); });
    }
    // Discord quits: the socket goes away and the open connection is closed.
    void stop() {
        {
            std::lock_guard l(mu_);
            // Shutting the listener down wakes the blocked accept4, and accept_loop then closes
            // the descriptor itself; closing it here could free a number the loop still uses.
            // Setting it to -1 makes a second call, such as the destructor's after an explicit
            // stop, skip this part.
            if (listen_fd_ >= 0) {
                ::shutdown(listen_fd_, SHUT_RDWR);
                ::unlink(path_.c_str());
                listen_fd_ = -1;
            }
            for (auto& c : conns_) {
                // An ended connection is skipped because serve has closed its descriptor, and the
                // number may by now belong to something else. serve sets ended and closes under
                // this same lock, so the check cannot go stale before the shutdown.
                if (c->fd >= 0 && !c->ended) {
                    // Marked before the shutdown, so that launcher_closed never credits the
                    // launcher with this ending.
                    c->closed_by_us = true;
                    ::shutdown(c->fd, SHUT_RDWR);
                }
            }
        }
        // A serve thread held by pause_reading waits on this condition and would otherwise never
        // notice closed_by_us, leaving the destructor stuck in its join.
        reading_resumed_.notify_all();
    }
    // A client that stops reading (after the frame it is reading now).
    void pause_reading(bool paused) {
        {
            std::lock_guard l(mu_);
            paused_ = paused;
        }
        reading_resumed_.notify_all();
    }
    // The responder runs in a serve thread with mu_ held. It must not call this object's locking
    // methods, since the mutex is not recursive. A new one applies from the next frame recorded.
    void respond_with(Responder r) {
        std::lock_guard l(mu_);
        responder_ = std::move(r);
    }
    // Writes to the newest connection, or to connection `n` (0-based).
    void send(const Bytes& bytes, std::optional<int> n = std::nullopt) {
        // Replies from serve are written under the same lock, so a frame sent here cannot be mixed
        // into the middle of one. A write that blocks also holds up every other method that takes
        // the lock. Without a connection, nothing is sent.
        std::lock_guard l(mu_);
        if (conns_.empty()) return;
        write_all(n ? conns_.at(static_cast<std::size_t>(*n))->fd : conns_.back()->fd, bytes);
    }
    // Returns a copy, so a test can index the frames while the serve threads go on appending.
    // Frames of all connections share one list, in the order they were recorded.
    std::vector<Received> received() const {
        std::lock_guard l(mu_);
        return received_;
    }
    std::size_t count() const { return received().size(); }
    int connections() const {
        std::lock_guard l(mu_);
        return static_cast<int>(conns_.size());
    }
    // When connection `n` (0-based) was accepted.
    std::chrono::steady_clock::time_point accepted_at(int n) const {
        std::lock_guard l(mu_);
        return conns_.at(static_cast<std::size_t>(n))->accepted_at;
    }
    // The launcher closed connection `n` (0-based).
    bool launcher_closed(int n) const {
        std::lock_guard l(mu_);
        // False for a connection not accepted yet, so it can be polled with eventually. An ending
        // counts only when the fake's reads stopped without stop() having shut the connection
        // down.
        return n < static_cast<int>(conns_.size()) && conns_[n]->ended && !conns_[n]->closed_by_us;
    }
    // Counts frames over all connections since construction, handshakes and pongs included: after
    // one handshake and one activity, the next frame is number 3.
    bool wait_for_frames(std::size_t n) const { return eventually([&] { return count() >= n; }); }

private:
    // Shared between conns_ and the thread serving it. That thread alone closes fd, and the number
    // stays here afterwards, so ended must be checked before it is used.
    struct Conn {
        int fd = -1;
        std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
        std::atomic<bool> ended{false};
        std::atomic<bool> closed_by_us{false};
    };

    static void write_all(int fd, const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns
            // a write to a closed peer into an error return; without it, SIGPIPE would kill the
            // test program.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Collects n bytes across short reads. End of stream and error both give false, even after
    // part of the bytes arrived. For n of 0 it succeeds without reading, so a frame with an empty
    // payload passes.
    static bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::read(fd, out + done, n - done);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    void accept_loop(int listen_fd) {
        for (;;) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // The wait ends when stop() shuts the listener down. Leaving the loop is also what
            // leads to the descriptor being closed.
            if (fd < 0) break;
            std::lock_guard l(mu_);
            auto conn = std::make_shared<Conn>();
            conn->fd = fd;
            // Index and push_back happen under one lock, so the index recorded in each frame is
            // the connection's position in conns_.
            int index = static_cast<int>(conns_.size());
            conns_.push_back(conn);
            threads_.emplace_back([this, conn, index] { serve(conn, index); });
        }
        ::close(listen_fd);
    }

    // Handles one connection until a read fails: wait while paused, read a header and its payload,
    // record the frame, then reply. Blocking reads happen without mu_, so an idle connection holds
    // up neither the test nor the other threads.
    void serve(std::shared_ptr<Conn> conn, int index) {
        for (;;) {
            {
                std::unique_lock l(mu_);
                reading_resumed_.wait(l, [&] { return !paused_ || conn->closed_by_us; });
            }
            std::uint8_t header[8];
            if (!read_exact(conn->fd, header, 8)) break;
            std::uint32_t op = 0, len = 0;
            // Opcode and length are 32-bit little-endian numbers, put together byte by byte so the
            // host's order does not matter. A length of 300 arrives as 2C 01 00 00: 0x2C is 44,
            // plus 1 shifted by 8 bits is 256.
            for (int i = 0; i < 4; ++i) {
                op |= std::uint32_t(header[i]) << (8 * i);
                len |= std::uint32_t(header[4 + i]) << (8 * i);
            }
            std::string text(len, '\0');
            if (!read_exact(conn->fd, reinterpret_cast<std::uint8_t*>(text.data()), len)) break;
            auto parsed = json::parse(text);
            Received r{index, op, text, std::holds_alternative<json::Value>(parsed) ? std::get<json::Value>(parsed)
                                                                                     : json::Value()};
            std::lock_guard l(mu_);
            // Recorded before the reply goes out, so when a test sees the effect of a reply, the
            // frame that caused it is already in received().
            received_.push_back(r);
            for (const auto& reply : responder_(r)) write_all(conn->fd, reply);
        }
        // Flag and close belong under one lock: stop() tests the flag under it and would otherwise
        // shut down a descriptor number that was already closed and reused.
        std::lock_guard l(mu_);
        conn->ended = true;
        ::close(conn->fd);
    }

    fs::path path_;
    mutable std::mutex mu_;
    int listen_fd_ = -1;
    bool paused_ = false;
    std::condition_variable reading_resumed_;
    Responder responder_ = answer_everything;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<Received> received_;
    std::vector<std::thread> threads_;
};

// ---- the task ----

Task<void> run_then_mark(Task<void> task, std::shared_ptr<std::atomic<bool>> ended) {
    // The mark is set only after the presence task has returned, so a true flag means it no longer
    // uses anything of the fixture. The flag is shared rather than owned by the fixture, so it
    // stays valid for as long as this coroutine holds it.
    co_await std::move(task);
    *ended = true;
}

constexpr const char* kAppId = "137204851962813440";

// A presence task whose candidate sockets lie in a fresh $XDG_RUNTIME_DIR
// (then /tmp, where nothing listens), with the fake at discord-ipc-0.
class PresenceTaskTest : public ::testing::Test {
protected:
    // Dropping the channel is what ends the task. Waiting for the mark lets it finish while the
    // runtime, the fake and the temporary directory still exist. A test that never called start()
    // has no task to wait for.
    ~PresenceTaskTest() override {
        channel.reset();
        if (started_) eventually([&] { return ended->load(); });
    }

    // The retry interval is how tests tell the two kinds of reconnecting apart: with 60s, a second
    // connection within the test can only come from an immediate retry or from a change of state.
    void start(std::chrono::milliseconds retry = 200ms) {
        started_ = true;
        runtime.spawn(run_then_mark(run_presence(kAppId, kLauncherPage, retry, channel->subscribe(), discord_connector()), ended),
                      "presence under test");
    }
    // Shows the launcher itself, which has an activity only while the window
    // is shown. The window first: alone it shows nothing, so the task makes
    // one attempt, not one per change.
    void show_launcher() {
        channel->set_window_visible(true);
        channel->set_presence_enabled(true);
    }
    // Takes only lines logged under the presence target. The prefix "corv_core::presence: " stays
    // in each line, so exact comparisons must include it.
    std::vector<std::string> presence_log(std::string_view needle = "") const {
        std::vector<std::string> out;
        for (auto& line : log.of_target("corv_core::presence"))
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    // The exact frame text, keys sorted. The task runs inside the test process, so the pid is the
    // test's own. The nonce is a quoted number that counts the activities sent on one connection
    // and starts at "1" again on the next.
    static std::string set_activity(const std::string& activity, const std::string& nonce) {
        return fmt::format(R"({{"args":{{"activity":{},"pid":{}}},"cmd":"SET_ACTIVITY","nonce":"{}"}})", activity,
                           ::getpid(), nonce);
    }

    // Members are built in this order and destroyed in reverse. The directory comes first because
    // both the environment and the fake's path are made from it, and it must outlast them.
    test::TempDir dir{"corv-presence"};
    test::IpcEnvironment env{{"XDG_RUNTIME_DIR", dir.path().string()}};
    test::LogCapture log;
    Runtime runtime;
    FakeDiscord discord{dir.path() / "discord-ipc-0"};
    std::shared_ptr<PresenceChannel> channel = std::make_shared<PresenceChannel>();
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

private:
    bool started_ = false;
};

// One connection carries the whole sequence: handshake, launcher, preparing, pong, playing, at
// positions 0 to 4. The activities carry nonces 1, 2 and 3.
TEST_F(PresenceTaskTest, HandshakeThenOneSetActivityPerChangeThenClearingClosesTheConnection) {
    discord.listen();
    start();
    // Once the task waits for a change it has acted on the first state.
    ASSERT_TRUE(eventually([&] { return channel->readers_waiting() == 1; }));
    EXPECT_EQ(discord.connections(), 0) << "nothing to show yet: no connection";

    show_launcher();
    ASSERT_TRUE(discord.wait_for_frames(2));
    auto frames = discord.received();
    EXPECT_EQ(frames[0].opcode, 0u);
    EXPECT_EQ(frames[0].text, fmt::format(R"({{"client_id":"{}","v":1}})", kAppId));
    EXPECT_EQ(frames[1].opcode, 1u);
    EXPECT_EQ(frames[1].text, set_activity(kInLauncher, "1"));
    EXPECT_TRUE(eventually([&] { return !presence_log("connected to Discord for Rich Presence").empty(); }));

    channel->set_game_activity(GameActivity::preparing(kSurvival));
    ASSERT_TRUE(discord.wait_for_frames(3));
    EXPECT_EQ(discord.received()[2].text, set_activity(kPreparing, "2"));

    // Hiding the window while a mode is prepared, and the same activity set
    // again, change nothing that Discord shows: nothing is sent.
    channel->set_window_visible(false);
    channel->set_game_activity(GameActivity::preparing(kSurvival));
    channel->set_window_visible(true);

    // A ping while idle is answered with its payload, and with nothing else.
    discord.send(ipc_frame(3, R"({"t":7})"));
    ASSERT_TRUE(discord.wait_for_frames(4));
    // Opcode 4 is the pong to the ping's opcode 3. Finding it at position 3 also shows that the
    // three calls before the ping had sent no activity by then.
    EXPECT_EQ(discord.received()[3].opcode, 4u);
    EXPECT_EQ(discord.received()[3].text, R"({"t":7})");

    channel->set_game_activity(GameActivity::playing(kSurvival, 1700000000123));
    ASSERT_TRUE(discord.wait_for_frames(5));
    // The nonce is "3", not "4": the pong in between uses no number.
    EXPECT_EQ(discord.received()[4].text, set_activity(playing(1700000000123), "3"));

    // Switching the setting off closes the connection without a word first.
    channel->set_presence_enabled(false);
    EXPECT_TRUE(eventually([&] { return discord.launcher_closed(0); }));
    EXPECT_EQ(discord.count(), 5u);
    EXPECT_EQ(discord.connections(), 1);
    // Logged once the connection is closed, so perhaps a moment after.
    EXPECT_TRUE(eventually([&] { return !presence_log("Discord presence cleared").empty(); }));
    EXPECT_EQ(presence_log("Discord presence cleared").size(), 1u);
}

// A failed handshake waits for the retry timer, unlike a connection lost after READY, which is
// tried again at once. The error quotes the payload that caused the failure.
TEST_F(PresenceTaskTest, HandshakeAnswersOtherThanReadyFailAndTheNextTryFollowsTheTimer) {
    struct Case {
        const char* name;
        std::vector<Bytes> answer;
        std::string error;
    };
    // A ping does not settle the handshake: the task goes on to the next frame and reports that
    // one. The same row shows that the event name is case-sensitive, since "ready" is refused.
    const Case cases[] = {
        {"an ERROR event",
         {ipc_frame(1, R"({"cmd":"DISPATCH","data":{"code":4000,"message":"Invalid Client ID"},"evt":"ERROR"})")},
         R"(handshake refused: {"cmd":"DISPATCH","data":{"code":4000,"message":"Invalid Client ID"},"evt":"ERROR"})"},
        {"an array", {ipc_frame(1, R"(["READY"])")}, R"(handshake refused: ["READY"])"},
        {"a ping first, then no READY", {ipc_frame(3, "{}"), ipc_frame(1, R"({"evt":"ready"})")},
         R"(handshake refused: {"evt":"ready"})"},
        {"a Close frame", {ipc_frame(2, R"({"code":4000,"message":"bad"})")},
         R"(Discord closed the connection: {"code":4000,"message":"bad"})"},
    };
    discord.listen();
    start(500ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The fake keeps the responder beyond this iteration, until the next case replaces it, so
        // the answer is captured by value.
        auto answer = c.answer;
        discord.respond_with([answer](const Received& r) { return r.opcode == 0 ? answer : std::vector<Bytes>{}; });
        // Read before the launcher is shown, so it is the index of this case's first try; the
        // timer's try gets before + 1.
        int before = discord.connections();
        show_launcher();
        // The previous case's last try may still log its own failure after the
        // clear: look for this answer's line among those logged.
        const std::string expected = "corv_core::presence: Discord handshake failed error=" + c.error;
        EXPECT_TRUE(eventually([&] {
            auto lines = presence_log("Discord handshake failed");
            return std::find(lines.begin(), lines.end(), expected) != lines.end();
        })) << "not logged: " << expected;
        ASSERT_TRUE(eventually([&] { return discord.connections() >= before + 2; })) << "no second try";
        // The first try failed after its connection was accepted, and the
        // second connects a whole retry interval after that failure.
        EXPECT_GE(discord.accepted_at(before + 1) - discord.accepted_at(before), 500ms)
            << "the second try did not wait for the timer";
        EXPECT_TRUE(eventually([&] { return discord.launcher_closed(before); }));
        // Returns to a state that shows nothing, so that the next show_launcher() is a change
        // again. Waiting for the newest connection to end keeps this case's tries from being
        // counted in the next one's.
        channel->set_presence_enabled(false);
        channel->set_window_visible(false);
        ASSERT_TRUE(eventually([&] { return discord.launcher_closed(discord.connections() - 1); }));
    }
    for (const auto& f : discord.received()) EXPECT_NE(f.opcode, 1u) << "a SET_ACTIVITY went out: " << f.text;
}

TEST_F(PresenceTaskTest, ARefusedActivityIsNotOfferedAgainOnTheConnectionButADifferentOneIs) {
    discord.respond_with([](const Received& r) -> std::vector<Bytes> {
        if (r.opcode == 0) return {kReady};
        // The nonce is read without a check, which holds because this test sends no pings: every
        // frame after the handshake is a SET_ACTIVITY with a string nonce.
        auto nonce = r.payload.find("nonce")->as_string();
        return {ipc_frame(1, fmt::format(R"({{"cmd":"SET_ACTIVITY","data":{{"code":4002,"message":"bad"}},)"
                                     R"("evt":"ERROR","nonce":"{}"}})",
                                     nonce))};
    });
    discord.listen();
    start();
    channel->set_presence_enabled(true);
    channel->set_game_activity(GameActivity::preparing(kSurvival));
    ASSERT_TRUE(discord.wait_for_frames(2));
    ASSERT_TRUE(eventually([&] { return !presence_log("Discord refused the presence").empty(); }));
    EXPECT_EQ(presence_log("Discord refused the presence")[0],
              R"(corv_core::presence: Discord refused the presence error=SET_ACTIVITY refused: {"code":4002,"message":"bad"})");

    // Both changes wake the task while the refused activity is still the current one. The next
    // frame being the playing activity with nonce "2" shows that the refused one, sent as "1", was
    // not repeated.
    channel->set_window_visible(true);
    channel->set_window_visible(false);
    channel->set_game_activity(GameActivity::playing(kSurvival, 5));
    ASSERT_TRUE(discord.wait_for_frames(3));
    auto frames = discord.received();
    EXPECT_EQ(frames[2].text, set_activity(playing(5), "2")) << "the refused activity went out again";
    EXPECT_EQ(discord.connections(), 1) << "a refusal keeps the connection";
    EXPECT_TRUE(presence_log("Discord connection lost").empty());
}

TEST_F(PresenceTaskTest, OnlyTheReplyWithTheRequestsNonceTextCounts) {
    // Before the real reply: another nonce, the nonce as a number, no nonce,
    // each saying ERROR; none of them is the answer.
    discord.respond_with([](const Received& r) -> std::vector<Bytes> {
        if (r.opcode == 0) return {kReady};
        auto nonce = r.payload.find("nonce")->as_string();
        // For the request with nonce "1" the replies carry "99", then the number 1, then no nonce,
        // then an unrelated event, and last the true acknowledgement. Taking any of the first
        // three as the answer would log a refusal, which the end of the test rules out.
        return {ipc_frame(1, R"({"evt":"ERROR","nonce":"99","data":{}})"),
                ipc_frame(1, fmt::format(R"({{"evt":"ERROR","nonce":{},"data":{{}}}})", nonce)),
                ipc_frame(1, R"({"evt":"ERROR","data":{}})"), ipc_frame(1, R"({"cmd":"DISPATCH","evt":"ACTIVITY_JOIN"})"),
                ack(nonce)};
    });
    discord.listen();
    start();
    channel->set_presence_enabled(true);
    channel->set_game_activity(GameActivity::preparing(kSurvival));
    ASSERT_TRUE(discord.wait_for_frames(2));
    // The same activity once accepted is not sent again.
    channel->set_window_visible(true);
    channel->set_window_visible(false);
    channel->set_game_activity(GameActivity::playing(kSurvival, 5));
    ASSERT_TRUE(discord.wait_for_frames(3));
    EXPECT_EQ(discord.received()[1].text, set_activity(kPreparing, "1"));
    EXPECT_EQ(discord.received()[2].text, set_activity(playing(5), "2"));
    EXPECT_TRUE(presence_log("refused").empty());
    EXPECT_TRUE(presence_log("lost").empty());
}

TEST_F(PresenceTaskTest, ALostConnectionIsTriedAgainAtOnceAndTheActivityResentWithNonceOne) {
    struct Case {
        const char* name;
        Bytes from_discord;
        std::string error;
    };
    // The oversized frame declares 65537 bytes, one more than 64 KiB, but brings no payload, so
    // the task has to give up on the header alone instead of waiting for the rest.
    const Case cases[] = {
        {"Close frame", ipc_frame(2, R"({"code":1000,"message":"x"})"),
         R"(Discord closed the connection: {"code":1000,"message":"x"})"},
        {"oversized header", ipc_frame(1, "", 65537), "frame of 65537 bytes"},
        {"unknown opcode", ipc_frame(9, "{}"), "opcode 9"},
        {"not JSON", ipc_frame(1, "}{"), "frame JSON: "},
    };
    discord.listen();
    start(60s);  // only an immediate retry can reconnect within the test
    show_launcher();
    ASSERT_TRUE(discord.wait_for_frames(2));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::size_t frames = discord.count();
        int conns = discord.connections();
        discord.send(c.from_discord);
        // Two more frames are the new connection's handshake and its activity. The connection
        // count taken before the failure is the new one's index: in the first case it is 1, and
        // the lost connection is 0.
        ASSERT_TRUE(discord.wait_for_frames(frames + 2));
        auto got = discord.received();
        EXPECT_EQ(got[frames].connection, conns) << "not a new connection";
        EXPECT_EQ(got[frames].opcode, 0u);
        EXPECT_EQ(got[frames + 1].text, set_activity(kInLauncher, "1"));
        auto lost = presence_log("Discord connection lost");
        ASSERT_EQ(lost.size(), 1u);
        // Only the start is compared, because for the payload that is not JSON the parser's own
        // words follow "frame JSON: ".
        EXPECT_TRUE(lost[0].starts_with("corv_core::presence: Discord connection lost error=" + c.error)) << lost[0];
        EXPECT_TRUE(eventually([&] { return discord.launcher_closed(conns - 1); }));
    }
}

// Pongs pile up in a client that no longer reads until a write would block:
// the write is bounded like a reply, so the task drops the connection instead
// of hanging in it.
TEST_F(PresenceTaskTest, AClientThatStopsReadingCannotHoldTheTask) {
    discord.listen();
    start(60s);
    show_launcher();
    ASSERT_TRUE(discord.wait_for_frames(2));
    discord.pause_reading(true);
    // Taken before the first ping, so the stalled write can only begin later and the elapsed time
    // has to cover the whole reply limit.
    auto paused_at = std::chrono::steady_clock::now();
    // With its quotes the payload is 60002 bytes, below the 65537 that ends a connection
    // elsewhere. Sixteen pings ask for about 960 KB of pongs, which nobody reads.
    const std::string big = "\"" + std::string(60000, 'p') + "\"";
    // Connection 0 is named because the launcher reconnects as connection 1; sending to the newest
    // would then move the remaining pings there.
    for (int i = 0; i < 16; ++i) discord.send(ipc_frame(3, big), 0);  // returns once the launcher hangs up
    ASSERT_TRUE(eventually([&] { return !presence_log("Discord connection lost").empty(); }));
    EXPECT_EQ(presence_log("Discord connection lost")[0],
              "corv_core::presence: Discord connection lost error=Discord did not answer");
    EXPECT_GE(std::chrono::steady_clock::now() - paused_at, kDiscordReplyLimit);
    // The pause holds for every connection, so without this the fake would not read the new
    // handshake either.
    discord.pause_reading(false);
    // Back at once on a new connection.
    auto resent = [&]() -> std::optional<std::string> {
        // Searched by connection and opcode, not by position, because the number of pongs read
        // before the pause took hold varies.
        for (const auto& f : discord.received())
            if (f.connection == 1 && f.opcode == 1) return f.text;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return resent().has_value(); }));
    EXPECT_EQ(*resent(), set_activity(kInLauncher, "1"));
}

TEST_F(PresenceTaskTest, DiscordComingLaterAndGoingAway) {
    start(200ms);
    show_launcher();
    // Two lines mean the first try and at least one more from the timer, since no state changes in
    // between.
    ASSERT_TRUE(eventually([&] { return presence_log("Discord not reachable").size() >= 2; }))
        << "no retry while Discord is absent";
    EXPECT_TRUE(presence_log("Discord not reachable")[0].starts_with(
        "corv_core::presence: Discord not reachable error=No such file or directory"));

    discord.listen();
    ASSERT_TRUE(discord.wait_for_frames(2));
    EXPECT_EQ(discord.received()[1].text, set_activity(kInLauncher, "1"));

    // Discord quits: the pending read fails, a new try fails at once, and
    // the timer brings the launcher back when Discord returns.
    log.clear();
    discord.stop();
    ASSERT_TRUE(eventually([&] { return !presence_log("Discord not reachable").empty(); }));
    // The loss is logged before the new try fails, so once "not reachable" has appeared this line
    // exists and can be indexed.
    EXPECT_EQ(presence_log("Discord connection lost")[0],
              "corv_core::presence: Discord connection lost error=Discord closed the connection");
    discord.listen();
    // The fake keeps its frames across stop(), so the second visit's handshake and activity are at
    // positions 2 and 3.
    ASSERT_TRUE(discord.wait_for_frames(4));
    auto frames = discord.received();
    EXPECT_EQ(frames[2].opcode, 0u);
    EXPECT_EQ(frames[3].text, set_activity(kInLauncher, "1"));
}

// The same limit applies to the handshake and to an activity's reply, but the failures are logged
// differently: the first never had a working connection, the second loses one. The test lasts at
// least twice kDiscordReplyLimit.
TEST_F(PresenceTaskTest, SilencePastFiveSecondsLosesTheConnection) {
    struct Case {
        const char* name;
        bool answer_handshake;
        const char* message;
    };
    const Case cases[] = {
        {"handshake unanswered", false, "Discord handshake failed"},
        {"SET_ACTIVITY unanswered", true, "Discord connection lost"},
    };
    discord.listen();
    start(60s);  // one attempt per case: the next comes with the next change
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        bool answer = c.answer_handshake;
        discord.respond_with([answer](const Received& r) {
            return r.opcode == 0 && answer ? std::vector<Bytes>{kReady} : std::vector<Bytes>{};
        });
        int conns = discord.connections();
        auto start_at = std::chrono::steady_clock::now();
        show_launcher();
        ASSERT_TRUE(eventually([&] { return !presence_log(c.message).empty(); }));
        EXPECT_GE(std::chrono::steady_clock::now() - start_at, kDiscordReplyLimit);
        EXPECT_EQ(presence_log(c.message)[0], fmt::format("corv_core::presence: {} error=Discord did not answer",
                                                          c.message));
        EXPECT_TRUE(eventually([&] { return discord.launcher_closed(conns); }));
        // Only the setting goes off. The window stays shown, so in the next case switching the
        // setting on is the single change that starts a try.
        channel->set_presence_enabled(false);
    }
}

TEST_F(PresenceTaskTest, DroppingTheSenderEndsTheTaskAndClosesTheConnection) {
    discord.listen();
    start();
    show_launcher();
    ASSERT_TRUE(discord.wait_for_frames(2));
    // The fixture holds the only sender. Its destructor resets the pointer again, which does
    // nothing on one already empty.
    channel.reset();
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
    EXPECT_TRUE(eventually([&] { return discord.launcher_closed(0); }));
}

// A socket planted by another user in a shared folder: the launcher never
// speaks to it and goes on to the next candidate.
TEST_F(PresenceTaskTest, ASocketOfAnotherUserIsSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the planted socket's owner as nobody";
    // Bound here, listened on by a child that has become nobody: the kernel
    // records the listener's credentials, which the launcher checks.
    const fs::path planted = dir.path() / "discord-ipc-0";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", planted.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The child reports through this pipe: first whether it listens, then, if it does, what the
    // launcher did with the connection.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    corv::test::Child child = corv::test::Child::fork([&] {
        ::close(report[0]);
        // 'S' stays if any of the three calls fails, and asks the parent to skip. The group is
        // given up before the user, because without root's rights the process could no longer
        // change its group.
        char verdict = 'S';
        // Raw system calls: only this thread exists in the child.
        if (::syscall(SYS_setresgid, 65534, 65534, 65534) == 0 && ::syscall(SYS_setresuid, 65534, 65534, 65534) == 0 &&
            ::listen(fd, 4) == 0) {
            verdict = 'L';
            (void)!::write(report[1], &verdict, 1);
            // One connection: did anything come through it before it closed?
            int c = ::accept(fd, nullptr, nullptr);
            char byte = 0;
            // 'R' means a byte arrived. A read of 0 means the other side closed without writing,
            // which gives the wanted 'N'.
            verdict = c >= 0 && ::read(c, &byte, 1) > 0 ? 'R' : 'N';
        }
        (void)!::write(report[1], &verdict, 1);
        return 0;
    });
    ::close(fd);
    ::close(report[1]);
    char listening = 0;
    // Blocks until the child listens, so the launcher cannot try the socket too early. The parent
    // has closed its write end, so a child that dies gives end of file and fails the assertion
    // instead of hanging the test.
    ASSERT_EQ(::read(report[0], &listening, 1), 1);
    if (listening != 'L') {
        child.wait(std::chrono::seconds(30));
        GTEST_SKIP() << "cannot become nobody here";
    }

    // Ours sits at the second candidate name, so reaching it means the launcher passed over the
    // planted socket. The fixture's own fake never listens here, which leaves discord-ipc-0 to the
    // planted one.
    FakeDiscord ours(dir.path() / "discord-ipc-1");
    ours.listen();
    start();
    show_launcher();
    ASSERT_TRUE(ours.wait_for_frames(2));
    EXPECT_EQ(ours.received()[1].text, set_activity(kInLauncher, "1"));

    pollfd p{report[0], POLLIN, 0};
    char verdict = 0;
    // The wait is bounded at 30 seconds because a child nobody connects to reports nothing;
    // verdict then stays 0 and the final check fails.
    if (::poll(&p, 1, 30000) == 1) (void)!::read(report[0], &verdict, 1);
    if (verdict == 0) child.signal(SIGKILL);  // never connected to: the child still waits
    ::close(report[0]);
    child.wait(std::chrono::seconds(30));
    // 'N' proves both halves: the launcher did connect to the planted socket, and it closed the
    // connection without writing a byte.
    EXPECT_EQ(verdict, 'N') << "the launcher wrote to a socket of another user, or never tried it";
}

}  // namespace
}  // namespace corv::presence
