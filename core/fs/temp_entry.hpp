// A temporary entry: a file, a folder, a hard link or a symbolic link made
// under a temporary's name (core/fs/temp_name.hpp) beside its target, then
// committed over the target or removed.
//
// The process writing a temporary holds an exclusive lock (flock) on it from
// its creation until it has been renamed into place or removed. A kill
// releases the lock and leaves the entry behind, for a sweep
// (core/fs/temp_sweep.hpp) or for a later run to claim. A writer renames its
// temporary while still holding the lock, so it can never lose it to a sweep
// between its last write and its rename.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fs/fd_io.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_name.hpp"
#include "core/result.hpp"

namespace corv {

// One temporary entry (a file, a folder, a hard link or a symbolic link),
// created and locked; removed when dropped unless committed.
class TempEntry {
public:
    // A new temporary file beside `target`, whose folder must exist, opened
    // for writing with `mode` before the umask. `Io` naming the temporary
    // when it cannot be created or locked.
    // Its name carries the mark `names` gives (`NamesFor`: by default, the
    // data folder's the folder lies in); the same for the others below.
    static Result<TempEntry> create(const std::filesystem::path& target, mode_t mode = 0666,
                                    const NamesFor& names = {});
    // The same in the open folder `dir`, beside its entry `leaf`; `target` is
    // that entry's full path, for messages. `dir` is not walked again: a link
    // put in place of the folder meanwhile changes nothing.
    static Result<TempEntry> create_in(int dir, std::string_view leaf, const std::filesystem::path& target,
                                      mode_t mode = 0666, const NamesFor& names = {});
    // A new temporary folder beside `target`, whose folder is made when
    // missing (and may be a link); `fd()` is the new folder, opened without
    // following a link.
    static Result<TempEntry> create_folder(const std::filesystem::path& target);
    // A new temporary folder in `dir` beside its entry `leaf`; `fd()` is the
    // folder, opened without following a link.
    static Result<TempEntry> create_folder_in(int dir, std::string_view leaf, const std::filesystem::path& target);
    // A temporary made as a second name (hard link) of the existing file
    // `existing`, beside `target`. `Io` naming the temporary when the file
    // system cannot link (`link_refused`), for the caller to `copy` instead.
    static Result<TempEntry> link(const std::filesystem::path& existing, const std::filesystem::path& target,
                                  const NamesFor& names = {});
    // A new temporary file beside `target`, made with `mode` before the
    // umask, holding a copy of the bytes of the regular file `existing`
    // (opened without following a link); not flushed. `Io` naming the file
    // that failed.
    static Result<TempEntry> copy(const std::filesystem::path& existing, const std::filesystem::path& target,
                                  mode_t mode, const NamesFor& names = {});
    // A new symbolic link reading `content`, to be renamed over `target`. A
    // link itself cannot be locked, so it is made inside a temporary folder
    // of its own, locked and swept like any other; `commit` moves the link
    // out over the target and removes the folder.
    static Result<TempEntry> symlink(std::string_view content, const std::filesystem::path& target);
    // The temporary folder `name` that a killed run left in `folder`, taken
    // up as this process's own: opened without following a link, locked
    // without waiting, still so named. It is then committed to its target or
    // removed as any other. None when `name` is no temporary folder of ours
    // (`LeftoverRule`), or another process holds it.
    static std::optional<TempEntry> claim_folder(const std::filesystem::path& folder, std::string_view name);
    // The same for the first temporary folder of `target` (a killed run's, or
    // one let go with `keep`) that can be claimed so.
    static std::optional<TempEntry> claim_folder_of(const std::filesystem::path& target);

    TempEntry(TempEntry&& o) noexcept { *this = std::move(o); }
    TempEntry& operator=(TempEntry&&) noexcept;
    TempEntry(const TempEntry&) = delete;
    TempEntry& operator=(const TempEntry&) = delete;
    ~TempEntry() { discard(); }

    // The file open for writing, or the folder (the one holding a link); -1
    // once closed.
    int fd() const;
    // The temporary's full path.
    const std::filesystem::path& path() const { return path_; }

    // Closes the file for writing and keeps the lock: a program cannot be
    // started from a file open for writing.
    void close_writer() { fd_ = UniqueFd(); }

    // Renames the temporary over its target, still holding the lock, then
    // lets it go. With `replace` false an entry already at the target stays
    // and the commit fails with `EEXIST`. On failure the temporary is
    // removed; the error is `Io` naming the target.
    Status commit(bool replace = true);

    // As `commit`, where a folder stands at the target, which a rename cannot
    // replace and nothing may reach once it is replaced: the two are
    // exchanged in one step, the folder then standing where the temporary
    // stood, still held (a kill leaves it there, in the temporary's name).
    // Where the file system cannot exchange, the folder is moved to a free
    // temporary name beside the target first. Either way the temporary then
    // stands for that folder, which `discard` (or dropping it) removes: a
    // removal that takes a while comes after whatever the exchange needed
    // held. What cannot be removed is left to a sweep: the commit succeeded.
    Status commit_exchanging_folder();

    // Removes the temporary (a folder with what it holds) and lets it go.
    void discard();
    // Lets go of the temporary, leaving it where it is for a later run to
    // claim, or sweep.
    void keep();

private:
    enum class Kind { File, Folder, Link, Symlink };
    TempEntry() = default;
    // The entry a commit renames, in its folder.
    std::pair<int, const char*> renamed_entry() const;
    // After a commit: lets go of the name and of the lock.
    void let_go(bool remove_link_folder);
    // After `commit_exchanging_folder`: removes the folder that stood at the
    // target, then lets go.
    void remove_displaced();
    static Result<TempEntry> make(int dir, std::string_view leaf, const std::filesystem::path& target, Kind kind,
                                 mode_t mode, const std::filesystem::path& existing, const NamesFor& names);

    UniqueFd dir_;
    UniqueFd lock_;  // the lock, held from creation to the end
    UniqueFd fd_;    // for writing (a file), or the folder itself
    std::string name_;
    std::string leaf_;
    std::filesystem::path path_;
    std::filesystem::path target_;
    Kind kind_ = Kind::File;
    bool live_ = false;  // the temporary stands and is ours to commit or remove
    // Where the folder a commit exchanged out stands until it is removed:
    // `None` while nothing was exchanged; `Aside` under `aside_`.
    Displaced displaced_ = Displaced::None;
    std::string aside_;
};

// Whether `err`, from a failed hard link, is the file system's refusal of a
// second name for the file (vfat and other file systems without hard links,
// another mount, a file at its most links): the bytes can still be copied.
bool link_refused(int err);

}  // namespace corv
