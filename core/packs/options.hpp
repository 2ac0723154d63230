// The game's settings file ("options.txt") carried into a mode's instance:
// the imported file replaces the instance's settings, except the lines that
// belong to the instance (its resource packs and its last server), which
// are kept at the end. The data folder's shared options file seeds every
// instance that has none yet.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace corv::packs {

// A line naming the instance's resource packs, its incompatible resource
// packs or its last server ("resourcePacks:...", at the very start).
bool is_kept_option_line(std::string_view line);

// Writes the chosen file, merged with the kept lines of the instance's
// current file, as the instance's "options.txt" (atomically). Only an
// "options.txt" the launcher offers may be chosen: the shared options file
// (`InvalidData` "{} is not an options file the launcher offered"
// otherwise). Lines end with a line feed only.
Status import_options_file(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir,
                           const std::filesystem::path& chosen);

// When the shared options file exists and the instance has no
// "options.txt" (not even an empty one), imports it: true. Otherwise
// nothing, false.
Result<bool> seed_options_from_shared(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir);

}  // namespace corv::packs
