// What one install or launch job hands to the installers: a snapshot of the
// core context's endpoints and platform, taken when the job starts, with the
// job's own client and install token.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/install/rules.hpp"
#include "core/net/download.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/url_policy.hpp"

namespace corv::install {

struct InstallContext {
    GameEndpoints endpoints;
    HostPlatform platform;
    // The shared client with the clone of the install token this job took;
    // cancelling the launcher's token stops every download made through it.
    Downloader network;
    std::filesystem::path data_root;
    UrlPolicy urls;  // which addresses in downloaded documents are fetched
    // A repair's check: every shared file is judged by its digest, not taken
    // on the word of a marker; a store found wrong is mended, switched in
    // whole, and a whole one stays as it is.
    bool verify = false;
    // Whether a game of this data folder runs now: the old builds of a shared
    // store wait for its end. Unset, one is taken to run.
    std::function<bool()> game_runs;
    // The SHA-1 of the version document the mode's last install completed
    // this data folder's stores for, when its record names one. While that
    // document is the one in place, an asset index another version's install
    // switched in under the same id, whole under its marker, is the one the
    // game reads: it is taken as it stands, not fetched back.
    std::optional<std::string> stores_checked_for;
};

}  // namespace corv::install
