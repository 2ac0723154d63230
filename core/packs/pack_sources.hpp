// The resource or shader packs a mode could bring in from other launchers'
// game folders and the other modes' instances: where each was found, what
// it declares, whether it is switched on there and whether the mode has one
// of that name already. Listing only reads and never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/context.hpp"
#include "core/modes/mode.hpp"
#include "core/packs/game_dirs.hpp"
#include "core/packs/pack_kind.hpp"
#include "core/packs/pack_meta.hpp"
#include "core/runtime/task.hpp"

namespace corv::packs {

struct PackEntry {
    PackKind kind = PackKind::Resource;
    std::string source;
    std::optional<std::string> profile;
    std::string name;
    std::string path;  // UTF-8: a pack whose path is not is left out
    std::uint64_t sizeBytes = 0;
    std::string description;
    std::optional<std::string> icon;  // "pack.png" as a data URL
    std::optional<std::uint32_t> format;
    PackCompat compat = PackCompat::Unknown;
    bool enabled = false;
    bool already = false;
    std::uint64_t modifiedMs = 0;
};

// The resource pack format of the mode's game version, from its client jar
// (fetched into the shared game files when missing). Never fails: a failure
// is logged and gives none.
Task<std::optional<FormatVersion>> game_pack_format(install::InstallContext ctx, std::string version_id);


// The other modes whose instance folder exists, as "Corvath" sources.
std::vector<GameDirSource> own_instance_sources(const std::vector<modes::GameMode>& modes, std::string_view current_mode,
                                                const std::filesystem::path& data_root);

// Every pack of the sources, one per (name, size), switched-on ones first.
// A pack whose path is not UTF-8 is left out and logged.
std::vector<PackEntry> list_pack_sources(PackKind kind, const BaseDirs& bases, const std::filesystem::path& data_root,
                                         const std::vector<modes::GameMode>& modes, std::string_view current_mode,
                                         const std::optional<FormatVersion>& game_format);

// The shader pack switched on in a game folder ("config/iris.properties",
// else "optionsshaders.txt"), and the file resource packs switched on in
// its "options.txt".
std::optional<std::string> read_active_shader_pack(const std::filesystem::path& game_dir);
std::vector<std::string> read_enabled_resource_packs(const std::filesystem::path& game_dir);

// The trimmed value of the first "key=value" line for the key.
std::optional<std::string> properties_value(std::string_view text, std::string_view key);

std::string png_data_url(std::string_view bytes);

// The bytes of everything below a folder, links counted as links.
std::uint64_t dir_size(const std::filesystem::path& folder);

}  // namespace corv::packs

template <>
struct corv::json::Record<corv::packs::PackEntry> {
    using T = corv::packs::PackEntry;
    static constexpr std::string_view name = "PackEntry";
    static constexpr auto fields = std::make_tuple(
        required("kind", &T::kind), required("source", &T::source), optional("profile", &T::profile),
        required("name", &T::name), required("path", &T::path), required("sizeBytes", &T::sizeBytes),
        required("description", &T::description), optional("icon", &T::icon), optional("format", &T::format),
        required("compat", &T::compat), required("enabled", &T::enabled), required("already", &T::already),
        required("modifiedMs", &T::modifiedMs));
};
