/*
 * Lists a folder, keeps the entries that have a temporary's name, belong to the rule's owner and
 * are wanted by the caller, and removes those whose lock it can take. The public sweeps differ in
 * how they open the folder, which rule they use and what they want; they meet in
 * sweep_open_folder, which hands each match to remove_if_abandoned. Work goes through open
 * descriptors, while the paths passed along serve to name what is left. SweptTrees adds a memory
 * of finished trees, guarded by its mutex.
 */
#include "core/fs/temp_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/fd_io.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/tree.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

// Removes the temporary `name` of `dir` unless a process holds it. The lock
// is kept until the name is gone.
void remove_if_abandoned(int dir, const fs::path& folder, const char* name) {
    // O_NOFOLLOW makes the open fail on a symbolic link, which therefore stays. O_NONBLOCK keeps a
    // FIFO without a writer from hanging the sweep before the type check below turns it away.
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
    // A holder's lock makes this fail at once instead of waiting. The lock belongs to the opened
    // file, not to its name, so the name is checked again once the lock is held.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(dir, name, fd.get())) return;
    if (S_ISDIR(st.st_mode))
        remove_open_folder(dir, name, fd.get(), folder / name);
    else
        ::unlinkat(dir, name, 0);
}

template <class Wanted>
void sweep_open_folder(int dir, const fs::path& folder, const LeftoverRule& rule, const Wanted& wanted) {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `dir` stays
    // open for the removals and the caller. Both share one read position, which leaves `dir` read
    // to its end.
    int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (is_temporary(name) && rule.ours_at(dir, e->d_name, temporary_id(name)) && wanted(name))
            remove_if_abandoned(dir, folder, e->d_name);
    }
    ::closedir(d);
}

// Deeper than any tree the launcher writes (a library's Maven path is about
// ten folders); bounds the open folders of a walk through a tree built to
// exhaust them.
constexpr int kMaxSweepDepth = 64;

void sweep_open_tree(int dir, const fs::path& folder, const LeftoverRule& rule, const SweepLeaves& leaves,
                     int depth) {
    sweep_open_folder(dir, folder, rule, [&](std::string_view name) { return !leaves || !leaves(name); });
    // The tree itself is depth 0, so folders down to depth 64 are swept but nothing below them is
    // entered.
    if (depth >= kMaxSweepDepth) return;
    // Listed again from its start on a description of its own: the sweep's
    // listing shared this one's position.
    int listing = open_folder_at(dir, ".").release();
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    std::vector<std::string> folders;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || is_temporary(name)) continue;
        // Some file systems do not report an entry's type; such a name is kept and the open below
        // decides.
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) folders.emplace_back(name);
    }
    ::closedir(d);
    // The names were collected first so that the listing is closed before going down, leaving one
    // open folder per level.
    for (const auto& name : folders) {
        // O_NOFOLLOW: a link in the tree leads out of it and is not entered.
        UniqueFd sub = open_folder_at(dir, name.c_str(), FolderLink::Refuse);
        if (sub.get() >= 0) sweep_open_tree(sub.get(), folder / name, rule, leaves, depth + 1);
    }
}

void sweep_open_folder_of(const fs::path& folder, const LeftoverRule& rule, std::span<const std::string> targets) {
    UniqueFd dir = open_folder(folder);
    if (dir.get() < 0) return;
    sweep_open_folder(dir.get(), folder, rule, [&](std::string_view name) {
        const auto target = temporary_target(name);
        // Whole names are compared: the target a.cfg takes a.cfg.<32 hex>.part but not
        // a.cfg.bak.<32 hex>.part. With no targets, nothing is removed.
        for (const auto& t : targets)
            if (t == target) return true;
        return false;
    });
}

}  // namespace

std::vector<std::string> our_temporaries(const fs::path& folder, const std::function<bool(std::string_view)>& wanted) {
    std::vector<std::string> names;
    const LeftoverRule rule(folder);
    std::error_code ec;
    // An error while listing ends the loop, and the names found until then are returned.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (is_temporary(name) && rule.ours_at(folder / name, temporary_id(name)) && wanted(temporary_target(name)))
            names.push_back(std::move(name));
    }
    return names;
}

void sweep_temporaries(const fs::path& folder) {
    UniqueFd dir = open_folder(folder);
    if (dir.get() < 0) return;
    sweep_open_folder(dir.get(), folder, LeftoverRule(folder), [](std::string_view) { return true; });
}

void sweep_temporaries_inside(const fs::path& root, std::string_view relative) {
    if (relative.empty()) return sweep_temporaries(root);
    // The folder's own entry is opened as the parent of a name inside it.
    auto parent = open_parent_inside(root, std::string(relative) + "/_", false);
    if (!parent) return;
    const fs::path folder = root / std::string(relative);
    sweep_open_folder(parent->dir.get(), folder, LeftoverRule(root), [](std::string_view) { return true; });
}

void sweep_temporaries_below(const fs::path& tree, const SweepLeaves& leaves) {
    UniqueFd dir = open_folder(tree);
    if (dir.get() < 0) return;
    sweep_open_tree(dir.get(), tree, LeftoverRule(tree), leaves, 0);
}

void SweptTrees::sweep_once(const fs::path& tree, const SweepLeaves& leaves) {
    const fs::path normal = tree.lexically_normal();
    std::lock_guard guard(mutex_);
    // Paths are compared in normal form, so /d/a/../b counts as /d/b. For a tree already covered,
    // the `leaves` of this call is not consulted.
    for (const auto& swept : swept_)
        if (swept == normal || lies_within(swept, normal)) return;
    sweep_temporaries_below(normal, leaves);
    swept_.push_back(normal);
}

void sweep_temporaries_of(const fs::path& folder, std::span<const std::string> targets, const NamesFor& names) {
    sweep_open_folder_of(folder, names.rule(folder), targets);
}

void sweep_temporaries_of(const fs::path& folder, std::span<const std::string> targets, const LeftoverRule& rule) {
    sweep_open_folder_of(folder, rule, targets);
}

}  // namespace corv

