// `play MODE ACCOUNT`: the play of a mode as the window's play button starts
// it, with the account of that uuid or name made the active one for this run
// only (accounts.json is left as it is). Waits for the game to end and
// prints the last game state of the mode: exit code 0 when it carries no
// error, 1 otherwise.
#include <future>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/commands/dispatcher.hpp"
#include "app/commands/events.hpp"
#include "core/accounts/uuid.hpp"
#include "core/json/json.hpp"
#include "tools/corv-cmd/tool.hpp"

namespace corv::tool {
namespace {

std::optional<app::GameStateEvent> final_state(const ToolEvents::Event& e, std::string_view mode_id) {
    if (e.name != app::events::GameStateChanged::name) return std::nullopt;
    auto event = json::from_text<app::GameStateEvent>(e.payload);
    if (!event || event->modeId != mode_id || event->state != app::GameState::Stopped || event->background)
        return std::nullopt;
    return std::move(*event);
}

}  // namespace

Outcome play(ToolContext& ctx, Args args) {
    const std::string mode_id = args[0];
    const std::string wanted = args[1];
    auto uuid = Uuid::parse(wanted);
    bool found = ctx.state->accounts.with([&](accounts::AccountStore& store) {
        for (const auto& account : store.file.accounts) {
            if ((uuid && account.uuid == *uuid) || account.username == wanted) {
                store.file.active = account.uuid;
                return true;
            }
        }
        return false;
    });
    if (!found) return Outcome::failure("unknown_account", fmt::format("no account {}", wanted));

    const std::size_t before = ctx.events.count();
    std::string request = fmt::format(R"({{"modeId":{}}})", json::to_compact(mode_id));
    auto answer = std::make_shared<std::promise<Outcome>>();
    auto answered = answer->get_future();
    app::Call call{"main", "play", request, [answer](bool ok, std::string json) {
                       answer->set_value(Outcome{ok ? 0 : 1, std::move(json), ok ? "" : "play failed"});
                   }};
    ctx.shell.run_on_main([&] { return app::invoke_handler(ctx.app, call); });
    Outcome started = answered.get();
    if (started.exit_code != 0) return started;

    // The play task and then the game's exit handling end with one stopped event.
    return wait_for_stopped(ctx.events, before, mode_id);
}

Outcome wait_for_stopped(ToolEvents& events, std::size_t from, std::string_view mode_id) {
    std::optional<app::GameStateEvent> last;
    events.wait([&](const std::vector<ToolEvents::Event>& all) {
        for (std::size_t i = from; i < all.size() && !last; ++i) last = final_state(all[i], mode_id);
        return last.has_value();
    });
    std::string json = json::to_compact(*last);
    if (last->error) return Outcome{1, std::move(json), fmt::format("{}: {}", last->error->code, last->error->message)};
    return Outcome::success(std::move(json));
}

}  // namespace corv::tool
