#include "core/java/builds.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/lock_wait.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/tree.hpp"
#include "core/java/records.hpp"
#include "core/java/runtime.hpp"
#include "core/log.hpp"
#include "core/net/download.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"

namespace corv::java {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::java";
// How often a job waiting for another's build of the same component looks.
constexpr std::chrono::milliseconds kBuildsPoll{100};
// The 32 hex digits that end a build's name.
constexpr std::size_t kIdDigits = 32;
constexpr std::string_view kLinkPrefix = "builds/";
// What is said of a build that cannot all be removed.
constexpr std::string_view kBuildLeft = "an old java runtime build could not be removed; the next install tries again";

// "<component>.<32 hex>": a build of the component, not a temporary, nor
// the lock.
bool is_build_of(std::string_view component, std::string_view name) {
    if (name.size() != component.size() + 1 + kIdDigits || !name.starts_with(component) || name[component.size()] != '.')
        return false;
    for (char c : name.substr(component.size() + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A build of any component.
bool is_some_build(std::string_view name) {
    if (name.size() <= 1 + kIdDigits) return false;
    const auto component = name.substr(0, name.size() - 1 - kIdDigits);
    return is_plain_name(component) && is_build_of(component, name);
}

std::string_view build_id(std::string_view name) { return name.substr(name.size() - kIdDigits); }

std::string link_content(std::string_view build_name) { return fmt::format("{}{}", kLinkPrefix, build_name); }

// The build a link's content names in the form a switch writes it,
// "builds/<component>.<32 hex>"; none for any other.
std::optional<std::string> named_build(const fs::path& content, std::string_view component) {
    const std::string text = content.native();
    if (!text.starts_with(kLinkPrefix)) return std::nullopt;
    std::string name = text.substr(kLinkPrefix.size());
    if (!is_build_of(component, name)) return std::nullopt;
    return name;
}

bool has_marker(const fs::path& build) { return is_regular_file_here(build / kVersionMarker); }

// A build folder with its marker: every file of its manifest reached the
// disk before it.
bool is_whole_build(const fs::path& folder) { return is_folder_here(folder) && has_marker(folder); }

// The build of the component that the link at "<component>" leads to: named
// as a switch writes it, or spelt otherwise (made absolute by a copy or a
// backup tool, through another path to this data folder) when it leads into
// this data folder's builds folder; and only while that build is whole. None
// for a link that leads anywhere else, and for one whose build is gone
// (removed by hand, or by another data folder sharing the builds folder) or
// has no marker.
std::optional<std::string> linked_build(const fs::path& data_root, std::string_view component) {
    const fs::path link = java_runtime_dir(data_root, component);
    std::error_code ec;
    const auto content = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    const fs::path builds = java_builds_dir(data_root);
    auto name = named_build(content, component);
    if (!name) {
        const fs::path leads_to = fs::canonical(link, ec);
        if (ec) return std::nullopt;
        const fs::path real_builds = fs::canonical(builds, ec);
        if (ec || leads_to.parent_path() != real_builds) return std::nullopt;
        name = leads_to.filename().native();
        if (!is_build_of(component, *name)) return std::nullopt;
    }
    if (!is_whole_build(builds / *name)) return std::nullopt;
    return name;
}

// The names of the component's builds under "builds", whoever made them.
std::vector<std::string> builds_of(const fs::path& builds, std::string_view component) {
    std::vector<std::string> names;
    if (!is_plain_name(component)) return names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(builds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (is_build_of(component, name)) names.push_back(std::move(name));
    }
    return names;
}

// The component's build folders under "builds", whoever made them, the
// newest first (by the time each folder last changed; a tie by path).
std::vector<fs::path> builds_by_age(const fs::path& builds, std::string_view component) {
    std::vector<std::pair<timespec, fs::path>> found;
    for (const auto& name : builds_of(builds, component)) {
        fs::path folder = builds / name;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        found.emplace_back(st.st_mtim, std::move(folder));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(b.first.tv_sec, b.first.tv_nsec, a.second) < std::tie(a.first.tv_sec, a.first.tv_nsec, b.second);
    });
    std::vector<fs::path> folders;
    for (auto& [made, folder] : found) folders.push_back(std::move(folder));
    return folders;
}

// The component's builds that are this data folder's to remove
// (`LeftoverRule`: another data folder may share the builds folder, linked
// to it or linking into it, or be a copy of this one); its current one left
// out, and only those that `wanted` takes. None while something other than
// the current build stands at "<component>": a link planted there may lead
// to any of them.
template <class Wanted>
std::vector<fs::path> our_builds(const fs::path& data_root, std::string_view component, const Wanted& wanted) {
    std::vector<fs::path> folders;
    const auto current = current_build(data_root, component);
    if (!current && exists_here(java_runtime_dir(data_root, component))) return folders;
    const fs::path builds = java_builds_dir(data_root);
    const LeftoverRule rule(builds);
    for (const auto& name : builds_of(builds, component)) {
        fs::path folder = builds / name;
        if (folder != current && rule.ours_at(folder, build_id(name)) && wanted(folder)) folders.push_back(std::move(folder));
    }
    return folders;
}

// Old only beside a current build: without one, every build may give its
// files to the next. Only whole builds: a partial one keeps what a stopped
// build fetched until a build of the component switches in.
std::vector<fs::path> old_builds(const fs::path& data_root, std::string_view component) {
    if (!current_build(data_root, component)) return {};
    return our_builds(data_root, component, [](const fs::path& folder) { return has_marker(folder); });
}

// The temporaries of "<component>" in "shared/java" that are ours: what a
// switch that was cut short left.
std::vector<std::string> switch_leftovers(const fs::path& java, std::string_view component) {
    return our_temporaries(java, [&](std::string_view target) { return target == component; });
}

// What a build's folder is renamed to while it is removed: the target of a
// temporary of ours, which no build's name is, so that a kill leaves nothing
// that is taken up as a killed build.
constexpr std::string_view kRemovedSuffix = ".removed";

std::string removed_target(std::string_view build) { return fmt::format("{}{}", build, kRemovedSuffix); }

// The temporaries of ours in "builds" that a removal of the component's
// builds left when it was cut short.
std::vector<std::string> removal_remains(const fs::path& builds, std::string_view component) {
    return our_temporaries(builds, [&](std::string_view target) {
        return target.ends_with(kRemovedSuffix) &&
               is_build_of(component, target.substr(0, target.size() - kRemovedSuffix.size()));
    });
}

// Whether a link's temporary folder holds nothing but its link: not the
// folder the link was exchanged with, nor that folder itself, moved aside.
bool holds_only_a_link(const fs::path& folder) {
    std::error_code ec;
    auto it = fs::directory_iterator(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename() != kTemporaryLinkEntry || !it->is_symlink()) return false;
    return !ec;
}

// Where "<component>" is missing, a switch was cut short between the move of
// the folder installed in place and the rename of the link (a file system
// that cannot exchange the two): a link left that names a complete build of
// ours takes its place.
void complete_killed_switch(const fs::path& data_root, std::string_view component) {
    const fs::path java = shared_java_dir(data_root);
    const fs::path builds = java_builds_dir(data_root);
    const LeftoverRule rule(builds);
    for (const auto& name : switch_leftovers(java, component)) {
        if (!holds_only_a_link(java / name)) continue;
        auto claimed = TempEntry::claim_folder(java, name);
        if (!claimed) continue;
        std::error_code ec;
        const auto build = named_build(fs::read_symlink(claimed->path() / kTemporaryLinkEntry, ec), component);
        if (!build || !rule.ours_at(builds / *build, build_id(*build)) || !has_marker(builds / *build)) continue;
        UniqueFd java_fd = open_folder(java);
        const std::string entry(component);
        if (java_fd.get() < 0 || !rename_noreplace_at(claimed->fd(), kTemporaryLinkEntry, java_fd.get(), entry.c_str()))
            return;
        if (auto synced = sync_written(java, Written{{}, {entry}}); !synced)
            log::warn(kLog, "the java runtime's link could not be flushed", {{"error", synced.error().message()}});
        log::info(kLog, "a switch of the java runtime that was cut short is completed",
                  {{"component", std::string(component)}, {"build", *build}});
        return;
    }
}

}  // namespace

std::optional<fs::path> current_build(const fs::path& data_root, std::string_view component) {
    if (!is_plain_name(component)) return std::nullopt;
    const auto link = java_runtime_dir(data_root, component);
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return link;
    if (!S_ISLNK(st.st_mode)) return std::nullopt;
    auto name = linked_build(data_root, component);
    if (!name) return std::nullopt;
    return java_builds_dir(data_root) / *name;
}

namespace {

// The whole builds of the component in the builds folder this data folder
// reaches, for a play that cannot reach the runtime index while
// "<component>" is no installed runtime: this data folder's own
// (`LeftoverRule`) first, then the others', each the newest first. Never
// fails.
std::vector<fs::path> whole_builds(const fs::path& data_root, std::string_view component) {
    const fs::path builds = java_builds_dir(data_root);
    const LeftoverRule rule(builds);
    auto folders = builds_by_age(builds, component);
    std::erase_if(folders, [](const fs::path& folder) { return !has_marker(folder); });
    std::stable_partition(folders.begin(), folders.end(), [&](const fs::path& folder) {
        return rule.ours_at(folder, build_id(folder.filename().native()));
    });
    return folders;
}

}  // namespace

Task<Result<BuildsHold>> hold_builds(fs::path data_root, std::string component, CancellationToken cancel) {
    LockWait how{.operation = LOCK_EX,
                 .poll = kBuildsPoll,
                 .cancel = std::move(cancel),
                 .on_first_wait = [&component] {
                     log::info(kLog, "another job installs this java runtime; waiting for it", {{"component", component}});
                 }};
    auto held = co_await wait_for_lock_file(java_build_lock_path(data_root, component), std::move(how));
    if (!held) co_return std::move(held).error();
    co_return BuildsHold(std::move(**held));
}

Task<Result<std::optional<BuildsHold>>> hold_runtime_start(fs::path data_root, std::string component) {
    if (!is_plain_name(component)) co_return std::optional<BuildsHold>();
    if (!is_folder_here(java_runtime_dir(data_root, component))) co_return std::optional<BuildsHold>();
    LockWait how{.operation = LOCK_SH, .within = kRuntimeStartWait, .poll = kBuildsPoll};
    auto held = co_await wait_for_lock_file(java_start_lock_path(data_root, component), std::move(how));
    if (!held) {
        // No lock file can be made where nothing can be written: no switch
        // can be made there either.
        log::warn(kLog, "the java runtime's start lock cannot be made; the game starts without it",
                  {{"component", component}, {"error", held.error().message()}});
        co_return std::optional<BuildsHold>();
    }
    if (!*held)
        co_return CoreError::busy(BusyCause::RuntimeSwitching,
                                  fmt::format("the Java runtime {} is being switched to a new build; try again", component));
    co_return std::optional<BuildsHold>(BuildsHold(std::move(**held)));
}

namespace {

// The switch's hold of the component's starts: alone, when no play is
// starting a game on the runtime now.
Result<std::optional<BuildsHold>> try_hold_runtime_starts(const fs::path& data_root, std::string_view component) {
    auto taken = try_lock_file(java_start_lock_path(data_root, component), LOCK_EX);
    if (!taken) return std::move(taken).error();
    if (!*taken) return std::optional<BuildsHold>();
    return std::optional<BuildsHold>(BuildsHold(std::move(**taken)));
}

}  // namespace

Result<std::optional<GameBuildHold>> hold_build_for_game(const fs::path& data_root, std::string_view component,
                                                         const fs::path& runtime) {
    if (!is_plain_name(component)) return std::optional<GameBuildHold>();
    const fs::path link = java_runtime_dir(data_root, component);
    const fs::path builds = java_builds_dir(data_root);
    const auto gone = [&] {
        return CoreError::busy(BusyCause::RuntimeChanged, fmt::format(
            "the Java runtime {} changed while the game was starting (a build was removed or switched); play again",
            component));
    };
    fs::path folder = runtime;
    struct stat st {};
    if (runtime == link) {
        if (::lstat(link.c_str(), &st) != 0) return gone();
        if (S_ISLNK(st.st_mode)) {
            auto name = linked_build(data_root, component);
            if (!name) return gone();
            folder = builds / *name;
        }
    } else if (runtime.parent_path() != builds || !is_build_of(component, runtime.filename().native())) {
        return std::optional<GameBuildHold>();
    }
    UniqueFd parent = open_folder(folder.parent_path());
    if (parent.get() < 0) return io_error_at_errno(folder.parent_path(), errno);
    const std::string leaf = folder.filename().native();
    UniqueFd fd = open_folder_at(parent.get(), leaf.c_str(), FolderLink::Refuse);
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return gone();
        return io_error_at_errno(folder, errno);
    }
    // Refused while a removal holds it alone; once granted, the build is
    // whole and still under its name: a removal renames it first.
    auto taken = take_lock_now(fd.get(), folder, LOCK_SH);
    if (!taken) return std::move(taken).error();
    if (!*taken || !still_named(parent.get(), leaf.c_str(), fd.get()) ||
        ::fstatat(fd.get(), std::string(kVersionMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return gone();
    return std::optional<GameBuildHold>(GameBuildHold(std::move(fd), std::move(folder)));
}

namespace {

// Whether a game holds the build at `folder` now (`hold_build_for_game`):
// a removal could not hold it alone. Blocking; never waits.
bool held_by_a_game(const fs::path& folder) {
    UniqueFd fd = open_folder(folder, FolderLink::Refuse);
    if (fd.get() < 0) return false;
    auto alone = take_lock_now(fd.get(), folder, LOCK_EX);
    return alone && !*alone;
}

// The hold of the component's builds, only when nobody holds them now;
// none otherwise.
Result<std::optional<BuildsHold>> try_hold_builds(const fs::path& data_root, std::string_view component) {
    auto taken = try_lock_file(java_build_lock_path(data_root, component), LOCK_EX);
    if (!taken) return std::move(taken).error();
    if (!*taken) return std::optional<BuildsHold>();
    return std::optional<BuildsHold>(BuildsHold(std::move(**taken)));
}

}  // namespace

std::vector<BuildSource> build_sources(const fs::path& data_root, std::string_view component) {
    std::vector<BuildSource> sources;
    const auto current = current_build(data_root, component);
    if (current) sources.push_back(BuildSource{*current, has_marker(*current)});
    for (auto& folder : builds_by_age(java_builds_dir(data_root), component)) {
        if (folder == current) continue;
        const bool complete = has_marker(folder);
        sources.push_back(BuildSource{std::move(folder), complete});
    }
    return sources;
}

Result<Staging> Staging::start(const fs::path& data_root, std::string component) {
    std::string name = fmt::format("{}.{}", component, name_id_in(java_builds_dir(data_root)));
    auto folder = TempEntry::create_folder(java_builds_dir(data_root) / name);
    if (!folder) return std::move(folder).error();
    return Staging(data_root, std::move(component), std::move(name), std::move(*folder));
}

Result<bool> Staging::take_from(const fs::path& from, const std::string& relative, Given& given) {
    auto took = link_or_copy_between(from, path(), relative, &given);
    if (took && *took && std::find(taken_from_.begin(), taken_from_.end(), from) == taken_from_.end())
        taken_from_.push_back(from);
    return took;
}

Status Staging::keep() {
    if (named_) return {};
    CORV_TRY(folder_.commit(false));
    named_ = true;
    return {};
}

Result<std::optional<TempEntry>> Staging::switch_in() {
    const fs::path java = shared_java_dir(data_root_);
    const fs::path builds = java_builds_dir(data_root_);
    CORV_TRY(keep());
    // The build's name reaches the disk before the link that names it.
    CORV_TRY(sync_written(builds, Written{{}, {name_}}));

    const fs::path link = java_runtime_dir(data_root_, component_);
    auto temp = TempEntry::symlink(link_content(name_), link);
    if (!temp) return std::move(temp).error();
    std::optional<TempEntry> switched_out;
    if (is_folder_here(link)) {
        // The build an earlier version installed in place: nothing can
        // reach it once the link stands in its place. Moved elsewhere it
        // might cross to another disk ("builds" may be a link to one).
        CORV_TRY(temp->commit_exchanging_folder());
        switched_out = std::move(*temp);
    } else {
        CORV_TRY(temp->commit());
    }
    CORV_TRY(sync_written(java, Written{{}, {component_}}));
    return switched_out;
}

namespace {

// Removes builds, folders under "builds", never through a link; the caller
// holds the builds. Each is first held alone, without waiting: one a game
// holds stays, for a later install. It is then renamed to a temporary of
// this data folder's and removed from there, so that a kill leaves nothing
// that could pass for a build, and the next install's sweep of "builds"
// takes what it left. What cannot be removed stays for the next time, with
// a warning.
void remove_builds(std::span<const fs::path> folders) {
    for (const auto& folder : folders) {
        const fs::path builds = folder.parent_path();
        const std::string name = folder.filename().native();
        UniqueFd dir = open_folder(builds);
        if (dir.get() < 0) continue;
        UniqueFd fd = open_folder_at(dir.get(), name.c_str(), FolderLink::Refuse);
        if (fd.get() < 0) continue;
        // Held alone before anything changes: a game holding it shared runs
        // on it, whichever data folder started the game.
        auto alone = take_lock_now(fd.get(), folder, LOCK_EX);
        if (!alone) {
            log::warn(kLog, kBuildLeft, {{"path", path_text(folder)}, {"error", alone.error().message()}});
            continue;
        }
        if (!*alone) {
            log::info(kLog, "a game runs on an old java runtime build; it stays until a later install",
                      {{"path", path_text(folder)}});
            continue;
        }
        if (!still_named(dir.get(), name.c_str(), fd.get())) continue;
        const std::string aside = temporary_name(builds, removed_target(name));
        if (!rename_noreplace_at(dir.get(), name.c_str(), dir.get(), aside.c_str())) {
            log::warn(kLog, kBuildLeft, {{"path", path_text(folder)}, {"error", io_error_at_errno(folder, errno).message()}});
            continue;
        }
        remove_tree_logged(builds / aside, kLog, kBuildLeft);
    }
}

// Whether the component has whole builds other than its current one that
// are this data folder's to remove (`LeftoverRule`), or what a removal of
// one of its builds that was cut short left: no old builds while
// "<component>" is neither a folder nor a link to one of its builds
// (`current_build`). Partial builds are not old: they go once a build
// switches in.
bool has_old_builds(const fs::path& data_root, std::string_view component) {
    return !old_builds(data_root, component).empty() ||
           (is_plain_name(component) && !removal_remains(java_builds_dir(data_root), component).empty());
}

// Removes those builds (`remove_builds`: those a game holds stay) and those
// remains; the caller holds the builds.
void remove_old_builds(const fs::path& data_root, std::string_view component) {
    remove_builds(old_builds(data_root, component));
    if (is_plain_name(component)) {
        const fs::path builds = java_builds_dir(data_root);
        std::vector<std::string> targets;
        for (const auto& name : removal_remains(builds, component)) targets.emplace_back(temporary_target(name));
        if (!targets.empty()) sweep_temporaries_of(builds, targets);
    }
}

// The folders of this data folder's partial builds of the component: none
// while something other than its current build stands at "<component>".
std::vector<fs::path> partial_builds(const fs::path& data_root, std::string_view component) {
    return our_builds(data_root, component, [](const fs::path& folder) { return !has_marker(folder); });
}

}  // namespace

void adopt_killed_builds(const fs::path& data_root) {
    const fs::path builds = java_builds_dir(data_root);
    for (const auto& name : our_temporaries(builds, is_some_build)) {
        auto claimed = TempEntry::claim_folder(builds, name);
        if (!claimed) continue;
        if (auto adopted = claimed->commit(false); !adopted)
            log::warn(kLog, "a java runtime build a killed install left could not be kept; its files are fetched again",
                      {{"path", path_text(builds / name)}, {"error", adopted.error().message()}});
    }
}

namespace {

// Whether "shared/java" holds what a switch of the component that was cut
// short left: temporaries of "<component>" of this data folder's.
bool has_killed_switch(const fs::path& data_root, std::string_view component) {
    return is_plain_name(component) && !switch_leftovers(shared_java_dir(data_root), component).empty();
}

}  // namespace

void settle_killed_switch(const fs::path& data_root, std::string_view component, bool game_may_run) {
    if (!is_plain_name(component)) return;
    const fs::path java = shared_java_dir(data_root);
    struct stat st {};
    if (::lstat(java_runtime_dir(data_root, component).c_str(), &st) != 0 && errno == ENOENT)
        complete_killed_switch(data_root, component);
    if (!game_may_run) {
        const std::string target(component);
        sweep_temporaries_of(java, std::span(&target, 1));
        return;
    }
    for (const auto& name : switch_leftovers(java, component)) {
        if (!holds_only_a_link(java / name)) continue;
        if (auto claimed = TempEntry::claim_folder(java, name)) claimed->discard();
    }
}

bool game_may_run(const std::function<bool()>& game_runs) { return !game_runs || game_runs(); }

bool runnable(const fs::path& exe) {
    struct stat st {};
    return ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

Status keep_aside(Staging& staging, bool holds_files) {
    if (!holds_files) {
        staging.abandon();
        return {};
    }
    CORV_TRY(staging.keep());
    std::vector<fs::path> spent;
    for (auto& folder : partial_builds(staging.data_root(), staging.component()))
        if (std::find(staging.taken_from().begin(), staging.taken_from().end(), folder) != staging.taken_from().end())
            spent.push_back(std::move(folder));
    remove_builds(spent);
    return {};
}

Result<SwitchOutcome> switch_build(Staging& staging, const std::string& version, bool in_place, bool holds_files,
                                   const std::function<bool()>& game_runs) {
    const fs::path& data_root = staging.data_root();
    const std::string& component = staging.component();
    std::optional<BuildsHold> starts;
    if (in_place) {
        auto held = try_hold_runtime_starts(data_root, component);
        if (!held) return std::move(held).error();
        starts = std::move(*held);
        if (!starts || game_may_run(game_runs) || held_by_a_game(java_runtime_dir(data_root, component))) {
            starts.reset();
            CORV_TRY(keep_aside(staging, holds_files));
            // Whole but for its marker, it holds every file an older partial
            // build could give the next one: those go, so that passes that
            // wait keep one.
            auto older = partial_builds(data_root, component);
            std::erase_if(older, [&](const fs::path& folder) { return folder.filename() == staging.name(); });
            remove_builds(older);
            return SwitchOutcome::Waits;
        }
    }
    const fs::path builds = java_builds_dir(data_root);
    const fs::path marker = staging.path() / kVersionMarker;
    CORV_TRY(write_atomic(marker, version, false));
    CORV_TRY(sync_written(builds, Written{{}, paths_below(builds, std::vector<fs::path>{marker})}));
    auto switched_out = staging.switch_in();
    if (!switched_out) return std::move(switched_out).error();
    starts.reset();
    log::info(kLog, "java runtime switched to a new build", {{"component", component}, {"version", version}});
    // The folder installed in place goes once the starts are let go: a play
    // that waits for them does not wait for a whole runtime's removal.
    if (*switched_out) {
        if (!at_removing_switched_out((*switched_out)->path())) (*switched_out)->keep();
        switched_out->reset();
    }
    // No game ever ran on a partial build; an old one stays while a game
    // holds it, or a game of this data folder runs (one started by a
    // release before builds were held holds none).
    remove_builds(partial_builds(data_root, component));
    if (!game_may_run(game_runs)) remove_old_builds(data_root, component);
    return SwitchOutcome::Switched;
}

void tidy_builds(const fs::path& data_root, std::string_view component, const std::function<bool()>& game_runs) {
    if (!has_killed_switch(data_root, component) && !has_old_builds(data_root, component)) return;
    auto tried = try_hold_builds(data_root, component);
    if (!tried || !*tried) return;
    const bool game = game_may_run(game_runs);
    settle_killed_switch(data_root, component, game);
    // A game started by a release before builds were held holds none: old
    // builds also wait for the data folder's own games to end.
    if (!game) remove_old_builds(data_root, component);
}

namespace {

// Whether the build holds every file the component's manifest, as this
// data folder last fetched it, lists: a regular file of the size it gives
// at each path (their bytes were judged when the build was made: its marker
// says so). Without a manifest that reads, the build's marker stands alone.
bool matches_manifest(const fs::path& build, const std::optional<RuntimeManifest>& manifest) {
    if (!manifest) return true;
    for (const auto& [entry, file] : manifest->files) {
        if (file.type != RuntimeFile::Type::File) continue;
        auto path = runtime_path(build, entry);
        if (!path) return false;
        struct stat st {};
        if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != file.downloads.raw.size)
            return false;
    }
    return true;
}

}  // namespace

Result<std::optional<fs::path>> whole_build_beside_link(const fs::path& data_root, std::string_view component, OsKind os,
                                                        const CoreError& unreachable) {
    const fs::path link = java_runtime_dir(data_root, component);
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || current_build(data_root, component))
        return std::optional<fs::path>();
    std::optional<RuntimeManifest> manifest;
    if (auto read = read_json_file<RuntimeManifest>(java_manifest_path(data_root, component)); read && *read)
        manifest = std::move(**read);
    for (const auto& build : whole_builds(data_root, component)) {
        fs::path exe = java_executable(build, os);
        if (!runnable(exe) || !read_marker_text(build / kVersionMarker) || !matches_manifest(build, manifest)) continue;
        log::warn(kLog, "JRE index unreachable and the runtime's link names no whole build; using another whole build",
                  {{"link", path_text(link)}, {"build", path_text(build)}, {"error", unreachable.message()}});
        return std::optional<fs::path>(std::move(exe));
    }
    std::error_code ec;
    const auto target = fs::read_symlink(link, ec);
    return CoreError::unreachable(fmt::format(
        "the Java runtime index cannot be reached ({}), and {} is a link to {}, which is no whole Java runtime of "
        "this data folder; connect once so that the launcher installs the runtime again",
        unreachable.message(), path_text(link), path_text(target)));
}

}  // namespace corv::java
