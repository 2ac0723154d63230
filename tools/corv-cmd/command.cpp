// `command NAME JSON`: one call through the application's dispatcher, made on
// the headless shell's main thread as the window's bridge makes it.
#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

namespace {

// Commands that answer once their job has started; the tool waits for the
// job's end, the mode's `stopped` state.
bool starts_a_job(std::string_view command) { return command == "install" || command == "repair"; }

}  // namespace

Outcome run_command(ToolContext& ctx, Args args) {
    const std::size_t before = ctx.events.count();
    auto answer = std::make_shared<std::promise<Outcome>>();
    auto answered = answer->get_future();
    app::Call call{"main", args[0], args[1], [answer, name = args[0]](bool ok, std::string json) {
                       // A failure's JSON is the dispatcher's own: a {code, message}
                       // object, or a string when the arguments were refused.
                       answer->set_value(Outcome{ok ? 0 : 1, std::move(json), ok ? "" : name + " failed"});
                   }};
    bool taken = ctx.shell.run_on_main([&] { return app::invoke_handler(ctx.app, call); });
    if (!taken) return Outcome::usage(fmt::format("no command {}", args[0]));
    // Every call taken is answered exactly once.
    Outcome outcome = answered.get();
    if (outcome.exit_code != 0 || !starts_a_job(args[0])) return outcome;
    auto parsed = json::parse(args[1]);
    const json::Value* mode = std::get_if<json::Value>(&parsed) ? std::get<json::Value>(parsed).find("modeId") : nullptr;
    if (mode == nullptr || !mode->is_string()) return outcome;  // the dispatcher took it: cannot happen
    return wait_for_stopped(ctx.events, before, mode->as_string());
}

}  // namespace corv::tool
