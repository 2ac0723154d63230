// The checks commands make before their work: the mode exists, the game slot
// is free, mods changes may be applied now.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/args.hpp"
#include "app/commands/command_error.hpp"
#include "app/commands/events.hpp"
#include "app/state/app_state.hpp"
#include "app/state/game_slot.hpp"
#include "app/state/job_guard.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

// A copy of the listed mode, or `unknown_mode` "unknown mode {}".
Result<modes::GameMode, CommandError> require_mode(const AppState& state, std::string_view mode_id);

// `busy` "{} is installing" or `already_running` "{} is running" for an occupied slot.
CommandError slot_error(const SlotState& occupied);

// What the player is told when a `JobGuard` refuses: the slot's error, with a
// mode held by other work told as a job of that mode; the error of a mode
// that could not be held (`busy` while another launcher process holds it).
CommandError refusal_error(const JobGuard::Refusal& refusal);

// `installing` for a mode that is not installed; `updating` otherwise, also
// when its install state cannot be read.
GameState initial_job_state(const AppState& state, const modes::GameMode& mode);
// The same on the blocking pool: it reads the instance record and looks for
// the client jar.
Task<GameState> read_initial_job_state(std::shared_ptr<AppState> state, modes::GameMode mode);

// The listed mode's game version, or `mods` "unknown mode {}".
Result<std::string, CommandError> mode_minecraft_version(const AppState& state, std::string_view mode_id);


}  // namespace corv::app
