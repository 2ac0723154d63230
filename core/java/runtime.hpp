// The Java runtimes the game runs on, installed by the launcher itself from
// the game vendor's runtime service, one per component under shared/java:
// the runtime's files as its manifest lists them, and a `.version` marker
// naming the installed version, written last. Each build is assembled aside
// and switched in whole (core/java/builds.hpp). The manifest as downloaded
// is kept under shared/java/manifests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/java/builds.hpp"
#include "core/java/records.hpp"
#include "core/net/download.hpp"
#include "core/net/progress.hpp"
#include "core/net/url_policy.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/system/platform.hpp"

namespace corv::java {

// The runtime service's name for the platform; none where it has no runtimes.
std::optional<std::string> java_platform_key(const HostPlatform& platform);

// The executable inside a runtime folder.
std::filesystem::path java_executable(const std::filesystem::path& runtime_dir, OsKind os);

// The installed runtime's executable without any request: only when
// "<component>" holds its current build (`current_build`: a link planted
// there is not read, nor one whose build is gone), its marker reads and is
// not blank, and the executable is a regular file with its owner's execute
// bit (a runtime whose executable lost its permission is not installed).
// Never fails.
std::optional<std::filesystem::path> installed_java(const std::filesystem::path& data_root, OsKind os,
                                                    std::string_view component);

// The runtime a game is about to start on, held for it: the hold, for the
// game to inherit, and the executable to start, in the held build's own
// folder.
struct GameRuntime {
    GameBuildHold hold;
    std::filesystem::path executable;
};

// Holds the build of the component that `executable` (as `installed_java` or
// `ensure_java_runtime` gave it) lies in, for the game (`hold_build_for_game`).
// None for an executable that lies in no build of the data folder's.
// Blocking.
Result<std::optional<GameRuntime>> hold_game_runtime(const std::filesystem::path& data_root,
                                                     std::string_view component,
                                                     const std::filesystem::path& executable, OsKind os);

// `runtime_dir` joined with a path from a manifest, which must be non-empty
// and stay inside; else `InvalidData`.
Result<std::filesystem::path> runtime_path(const std::filesystem::path& runtime_dir, std::string_view manifest_path);

// The runtime index (a few KiB today) is refused past this.
inline constexpr std::uint64_t kMaxRuntimeIndexBytes = 4u << 20;

// The runtime index, raced against the downloader's token.
Task<Result<RuntimeIndex>> get_runtime_index(Downloader network, std::string url);

// Everything one runtime install is given.
struct JavaInstall {
    std::string component;  // as the version metadata names it
    std::filesystem::path data_root;
    HostPlatform platform;
    std::string index_url;
    Downloader network;  // the job's client and install token
    ProgressSink progress;
    UrlPolicy urls;  // https only unless test tooling says otherwise
    // Checks every file of the current build against the manifest even when
    // its marker names the index's version (a repair): a build that fails is
    // replaced by a mended one, switched in whole; a whole one stays as it is.
    bool verify = false;
    // Whether a game of this data folder runs now: the first switch from a
    // runtime installed in place waits for its end (a game holds the builds
    // it runs on itself). Unset, one is taken to run.
    std::function<bool()> game_runs;
};

// Makes sure the component's current runtime is installed and gives its
// executable. When the index cannot be had, an installed runtime of any
// version is used; where "<component>" is a link that is no installed
// runtime (its build gone, or leading elsewhere), another whole build of the
// component that holds what its manifest lists, else `Unreachable` naming
// the link. A new build is assembled aside while the installed one stays
// whole and in use, then switched in (core/java/builds.hpp); a failure or a
// kill at any point leaves one or the other, never a mix, and keeps what the
// new build fetched for the next one. Old builds are removed unless a game
// holds them.
Task<Result<std::filesystem::path>> ensure_java_runtime(JavaInstall install);

}  // namespace corv::java
