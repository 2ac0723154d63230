// Where a mods sync reads and fetches: the services it talks to, the data
// folder it changes and the network's modpack it follows.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/net/download.hpp"
#include "core/net/url_policy.hpp"
#include "core/runtime/async_semaphore.hpp"

namespace corv::mods {

// The network's modpack: the Modrinth project id this build follows.
std::string_view pack_project_id();

// Built by the caller from the core context (`Launcher::mods_context`) with
// the job's client and install token.
struct ModsContext {
    std::string modrinth_base;     // the API's "/v2" root, no trailing slash
    std::string fabric_meta_base;  // no trailing slash
    Downloader network;            // every request and download; its token cancels the sync
    std::shared_ptr<AsyncSemaphore> modrinth_limiter;
    std::filesystem::path data_root;
    UrlPolicy urls;  // which addresses named in downloaded documents are followed
    std::string pack_project = std::string(pack_project_id());
};

}  // namespace corv::mods
