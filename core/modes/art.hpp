// The mode art cache: the pictures that the modes name on the launcher site
// (icon, logo, image backdrop), kept in the data folder under a name derived
// from their URL and downloaded once, on first use or by the refresh's
// prefetch. The front-end never loads them from the network itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/modes/mode.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/task.hpp"
#include "core/url/url.hpp"

namespace corv::modes {

struct ArtCache {
    // cache/art; created by the first write.
    std::filesystem::path dir;
    // The launcher site's root ("https://<host>/"): only URLs on its origin,
    // written as the URL parser writes them, are launcher art.
    std::string base;
    // Taken around every download into the cache, so a picture wanted by the
    // prefetch and a page at the same moment is fetched once. Copies of the
    // cache share it, so a task may hold the cache by value.
    std::shared_ptr<AsyncMutex> lock = std::make_shared<AsyncMutex>();
};

// Largest picture accepted (exactly this many bytes is still accepted).
inline constexpr std::size_t kMaxArtBytes = 8 * 1024 * 1024;
// Limit of one art download, body included.
inline constexpr std::chrono::seconds kArtTimeout{30};

// The art base of a manifest address: its origin followed by "/".
std::string art_base(const url::Url& manifest_url);

// Where an art URL is cached and what it is served as.
struct ArtEntry {
    std::filesystem::path path;  // <dir>/<sha1 of the URL>.<stored extension>
    std::string mime;            // always an image type
};

// `InvalidData` "{url}: not launcher art" for a URL outside `base` or not in
// the parser's own spelling (the cache is keyed by the text), and
// "{url}: not a picture" when the extension of its path is not png, jpg,
// jpeg, gif or webp (any case). The content is never looked at.
Result<ArtEntry> art_cache_entry(const ArtCache& art, std::string_view url);

struct ArtPicture {
    std::string bytes;
    std::string mime;
};

// The picture from the cache, or downloaded into it under the cache's lock.
// Hits never wait for the lock. A body over `kMaxArtBytes` is refused while
// it arrives (`InvalidData` "{url}: more than 8388608 bytes").
Task<Result<ArtPicture>> fetch_mode_art(ArtCache art, HttpClient client, std::string url);

// Whether `url` is, byte for byte, an art URL of one of `modes`.
bool names_mode_art(const std::vector<GameMode>& modes, std::string_view url);

// Adds the cache file of `url` to `keep` when the URL is cacheable art.
void add_art_keep_name(std::set<std::filesystem::path>& keep, const ArtCache& art, std::string_view url);

// Blocking: deletes the regular files of the art folder that no mode of
// `modes` names (available or not), and the temporaries nobody holds.
// Temporaries being written and folders are left alone; every failure is
// ignored. The art folder is never reached
// through a link: a link in place of it (or of `cache`) is removed as a link.
void prune_art_cache(const ArtCache& art, const std::vector<GameMode>& modes);

// Fetches every art URL of `modes` in order, one at a time; a failure is
// logged ("mode art not cached") and the next URL follows.
Task<void> prefetch_mode_art(ArtCache art, HttpClient client, std::vector<GameMode> modes);

}  // namespace corv::modes
