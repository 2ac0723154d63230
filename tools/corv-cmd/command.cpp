// `command NAME JSON`: one call through the application's dispatcher, made on
// the headless shell's main thread as the window's bridge makes it.
#include <future>
#include <memory>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {

Outcome run_command(ToolContext& ctx, Args args) {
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
    return answered.get();
}

}  // namespace corv::tool
