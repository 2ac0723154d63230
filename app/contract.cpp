// Writes the contract between the backend and the front-end, as the build has
// it: the dispatcher's commands, every error code a command can answer with,
// the shell commands granted to each window that shows the front-end, and the
// content security policy its pages are served under (without the script hashes,
// which only exist once the front-end is built).
// The front-end's tests check their side against this file.
// Usage: corv-contract <output file>
#include <cstdio>
#include <string_view>

#include "app/commands/command_error.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/config/assets.hpp"
#include "app/config/permissions.hpp"
#include "app/desktop/windows.hpp"
#include "core/fs/atomic.hpp"
#include "core/json/writer.hpp"

int main(int argc, char** argv) {
    using namespace corv::app;
    if (argc != 2) {
        std::fprintf(stderr, "usage: corv-contract <output file>\n");
        return 2;
    }
    corv::json::Writer w(true);
    w.begin_object();
    w.key("commands");
    w.begin_array();
    for (const CommandInfo& command : command_table()) w.string(command.name);
    w.end_array();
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
