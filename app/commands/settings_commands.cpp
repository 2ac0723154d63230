#include "app/commands/settings_commands.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/desktop/autostart.hpp"
#include "core/log.hpp"
#include "core/purge/purge.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/timer.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib::commands";
constexpr auto kExitDelay = std::chrono::milliseconds(400);

std::string path_list(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& p : paths) texts.push_back(path_text(p));
    return fmt::format("{}", fmt::join(texts, ", "));
}

}  // namespace

CommandResult save_settings_blocking(App& app, const Settings& next) {
    auto state = app.state();
    std::optional<CoreError> failure;
    Settings stored = state->settings.with([&](SettingsStore& store) {
        if (auto saved = save_settings(store, next); !saved) failure = saved.error();
        return store.settings;
    });
    if (failure) return CommandResult::failed(*failure);
    sync_launch_at_login(app, stored.launchAtLogin);
    state->presence->set_presence_enabled(stored.discordPresence);
    return CommandResult::ok(serialize_settings_ipc(stored));
}

Task<CommandResult> purge_data(std::shared_ptr<App> app) {
    auto state = app->state();
    if (auto occupied = try_begin_job(state->game, kPurgeJob)) co_return CommandResult::failed(slot_error(*occupied));
    // Downloads of a background update pass do not hold the slot: stop them.
    state->reset_install_token();

    struct Outcome {
        bool completed = false;
        std::vector<std::filesystem::path> left;
        std::string failure;
    };
    const DesktopEnv& desktop = app->desktop();
    Outcome outcome = co_await run_blocking(
        [&] {
            Outcome o;
            o.left = purge_data_dir(state->data_dir);
            sync_launch_at_login(desktop, false);
            // The shell's folders hold the web view's storage and the logs;
            // what cannot be removed there is not worth stopping for.
            for (const auto& folder : desktop.shell_folders) {
                if (!folder.empty()) (void)remove_dir_with_retries(folder);
            }
            o.completed = true;
            return o;
        },
        [](std::string text) { return Outcome{false, {}, std::move(text)}; });

    if (!outcome.completed) {
        clear_slot(state->game);
        co_return CommandResult::failed("internal", outcome.failure);
    }
    if (!outcome.left.empty()) {
        std::string left = path_list(outcome.left);
        log::warn(kTarget, fmt::format("purge left {}", left));
        clear_slot(state->game);
        co_return CommandResult::failed("io", fmt::format("could not remove {}", left));
    }
    app->spawn(delayed_exit(app), "delayed_exit");
    co_return CommandResult::null();
}

Task<void> delayed_exit(std::shared_ptr<App> app) {
    co_await sleep_for(kExitDelay);
    Shell& shell = app->shell();
    shell.post_main([&shell] { shell.exit(0); });
}

}  // namespace corv::app
