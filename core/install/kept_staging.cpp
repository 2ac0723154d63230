/*
 * Searches the temporaries of the versions folder for what failed installs kept, to find a client
 * jar in it or to remove it. Both functions pick folders by the target within the temporary's
 * name: one wants a single version's, the other those of versions outside `named`. Neither reports
 * an error to its caller.
 */
#include "core/install/kept_staging.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/digest/digest.hpp"
#include "core/fs/file_digest.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/install/install.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::install";

}  // namespace

std::optional<fs::path> kept_aside_client(const fs::path& data_root, const std::string& id) {
    if (!is_plain_name(id)) return std::nullopt;
    const fs::path versions = shared_versions_dir(data_root);
    const std::string target = version_next_dir(data_root, id).filename().native();
    for (const auto& name : our_temporaries(versions, [&](std::string_view t) { return t == target; })) {
        const fs::path folder = versions / name;
        auto version = read_saved_json(folder / fs::path(version_json_path(data_root, id)).filename());
        if (!version) continue;
        const fs::path jar = folder / client_jar_path(data_root, id).filename();
        // The document in the same folder gives the digest; a missing or partial jar moves the
        // search on to the next folder.
        auto digest = sha1_file(jar);
        if (digest && same_digest(*digest, version->downloads.client.sha1)) return jar;
    }
    return std::nullopt;
}

void sweep_abandoned_staging(const fs::path& data_root, std::span<const std::string> named) {
    const fs::path versions = shared_versions_dir(data_root);
    std::vector<std::string> targets;
    for (const auto& name : our_temporaries(versions, [&](std::string_view target) {
             if (!target.ends_with(kKeptStagingSuffix)) return false;
             // "1.21.next" gives "1.21", which is then looked up in `named`.
             const std::string_view id = target.substr(0, target.size() - kKeptStagingSuffix.size());
             return std::find(named.begin(), named.end(), id) == named.end();
         })) {
        std::string target(temporary_target(name));
        // Two folders of one version share a target: it is listed once, and the log names only the
        // first folder.
        if (std::find(targets.begin(), targets.end(), target) != targets.end()) continue;
        log::info(kLog, "removing what a failed install fetched for a version no mode names any more",
                  {{"path", path_text(versions / name)}});
        targets.push_back(std::move(target));
    }
    if (!targets.empty()) sweep_temporaries_of(versions, targets);
}

}  // namespace corv::install
