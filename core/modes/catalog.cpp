#include "core/modes/catalog.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/log.hpp"
#include "core/modes/manifest.hpp"

namespace corv::modes {
namespace {

constexpr std::string_view kRemoteTarget = "corv_core::modes::remote";

// Any failure to read counts as "no cache", silently: a first start has
// none. Something that is not a data file is also moved out of the way of
// the refresh that writes the next copy.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = read_file_if_exists(path);
    if (bytes) return std::move(bytes).value();
    if (bytes.error().is(CoreError::Kind::InvalidData)) (void)set_aside_broken(path, bytes.error().text());
    return std::nullopt;
}

// The cached pair, verified before it is parsed.
Result<ModesState> cached_state(std::string_view manifest, std::string_view signature, const url::Url& url,
                                const VerifyingKey& key) {
    CORV_TRY(verify_modes_signature(manifest, signature, key));
    auto modes = parse_modes_manifest(manifest, url);
    if (!modes) return std::move(modes).error();
    return ModesState{std::move(modes).value(), read_published(manifest)};
}

}  // namespace

ModesCatalog::ModesCatalog(url::Url url, std::filesystem::path cache_path, VerifyingKey public_key,
                           ModesState state)
    : url_(std::move(url)),
      cache_path_(std::move(cache_path)),
      public_key_(public_key),
      lock_(std::make_unique<std::shared_mutex>()),
      state_(std::move(state)) {}

ModesState ModesCatalog::read_modes() const {
    std::shared_lock guard(*lock_);
    return state_;
}

std::vector<GameMode> ModesCatalog::list_modes() const {
    std::shared_lock guard(*lock_);
    return state_.modes;
}

std::optional<GameMode> ModesCatalog::find_mode(std::string_view id) const {
    std::shared_lock guard(*lock_);
    auto it = std::find_if(state_.modes.begin(), state_.modes.end(), [&](const GameMode& m) { return m.id == id; });
    if (it == state_.modes.end()) return std::nullopt;
    return *it;
}

std::uint64_t ModesCatalog::published() const {
    std::shared_lock guard(*lock_);
    return state_.published;
}

void ModesCatalog::replace(ModesState state) {
    std::unique_lock guard(*lock_);
    state_ = std::move(state);
}

Result<ModesCatalog> load_cached_modes(std::string_view url_text, const std::filesystem::path& cache_path,
                                       const VerifyingKey& key) {
    auto url = url::parse(url_text);
    if (!url) return CoreError::invalid_data(fmt::format("{}: {}", url_text, url.error()));

    std::optional<ModesState> chosen;
    auto manifest = read_whole(cache_path);
    auto signature = manifest ? read_whole(signature_path(cache_path)) : std::nullopt;
    if (manifest && signature) {
        auto state = cached_state(*manifest, *signature, *url, key);
        if (state) {
            chosen = std::move(state).value();
        } else {
            // The pair stays on disk: the next good refresh overwrites it.
            log::warn(kRemoteTarget, "cached modes manifest unusable, using the bundled one",
                      {{"error", state.error().message()}});
        }
    }
    if (!chosen) {
        // The built-in copy is read against the same address as any other
        // copy, so its relative art lands on the same site.
        auto modes = parse_modes_manifest(builtin_manifest_bytes(), *url);
        if (!modes) return std::move(modes).error();
        chosen = ModesState{std::move(modes).value(), 0};
    }
    return ModesCatalog(std::move(url).value(), cache_path, key, std::move(*chosen));
}

std::uint64_t read_published(std::string_view manifest) {
    Stamp stamp;
    if (json::read_text(manifest, stamp)) return 0;
    return stamp.published;
}

}  // namespace corv::modes
