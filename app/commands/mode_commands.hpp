// The player's order of the game modes, and the per-mode reads of the modes screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/state/app_state.hpp"

namespace corv::app {

// The modes named by `order` first, in that order (an id is matched byte for
// byte, once, at its first place; unknown ids are skipped), then the others
// in manifest order.
std::vector<modes::GameMode> order_modes(std::vector<modes::GameMode> modes, const std::vector<std::string>& order);

// Inline: the modes in the player's order, in the front-end form.
Answer<modes::FrontendModeList> get_modes(const AppState& state);

// Blocking: the mode's total play time in milliseconds (0 when never played).
// An id that is not a mode id is `unknown_mode`, so no id reaches outside the
// instances folder.
Answer<std::uint64_t> get_playtime_blocking(const AppState& state, const std::string& mode_id);

// Blocking: saves the order, keeping only ids of listed modes.
Answer<> set_mode_order_blocking(AppState& state, const std::vector<std::string>& order);

}  // namespace corv::app
