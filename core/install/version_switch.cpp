#include "core/install/version_switch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/file_digest.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/tree.hpp"
#include "core/install/libraries.hpp"
#include "core/install/version.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"

namespace corv::install {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::install";
// What is said of a version's old folder or files that cannot all be removed.
constexpr std::string_view kOldFilesLeft = "a version's old files could not be removed; the next install tries again";
// Inside a folder: the switch that brought it is under way.
constexpr std::string_view kUnderWay = ".switching";

// A folder of staged files, and the folder its files go to.
struct Place {
    std::string_view folder;
    fs::path root;
};
constexpr std::string_view kIndexes = "indexes";

std::vector<Place> places(const fs::path& data_root) {
    return {{"libraries", shared_libraries_dir(data_root)},
            {"log-configs", log_configs_dir(data_root)},
            {kIndexes, asset_indexes_dir(data_root)}};
}

bool marked(const fs::path& folder) { return exists_here(folder / kUnderWay); }

// The staged file `from` put at `target` in one rename: a second link to its
// bytes, which reached the disk before the switch was decided, or a flushed
// copy where the file system refuses the link (another disk).
Status place_file(const fs::path& from, const fs::path& target) {
    CORV_TRY(create_folders(target.parent_path()));
    auto temp = TempEntry::link(from, target);
    if (!temp && temp.error().is(CoreError::Kind::Io) && link_refused(temp.error().io_source().os_errno)) {
        temp = TempEntry::copy(from, target, 0644);
        if (temp && ::fsync(temp->fd()) != 0) return io_error_at_errno(temp->path(), errno);
    }
    if (!temp) return std::move(temp).error();
    return temp->commit();
}

// Whether the staged file `from` holds the bytes `sha1` names, judged now,
// as it is put in place: a staging folder taken up again may hold what an
// earlier document named at the same path, and only what the document
// switched in names goes in place. One that does not is left where it is
// (it goes with the next folder) and the file in place stays, for the
// install's own check of that file.
bool holds_named_bytes(const fs::path& from, const std::optional<std::string>& sha1) {
    if (!sha1) return false;
    auto digest = sha1_file(from);
    if (digest && same_digest(*digest, *sha1)) return true;
    log::warn(kLog, "a staged file is not the one the version's new document names; it is not put in place",
              {{"path", path_text(from)}, {"error", digest ? std::string("other bytes") : digest.error().message()}});
    return false;
}

// Puts every file the document in `next` names that waits there at its
// place (a stale file an earlier attempt left there is not named), each
// folder's renames then flushed; an asset index's marker follows its index
// to the disk. Placing a file again puts the same bytes there: a kill
// halfway leaves it to be done once more.
Status place_staged(const fs::path& next, const fs::path& data_root, const HostPlatform& platform,
                    const VersionJson& version) {
    auto plan = plan_libraries(data_root, platform, UrlPolicy{true}, version);
    if (!plan) return std::move(plan).error();
    std::vector<fs::path> placed;
    for (const auto& job : plan->jobs) {
        auto from = staged_path(next, data_root, job.path);
        if (!from || !is_regular_file_here(*from) || std::find(placed.begin(), placed.end(), job.path) != placed.end()) continue;
        if (!holds_named_bytes(*from, job.sha1)) continue;
        CORV_TRY(place_file(*from, job.path));
        placed.push_back(job.path);
    }
    for (const Place& place : places(data_root))
        if (auto below = paths_below(place.root, placed); !below.empty())
            CORV_TRY(sync_written(place.root, Written{{}, std::move(below)}));

    // The marker beside the index names the index put in place whole under
    // that SHA-1, written only over the index the document names. The
    // objects have a marker of their own, in the objects folder: the install
    // that staged the index wrote it there once they were on disk, and one
    // completing another data folder's switch through a shared versions
    // folder vouches for none it did not check.
    auto index = asset_index_path(data_root, version.assetIndex.id);
    if (!index) return std::move(index).error();
    const fs::path from = staged_index_path(next, index->filename());
    if (!is_regular_file_here(from) || !holds_named_bytes(from, version.assetIndex.sha1)) return {};
    const fs::path indexes = asset_indexes_dir(data_root);
    CORV_TRY(place_file(from, *index));
    CORV_TRY(sync_written(indexes, Written{{}, paths_below(indexes, std::vector<fs::path>{*index})}));
    const fs::path marker = fs::path(*index).replace_extension("complete");
    CORV_TRY(write_atomic(marker, version.assetIndex.sha1, false));
    return sync_written(indexes, Written{{}, paths_below(indexes, std::vector<fs::path>{marker})});
}

// Marks `folder` as brought by a switch under way, on disk.
Status mark_under_way(const fs::path& versions, const fs::path& folder) {
    const fs::path mark = folder / kUnderWay;
    UniqueFd file(::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return io_error_at_errno(mark, errno);
    return sync_written(versions, Written{{}, paths_below(versions, std::vector<fs::path>{mark})});
}

// Whether `err` is the file system's refusal to rename a folder across
// layers: an overlay file system renames no folder of its lower layer.
bool rename_refused(const CoreError& err) {
    return err.is(CoreError::Kind::Io) && err.io_source().os_errno == EXDEV;
}

// The next folder in the version's place, the version's folder (when there
// is one) in the next folder's. Where the file system cannot exchange two
// names, the old folder is moved to a temporary name first: a kill between
// the two renames leaves no version folder and the marked next folder, from
// which the switch completes.
Status exchange(const fs::path& versions, const std::string& id) {
    CORV_TRY(at_exchange(versions / id));
    const std::string next = version_next_name(id);
    UniqueFd dir = open_folder(versions);
    if (dir.get() < 0) return io_error_at_errno(versions, errno);
    const std::string aside = temporary_name(versions, id);
    if (!rename_exchanging_at(dir.get(), next.c_str(), dir.get(), id.c_str(), aside.c_str()))
        return io_error_at_errno(versions / id, errno);
    return sync_written(versions, Written{{}, {id, next}});
}

// The switch completed where the version's folder cannot be renamed
// (`rename_refused`): the next folder's document and jar are put into the
// version's folder one by one, as staged files are, the version's folder
// marked meanwhile. A kill anywhere leaves both folders marked, which
// completes this way again; once the files are on disk, the next folder
// loses its mark and goes as an old folder does.
Status move_files_in(const fs::path& versions, const std::string& id) {
    const fs::path current = versions / id;
    const fs::path next = versions / version_next_name(id);
    CORV_TRY(mark_under_way(versions, current));
    std::vector<fs::path> placed;
    for (const std::string& name : {id + ".json", id + ".jar"}) {
        if (!is_regular_file_here(next / name)) continue;
        CORV_TRY(place_file(next / name, current / name));
        placed.push_back(current / name);
    }
    CORV_TRY(sync_written(versions, Written{{}, paths_below(versions, placed)}));
    const fs::path mark = next / kUnderWay;
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT) return io_error_at_errno(mark, errno);
    return sync_written(versions, Written{{}, paths_below(versions, std::vector<fs::path>{mark})});
}

// What stops a switch whose folder cannot be renamed and whose files cannot
// be replaced in it either, said plainly.
CoreError stranded_at(const fs::path& versions, const std::string& id, const CoreError& err) {
    const int os_errno = err.is(CoreError::Kind::Io) ? err.io_source().os_errno : 0;
    return io_error_at(versions / id,
                       IoError{os_errno, fmt::format("the file system of {} refuses to rename the version's folder "
                                                     "(an overlay file system's lower layer?), and its files could "
                                                     "not be replaced one by one either: {}",
                                                     path_text(versions), err.message())});
}

}  // namespace

