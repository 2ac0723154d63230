/*
 * Applies the player's saved mode order when the modes are read, and filters a new order against
 * the listed modes before it is saved. Both sides start from a fresh `list_modes()`, so a mode
 * listed after the last save still shows, behind the ordered ones.
 */
#include "app/commands/mode_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/launcher/launcher.hpp"
#include "core/instance/record.hpp"
#include "core/modes/manifest.hpp"

namespace corv::app {

std::vector<modes::GameMode> order_modes(std::vector<modes::GameMode> modes, const std::vector<std::string>& order) {
    std::vector<modes::GameMode> ordered;
    ordered.reserve(modes.size());
    // With modes a, b, c and order c, x, c, a: c moves out first, x and the second c find nothing,
    // a follows, and b is left for the last loop.
    for (const auto& id : order) {
        auto it = std::find_if(modes.begin(), modes.end(), [&](const modes::GameMode& m) { return m.id == id; });
        if (it == modes.end()) continue;
        ordered.push_back(std::move(*it));
        // Without this the moved-from entry would be added again by the loop below.
        modes.erase(it);
    }
    for (auto& m : modes) ordered.push_back(std::move(m));
    return ordered;
}

Answer<modes::FrontendModeList> get_modes(const AppState& state) {
    auto order = state.settings.with([](const SettingsStore& s) { return s.settings.modeOrder; });
    return modes::FrontendModeList{order_modes(state.list_modes(), order)};
}

Answer<std::uint64_t> get_playtime_blocking(const AppState& state, const std::string& mode_id) {
    if (!modes::is_valid_mode_id(mode_id)) return CommandError{"unknown_mode", fmt::format("unknown mode {}", mode_id)};
    return read_playtime(state.launcher.data_root, mode_id);
}

Answer<> set_mode_order_blocking(AppState& state, const std::vector<std::string>& order) {
    auto listed = state.list_modes();
    std::vector<std::string> kept;
    // Repeated ids stay in the saved list; `order_modes` passes over the later ones.
    for (const auto& id : order) {
        bool known = std::any_of(listed.begin(), listed.end(), [&](const modes::GameMode& m) { return m.id == id; });
        if (known) kept.push_back(id);
    }
    auto saved = state.settings.with([&](SettingsStore& store) {
        // Edits a copy, so the store still holds the old order when `save_settings` is called.
        Settings next = store.settings;
        next.modeOrder = std::move(kept);
        return save_settings(store, next);
    });
    return saved;
}

}  // namespace corv::app
