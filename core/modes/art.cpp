#include "core/modes/art.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/fs/temp_name.hpp"
#include "core/fs/tree.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/blocking.hpp"

namespace corv::modes {
namespace {

constexpr std::string_view kArtTarget = "corv_core::modes::art";

struct PictureKind {
    std::string_view url_extension;
    std::string_view stored_extension;
    std::string_view mime;
};

// Only picture types: whatever the launcher site sends, the page receives
// one of these, never a type it would run or render as a document.
constexpr std::array<PictureKind, 5> kPictureKinds{{
    {"png", "png", "image/png"},
    {"jpg", "jpg", "image/jpeg"},
    {"jpeg", "jpg", "image/jpeg"},
    {"gif", "gif", "image/gif"},
    {"webp", "webp", "image/webp"},
}};

const PictureKind* picture_kind(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto dot = url.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    std::string ext(url.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& kind : kPictureKinds)
        if (kind.url_extension == ext) return &kind;
    return nullptr;
}

// Any failure to read is a miss: the download that follows replaces the file.
Task<std::optional<std::string>> read_cached(const std::filesystem::path& path) {
    co_return co_await run_blocking(
        [&path]() -> std::optional<std::string> {
            auto bytes = read_file_if_exists(path);
            if (!bytes) return std::nullopt;
            return std::move(bytes).value();
        },
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
}

Task<Result<std::string>> download_art(const HttpClient& client, const std::string& url) {
    Request request = Request::get(url);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kArtTimeout);
    // Held to the cap as it arrives: a longer declared length is refused on
    // its head, an undeclared one at the first byte past the cap, so an
    // endless body costs no more than the cap.
    auto response = co_await client.send(std::move(request), kMaxArtBytes);
    if (!response) {
        if (is_body_too_large(response.error()))
            co_return CoreError::invalid_data(fmt::format("{}: more than {} bytes", url, kMaxArtBytes));
        co_return std::move(response).error();
    }
    if (!response->success()) co_return CoreError::http_status(url, response->status);
    co_return std::move(response->body);
}

}  // namespace

std::string art_base(const url::Url& manifest_url) { return manifest_url.origin() + "/"; }

Result<ArtEntry> art_cache_entry(const ArtCache& art, std::string_view url) {
    // On the site's origin (an opaque one, "null", is nobody's site), with no
    // user information, and spelt as the parser spells it: the text names the
    // cache file, so one picture has one spelling.
    auto parsed = url::parse(url);
    bool on_site = parsed && parsed->origin() != "null" && parsed->origin() + "/" == art.base &&
                   parsed->username().empty() && parsed->password().empty() && parsed->href() == url;
    if (!on_site) return CoreError::invalid_data(fmt::format("{}: not launcher art", url));
    const PictureKind* kind = picture_kind(url);
    if (!kind) return CoreError::invalid_data(fmt::format("{}: not a picture", url));
    // The digest covers the whole URL, query included: a new query is a new picture.
    auto name = fmt::format("{}.{}", sha1_hex(url), kind->stored_extension);
    return ArtEntry{art.dir / name, std::string(kind->mime)};
}

Task<Result<ArtPicture>> fetch_mode_art(ArtCache art, HttpClient client, std::string url) {
    auto entry = art_cache_entry(art, url);
    if (!entry) co_return std::move(entry).error();

    if (auto cached = co_await read_cached(entry->path)) co_return ArtPicture{std::move(*cached), entry->mime};

    auto guard = co_await art.lock->lock();
    // Another task may have fetched it while this one waited.
    if (auto cached = co_await read_cached(entry->path)) co_return ArtPicture{std::move(*cached), entry->mime};

    auto body = co_await download_art(client, url);
    if (!body) co_return std::move(body).error();
    const std::string& bytes = *body;
    const std::filesystem::path& path = entry->path;
    auto written = co_await run_blocking_fs([&path, &bytes] { return write_atomic(path, bytes, false); });
    if (!written) co_return std::move(written).error();
    co_return ArtPicture{std::move(body).value(), entry->mime};
}

bool names_mode_art(const std::vector<GameMode>& modes, std::string_view url) {
    for (const auto& mode : modes) {
        auto urls = mode_art_urls(mode);
        if (std::find(urls.begin(), urls.end(), url) != urls.end()) return true;
    }
    return false;
}

void add_art_keep_name(std::set<std::filesystem::path>& keep, const ArtCache& art, std::string_view url) {
    if (auto entry = art_cache_entry(art, url)) keep.insert(std::move(entry->path));
}

void prune_art_cache(const ArtCache& art, const std::vector<GameMode>& modes) {
    std::set<std::filesystem::path> keep;
    for (const auto& mode : modes)
        for (std::string_view url : mode_art_urls(mode)) add_art_keep_name(keep, art, url);

    // `dir` is cache/art of the data folder. Each folder below the data
    // folder is opened without following a link: a link put in place of the
    // art folder is removed as a link, and whatever it points to is never
    // pruned.
    auto folder = open_folder_below(art.dir.parent_path().parent_path(), art_cache_dir({}));
    if (!folder) return;
    // Temporaries a killed write left; one being written right now is held
    // by its writer and stays (the prune runs without the cache's lock).
    sweep_temporaries_inside(art.dir.parent_path().parent_path(), art_cache_dir({}).native());
    auto names = list_folder(*folder);
    if (!names) return;
    for (const std::string& name : *names) {
        // One the sweep left is being written now.
        if (is_temporary(name)) continue;
        const std::filesystem::path path = art.dir / name;
        // Only regular files go (a link to one counts, and only the link is
        // removed); folders and entries that cannot be read are left alone.
        struct stat st{};
        if (::fstatat(folder->fd(), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if (keep.contains(path)) continue;
        ::unlinkat(folder->fd(), name.c_str(), 0);
    }
}

Task<void> prefetch_mode_art(ArtCache art, HttpClient client, std::vector<GameMode> modes) {
    for (const auto& mode : modes) {
        for (std::string_view url : mode_art_urls(mode)) {
            auto fetched = co_await fetch_mode_art(art, client, std::string(url));
            if (!fetched)
                log::info(kArtTarget, "mode art not cached",
                          {{"url", std::string(url)}, {"error", fetched.error().message()}});
        }
    }
}

}  // namespace corv::modes
