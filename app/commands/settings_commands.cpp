#include "app/commands/settings_commands.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/desktop/autostart.hpp"
#include "app/desktop/purge.hpp"
#include "core/launcher/launcher.hpp"
#include "core/log.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/timer.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib::commands";
constexpr auto kExitDelay = std::chrono::milliseconds(400);

}  // namespace

Answer<Settings> save_settings_blocking(App& app, const Settings& next) {
    auto state = app.state();
    std::optional<CoreError> failure;
    Settings stored = state->settings.with([&](SettingsStore& store) {
        if (auto saved = save_settings(store, next); !saved) failure = saved.error();
        return store.settings;
    });
    if (failure) return *failure;
    sync_launch_at_login(app, stored.launchAtLogin);
    state->presence->set_presence_enabled(stored.discordPresence);
    return stored;
}

Task<Answer<>> purge_data(std::shared_ptr<App> app) {
    auto state = app->state();
    // Held until the launcher exits: nothing may start writing into the
    // folder while it goes.
    auto claim = JobGuard::begin(state, JobKind::Purge);
    if (!claim) co_return refusal_error(claim.error());
    // Work beside the slot (a background update pass, an import, a mods
    // change) may hold a mode: its downloads stop, and the purge waits for
    // it to let go, so that no file is written into a folder being removed.
    // A mode another launcher process holds, or whose game it runs, is not
    // waited for: the purge answers `busy` and removes nothing.
    state->launcher.reset_install_token();
    if (auto held = co_await claim->lock_mode(); !held) co_return refusal_error(held.error());

    struct Outcome {
        bool completed = false;
        std::vector<LeftPath> left;
        std::string failure;
    };
    const DesktopEnv& desktop = app->desktop();
    Outcome outcome = co_await run_blocking(
        [&] { return Outcome{true, purge_everything(state->launcher.data_root, desktop), {}}; },
        [](std::string text) { return Outcome{false, {}, std::move(text)}; });

    if (!outcome.completed) co_return CommandError{"internal", outcome.failure};
    if (!outcome.left.empty()) {
        std::string left = describe_left(outcome.left);
        log::warn(kTarget, fmt::format("purge left {}", left));
        co_return CommandError{"io", fmt::format("could not remove {}", left)};
    }
    claim->keep_slot();
    app->spawn(delayed_exit(app), "delayed_exit");
    co_return Answer<>();
}

Task<void> delayed_exit(std::shared_ptr<App> app) {
    co_await sleep_for(kExitDelay);
    Shell& shell = app->shell();
    shell.post_main([&shell] { shell.exit(0); });
}

}  // namespace corv::app
