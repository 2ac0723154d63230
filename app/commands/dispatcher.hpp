// The command dispatcher: the front-end reaches the backend only through the
// named commands below. A call is answered inline on the main thread, by a
// task on the runtime, or by a synchronous body the dispatcher runs on the
// blocking pool; every call taken gets exactly one reply. A command's way and
// its answer are its signature: inline bodies take a `MainThreadView`,
// blocking ones a `BlockingCall`, runtime commands return a task, and each
// returns an `Answer` of the type it writes.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "app/commands/args.hpp"
#include "app/commands/command_error.hpp"
#include "app/shell/shell.hpp"
#include "app/state/app.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

enum class Way { Inline, Runtime, Blocking };

// What an inline body is given: the shell, and the state to read. It runs on
// the main thread between two frames, so it may neither change the state nor
// reach the application to do so; a body written for the blocking pool (which
// takes a `BlockingCall`) does not fit an inline row.
struct MainThreadView {
    Shell& shell;
    const AppState& state;
};

// What a body on the blocking pool is given: the application and its state,
// to change under their locks and to do file work.
struct BlockingCall {
    App& app;
    AppState& state;
};

struct CommandInfo {
    std::string_view name;
    Way way;
    // The keys the command reads, in the order its handler takes them, and
    // the shape of its answer, from the type its handler answers.
    std::span<const ArgSpec> args;
    json::DescribeFn answer = nullptr;
};

// The commands, by exact (case-sensitive) name.
std::span<const CommandInfo> command_table();
std::optional<Way> command_way(std::string_view name);

// Takes one call from the bridge: false when the name is not a command (the
// bridge then refuses the call with its own text), true when the call was
// taken and will be answered. Runs on the main thread.
bool invoke_handler(const std::shared_ptr<App>& app, Call& call);

// Runs a command body on the blocking pool and gives its answer; a body that
// fails to complete answers `internal` with the failure's text. Blocking
// commands run this way, and runtime commands for their file work once they
// hold what they wait for.
template <class F, class A = std::invoke_result_t<F&>>
Task<A> on_blocking_pool(F body) {
    co_return co_await run_blocking(std::move(body),
                                    [](std::string text) -> A { return CommandError{"internal", std::move(text)}; });
}

// Sends `result` on a reply channel.
void send_reply(const std::function<void(bool, std::string)>& reply, const CommandResult& result);

// Starts `work` on the runtime and replies with its answer when it ends; a
// task that ends by an exception answers `internal` with its text.
void answer_later(App& app, std::function<void(bool, std::string)> reply, Task<CommandResult> work,
                  std::string name);

}  // namespace corv::app
