/*
 * Looks up modes and turns an occupied slot or a refused job into the error the player sees. The
 * job's first state is also chosen here, from the install status on disk.
 */
#include "app/commands/checks.hpp"

#include <fmt/format.h>

#include "core/launcher/launcher.hpp"
#include "core/instance/record.hpp"
#include "core/runtime/blocking.hpp"

namespace corv::app {

Result<modes::GameMode, CommandError> require_mode(const AppState& state, std::string_view mode_id) {
    if (auto mode = state.find_mode(mode_id)) return std::move(*mode);
    return CommandError{"unknown_mode", fmt::format("unknown mode {}", mode_id)};
}

CommandError slot_error(const SlotState& occupied) {
    if (occupied.kind == SlotState::Kind::Running)
        return CommandError{"already_running", fmt::format("{} is running", occupied.mode)};
    return CommandError{"busy", fmt::format("{} is installing", occupied.mode)};
}

CommandError refusal_error(const JobGuard::Refusal& refusal) {
    // An error of its own comes first; the occupied slot is consulted only without one.
    if (refusal.error) return to_command_error(*refusal.error);
    return slot_error(refusal.occupied);
}

GameState initial_job_state(const AppState& state, const modes::GameMode& mode) {
    auto status = instance_install_status(state.launcher.data_root, mode);
    // A failed read must not pass for a missing install, so Installing needs a status that was
    // read and says NotInstalled.
    if (status && status->state == InstallStatus::State::NotInstalled) return GameState::Installing;
    return GameState::Updating;
}

Task<GameState> read_initial_job_state(std::shared_ptr<AppState> state, modes::GameMode mode) {
    // The lambda may refer to state and mode: both live in this coroutine's frame, which waits
    // here for the result.
    co_return co_await run_blocking([&] { return initial_job_state(*state, mode); },
                                    [](const std::string&) { return GameState::Updating; });
}

Result<std::string, CommandError> mode_minecraft_version(const AppState& state, std::string_view mode_id) {
    if (auto mode = state.find_mode(mode_id)) return std::move(mode->minecraft);
    return CommandError{"mods", fmt::format("unknown mode {}", mode_id)};
}


}  // namespace corv::app
