/*
 * Keeps the player's Discord status in step with the presence channel until that channel closes.
 * run_presence is a single loop: it builds the activity from the latest state, connects and shakes
 * hands if there is something to show and no connection, sends the activity if it differs from the
 * last one, then sleeps until the state changes, the retry time passes or Discord sends something.
 * All traffic on the connection happens inside this loop, one step after another, so no lock
 * guards it. new_presence creates the channel and gathers the arguments the loop needs.
 */
#include "core/presence/task.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/presence/activity.hpp"
#include "core/runtime/timer.hpp"

#ifndef CORV_DISCORD_APP_ID
#error "CORV_DISCORD_APP_ID must be set by the build"
#endif

namespace corv::presence {
namespace {

constexpr std::string_view kTarget = "corv_core::presence";
constexpr std::chrono::seconds kRetryInterval{20};

using Reply = Result<IpcFrame, IpcError>;
using Sent = Result<void, IpcError>;

IpcError no_answer() { return IpcError{IpcError::Kind::TimedOut, "Discord did not answer"}; }

bool has_event(const json::Value& payload, std::string_view event) {
    const json::Value* evt = payload.find("evt");
    // A missing "evt", or one that is null, counts as no event.
    return evt && evt->is_string() && evt->as_string() == event;
}

// One request and its reply. The limit covers the write too: a client that
// stops reading would otherwise hold the task in the write for good.
Task<Reply> request(IpcConnection& connection, IpcOpcode opcode, const json::Value& payload,
                    std::optional<std::string> nonce) {
    if (auto sent = co_await write_ipc_frame(connection, opcode, payload); !sent) co_return std::move(sent).error();
    // With a nonce, only the matching frame is the reply. The handshake passes none, so there the
    // first frame that is not a ping counts.
    if (nonce) co_return co_await await_ipc_reply(connection, std::move(*nonce));
    co_return co_await read_ipc_reply(connection);
}

Task<Reply> request_within_limit(IpcConnection& connection, IpcOpcode opcode, const json::Value& payload,
                                 std::optional<std::string> nonce = std::nullopt) {
    auto answered = co_await within(kDiscordReplyLimit, request(connection, opcode, payload, std::move(nonce)));
    // Running out of time gives TimedOut, which run_presence treats as a lost connection. That
    // matters because the request may have been cut off in mid-write, or its reply may still
    // arrive later.
    if (!answered) co_return no_answer();
    co_return std::move(*answered);
}

Task<Sent> handshake(IpcConnection& connection, const std::string& application_id) {
    json::Value hello(json::Value::Object{{"client_id", json::Value(application_id)}, {"v", json::Value(1)}});
    auto reply = co_await request_within_limit(connection, IpcOpcode::Handshake, hello);
    if (!reply) co_return std::move(reply).error();
    // Any first reply other than READY is a failure, and its payload goes into the error for the
    // log.
    if (!has_event(reply->payload, "READY"))
        co_return IpcError{IpcError::Kind::InvalidData,
                           fmt::format("handshake refused: {}", compact_sorted(reply->payload))};
    co_return Sent();
}

// A refusal by Discord is `InvalidInput`; every other failure means the
// connection is of no further use.
Task<Sent> set_activity(IpcConnection& connection, const json::Value& activity) {
    // The handshake uses no nonce, so the first activity on a connection carries "1".
    std::string nonce = connection.next_nonce();
    json::Value args(json::Value::Object{{"activity", activity}, {"pid", json::Value(static_cast<std::int64_t>(getpid()))}});
    json::Value command(json::Value::Object{
        {"args", std::move(args)}, {"cmd", json::Value("SET_ACTIVITY")}, {"nonce", json::Value(nonce)}});
    auto reply = co_await request_within_limit(connection, IpcOpcode::Frame, command, nonce);
    if (!reply) co_return std::move(reply).error();
    // Discord did answer, so the connection still works; the InvalidInput kind is what tells
    // run_presence to keep it.
    if (has_event(reply->payload, "ERROR")) {
        const json::Value* data = reply->payload.find("data");
        co_return IpcError{IpcError::Kind::InvalidInput,
                           fmt::format("SET_ACTIVITY refused: {}", data ? compact_sorted(*data) : "null")};
    }
    co_return Sent();
}

// A pong, under the same limit as a request.
Task<Sent> answer_ping(IpcConnection& connection, const json::Value& payload) {
    auto sent = co_await within(kDiscordReplyLimit, write_ipc_frame(connection, IpcOpcode::Pong, payload));
    if (!sent) co_return no_answer();
    co_return std::move(*sent);
}

// Why a wait ended. Changed and Retry both just send the loop round again, Closed ends the task,
// and Input is the one kind whose `input` is looked at.
struct Wake {
    enum class Kind { Changed, Closed, Retry, Input };
    Kind kind;
    Sent input;  // for Input: bytes arrived, or the connection failed
};

Wake on_change(bool changed) { return Wake{changed ? Wake::Kind::Changed : Wake::Kind::Closed, {}}; }

// Bytes from Discord, or at once when a whole frame is already buffered.
Task<Sent> wait_for_input(IpcConnection& connection) {
    // A read made for an earlier reply may have brought this frame along. The socket would not
    // signal it again, so waiting there could leave a ping unanswered.
    if (connection.frame_ready()) co_return Sent();
    co_return co_await connection.receive();
}

// The task's wait: a newer value in the channel (or its end), the retry timer
// while an activity waits for a connection, or input on the open connection.
// The branch that loses is abandoned; received bytes stay in the buffer.
Task<Wake> wait_presence_event(WatchReceiver<PresenceState>& receiver, IpcConnection* connection,
                               std::optional<std::chrono::milliseconds> retry) {
    using namespace asio::experimental::awaitable_operators;
    // The retry time is ignored while a connection is open; run_presence sets it only when there
    // is none.
    if (connection) {
        auto first = co_await (receiver.changed() || wait_for_input(*connection));
        // The index tells which side finished first: 0 is the channel, 1 the input. A state change
        // that comes at the same moment is not missed, since the loop reads the latest state on
        // each round.
        if (first.index() == 1) co_return Wake{Wake::Kind::Input, std::move(std::get<1>(first))};
        co_return on_change(std::get<0>(first));
    }
    if (retry) {
        auto first = co_await (receiver.changed() || sleep_for(*retry));
        if (first.index() == 1) co_return Wake{Wake::Kind::Retry, {}};
        co_return on_change(std::get<0>(first));
    }
    // With nothing to show and no connection, only the channel can wake the task, so it uses no
    // timer.
    co_return on_change(co_await receiver.changed());
}

void log_lost(const IpcError& error) { log::debug(kTarget, "Discord connection lost", {{"error", error.message}}); }

}  // namespace

PresenceService new_presence(std::string launcher_page) {
    auto channel = std::make_shared<PresenceChannel>();
    // Subscribed before the channel is moved into the result, and before any caller can write to
    // it. The service holds the sending side, so the loop can end only after its last owner lets
    // go.
    auto receiver = channel->subscribe();
    return PresenceService{std::move(channel), CORV_DISCORD_APP_ID, std::move(launcher_page), kRetryInterval,
                           std::move(receiver), discord_connector()};
}

// The strings, the receiver and the connector are taken by value because the coroutine outlives
// the call that starts it. Throughout the loop, `last_sent` holds a value only while `connection`
// does; each path that drops the connection must leave it empty.
Task<void> run_presence(std::string application_id, std::string launcher_page, std::chrono::milliseconds retry_interval,
                        WatchReceiver<PresenceState> receiver, DiscordConnector connector) {
    std::optional<IpcConnection> connection;
    // What Discord last accepted or refused on this connection.
    std::optional<json::Value> last_sent;
    for (;;) {
        auto activity = build_activity(receiver.borrow_and_update(), launcher_page);
        if (!activity) {
            // Closing the connection is the only way the status is taken away.
            if (connection) {
                connection.reset();
                log::debug(kTarget, "Discord presence cleared");
            }
            last_sent.reset();
        } else {
            if (!connection) {
                // A new connection starts with no status, so the activity has to be sent even if
                // it equals the one sent before.
                last_sent.reset();
                if (auto opened = co_await connector(); !opened) {
                    log::debug(kTarget, "Discord not reachable", {{"error", opened.error().message}});
                } else {
                    connection.emplace(std::move(*opened));
                    if (auto ready = co_await handshake(*connection, application_id); !ready) {
                        // Leaves the connection unset, so the send below is skipped and the retry
                        // timer is armed.
                        connection.reset();
                        log::warn(kTarget, "Discord handshake failed", {{"error", ready.error().message}});
                    } else {
                        log::info(kTarget, "connected to Discord for Rich Presence");
                    }
                }
            }
            // Every wake comes through here, including one for a ping or for half a frame; without
            // the comparison each would send the same activity again.
            if (connection && !(last_sent && *last_sent == *activity)) {
                auto sent = co_await set_activity(*connection, *activity);
                if (sent) {
                    last_sent = *activity;
                } else if (sent.error().kind == IpcError::Kind::InvalidInput) {
                    // Not offered again while this connection lasts.
                    log::warn(kTarget, "Discord refused the presence", {{"error", sent.error().message}});
                    last_sent = *activity;
                } else {
                    // After a time-out or a transport error the stream may hold half a frame or a
                    // late reply, so it is given up and a new connection is opened after the retry
                    // interval.
                    log_lost(sent.error());
                    connection.reset();
                    last_sent.reset();
                }
            }
        }

        std::optional<std::chrono::milliseconds> retry;
        // Armed only while an activity waits for a connection. A state change in the meantime also
        // leads to an attempt, without waiting for the timer.
        if (activity && !connection) retry = retry_interval;
        Wake wake = co_await wait_presence_event(receiver, connection ? &*connection : nullptr, retry);
        // Returning destroys the connection, which closes the socket.
        if (wake.kind == Wake::Kind::Closed) co_return;
        if (wake.kind != Wake::Kind::Input) continue;

        std::optional<Reply> frame;
        // A failed read and a bad or Close frame both end up as an error in `frame`, so one branch
        // below handles them.
        if (!wake.input) frame = Reply(std::move(wake.input).error());
        else frame = connection->take_frame();
        // The next round finds the activity already sent and simply waits for the remaining bytes.
        if (!frame) continue;  // part of a frame so far
        if (!*frame) {
            log_lost(frame->error());
            // No wait follows here: the next round calls the connector at once, and only if that
            // fails does the retry timer run.
            connection.reset();
            last_sent.reset();
        } else if ((*frame)->opcode == IpcOpcode::Ping) {
            // Only pings need an answer at this point; any other frame that arrives outside a
            // request is dropped.
            if (auto pong = co_await answer_ping(*connection, (*frame)->payload); !pong) {
                log_lost(pong.error());
                connection.reset();
                last_sent.reset();
            }
        }
    }
}

}  // namespace corv::presence
