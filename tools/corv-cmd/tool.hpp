// What every subcommand of corv-cmd is given, and what it ends with.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "app/headless/headless_shell.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "core/error.hpp"
#include "core/net/progress.hpp"
#include "core/runtime/runtime.hpp"

namespace corv::tool {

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
};

// How a subcommand ends: the process exit code, the JSON for standard output
// and a line for standard error (each may be empty).
struct Outcome {
    int exit_code = 0;
    std::string json;
    std::string note;

    static Outcome success(std::string json) { return {0, std::move(json), {}}; }
    // {"code","message"} on standard output, exit code 1.
    static Outcome failure(std::string_view code, std::string_view message);
    static Outcome failure(const CoreError& error) { return failure(error.code(), error.message()); }
    // Exit code 2, the text and the usage on standard error.
    static Outcome usage(std::string text) { return {2, {}, std::move(text)}; }
};

using Args = std::span<const std::string>;

// The subcommands, one function each (subcommand names in the table of main.cpp).
Outcome install_java(ToolContext& ctx, Args args);     // COMPONENT
Outcome install_version(ToolContext& ctx, Args args);  // ID
Outcome run_command(ToolContext& ctx, Args args);      // NAME JSON
Outcome sync_mods(ToolContext& ctx, Args args);        // MODE

}  // namespace corv::tool
