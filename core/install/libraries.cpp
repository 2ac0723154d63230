/*
 * Works out which jars and logging configuration a version needs on a platform, downloading
 * nothing itself, and compares paths by component. The plan grows as the version is walked, and
 * the first refused path, id or address returns an error in its place, so a caller gets a full
 * plan or none.
 */
#include "core/install/libraries.hpp"

#include "core/paths.hpp"

namespace corv::install {

Result<LibraryPlan> plan_libraries(const std::filesystem::path& data_root, const HostPlatform& platform,
                                   const UrlPolicy& urls, const VersionJson& version) {
    LibraryPlan plan;
    const RuleFeatures no_features;
    for (const Library& library : version.libraries) {
        if (!rules_allow(library.rules, platform, no_features)) continue;
        if (!library.downloads || !library.downloads->artifact) continue;
        const Artifact& artifact = *library.downloads->artifact;
        auto jar = library_file_path(data_root, artifact.path);
        if (!jar) return std::move(jar).error();
        CORV_TRY(check_document_url(urls, artifact.url));
        // Added together with its job, after both checks, so classpath[i] and jobs[i] are the same
        // jar.
        plan.classpath.push_back(*jar);
        plan.jobs.push_back(DownloadJob{artifact.url, *jar, artifact.sha1, artifact.size, shared_libraries_dir(data_root),
                                        DownloadKind::Library});
    }
    if (version.logging && version.logging->client) {
        const LoggingFile& file = version.logging->client->file;
        CORV_TRY(check_plain_name("log configuration id", file.id));
        CORV_TRY(check_document_url(urls, file.url));
        auto target = log_config_path(data_root, file.id);
        plan.jobs.push_back(
            DownloadJob{file.url, target, file.sha1, file.size, log_configs_dir(data_root), DownloadKind::Library});
        // Moved last, as the job above needs its own copy of the path first.
        plan.log_config = std::move(target);
    }
    return plan;
}

bool matches_any_prefix(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& path) {
    for (const auto& folder : folders) {
        auto p = path.begin();
        bool prefix = true;
        for (const auto& component : folder) {
            // Compared like the others, it would keep "a/b/" from matching "a/b/c".
            if (component.empty()) continue;  // the trailing "" of "a/b/"
            if (p == path.end() || *p != component) {
                prefix = false;
                break;
            }
            ++p;
        }
        // A folder equal to `path` matches too, and an empty one matches every path.
        if (prefix) return true;
    }
    return false;
}

}  // namespace corv::install
