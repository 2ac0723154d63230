// corv-cmd: runs the launcher's core and command layer headless against a
// data folder, for tests and benchmarks.
//
//   corv-cmd --data DIR [--endpoints FILE] [--modes FILE] SUBCOMMAND ARGS...
//
// DIR is the data folder itself (what $XDG_DATA_HOME/CorvLauncher is to the
// launcher). Progress and events go to standard error, one line each; the
// result goes to standard output as JSON. Exit code 0: success; 1: the
// operation failed (its code and message are the output); 2: usage.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/commands/command_error.hpp"
#include "app/commands/events.hpp"
#include "app/state/open_state.hpp"
#include "app/tooling/overrides.hpp"
#include "core/fs/identity_file.hpp"
#include "core/json/json.hpp"
#include "core/net/http_client.hpp"
#include "core/paths.hpp"
#include "core/system/system.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

// The shape of a failed command's answer.
Outcome Outcome::failure(const CommandError& error) {
    return {1, json::to_compact(error), fmt::format("{}: {}", error.code, error.message)};
}

namespace {

// One row per subcommand: its name, the names of its arguments, its function.
struct Subcommand {
    std::string_view name;
    std::vector<std::string_view> args;
    Outcome (*run)(ToolContext&, Args);
};

const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> table{
        {"install-java", {"COMPONENT"}, install_java},
        {"install-version", {"ID"}, install_version},
        {"command", {"NAME", "JSON"}, run_command},
        {"sync-mods", {"MODE"}, sync_mods},
        {"play", {"MODE", "ACCOUNT"}, play},
        {"check-update", {"FEED_URL"}, check_update},
    };
    return table;
}

const Subcommand* find_subcommand(std::string_view name) {
    for (const auto& s : subcommands())
        if (s.name == name) return &s;
    return nullptr;
}

std::string usage_text() {
    std::string text = "usage: corv-cmd --data DIR [--endpoints FILE] [--modes FILE] SUBCOMMAND ARGS...\n";
    for (const auto& s : subcommands()) text += fmt::format("       corv-cmd ... {} {}\n", s.name, fmt::join(s.args, " "));
    text += fmt::format("endpoint keys: {}\n", fmt::join(app::endpoint_keys(), ", "));
    return text;
}

struct Invocation {
    std::filesystem::path data;
    app::ToolSwitches switches;
    const Subcommand* subcommand = nullptr;
    std::vector<std::string> args;
};

Result<Invocation, std::string> parse_invocation(const std::vector<std::string>& argv) {
    Invocation out;
    std::optional<std::filesystem::path> data;
    std::size_t i = 0;
    while (i < argv.size() && argv[i].starts_with("--")) {
        if (argv[i] == "--data") {
            if (i + 1 >= argv.size()) return std::string("--data needs a folder");
            if (data) return std::string("--data given twice");
            data = argv[i + 1];
            i += 2;
            continue;
        }
        auto used = app::take_tool_switch(argv, i, out.switches);
        if (!used) return std::move(used).error();
        if (*used == 0) return fmt::format("unknown option {}", argv[i]);
        i += *used;
    }
    if (!data || data->empty()) return std::string("--data DIR is required");
    if (i == argv.size()) return std::string("no subcommand");
    out.subcommand = find_subcommand(argv[i]);
    if (!out.subcommand) return fmt::format("no subcommand {}", argv[i]);
    out.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
    if (out.args.size() != out.subcommand->args.size())
        return fmt::format("{} takes {}", out.subcommand->name, fmt::join(out.subcommand->args, " "));
    out.data = std::move(*data);
    return out;
}

// Events and log lines share standard error; a line is written whole.
void write_line(std::FILE* to, std::string_view line) { std::fprintf(to, "%.*s\n", static_cast<int>(line.size()), line.data()); }

Outcome run_subcommand(const Invocation& inv) {
    auto overrides = app::load_tool_overrides(inv.switches);
    if (!overrides) return Outcome::failure(overrides.error());
    if (auto made = create_data_folder(inv.data); !made) return Outcome::failure(made.error());

    // Destroyed upwards: the application and its state (with the HTTP client)
    // first; then the shell's main thread stops, whose work resumes tasks on
    // the runtime; then the runtime; the shell its tasks post to goes last.
    ToolEvents events;
    app::HeadlessShell shell([&events](std::string_view event, const std::string& payload, app::EventTarget) {
        write_line(stderr, fmt::format("{} {}", event, payload));
        events.add(event, payload);
    });
    Runtime runtime;
    struct StopShellFirst {
        app::HeadlessShell& shell;
        ~StopShellFirst() { shell.stop(); }
    } stop_shell_first{shell};
    auto presence = std::make_shared<presence::PresenceChannel>();
    auto state = app::open_app_state(inv.data, presence, std::move(overrides->endpoints), std::move(overrides->modes));
    if (!state) return Outcome::failure(state.error());
    // Its transfers end before the runtime goes: a task parked on one may
    // hold the client, which would then outlive the runtime.
    struct EndTransfersFirst {
        HttpClient client;
        ~EndTransfersFirst() { client.shut_down(); }
    } end_transfers_first{(*state)->launcher.http.client};
    // A headless run has no desktop: nothing outside the data folder (autostart
    // entry, the shell's own folders) is touched.
    auto application = std::make_shared<app::App>(shell, runtime, app::DesktopEnv{});
    application->manage(*state);
    ToolContext ctx{runtime, shell, application, *state, app::progress_reporter(application, false), events};
    return inv.subcommand->run(ctx, inv.args);
}

int main_tool(int argc, char** argv) {
    raise_open_files_limit();
    // Standard output carries the result alone.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("corv-cmd", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    Outcome outcome;
    auto inv = parse_invocation(args);
    if (!inv) outcome = Outcome::usage(std::move(inv).error());
    else outcome = run_subcommand(*inv);

    if (!outcome.note.empty()) write_line(stderr, fmt::format("corv-cmd: {}", outcome.note));
    if (outcome.exit_code == 2) std::fputs(usage_text().c_str(), stderr);
    if (!outcome.json.empty()) write_line(stdout, outcome.json);
    std::fflush(stdout);
    return outcome.exit_code;
}

}  // namespace
}  // namespace corv::tool

int main(int argc, char** argv) { return corv::tool::main_tool(argc, argv); }
