// The install of one game version into the shared game folders: version
// file, Java runtime, client jar, libraries with the logging configuration,
// and assets, in five stages reported in that order. Every mode of the same
// version shares these files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/install/context.hpp"
#include "core/install/version.hpp"
#include "core/install/version_hold.hpp"
#include "core/net/batch.hpp"
#include "core/net/download.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::install {

// Everything the launch needs about one installed version.
struct LaunchProfile {
    VersionJson version;  // as read, fresh or the saved copy
    std::filesystem::path client_jar;
    std::filesystem::path java;  // the runtime's executable
    std::vector<std::filesystem::path> classpath;  // the libraries, in the version's order
    std::optional<std::filesystem::path> log_config;
    // The version held shared while the profile is used, and by the game
    // started from it (core/install/version_hold.hpp): nothing it names is
    // switched under it.
    SharedVersionHold hold;
};

// The version file saved by an earlier install. Any read failure gives none
// silently; content that does not read as a version file gives none after a
// warning. Never fails. `read_saved_json` is the same read, blocking.
Task<std::optional<VersionJson>> load_saved_json(std::filesystem::path path);
std::optional<VersionJson> read_saved_json(const std::filesystem::path& path);
// The same for the bytes read from `path` already.
std::optional<VersionJson> parse_saved_json(const std::filesystem::path& path, std::string_view bytes);

// The version manifest (about 1 MiB today) is refused past this.
inline constexpr std::uint64_t kMaxVersionManifestBytes = 8u << 20;

// The version manifest, raced against the downloader's token.
Task<Result<VersionManifest>> get_version_manifest(Downloader network, std::string url);

// An installed version: its launch profile, and the files below the data
// folder that the profile names and a record of the install vouches for
// (the version file, the client, the libraries and the logging
// configuration), as their downloads left them. The runtime and the asset
// objects are vouched for by their own markers, written after their files
// were flushed.
struct InstalledVersion {
    LaunchProfile profile;
    Fetched files;
};

// Brings the version's shared files up to date and gives its launch
// profile, holding the version: an install that reads the version in place
// holds it from that read to its end, one that fetches a new document from
// its switch; either way the hold is the one the profile hands to the game. The stages `resolving_version`, `java`,
// `client`, `libraries` and `assets` are reported in that order; download
// batches add their file reports. Once the version file is read, the work of
// the last four runs side by side, every transfer of the install within one
// limit of `kDownloadsInFlight`; a stage is reported once those before it
// ended, followed by the file reports it made meanwhile. A stage that fails
// stops those after it, those before it run to their end, and the failure of
// the first that failed, in that order, is the install's. When the manifest cannot be had, the saved
// version file stands in for it (with a warning). A re-published version is
// fetched aside and switched in whole at the end (version_switch.hpp); a
// switch a killed install left under way is completed first. A failure
// leaves the version in place as it was, every completed file in place and
// no file half-written; the asset marker is written last, once the index
// and the objects are on disk.
Task<Result<InstalledVersion>> install_version(InstallContext context, std::string version_id, ProgressSink progress);

}  // namespace corv::install
