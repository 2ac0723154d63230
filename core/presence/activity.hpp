// What the player's Discord profile shows: in the launcher, preparing a mode
// or playing it, as the activity object of Discord's SET_ACTIVITY command.
// The texts the player sees are French.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/presence/channel.hpp"

namespace corv::presence {

// The activity for the state, or nothing when there is nothing to show (the
// setting is off, or the launcher alone is open with its window hidden).
// `launcher_page` is the address a button offers to download the launcher.
std::optional<json::Value> build_activity(const PresenceState& state, std::string_view launcher_page);

// The mode's picture and name, with the launcher's logo beside them.
json::Value activity_assets(const ActivityMode& mode);

// The key of a mode's picture in the launcher's Discord application: the id in
// ASCII lower case, "-" turned into "_".
std::string activity_image_key(std::string_view mode_id);

}  // namespace corv::presence
