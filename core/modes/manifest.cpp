#include "core/modes/manifest.hpp"

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"

#ifndef CORV_LAUNCHER_SITE_HOST
#error "CORV_LAUNCHER_SITE_HOST must be set by the build"
#endif

namespace corv::modes {
namespace {

constexpr std::string_view kTarget = "corv_core::modes";

// Replaces each art reference by its absolute URL, resolved against the
// manifest's address as a browser resolves a link on that page.
Status resolve_art(GameMode& mode, const url::Url& base) {
    for (std::string* ref : mode_art_refs(mode)) {
        auto resolved = url::resolve(base, *ref);
        if (!resolved) return CoreError::invalid_data(fmt::format("{}: {}", *ref, resolved.error()));
        std::string href = resolved->href();
        if (resolved->scheme() != "http" && resolved->scheme() != "https")
            return CoreError::invalid_data(fmt::format("{}: not http(s)", href));
        *ref = std::move(href);
    }
    return {};
}

// A URL parser reads `%2e` as a dot, so `.%2e` and `%2e%2e` climb out of a
// folder just as `..` does.
bool has_dot_dot(std::string_view url) {
    if (url.find("..") != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 2 < url.size(); ++i)
        if (url[i] == '%' && url[i + 1] == '2' && (url[i + 2] == 'e' || url[i + 2] == 'E')) return true;
    return false;
}

// Under the client mod folder as the URL parser reads the address, and spelt
// as it writes it back: nothing to normalise, so the address fetched is the
// address checked. Dot-dot is refused anywhere besides, so no other reading of
// the URL can climb out of the folder either.
bool under_client_mod_location(std::string_view address) {
    static const url::Url location = url::parse(client_mod_location()).value();
    auto parsed = url::parse(address);
    return parsed && parsed->href() == address && parsed->origin() == location.origin() &&
           parsed->username().empty() && parsed->password().empty() &&
           parsed->pathname().starts_with(location.pathname()) && !has_dot_dot(address);
}

Status check_client_mod(const ClientMod& mod) {
    const std::string location = client_mod_location();
    if (!under_client_mod_location(mod.url))
        return CoreError::invalid_data(fmt::format("{}: client mod must be served under {}", mod.url, location));
    if (!is_sha1_hex(mod.sha1))
        return CoreError::invalid_data(fmt::format("{}: client mod sha1 is not 40 hex digits", mod.url));
    if (!jar_file_name(mod.url))
        return CoreError::invalid_data(fmt::format("{}: client mod url does not name a .jar", mod.url));
    return {};
}

}  // namespace

bool is_valid_mode_id(std::string_view id) {
    if (id.empty() || id.size() > 40 || id.front() == '-') return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string_view launcher_site_host() { return CORV_LAUNCHER_SITE_HOST; }

std::string modes_url() { return fmt::format("https://{}/v1/modes.json", launcher_site_host()); }

std::string client_mod_location() { return fmt::format("https://{}/v1/mods/", launcher_site_host()); }

std::optional<std::string_view> jar_file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (name.size() >= 5 && name.ends_with(".jar")) return name;
    return std::nullopt;
}

Result<std::vector<GameMode>> parse_modes_manifest(std::string_view bytes, const url::Url& manifest_url) {
    RawManifest raw;
    if (auto err = json::read_text(bytes, raw)) return json::json_error(*err);
    if (raw.schema != kManifestSchema)
        return CoreError::invalid_data(
            fmt::format("modes manifest schema {} (this launcher reads {})", raw.schema, kManifestSchema));

    std::vector<GameMode> kept;
    for (const json::Value& entry : raw.modes) {
        GameMode mode;
        if (auto err = json::read_value(entry, mode)) {
            log::warn(kTarget, "mode dropped from the manifest", {{"error", err->text()}});
            continue;
        }
        // Only kept entries reserve their id: a dropped entry must not hide a
        // later good one.
        bool repeated = std::any_of(kept.begin(), kept.end(), [&](const GameMode& k) { return k.id == mode.id; });
        if (!is_valid_mode_id(mode.id) || repeated) {
            log::warn(kTarget, "mode dropped: invalid or repeated id", {{"id", mode.id}});
            continue;
        }
        if (auto st = resolve_art(mode, manifest_url); !st) {
            log::warn(kTarget, "mode dropped: bad art", {{"id", mode.id}, {"error", st.error().message()}});
            continue;
        }
        if (mode.clientMod) {
            if (auto st = check_client_mod(*mode.clientMod); !st) {
                log::warn(kTarget, "mode dropped: bad client mod",
                          {{"id", mode.id}, {"error", st.error().message()}});
                continue;
            }
        }
        kept.push_back(std::move(mode));
    }
    if (kept.empty()) return CoreError::invalid_data("modes manifest lists no usable mode");
    return kept;
}

std::vector<GameMode> builtin_modes() {
    auto base = url::parse(modes_url());
    if (!base) fatal("MODES_URL is a URL");
    auto modes = parse_modes_manifest(builtin_manifest_bytes(), *base);
    if (!modes) fatal("manifest/modes.json is valid");
    return std::move(modes).value();
}

}  // namespace corv::modes
