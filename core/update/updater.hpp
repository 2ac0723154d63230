// The launcher's self-update: reading the feed, and downloading, verifying
// and installing the package it names.
//
// Nothing from a package is run or put in place before its signature has been
// verified with the configured key, and a signature counts only for what its
// trusted comment names: the feed's exact version and this platform's key
// ("version:<version> platform:<key>"), so a package signed for one version
// cannot be served as another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"
#include "core/net/url_policy.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/update/feed.hpp"
#include "core/update/install.hpp"
#include "core/update/minisign.hpp"
#include "core/update/semver.hpp"

namespace corv::update {

// The most a package download may be.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;
// The most a feed document may be.
inline constexpr std::uint64_t kMaxFeedBytes = 1u << 20;

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // feed addresses, tried in order
    MinisignKey key;
    SemVer current;
    std::string platform = std::string(kPlatformKey);
    std::filesystem::path program;  // the installed program that an update replaces
    UrlPolicy policy;               // https only, unless test tooling says otherwise
    std::uint64_t max_package_bytes = kMaxPackageBytes;
    InstallLimits install;
    // Whose the temporaries beside the program are (the launcher's data
    // folder, `NamesFor::outside`): only those its sweep takes; none by
    // default, where the program lies below no data folder.
    NamesFor names;
};

// A download's course: Started (with the length when the server gives one),
// then a Progress per piece received, then Finished once the whole package is in.
struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind;
    std::optional<std::uint64_t> content_length;  // Started
    std::uint64_t chunk_length = 0;               // Progress
};
// Called on the HTTP client's transfer thread; keep it short.
using DownloadEvents = std::function<void(const DownloadEvent&)>;

// The newest release when it is newer than the running version. The
// endpoints are tried in order; the last failure is given when none answers.
Task<Result<std::optional<Release>>> check_for_update(HttpClient client, UpdaterSettings settings);

// Whether a verified trusted comment names exactly `version` and `platform`.
Status check_trusted_comment(std::string_view comment, std::string_view version, std::string_view platform);

// Downloads the release's package beside the program, verifies it, and
// installs it over the program (install.hpp). The package never stays behind.
Task<Status> download_and_install(HttpClient client, UpdaterSettings settings, Release release, DownloadEvents events);

}  // namespace corv::update
