// The library plan of a version for this machine: the classpath and the
// download jobs of its libraries and logging configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/install/rules.hpp"
#include "core/install/version.hpp"
#include "core/net/download.hpp"
#include "core/net/url_policy.hpp"
#include "core/result.hpp"

namespace corv::install {

struct LibraryPlan {
    // The library jars in the order of the version's library list.
    std::vector<std::filesystem::path> classpath;
    // One job per classpath entry, same order, then the logging
    // configuration's job if there is one.
    std::vector<DownloadJob> jobs;
    // Not on the classpath: the launch points the game at it by argument.
    std::optional<std::filesystem::path> log_config;
};

// Libraries apply when their rules allow them on `platform` with every
// feature flag false and they have an artifact. Nothing is merged: two
// libraries with one artifact path give two entries and two jobs.
//
// Refused with `InvalidData`, and nothing planned: an artifact path that is
// not a relative path of plain names, a logging configuration id that is not
// a plain name, and a download address `urls` does not allow.
Result<LibraryPlan> plan_libraries(const std::filesystem::path& data_root, const HostPlatform& platform,
                                   const UrlPolicy& urls, const VersionJson& version);

// Whether `path` begins, whole component by whole component, with one of
// `folders` (a/bc does not begin with a/b).
bool matches_any_prefix(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& path);

}  // namespace corv::install
