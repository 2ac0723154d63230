/*
 * Makes temporaries beside their target, holds a lock on them, and renames them into place or
 * removes them. The creating functions open the target's folder and go through `make`, while
 * `claim_folder` takes up a folder that already stands. From then on `live_` and `displaced_` say
 * what this object still has to clean up, and `discard`, which the destructor calls, acts on them.
 * Names are worked on through the held folder descriptor, and the lock is let go only once the
 * name has been renamed, removed or deliberately kept.
 */
#include "core/fs/temp_entry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/fd_io.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/fs/tree.hpp"
#include "core/test_seams.hpp"

namespace corv {
namespace fs = std::filesystem;

// The entry held so far is removed before the other's is taken over. Resetting `live_` and
// `displaced_` in the source keeps its destructor from removing what now belongs here; without the
// self check, a self-move would discard the entry.
TempEntry& TempEntry::operator=(TempEntry&& o) noexcept {
    if (this != &o) {
        discard();
        dir_ = std::move(o.dir_);
        lock_ = std::move(o.lock_);
        fd_ = std::move(o.fd_);
        name_ = std::move(o.name_);
        leaf_ = std::move(o.leaf_);
        path_ = std::move(o.path_);
        target_ = std::move(o.target_);
        kind_ = o.kind_;
        live_ = std::exchange(o.live_, false);
        displaced_ = std::exchange(o.displaced_, Displaced::None);
        aside_ = std::move(o.aside_);
    }
    return *this;
}

// The steps every kind of temporary shares: a fresh name made exclusively,
// then locked. A sweep may find the name between the two and remove it: a
// name that no longer leads to the locked file is given up for another.
Result<TempEntry> TempEntry::make(int dir_fd, std::string_view leaf, const fs::path& target, Kind kind, mode_t mode,
                                const fs::path& existing, const NamesFor& names) {
    // A duplicate, because the temporary outlives the caller's descriptor. It stays in this local
    // until an attempt ends the loop, since a further attempt needs it again.
    UniqueFd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return io_error_at_errno(target.parent_path(), errno);
    constexpr int kNames = 8;
    for (int attempt = 0; attempt < kNames; ++attempt) {
        TempEntry t;
        t.name_ = temporary_name(target.parent_path(), leaf, names);
        t.leaf_ = std::string(leaf);
        t.target_ = target;
        t.path_ = target.parent_path() / t.name_;
        t.kind_ = kind;
        const char* name = t.name_.c_str();
        switch (kind) {
        case Kind::File:
            // This read-only opening carries the lock and is kept apart from the one for writing,
            // so that `close_writer` can close the latter without unlocking. O_EXCL makes a name
            // that already exists an error.
            t.lock_ = UniqueFd(::openat(dir.get(), name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            break;
        case Kind::Folder:
        case Kind::Symlink:
            if (::mkdirat(dir.get(), name, 0777) != 0) return io_error_at_errno(t.path_, errno);
            t.lock_ = open_folder_at(dir.get(), name, FolderLink::Refuse);
            break;
        case Kind::Link:
            if (::linkat(AT_FDCWD, existing.c_str(), dir.get(), name, 0) != 0) return io_error_at_errno(t.path_, errno);
            t.lock_ = UniqueFd(::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            break;
        }
        if (t.lock_.get() < 0) {
            const int err = errno;
            // A file is made and opened in one call, so ENOENT there cannot mean that a sweep came
            // between. For the other kinds the next name is tried.
            if (err == ENOENT && kind != Kind::File) continue;  // swept before it was opened
            return io_error_at_errno(t.path_, err);
        }
        // Waited for: a fresh name is held at most for a moment by a sweep
        // that found it before this process locked it.
        if (int err = lock_blocking(t.lock_.get(), LOCK_EX); err != 0) {
            // Once `live_` is set, dropping `t` removes the entry; up to here it is false, so an
            // abandoned attempt removes nothing.
            t.dir_ = std::move(dir);
            t.live_ = true;
            return io_error_at_errno(t.path_, err);  // `t` removes it
        }
        // Checked only under the lock, when a sweep that respects it can no longer take the name.
        // On a mismatch `live_` is still false, so whatever now bears the name is left alone.
        if (!still_named(dir.get(), name, t.lock_.get())) continue;
        // `existing` is here the text of the link, written as given and never opened. The link is
        // made through the locked folder's descriptor, so no path is walked again.
        if (kind == Kind::Symlink && ::symlinkat(existing.c_str(), t.lock_.get(), kTemporaryLinkEntry) != 0) {
            // Saved first, as the moves below may close descriptors and change errno.
            const int err = errno;
            t.dir_ = std::move(dir);
            t.live_ = true;
            return io_error_at_errno(t.path_, err);
        }
        if (kind == Kind::File) {
            // A second opening of the same file: an flock belongs to the opening that took it, so
            // closing this one leaves the lock in place.
            t.fd_ = UniqueFd(::openat(dir.get(), name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            if (t.fd_.get() < 0) {
                const int err = errno;
                t.dir_ = std::move(dir);
                t.live_ = true;
                return io_error_at_errno(t.path_, err);
            }
        }
        t.dir_ = std::move(dir);
        t.live_ = true;
        return t;
    }
    return io_error_at(target, IoError::other("every temporary name made for it was removed at once by another process"));
}

Result<TempEntry> TempEntry::create(const fs::path& target, mode_t mode, const NamesFor& names) {
    const fs::path folder = target.parent_path();
    UniqueFd dir = open_folder(folder);
    if (dir.get() < 0) return io_error_at_errno(temporary_path_for(target, names), errno);
    return make(dir.get(), target.filename().native(), target, Kind::File, mode, {}, names);
}

Result<TempEntry> TempEntry::create_in(int dir, std::string_view leaf, const fs::path& target, mode_t mode,
                                       const NamesFor& names) {
    return make(dir, leaf, target, Kind::File, mode, {}, names);
}

Result<TempEntry> TempEntry::create_folder(const fs::path& target) {
    const fs::path folder = target.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return io_error_at(folder, ec);
    // The folder may be a link the player made to another disk: theirs to set.
    UniqueFd dir = open_folder(folder);
    if (dir.get() < 0) return io_error_at_errno(folder, errno);
    return make(dir.get(), target.filename().native(), target, Kind::Folder, 0, {}, {});
}

Result<TempEntry> TempEntry::create_folder_in(int dir, std::string_view leaf, const fs::path& target) {
    return make(dir, leaf, target, Kind::Folder, 0, {}, {});
}

Result<TempEntry> TempEntry::link(const fs::path& existing, const fs::path& target, const NamesFor& names) {
    const fs::path folder = target.parent_path();
    UniqueFd dir = open_folder(folder);
    if (dir.get() < 0) return io_error_at_errno(temporary_path_for(target, names), errno);
    return make(dir.get(), target.filename().native(), target, Kind::Link, 0, existing, names);
}

Result<TempEntry> TempEntry::copy(const fs::path& existing, const fs::path& target, mode_t mode,
                                  const NamesFor& names) {
    // O_NONBLOCK keeps the open from hanging if a FIFO stands at `existing`.
    UniqueFd in(::open(existing.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return io_error_at_errno(existing, errno);
    auto temp = create(target, mode, names);
    if (!temp) return temp;
    // On a failed read or write the error is returned and `temp` dropped, which removes the
    // partial copy.
    CORV_TRY(read_all(in.get(), existing, [&](std::string_view chunk) { return write_all(temp->fd(), chunk, temp->path()); }));
    return temp;
}

std::optional<TempEntry> TempEntry::claim_folder_of(const fs::path& target) {
    const fs::path folder = target.parent_path();
    const std::string leaf = target.filename().native();
    // A candidate that cannot be claimed, for example because another process holds it, is passed
    // over for the next one.
    for (const auto& name : our_temporaries(folder, [&](std::string_view of) { return of == leaf; }))
        if (auto claimed = claim_folder(folder, name)) return claimed;
    return std::nullopt;
}

// Both marks are cleared so that the destructor's `discard` removes nothing; closing the lock is
// what lets a later run claim the entry.
void TempEntry::keep() {
    displaced_ = Displaced::None;
    live_ = false;
    fd_ = UniqueFd();
    lock_ = UniqueFd();
}

bool link_refused(int err) { return err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK; }

Result<TempEntry> TempEntry::symlink(std::string_view content, const fs::path& target) {
    const fs::path folder = target.parent_path();
    UniqueFd dir = open_folder(folder);
    if (dir.get() < 0) return io_error_at_errno(temporary_path_for(target), errno);
    // The link's text travels in the parameter that names the existing file for a hard link.
    return make(dir.get(), target.filename().native(), target, Kind::Symlink, 0, fs::path(content), {});
}

std::optional<TempEntry> TempEntry::claim_folder(const fs::path& folder, std::string_view name) {
    if (!is_temporary(name)) return std::nullopt;
    // The folder may be a link the player made to another disk: theirs to set.
    UniqueFd dir = open_folder(folder);
    if (dir.get() < 0) return std::nullopt;
    TempEntry t;
    t.name_ = std::string(name);
    if (!LeftoverRule(folder).ours_at(dir.get(), t.name_.c_str(), temporary_id(name))) return std::nullopt;
    t.lock_ = open_folder_at(dir.get(), t.name_.c_str(), FolderLink::Refuse);
    // A live writer holds its temporary to the end; a sweep holds one until
    // it is gone.
    if (t.lock_.get() < 0 || ::flock(t.lock_.get(), LOCK_EX | LOCK_NB) != 0 ||
        !still_named(dir.get(), t.name_.c_str(), t.lock_.get()))
        return std::nullopt;
    t.leaf_ = std::string(temporary_target(name));
    t.target_ = folder / t.leaf_;
    t.path_ = folder / t.name_;
    t.kind_ = Kind::Folder;
    t.dir_ = std::move(dir);
    // Set last: each earlier return drops `t` without touching a folder that may be another
    // process's.
    t.live_ = true;
    return t;
}

// `make` opens `fd_` for a file only, so a hard link gives -1. For a folder or a symbolic link the
// locked folder itself is the answer.
int TempEntry::fd() const { return kind_ == Kind::File || kind_ == Kind::Link ? fd_.get() : lock_.get(); }

std::pair<int, const char*> TempEntry::renamed_entry() const {
    // A link moves out of its folder; everything else is renamed itself.
    if (kind_ == Kind::Symlink) return {lock_.get(), kTemporaryLinkEntry};
    // The pointer leads into `name_`, so it must be used before this entry is moved or assigned
    // to.
    return {dir_.get(), name_.c_str()};
}

void TempEntry::let_go(bool remove_link_folder) {
    // The link's folder is empty now; a kill before it goes leaves it to a sweep.
    if (kind_ == Kind::Symlink && remove_link_folder) ::unlinkat(dir_.get(), name_.c_str(), AT_REMOVEDIR);
    // Only now may the lock go: the name it guarded is gone.
    live_ = false;
    fd_ = UniqueFd();
    lock_ = UniqueFd();
}

// Source and destination are both named relative to open descriptors, so a folder path changed
// meanwhile cannot redirect the rename. The entry is finished after this call, whether it succeeds
// or fails.
Status TempEntry::commit(bool replace) {
    if (auto seam = at_commit(path_); !seam) {
        discard();
        return seam;
    }
    const int dir = dir_.get();
    const auto [from_dir, from] = renamed_entry();
    const bool moved = replace ? ::renameat(from_dir, from, dir, leaf_.c_str()) == 0
                               : rename_noreplace_at(from_dir, from, dir, leaf_.c_str());
    if (!moved) {
        // Kept before `discard`, whose own system calls may overwrite it.
        const int err = errno;
        discard();
        return io_error_at_errno(target_, err);
    }
    let_go(true);
    return {};
}

Status TempEntry::commit_exchanging_folder() {
    if (auto seam = at_commit(path_); !seam) {
        discard();
        return seam;
    }
    const int dir = dir_.get();
    const auto [from_dir, from] = renamed_entry();
    // Chosen beforehand for the case where the two cannot be exchanged; `aside_` records it only
    // if it was used.
    const std::string aside = temporary_name(target_.parent_path(), leaf_);
    const auto displaced = rename_exchanging_at(from_dir, from, dir, leaf_.c_str(), aside.c_str());
    if (!displaced) {
        const int err = errno;
        discard();
        return io_error_at_errno(target_, err);
    }
    if (*displaced == Displaced::None) {
        let_go(true);
        return {};
    }
    // From here `discard` goes by `displaced_` and not by `live_`. The lock stays on the entry
    // that now stands at the target until the displaced folder has been dealt with.
    displaced_ = *displaced;
    if (*displaced == Displaced::Aside) aside_ = aside;
    return {};
}

// For a symbolic link exchanged in one step, the old folder stands inside the link's temporary
// folder. It has to go first, since `let_go` can remove that outer folder only when it is empty.
void TempEntry::remove_displaced() {
    // Opened by name: the temporary's own opening is the entry that now
    // stands at the target.
    const auto remove_folder = [](int parent, const char* name, const fs::path& shown) {
        UniqueFd folder = open_folder_at(parent, name, FolderLink::Refuse);
        if (folder.get() >= 0) remove_open_folder(parent, name, folder.get(), shown);
    };
    const auto [from_dir, from] = renamed_entry();
    if (displaced_ == Displaced::AtFrom) remove_folder(from_dir, from, path_);
    if (displaced_ == Displaced::Aside) remove_folder(dir_.get(), aside_.c_str(), target_.parent_path() / aside_);
    // Cleared even when the removal failed, so that a later `discard` does not try again.
    displaced_ = Displaced::None;
    let_go(true);
}

// Can be called repeatedly: after a commit, a move or an earlier call both marks are clear, and
// only descriptors are closed.
void TempEntry::discard() {
    if (displaced_ != Displaced::None) {
        remove_displaced();
        return;
    }
    if (live_) {
        if (kind_ == Kind::Folder || kind_ == Kind::Symlink)
            remove_open_folder(dir_.get(), name_.c_str(), lock_.get(), path_);
        else
            ::unlinkat(dir_.get(), name_.c_str(), 0);
        live_ = false;
    }
    // Closed after the removal, so the entry stays locked for as long as its name can be found.
    fd_ = UniqueFd();
    lock_ = UniqueFd();
}

}  // namespace corv
