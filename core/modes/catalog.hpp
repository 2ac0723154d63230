// The modes the launcher runs on: chosen at start-up between the last
// verified manifest in the cache and the built-in copy, replaced as a whole
// by the background refresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/modes/mode.hpp"
#include "core/modes/signature.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

namespace corv::modes {

struct ModesState {
    std::vector<GameMode> modes;  // manifest order
    std::uint64_t published = 0;  // 0 for the built-in copy
};

// How recent a manifest is: its top-level `published`, 0 when absent.
struct Stamp {
    std::uint64_t published = 0;
};

class ModesCatalog {
public:
    ModesCatalog(url::Url url, std::filesystem::path cache_path, VerifyingKey public_key, ModesState state);

    const url::Url& url() const { return url_; }
    const std::filesystem::path& cache_path() const { return cache_path_; }
    const VerifyingKey& public_key() const { return public_key_; }

    // Copies taken under the read lock, held only for the copy.
    ModesState read_modes() const;
    std::vector<GameMode> list_modes() const;
    std::optional<GameMode> find_mode(std::string_view id) const;
    std::uint64_t published() const;

    // Replaces the modes and their stamp together.
    void replace(ModesState state);

private:
    url::Url url_;
    std::filesystem::path cache_path_;
    VerifyingKey public_key_;
    // Behind a pointer so the catalogue can be returned by value.
    std::unique_ptr<std::shared_mutex> lock_;
    ModesState state_;
};

// The start-up choice. `url_text` is `MODES_URL`, `cache_path` the cached
// modes.json (its signature beside it), `key` the verifying key. A missing or
// unreadable cache silently gives the built-in copy; a cache that fails the
// signature or the validation gives it with one warning. Fails only when
// `url_text` is not a URL.
Result<ModesCatalog> load_cached_modes(std::string_view url_text, const std::filesystem::path& cache_path,
                                       const VerifyingKey& key);

// The manifest's `published` stamp; 0 when absent or unreadable.
std::uint64_t read_published(std::string_view manifest);

}  // namespace corv::modes

template <>
struct corv::json::Record<corv::modes::Stamp> {
    static constexpr std::string_view name = "Stamp";
    static constexpr auto fields = std::make_tuple(defaulted("published", &corv::modes::Stamp::published));
};