std::optional<fs::path> staged_path(const fs::path& staging, const fs::path& data_root, const fs::path& target) {
    for (const Place& place : places(data_root)) {
        if (place.folder == kIndexes || !lies_within(place.root, target)) continue;
        return staging / place.folder / target.lexically_relative(place.root);
    }
    return std::nullopt;
}

fs::path staged_index_path(const fs::path& staging, const fs::path& file_name) {
    return staging / kIndexes / file_name;
}

bool switch_under_way(const fs::path& data_root, const std::string& id) {
    return marked(version_next_dir(data_root, id)) || marked(shared_versions_dir(data_root) / id);
}

Status drop_unstaged(const fs::path& staging, const fs::path& data_root, std::span<const fs::path> staged) {
    std::vector<fs::path> named;
    for (const auto& path : staged) named.push_back(path.lexically_normal());
    std::sort(named.begin(), named.end());
    for (const Place& place : places(data_root)) {
        const fs::path folder = staging / place.folder;
        std::vector<fs::path> dropped, folders;
        std::error_code ec;
        // Walked without following a link: what one leads to is not the
        // staging folder's.
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path path = it->path().lexically_normal();
            std::error_code gone;
            if (fs::is_directory(it->symlink_status(gone))) {
                folders.push_back(path);
                continue;
            }
            if (!std::binary_search(named.begin(), named.end(), path)) dropped.push_back(path);
        }
        if (ec && ec != std::errc::no_such_file_or_directory) return io_error_at(folder, ec);
        for (const auto& path : dropped) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error_at_errno(path, errno);
            log::info(kLog, "dropped a file an earlier install staged for another document", {{"path", path_text(path)}});
        }
        // Emptied folders go too, the deepest first; one still holding a
        // staged file stays.
        std::sort(folders.begin(), folders.end(), std::greater<>());
        for (const auto& path : folders) (void)::rmdir(path.c_str());
    }
    return {};
}

