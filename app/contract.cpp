// Writes the contract between the backend and the front-end, as the build has
// it: the dispatcher's commands with their argument keys and answers, the
// events with their payloads, the shell's commands (its own and the
// updater's) with their argument keys and answers, the records and tagged
// records those are made of (from their field tables), every error code a command can answer with, the shell commands
// granted to each window that shows the front-end, and the content security
// policy its pages are served under (without the script hashes, which only
// exist once the front-end is built).
// The front-end's types are generated from this file (ui/scripts/contract-types.mjs)
// and its tests check their side against it.
// Usage: corv-contract <output file>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/command_error.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/events.hpp"
#include "app/config/assets.hpp"
#include "app/config/permissions.hpp"
#include "app/config/shell_commands.hpp"
#include "app/desktop/windows.hpp"
#include "app/update/update_payloads.hpp"
#include "core/fs/atomic.hpp"
#include "core/json/shape.hpp"
#include "core/json/writer.hpp"

int main(int argc, char** argv) {
    using namespace corv::app;
    if (argc != 2) {
        std::fprintf(stderr, "usage: corv-contract <output file>\n");
        return 2;
    }
    corv::json::Shapes shapes;
    // Every value that crosses the bridge has its shape: the front-end's types
    // come from here, and a value without one would go untyped.
    std::string undescribed;
    auto shape = [&](corv::json::Writer& w, corv::json::DescribeFn describe, std::string_view what) {
        if (describe) return describe(shapes, w);
        w.null();
        if (undescribed.empty()) undescribed = what;
    };
    corv::json::Writer w(true);
    auto write_args = [&](std::span<const ArgSpec> args) {
        w.begin_array();
        for (const ArgSpec& a : args) {
            w.begin_object();
            w.key("key");
            w.string(a.key);
            w.key("shape");
            shape(w, a.shape, a.key);
            w.key("optional");
            w.boolean(a.optional);
            w.end_object();
        }
        w.end_array();
    };
    // A command of the dispatcher or of the shell: its name, keys and answer.
    auto write_command = [&](std::string_view name, std::span<const ArgSpec> args, corv::json::DescribeFn answer) {
        w.begin_object();
        w.key("name");
        w.string(name);
        w.key("args");
        write_args(args);
        w.key("answer");
        shape(w, answer, name);
        w.end_object();
    };
    w.begin_object();
    w.key("commands");
    w.begin_array();
    for (const CommandInfo& command : command_table()) write_command(command.name, command.args, command.answer);
    w.end_array();
    w.key("events");
    w.begin_array();
    for (const EventInfo& event : event_table()) {
        w.begin_object();
        w.key("name");
        w.string(event.name);
        w.key("payload");
        shape(w, event.payload, event.name);
        w.end_object();
    }
    w.end_array();
    w.key("shellCommands");
    w.begin_array();
    for (std::span<const ShellCommandInfo> table : {shell_command_table(), std::span<const ShellCommandInfo>(kUpdaterCommands)})
        for (const ShellCommandInfo& command : table) write_command(command.name, command.args, command.answer);
    w.end_array();
    w.key("records");
    shapes.write_records(w);
    if (!undescribed.empty()) {
        std::fprintf(stderr, "corv-contract: %s has no shape\n", undescribed.c_str());
        return 1;
    }
    if (!shapes.conflicts().empty()) {
        std::fprintf(stderr, "corv-contract: two records are named %s\n", shapes.conflicts().front().c_str());
        return 1;
    }
    w.key("errorCodes");
    w.begin_array();
    for (std::string_view code : command_error_codes()) w.string(code);
    w.end_array();
    w.key("shellGrants");
    w.begin_object();
    for (std::string_view window : {kMainWindow, kConsoleWindow}) {
        w.key(window);
        w.begin_array();
        for (const AllowedCommand& c : allowed_commands())
            if (acl_allows(c.key, window)) w.string(c.key);
        w.end_array();
    }
    w.end_object();
    w.key("contentSecurityPolicy");
    w.begin_array();
    for (const PolicyDirective& d : content_security_policy()) {
        w.begin_array();
        w.string(d.name);
        w.string(d.sources);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    std::string text = w.take();
    text += '\n';
    if (auto written = corv::write_atomic(argv[1], text, false); !written) {
        std::fprintf(stderr, "corv-contract: %s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}
