// The launcher's update feed: one JSON document naming the newest version and
// where its package and signature are, either per platform or once for all.
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
//   {"version": "0.2.0", "url": "https://...", "signature": "<base64>"}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/update/semver.hpp"

namespace corv::update {

// The package this build installs from a feed's `platforms`.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// A newer version the feed offers to this platform.
struct Release {
    std::string version;  // as the feed names it, without a leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of the minisign signature file
    json::Value raw;        // the whole feed document
};

// Reads a feed. Nothing when its version is not newer than `current`; a
// `platforms` object without `platform` fails only when there is something
// newer to install. `InvalidData` for a document that is not a feed.
Result<std::optional<Release>> read_feed(std::string_view text, const SemVer& current, std::string_view platform);

}  // namespace corv::update
