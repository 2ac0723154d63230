#include "core/java/builds.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/file_link.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/tree.hpp"
#include "core/log.hpp"
#include "core/net/download.hpp"
#include "core/paths.hpp"

namespace corv::java {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::java";
// How often a job waiting for another's build of the same component looks.
constexpr std::chrono::milliseconds kBuildsPoll{100};

// "<component>.<32 hex>": a build of the component, not a temporary, nor
// the lock.
bool is_build_of(std::string_view component, std::string_view name) {
    if (name.size() != component.size() + 33 || !name.starts_with(component) || name[component.size()] != '.')
        return false;
    for (char c : name.substr(component.size() + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string link_content(std::string_view build_name) { return fmt::format("builds/{}", build_name); }

// The build named by the component's link, or none when it is not a link to
// one of its builds.
std::optional<std::string> linked_build(const fs::path& link, std::string_view component) {
    std::error_code ec;
    auto content = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    const std::string text = content.native();
    constexpr std::string_view kPrefix = "builds/";
    if (!text.starts_with(kPrefix)) return std::nullopt;
    std::string name = text.substr(kPrefix.size());
    if (!is_build_of(component, name)) return std::nullopt;
    return name;
}

// The names of the component's builds that are not its current one and
// are this data folder's to remove (`LeftoverRule`: another data folder may
// share a builds folder the player linked elsewhere).
std::vector<std::string> old_builds(const fs::path& data_root, std::string_view component) {
    std::vector<std::string> names;
    if (!is_plain_name(component)) return names;
    const auto link = java_runtime_dir(data_root, component);
    const auto current = linked_build(link, component);
    const fs::path builds = java_builds_dir(data_root);
    const LeftoverRule rule(builds);
    std::error_code ec;
    for (auto it = fs::directory_iterator(builds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (is_build_of(component, name) && name != current && rule.ours(std::string_view(name).substr(component.size() + 1)))
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::optional<fs::path> current_build(const fs::path& data_root, std::string_view component) {
    if (!is_plain_name(component)) return std::nullopt;
    const auto link = java_runtime_dir(data_root, component);
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return link;
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    auto name = linked_build(link, component);
    if (!name) return std::nullopt;
    return java_builds_dir(data_root) / *name;
}

Task<Result<BuildsHold>> hold_builds(fs::path data_root, std::string component, CancellationToken cancel) {
    const fs::path path = java_build_lock_path(data_root, component);
    auto file = co_await run_blocking_fs([&path] { return open_lock_file(path); });
    if (!file) co_return std::move(file).error();
    for (bool first = true;; first = false) {
        auto taken = take_lock_now(file->get(), path, LOCK_EX);
        if (!taken) co_return std::move(taken).error();
        if (*taken) co_return BuildsHold(std::move(*file));
        if (first)
            log::info(kLog, "another job installs this java runtime; waiting for it", {{"component", component}});
        CORV_CO_TRY(co_await wait_or_cancel(cancel, kBuildsPoll));
    }
}

Result<std::optional<BuildsHold>> try_hold_builds(const fs::path& data_root, std::string_view component) {
    const fs::path path = java_build_lock_path(data_root, component);
    auto file = open_lock_file(path);
    if (!file) return std::move(file).error();
    auto taken = take_lock_now(file->get(), path, LOCK_EX);
    if (!taken) return std::move(taken).error();
    if (!*taken) return std::optional<BuildsHold>();
    return std::optional<BuildsHold>(BuildsHold(std::move(*file)));
}

Result<Staging> Staging::start(const fs::path& data_root, std::string component) {
    std::string name = fmt::format("{}.{}", component, name_id_in(java_builds_dir(data_root)));
    auto folder = TempEntry::create_folder(java_builds_dir(data_root) / name);
    if (!folder) return std::move(folder).error();
    return Staging(data_root, std::move(component), std::move(name), std::move(*folder));
}

Result<bool> Staging::take_from(const fs::path& from, const std::string& relative) {
    return link_or_copy_between(from, path(), relative);
}

Status Staging::switch_in() {
    const fs::path java = shared_java_dir(data_root_);
    const fs::path builds = java_builds_dir(data_root_);
    // The build takes its own name, which reaches the disk before the link
    // that names it.
    CORV_TRY(folder_.commit(false));
    CORV_TRY(sync_written(java, Written{{}, {link_content(name_)}}));

    const fs::path link = java_runtime_dir(data_root_, component_);
    auto temp = TempEntry::symlink(link_content(name_), link);
    if (!temp) return std::move(temp).error();
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The build an earlier version installed in place joins the old ones.
        const fs::path aside = builds / fmt::format("{}.{}", component_, name_id_in(builds));
        CORV_TRY(temp->commit_moving_aside(aside));
        CORV_TRY(sync_written(java, Written{{}, {link_content(aside.filename().native())}}));
    } else {
        CORV_TRY(temp->commit());
    }
    return sync_written(java, Written{{}, {component_}});
}

bool has_old_builds(const fs::path& data_root, std::string_view component) {
    return !old_builds(data_root, component).empty();
}

void remove_old_builds(const fs::path& data_root, std::string_view component) {
    const fs::path builds = java_builds_dir(data_root);
    for (const auto& name : old_builds(data_root, component)) {
        for (const auto& left : remove_tree(builds / name))
            log::warn(kLog, "an old java runtime build could not be removed; the next install tries again",
                      {{"path", path_text(left.path)}, {"error", left.error.message()}});
    }
}

}  // namespace corv::java
