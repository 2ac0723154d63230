#include "core/install/loader.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/blocking.hpp"
#include "core/install/fabric.hpp"
#include "core/install/maven.hpp"
#include "core/log.hpp"
#include "core/net/batch.hpp"
#include "core/net/json_request.hpp"
#include "core/paths.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/url/percent.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

// The loader is installed by the mods sync: its warnings are the sync's.
constexpr std::string_view kTarget = "corv_core::mods";
// A loader profile is a few KiB, a ".sha1" file 40 digits and perhaps a name.
constexpr std::uint64_t kMaxFabricProfileBytes = 1u << 20;
constexpr std::uint64_t kMaxSidecarBytes = 4u << 10;

// The SHA-1 a Maven repository publishes beside an artifact ("<jar>.sha1":
// the digest, possibly followed by the file name). None when the repository
// has no such file.
Task<Result<std::optional<std::string>>> published_sha1(Downloader network, std::string jar_url) {
    const std::string url = jar_url + ".sha1";
    auto request = network.client.send(Request::get(url), kMaxSidecarBytes);
    auto answer = co_await race(network.cancel, std::move(request));
    if (!answer) co_return std::move(answer).error();
    if (answer->status == 404) co_return std::optional<std::string>{};
    if (!answer->success()) co_return CoreError::http_status(url, answer->status);
    std::string_view text = answer->body;
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) co_return std::optional<std::string>{};
    text.remove_prefix(start);
    text = text.substr(0, text.find_first_of(" \t\r\n"));
    if (!is_sha1_hex(text)) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(lowercase_digest(text));
}

// The loader's launch profile: fetched from Fabric's metadata service (only
// a profile of the id the launcher files it under is taken), else the copy
// saved by an earlier install.
Task<Result<FabricProfile>> loader_profile(const Downloader& network, const std::string& fabric_meta_base,
                                           const fs::path& data_root, const std::string& minecraft,
                                           const std::string& loader) {
    const std::string id = fabric_profile_id(loader, minecraft);
    auto url = fmt::format("{}/v2/versions/loader/{}/{}/profile/json", fabric_meta_base,
                           url::percent_encode(minecraft), url::percent_encode(loader));
    auto fetched = co_await get_json<FabricProfile>(network, url, kMaxFabricProfileBytes);
    const bool answered = static_cast<bool>(fetched);
    if (fetched && fetched->id != id)
        fetched = CoreError::invalid_data(
            fmt::format("the Fabric profile at {} is named {}, not {}", url, debug_quoted(fetched->id), id));
    if (fetched) co_return fetched;
    auto saved = co_await run_blocking_fs([&]() -> Result<std::optional<FabricProfile>> {
        return load_saved_fabric_profile(data_root, minecraft, loader);
    });
    if (!saved || !*saved) co_return fetched;
    // The service may have been reached and have answered wrongly: the log says which.
    log::warn(kTarget,
              answered ? "Fabric meta answered with another profile, using the saved profile"
                       : "Fabric meta unreachable, using the saved profile",
              {{"error", fetched.error().message()}});
    co_return std::move(**saved);
}

// A library without a SHA-1 in its profile whose jar an earlier install
// verified against the digest its repository published: that digest, kept in
// the saved profile, while the jar is still in place.
std::optional<std::string> kept_digest(const std::optional<FabricProfile>& saved, const FabricLibrary& lib,
                                       const fs::path& jar) {
    std::error_code ec;
    if (!saved || !fs::is_regular_file(fs::symlink_status(jar, ec))) return std::nullopt;
    for (const auto& known : saved->libraries)
        if (known.name == lib.name && known.url == lib.url && known.sha1 && is_sha1_hex(*known.sha1)) return known.sha1;
    return std::nullopt;
}

}  // namespace

Task<Result<Fetched>> install_loader(Downloader network, std::string fabric_meta_base, fs::path data_root,
                                     UrlPolicy urls, std::string minecraft, std::string loader, ProgressSink progress) {
    progress.report(ProgressEvent::of_stage(InstallStage::Loader));
    auto profile = co_await loader_profile(network, fabric_meta_base, data_root, minecraft, loader);
    if (!profile) co_return std::move(profile).error();
    auto saved = co_await run_blocking_fs([&]() -> Result<std::optional<FabricProfile>> {
        return load_saved_fabric_profile(data_root, minecraft, loader);
    });
    if (!saved) co_return std::move(saved).error();

    std::vector<fs::path> destinations;
    std::vector<std::string> library_urls;
    for (auto& lib : profile->libraries) {
        auto relative = maven_path(lib.name);
        if (!relative) co_return std::move(relative).error();
        auto destination = library_file_path(data_root, *relative);
        if (!destination) co_return std::move(destination).error();
        CORV_CO_TRY(check_document_url(urls, lib.url));
        if (!lib.sha1) lib.sha1 = kept_digest(*saved, lib, *destination);
        library_urls.push_back(ensure_trailing_slash(lib.url) + *relative);
        destinations.push_back(std::move(*destination));
    }
    CORV_CO_TRY(co_await run_blocking_fs([&] { return save_fabric_profile(data_root, loader, minecraft, *profile); }));

    std::vector<DownloadJob> jobs;
    bool learned = false;
    for (std::size_t i = 0; i < profile->libraries.size(); ++i) {
        auto& lib = profile->libraries[i];
        if (!lib.sha1) {
            auto published = co_await published_sha1(network, library_urls[i]);
            if (!published) co_return std::move(published).error();
            // Never put a jar on the game's classpath unchecked.
            if (!*published)
                co_return CoreError::integrity(destinations[i], "a SHA-1 from the profile or the repository",
                                               "none published");
            lib.sha1 = std::move(**published);
            learned = true;
        }
        jobs.push_back(DownloadJob{library_urls[i], destinations[i], lib.sha1, lib.size, shared_libraries_dir(data_root),
                                   DownloadKind::Library});
    }
    auto files = co_await download_all(network, std::move(jobs), progress);
    if (!files) co_return std::move(files).error();
    if (learned)
        CORV_CO_TRY(co_await run_blocking_fs([&] { return save_fabric_profile(data_root, loader, minecraft, *profile); }));
    auto saved_at = fabric_profile_path(data_root, fabric_profile_id(loader, minecraft));
    if (!saved_at) co_return std::move(saved_at).error();
    // Flushed as it was written, now or by an earlier install.
    files->present.push_back(std::move(*saved_at));
    co_return std::move(files);
}

}  // namespace corv::install
