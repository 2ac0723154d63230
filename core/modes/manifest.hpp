// The modes manifest: the network's catalogue of game modes as one JSON
// document, read into validated `GameMode` records. One broken entry is
// dropped with a warning; the document is refused only as a whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/modes/mode.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

namespace corv::modes {

// The only manifest format this launcher reads.
inline constexpr std::uint32_t kManifestSchema = 1;

// The launcher site's host, a build setting.
std::string_view launcher_site_host();
// `MODES_URL`: https://<launcher site>/v1/modes.json, the address of the
// manifest and the base of every copy's relative art references.
std::string modes_url();
// https://<launcher site>/v1/mods/: every client mod is served below it.
std::string client_mod_location();

// Whether `id` is a mode id the manifest accepts: 1 to 40 characters of a-z,
// 0-9 and '-', not starting with '-'. The id names a folder and keys
// settings, so anything else must never reach a path.
bool is_valid_mode_id(std::string_view id);

struct RawManifest {
    std::uint32_t schema = 0;
    std::vector<json::Value> modes;
};

// The kept entries in manifest order, never empty, art references replaced
// by absolute http(s) URLs; or `InvalidData`.
Result<std::vector<GameMode>> parse_modes_manifest(std::string_view bytes, const url::Url& manifest_url);

// The manifest compiled into the program (from manifest/modes.json).
std::string_view builtin_manifest_bytes();
// The built-in copy's modes. Never fails: a broken copy or URL is a build
// fault that stops the program.
std::vector<GameMode> builtin_modes();

// The jar's file name in a client mod URL (a part of `url`), or none.
std::optional<std::string_view> jar_file_name(std::string_view url);

}  // namespace corv::modes

template <>
struct corv::json::Record<corv::modes::RawManifest> {
    static constexpr std::string_view name = "RawManifest";
    static constexpr auto fields = std::make_tuple(required("schema", &corv::modes::RawManifest::schema),
                                                   required("modes", &corv::modes::RawManifest::modes));
};
