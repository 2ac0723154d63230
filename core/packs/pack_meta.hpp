// What a resource pack declares in "pack.mcmeta" and what the game's client
// jar states in "version.json", and the verdict of comparing the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace corv::packs {

// A pack format as the game counts it, ordered by major then minor.
struct FormatVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    auto operator<=>(const FormatVersion&) const = default;
};

struct PackMeta {
    std::string description;  // flattened, cleaned, one line
    std::optional<std::uint32_t> pack_format;
    std::optional<std::pair<FormatVersion, FormatVersion>> supported;  // both ends inclusive
};

enum class PackCompat { Compatible, Older, Newer, Unknown };
std::string_view pack_compat_text(PackCompat compat);

// A number n as (n, 0), [major, minor] or {"major", "minor"}; a format
// number is a non-negative integer, of which the low 32 bits count.
std::optional<FormatVersion> read_format_version(const json::Value& v);

// Appends the plain text of a game text component (translation keys as they are).
void flatten_description(const json::Value& v, std::string& out);

// None when the text is not a JSON object with a "pack" key (leading
// byte order marks skipped).
std::optional<PackMeta> parse_pack_mcmeta(std::string_view text);

// The resource pack format stated by the client jar's "version.json"; none
// when it states none.
Result<std::optional<FormatVersion>> read_game_pack_format(const std::filesystem::path& jar);

PackCompat compare_pack_format(const std::optional<PackMeta>& meta, const std::optional<FormatVersion>& game);

}  // namespace corv::packs

template <>
struct corv::json::EnumTags<corv::packs::PackCompat> {
    using C = corv::packs::PackCompat;
    static constexpr std::array<std::pair<std::string_view, C>, 4> tags{{
        {"compatible", C::Compatible},
        {"older", C::Older},
        {"newer", C::Newer},
        {"unknown", C::Unknown},
    }};
};