Status decide_switch(TempEntry& staging, const fs::path& data_root, const std::string& id) {
    const fs::path versions = shared_versions_dir(data_root);
    // The old folder of an earlier switch that could not all be removed
    // stands in the way of the name: it goes now. While it cannot, the
    // switch waits, and what was fetched for it stays for a later pass.
    const fs::path next = version_next_dir(data_root, id);
    if (exists_here(next) && !marked(next)) remove_tree_logged(next, kLog, kOldFilesLeft);
    if (exists_here(next)) return io_error_at_errno(next, EEXIST);
    const std::string mark(kUnderWay);
    UniqueFd file(::openat(staging.fd(), mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return io_error_at_errno(staging.path() / mark, errno);
    CORV_TRY(sync_written(versions, Written{{}, paths_below(versions, std::vector<fs::path>{staging.path() / mark})}));
    // The staging folder takes the next folder's name, never over anything
    // there, still locked; a rename that fails leaves it as it is, for a
    // later pass to take up with all it fetched.
    CORV_TRY(at_commit(staging.path()));
    UniqueFd dir = open_folder(versions);
    if (dir.get() < 0) return io_error_at_errno(versions, errno);
    const std::string from = staging.path().filename().native();
    if (!rename_noreplace_at(dir.get(), from.c_str(), dir.get(), next.filename().c_str()))
        return io_error_at_errno(next, errno);
    staging.keep();
    return sync_written(versions, Written{{}, {next.filename().native()}});
}

Status complete_switch(const fs::path& data_root, const std::string& id, const HostPlatform& platform) {
    const fs::path versions = shared_versions_dir(data_root);
    const fs::path next = version_next_dir(data_root, id);
    const fs::path current = versions / id;
    if (marked(next)) {
        auto version = read_required_json<VersionJson>(next / (id + ".json"));
        if (!version) return std::move(version).error();
        CORV_TRY(place_staged(next, data_root, platform, *version));
        // Both folders marked: a switch whose folder could not be renamed
        // began to move its files in, and completes so.
        const bool moving_in = marked(current);
        Status exchanged = moving_in ? Status{} : exchange(versions, id);
        if (moving_in || (!exchanged && rename_refused(exchanged.error()))) {
            log::info(kLog, "the version's folder cannot be renamed here; its files are replaced one by one",
                      {{"version_id", id}, {"path", path_text(current)}});
            if (auto moved = move_files_in(versions, id); !moved) return stranded_at(versions, id, moved.error());
        } else {
            CORV_TRY(exchanged);
        }
        log::info(kLog, "game version switched to its re-published form", {{"version_id", id}});
    }
    // After the exchange the next folder holds the old version, then goes;
    // the staged files are in place, their copies in the version's folder go
    // with the mark, last. Where the files were moved in one by one, the
    // next folder lost its mark once they were on disk, and goes the same
    // way.
    if (exists_here(next) && !marked(next)) remove_tree_logged(next, kLog, kOldFilesLeft);
    if (!marked(current)) return {};
    for (const Place& place : places(data_root)) remove_tree_logged(current / place.folder, kLog, kOldFilesLeft);
    if (::unlink((current / kUnderWay).c_str()) != 0 && errno != ENOENT)
        return io_error_at_errno(current / kUnderWay, errno);
    return {};
}

}  // namespace corv::install
