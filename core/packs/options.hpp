// The game's settings file ("options.txt") carried into a mode's instance:
// the imported file replaces the instance's settings, except the lines that
// belong to the instance (its resource packs and its last server), which
// are kept at the end. The data folder's shared options file seeds every
// instance that has none yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/modes/mode.hpp"
#include "core/packs/game_dirs.hpp"
#include "core/result.hpp"

namespace corv::packs {

// One options file offered for import.
struct OptionsSource {
    std::string source;                  // the game folder's label ("Corvath" for our own instances)
    std::optional<std::string> profile;  // its instance or profile; our own: the mode's name
    std::string path;
    std::uint64_t modifiedMs = 0;
    std::optional<std::string> language;  // after "lang:" on the first such line, trimmed
};

// Every non-empty "options.txt" of the other launchers' game folders, then
// of the other modes' instances, newest first (stable). A file whose path
// is not UTF-8 is left out and logged.
std::vector<OptionsSource> list_options_sources(const BaseDirs& bases, const std::filesystem::path& data_root,
                                                const std::vector<modes::GameMode>& modes,
                                                std::string_view current_mode);

// Lines split at line feeds, a carriage return before one belonging to the
// line break; a last line without line feed counts, an empty rest does not.
std::vector<std::string> split_lines(std::string_view text);

// `s` without the blanks (space, tab, line breaks, form feed, vertical tab)
// at either end.
std::string trim_blanks(std::string_view s);

// A line naming the instance's resource packs, its incompatible resource
// packs or its last server ("resourcePacks:...", at the very start).
bool is_kept_option_line(std::string_view line);

// Writes the chosen file, merged with the kept lines of the instance's
// current file, as the instance's "options.txt" (atomically). Only an
// "options.txt" the launcher offers may be chosen: one directly in an
// offered game folder or the shared options file (`InvalidData` "{} is not
// an options file the launcher offered" otherwise). Lines end with a line feed only.
Status import_options_file(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir,
                           const std::filesystem::path& chosen);

// When the shared options file is a regular file (links followed) and the
// instance has no "options.txt" (not even an empty one), imports it: true.
// Otherwise nothing, false. A link to a file outside the offered folders is
// skipped with a warning ("shared options file not used: it leads outside
// the offered folders"): false, and the play goes on.
Result<bool> seed_options_from_shared(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir);

}  // namespace corv::packs

template <>
struct corv::json::Record<corv::packs::OptionsSource> {
    static constexpr std::string_view name = "OptionsSource";
    static constexpr auto fields = std::make_tuple(
        required("source", &corv::packs::OptionsSource::source), optional("profile", &corv::packs::OptionsSource::profile),
        required("path", &corv::packs::OptionsSource::path), required("modifiedMs", &corv::packs::OptionsSource::modifiedMs),
        optional("language", &corv::packs::OptionsSource::language));
};
