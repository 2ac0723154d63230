/*
 * Builds the application state through a launcher factory bound to the given endpoints, then swaps
 * in the fixed modes when there are any.
 */
#include "app/state/open_state.hpp"

namespace corv::app {

Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& data_root,
                                                 std::shared_ptr<presence::PresenceChannel> presence,
                                                 LauncherEndpoints endpoints,
                                                 std::optional<modes::ModesState> fixed_modes) {
    // The factory owns its endpoints, so it does not depend on this function's parameter.
    LauncherFactory open = [endpoints = std::move(endpoints)](const std::filesystem::path& dir) {
        return open_launcher(dir, endpoints);
    };
    auto state = build_app_state(data_root, std::move(presence), open);
    if (!state) return std::move(state).error();
    if (fixed_modes) (*state)->modes.replace(std::move(*fixed_modes));
    return state;
}

}  // namespace corv::app
