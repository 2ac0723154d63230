/*
 * Turns the tooling's two command-line switches into launcher overrides in two stages. The scan
 * records file paths and reports misuse as plain text; loading then reads the named files and
 * parses them into endpoints and modes, with `CoreError` for failures. One table ties each JSON
 * key to the endpoint field it sets, and the key lookup, the key list and the unknown-key message
 * draw on it. Parsing starts from default endpoints, so a file names only what it changes.
 */
#include "app/tooling/overrides.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/json/json.hpp"
#include "core/json/source.hpp"
#include "core/modes/manifest.hpp"
#include "core/net/url_policy.hpp"
#include "core/paths.hpp"

namespace corv::app {
namespace {

// The test tooling serves its documents from loopback servers over plain http.
constexpr UrlPolicy kToolingUrls{.loopback_http = true};

// One endpoint an endpoints file can override: its key and its field.
struct EndpointKey {
    std::string_view key;
    // A function rather than a pointer to member, because many of the fields sit inside nested
    // structs such as `e.game`, which one member pointer cannot reach through.
    std::string& (*field)(LauncherEndpoints&);
};

// A new row is enough for a key to be accepted, listed and named in the unknown-key error. Keys
// must be unique, since the lookup stops at the first match.
const auto kEndpointKeys = std::to_array<EndpointKey>({
    {"versionManifest", [](LauncherEndpoints& e) -> std::string& { return e.game.version_manifest; }},
    {"assetObjects", [](LauncherEndpoints& e) -> std::string& { return e.game.asset_objects; }},
    {"javaRuntimeIndex", [](LauncherEndpoints& e) -> std::string& { return e.game.java_runtime_index; }},
    {"fabricMeta", [](LauncherEndpoints& e) -> std::string& { return e.fabric_meta_base; }},
    {"modrinthApi", [](LauncherEndpoints& e) -> std::string& { return e.modrinth_base; }},
    {"networkApi", [](LauncherEndpoints& e) -> std::string& { return e.network.api_base; }},
    {"sessionJoin", [](LauncherEndpoints& e) -> std::string& { return e.network.session_join; }},
    {"gameProfile", [](LauncherEndpoints& e) -> std::string& { return e.network.game_profile; }},
    {"discordApi", [](LauncherEndpoints& e) -> std::string& { return e.discord_api_base; }},
    {"msDeviceCode", [](LauncherEndpoints& e) -> std::string& { return e.microsoft.device_code_url; }},
    {"msToken", [](LauncherEndpoints& e) -> std::string& { return e.microsoft.token_url; }},
    {"xboxUserAuth", [](LauncherEndpoints& e) -> std::string& { return e.microsoft.xbox_user_auth_url; }},
    {"xsts", [](LauncherEndpoints& e) -> std::string& { return e.microsoft.xsts_url; }},
    {"mcLogin", [](LauncherEndpoints& e) -> std::string& { return e.microsoft.mc_login_url; }},
    {"mcProfile", [](LauncherEndpoints& e) -> std::string& { return e.microsoft.mc_profile_url; }},
});

// The match is exact, case included. The pointer leads into the static table, so it stays valid
// after the call; null means an unknown key.
const EndpointKey* find_endpoint_key(std::string_view key) {
    for (const auto& k : kEndpointKeys)
        if (k.key == key) return &k;
    return nullptr;
}

// A whole switch file; a missing one is an error like any other.
Result<std::string> read_switch_file(const std::filesystem::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::move(bytes).error();
    // The outer result carries a read failure and the inner optional a missing file; both leave
    // here as errors, so callers have one case to handle.
    if (!bytes->has_value()) return io_error_at_errno(path, ENOENT);
    return std::move(**bytes);
}

Result<modes::ModesState> read_modes_file(const std::filesystem::path& path) {
    auto bytes = read_switch_file(path);
    if (!bytes) return std::move(bytes).error();
    // Read against the launcher site's address, as the built-in copy is, so
    // relative art lands where it would for the real manifest.
    auto site = url::parse(modes::modes_url());
    if (!site) return CoreError::invalid_data(fmt::format("{}: {}", modes::modes_url(), site.error()));
    auto modes = modes::parse_modes_manifest(*bytes, *site);
    if (!modes) return CoreError::invalid_data(fmt::format("modes file {}: {}", path_text(path), modes.error().text()));
    // The same bytes are read a second time for the published value, which the parsed modes do not
    // supply here.
    return modes::ModesState{std::move(*modes), modes::read_published(*bytes)};
}

}  // namespace

// `slot` points at the field of `out` that the switch fills, so both switches share the checks
// below. `i` must be a valid index, and on an error `out` is left as it was.
Result<std::size_t, std::string> take_tool_switch(std::span<const std::string> args, std::size_t i,
                                                  ToolSwitches& out) {
    std::optional<std::filesystem::path>* slot = nullptr;
    if (args[i] == "--endpoints") slot = &out.endpoints_file;
    else if (args[i] == "--modes") slot = &out.modes_file;
    else return std::size_t{0};
    // This comes before the duplicate check: `--modes a.json --modes` is told that it needs a
    // file, not that the switch was given twice.
    if (i + 1 >= args.size()) return fmt::format("{} needs a file", args[i]);
    if (slot->has_value()) return fmt::format("{} given twice", args[i]);
    *slot = std::filesystem::path(args[i + 1]);
    return std::size_t{2};
}

Result<ToolSwitches, std::string> scan_tool_switches(std::span<const std::string> args) {
    ToolSwitches out;
    for (std::size_t i = 0; i < args.size();) {
        auto used = take_tool_switch(args, i, out);
        if (!used) return std::move(used).error();
        // A result of 0 still has to move on by one, or the loop would never end. With `play
        // --modes m.json x`, `i` goes 0, 1, 3, 4, so the file name is not itself examined as a
        // switch.
        i += *used == 0 ? 1 : *used;
    }
    return out;
}

std::vector<std::string_view> endpoint_keys() {
    std::vector<std::string_view> keys;
    for (const auto& k : kEndpointKeys) keys.push_back(k.key);
    return keys;
}

Result<LauncherEndpoints> parse_endpoints(std::string_view text) {
    // Read member by member: a key given twice is refused rather than one of
    // its values silently chosen.
    json::TextSource src(text);
    // Text that is broken from its first token also fails this test, so the source's own error is
    // reported first; the general message is for a value of another kind.
    if (src.peek() != json::Kind::Object) {
        if (src.failed()) return json::json_error(src.error());
        return CoreError::invalid_data("the endpoints are not a JSON object");
    }
    src.begin_object();
    LauncherEndpoints endpoints;
    // The policy has no key in the table, so an endpoints file cannot change it.
    endpoints.document_urls = kToolingUrls;
    std::vector<std::string> seen;
    for (;;) {
        std::string_view member;
        std::string scratch;
        auto step = src.next_member(member, scratch);
        if (step == json::Step::End) break;
        if (step == json::Step::Error) return json::json_error(src.error());
        // `member` is only a view, while the key is still needed for messages after the source has
        // moved on to the value.
        std::string key(member);
        const EndpointKey* known = find_endpoint_key(key);
        if (!known)
            return CoreError::invalid_data(fmt::format("unknown endpoint {} (known: {})", debug_quoted(key),
                                                       fmt::join(endpoint_keys(), ", ")));
        // Unknown keys have been refused by now, so `seen` cannot outgrow the table and a linear
        // search is enough.
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            return CoreError::invalid_data(fmt::format("endpoint {} given twice", key));
        seen.push_back(key);
        if (src.peek() != json::Kind::String) return CoreError::invalid_data(fmt::format("endpoint {}: not a string", key));
        std::string address;
        if (!src.read_string(address)) return json::json_error(src.error());
        // An override may leave the encryption only on this machine's own loopback.
        if (auto allowed = check_document_url(kToolingUrls, address); !allowed)
            return CoreError::invalid_data(fmt::format("endpoint {}: {}", key, allowed.error().text()));
        // The address is stored only after it passed the policy check; the accessor returns a
        // reference into the local `endpoints`.
        known->field(endpoints) = std::move(address);
    }
    // A failure at the end of the text discards the result, even though each member was accepted.
    if (!src.finish()) return json::json_error(src.error());
    return endpoints;
}

Result<ToolOverrides> load_tool_overrides(const ToolSwitches& switches) {
    ToolOverrides out;
    // This serves a run without `--endpoints`. With a file, the whole object is replaced below by
    // the result of `parse_endpoints`, which sets the same policy itself.
    out.endpoints.document_urls = kToolingUrls;
    if (switches.endpoints_file) {
        auto text = read_switch_file(*switches.endpoints_file);
        if (!text) return std::move(text).error();
        auto endpoints = parse_endpoints(*text);
        if (!endpoints)
            return CoreError::invalid_data(
                fmt::format("endpoints file {}: {}", path_text(*switches.endpoints_file), endpoints.error().text()));
        out.endpoints = std::move(*endpoints);
    }
    if (switches.modes_file) {
        auto modes = read_modes_file(*switches.modes_file);
        // Passed on as it is, since `read_modes_file` puts the path into its parse errors;
        // `parse_endpoints` sees only text, so its errors get their path above.
        if (!modes) return std::move(modes).error();
        out.modes = std::move(*modes);
    }
    return out;
}

}  // namespace corv::app
