// What every subcommand of corv-cmd is given, and what it ends with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/headless/headless_shell.hpp"
#include "app/state/app.hpp"
#include "core/command_error.hpp"
#include "app/state/app_state.hpp"
#include "core/error.hpp"
#include "core/net/progress.hpp"
#include "core/runtime/runtime.hpp"

namespace corv::tool {

// The events the application sent, for a subcommand that waits on one.
class ToolEvents {
public:
    struct Event {
        std::string name;
        std::string payload;
    };
    void add(std::string_view name, const std::string& payload) {
        {
            std::lock_guard l(mu_);
            events_.push_back({std::string(name), payload});
        }
        changed_.notify_all();
    }
    // Waits until `done` holds for the events so far; gives it its last answer.
    bool wait(const std::function<bool(const std::vector<Event>&)>& done) {
        std::unique_lock l(mu_);
        changed_.wait(l, [&] { return done(events_); });
        return true;
    }
    std::size_t count() {
        std::lock_guard l(mu_);
        return events_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// The application as the launcher builds it on the data folder, without a
// window: the command layer, the state and the core context
// (`state->launcher`).
struct ToolContext {
    Runtime& runtime;
    app::HeadlessShell& shell;
    std::shared_ptr<app::App> app;
    std::shared_ptr<app::AppState> state;
    // Reports go out as `corv://progress` events, which the tool writes to
    // standard error like every other event.
    ProgressSink progress;
    ToolEvents& events;
};

// How a subcommand ends: the process exit code, the JSON for standard output
// and a line for standard error (each may be empty).
struct Outcome {
    int exit_code = 0;
    std::string json;
    std::string note;

    static Outcome success(std::string json) { return {0, std::move(json), {}}; }
    // The command error as the window gets it ({"code","message"}, and the
    // cause of a `busy`) on standard output, exit code 1.
    static Outcome failure(const CommandError& error);
    static Outcome failure(std::string_view code, std::string_view message) {
        return failure(CommandError{std::string(code), std::string(message)});
    }
    static Outcome failure(const CoreError& error) { return failure(to_command_error(error)); }
    // Exit code 2, the text and the usage on standard error.
    static Outcome usage(std::string text) { return {2, {}, std::move(text)}; }
};

using Args = std::span<const std::string>;

// Waits for the first foreground `stopped` state of `mode_id` among the
// events from the `from`-th on: how a job or a game ends. The outcome is its
// JSON, exit code 1 when it carries an error.
Outcome wait_for_stopped(ToolEvents& events, std::size_t from, std::string_view mode_id);

// The subcommands, one function each (subcommand names in the table of main.cpp).
Outcome install_java(ToolContext& ctx, Args args);     // COMPONENT
Outcome install_version(ToolContext& ctx, Args args);  // ID
Outcome run_command(ToolContext& ctx, Args args);      // NAME JSON
Outcome sync_mods(ToolContext& ctx, Args args);        // MODE
Outcome play(ToolContext& ctx, Args args);             // MODE ACCOUNT
Outcome check_update(ToolContext& ctx, Args args);     // FEED_URL

}  // namespace corv::tool
