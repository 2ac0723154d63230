// What every operation of the mods screen works on: one mode's instance in
// the data folder, its game version, and the Modrinth client of the one
// operation (so quitting or purging abandons its requests too).
#pragma once

#include <filesystem>
#include <string>

#include "core/mods/modrinth/client.hpp"

namespace corv::mods {

struct ModsTarget {
    modrinth::ModrinthClient modrinth;
    std::filesystem::path data_root;
    std::string mode_id;
    std::string minecraft;  // the mode's game version
};

}  // namespace corv::mods
