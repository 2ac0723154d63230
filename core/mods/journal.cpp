#include "core/mods/journal.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/inside.hpp"
#include "core/log.hpp"
#include "core/mods/reconcile.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corv_core::mods";
// The most copies of one path's player bytes kept aside.
constexpr int kMaxKeptCopies = 100;
// The SHA-1 of no bytes: an empty file holds nothing of the player's to keep.
constexpr std::string_view kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The journal lies in the instance, which the game and its mods can write:
// every path it names must be one a sync could have written.
Status check_journal_paths(const SyncJournal& journal) {
    for (const auto& a : journal.setAside) CORV_TRY(check_clean_path(a.path));
    for (const auto& m : journal.moves) {
        CORV_TRY(check_clean_path(m.from));
        CORV_TRY(check_clean_path(m.to));
    }
    for (const auto& r : journal.removals) CORV_TRY(check_clean_path(r.path));
    for (const auto& p : journal.placements) {
        CORV_TRY(check_clean_path(p.staged));
        CORV_TRY(check_clean_path(p.path));
    }
    if (!journal.lock) return CoreError::invalid_data("the journal carries no lock");
    return check_lock_paths(*journal.lock);
}

bool holds(OpenFolders& root, std::string_view path, std::string_view sha1) {
    auto digest = sha1_inside(root, path);
    return digest && *digest && same_digest(**digest, sha1);
}

// The record an earlier build's sync left in "mods.pending" while it changed
// the folder, as a journal: the files it may have placed that no lock names
// go while they still hold its bytes; nothing is placed and no lock written.
// One that does not read names no file: changed in ways nobody knows.
std::optional<SyncJournal> earlier_build_record(const fs::path& data_root, std::string_view mode_id) {
    auto bytes = read_file_if_exists(mods_pending_path(data_root, mode_id));
    if (bytes && (!bytes->has_value() || (*bytes)->empty())) return std::nullopt;
    SyncJournal journal;
    ModsLock record;
    if (!bytes || json::read_text(**bytes, record) || !check_lock_paths(record)) return journal;
    std::set<std::string> locked;
    if (auto lock = read_mods_lock(mods_lock_path(data_root, mode_id)); lock && *lock)
        for (const auto& f : (*lock)->files) locked.insert(f.path);
    for (auto& f : record.files)
        if (!locked.contains(f.path)) journal.removals.push_back(JournalRemoval{std::move(f.path), std::move(f.sha1)});
    return journal;
}

// The name of the copy a keep-aside at `path` makes: a tracked path's one
// copy, which it replaces; else the first free numbered name. None when the
// player's file has all its numbered names taken already.
Result<std::optional<std::string>> copy_name(OpenFolders& instance, const std::string& path, bool tracked) {
    if (tracked) {
        const std::string kept = aside_name(path, "player", 1);
        auto kind = entry_kind_inside(instance, kept);
        if (!kind) return std::move(kind).error();
        if (*kind == EntryKind::Other)
            return CoreError::mods(fmt::format(
                "{} is a folder or a symbolic link where the player's file is kept aside; move it away for the "
                "update",
                kept));
        return std::optional<std::string>(kept);
    }
    return take_aside_name(path, "player", kMaxKeptCopies, [&](const std::string& kept) -> Result<bool> {
        auto kind = entry_kind_inside(instance, kept);
        if (!kind) return std::move(kind).error();
        return *kind == EntryKind::Missing;
    });
}

CoreError no_room_for_copy(const std::string& path) {
    return CoreError::mods(fmt::format("{}: {} copies of the player's file are kept aside already; move them away",
                                       path, kMaxKeptCopies));
}

// Sets the player's bytes at `path` aside. A tracked path (one the launcher
// placed a file at) keeps one copy, "<path>.player", which a later
// keep-aside replaces; the player's own file keeps every copy, under the
// first free name of "<path>.player", "<path>.player.2" and so on.
Status set_player_file_aside(OpenFolders& instance, const std::string& path, bool tracked) {
    if (tracked) {
        const std::string kept = aside_name(path, "player", 1);
        CORV_TRY(check_place(instance, kept));
        CORV_TRY(rename_inside(instance, path, kept));
        log::warn(kTarget, "kept the player's file aside", {{"path", path}, {"kept", kept}});
        return {};
    }
    auto kept = take_aside_name(path, "player", kMaxKeptCopies, [&](const std::string& name) {
        return rename_inside_unless_taken(instance, path, name);
    });
    if (!kept) return std::move(kept).error();
    if (!*kept) return no_room_for_copy(path);
    log::warn(kTarget, "kept the player's file aside", {{"path", path}, {"kept", **kept}});
    return {};
}

// Makes `path` ready for a rename that puts the bytes `sha1` there, just
// before it: false when they stand there already (adopted). Nothing, an
// empty file or the bytes the step may replace are replaced; anything else
// is the player's, kept aside first (a folder or a link is refused).
Result<bool> clear_destination(OpenFolders& instance, const std::string& path, std::string_view sha1,
                               const std::optional<std::string>& replaces) {
    CORV_TRY(check_place(instance, path));
    auto here = sha1_inside(instance, path);
    if (!here) return std::move(here).error();
    if (!*here) return true;
    if (same_digest(**here, sha1)) return false;
    if (**here == kEmptySha1 || (replaces && same_digest(**here, *replaces))) return true;
    CORV_TRY(at_apply_change());
    CORV_TRY(set_player_file_aside(instance, path, replaces.has_value()));
    return true;
}

// The journal's changes, each made only while it is still to be made, so a
// second pass after a kill ends where one pass would have. Gives the
// destinations left holding neither their staged file nor its bytes.
Result<std::vector<std::string>> apply_changes(const fs::path& instance_dir, const fs::path& staging_dir,
                                               const SyncJournal& journal, bool verify_staged) {
    // Each folder walked once for the whole apply; every change still looks
    // at its destination just before it.
    OpenFolders instance(instance_dir);
    OpenFolders staging(staging_dir);
    for (const auto& a : journal.setAside) {
        if (!holds(instance, a.path, a.sha1)) continue;
        CORV_TRY(at_apply_change());
        CORV_TRY(set_player_file_aside(instance, a.path, a.tracked));
    }
    std::vector<std::string> missing;
    for (const auto& m : journal.moves) {
        if (!holds(instance, m.from, m.sha1)) {
            if (!holds(instance, m.to, m.sha1)) missing.push_back(m.to);
            continue;
        }
        auto clear = clear_destination(instance, m.to, m.sha1, m.replaces);
        if (!clear) return std::move(clear).error();
        CORV_TRY(at_apply_change());
        // The bytes already at the target: the source is a second copy of them.
        if (!*clear) CORV_TRY(remove_inside(instance, m.from));
        else CORV_TRY(rename_inside(instance, m.from, m.to));
    }
    for (const auto& r : journal.removals) {
        // A file that changed since the check is no longer the one planned away.
        if (!holds(instance, r.path, r.sha1)) continue;
        CORV_TRY(at_apply_change());
        CORV_TRY(remove_inside(instance, r.path));
    }
    for (const auto& p : journal.placements) {
        auto kind = entry_kind_inside(staging, p.staged);
        if (!kind) return std::move(kind).error();
        bool usable = *kind == EntryKind::File;
        if (usable && verify_staged && !holds(staging, p.staged, p.sha1)) {
            log::warn(kTarget, "a staged file no longer holds its bytes; left out", {{"path", p.path}});
            usable = false;
        }
        if (!usable) {
            if (!holds(instance, p.path, p.sha1)) missing.push_back(p.path);
            continue;
        }
        auto clear = clear_destination(instance, p.path, p.sha1, p.replaces);
        if (!clear) return std::move(clear).error();
        if (!*clear) continue;
        CORV_TRY(at_apply_change());
        CORV_TRY(rename_between(staging, p.staged, instance, p.path));
    }
    return missing;
}

}  // namespace

Owned::Owned(const std::optional<ModsLock>& lock, const std::optional<ModsLock>& applying) {
    auto add = [this](const std::optional<ModsLock>& l, bool track) {
        if (!l) return;
        auto one = [&](const std::string& path, const std::string& sha1) {
            digests_.emplace(path, lowercase_digest(sha1));
            if (track) tracked_.emplace(path, lowercase_digest(sha1));
        };
        for (const auto& f : l->files) one(f.path, f.sha1);
        if (l->overrides)
            for (const auto& o : *l->overrides) one(o.path, o.sha1);
    };
    add(lock, true);
    add(applying, false);
}

std::optional<std::string> Owned::tracked(std::string_view path) const {
    auto found = tracked_.find(path);
    if (found == tracked_.end()) return std::nullopt;
    return found->second;
}

bool Owned::must_keep(std::string_view path, std::string_view sha1) const {
    return lowercase_digest(sha1) != kEmptySha1 && !wrote(path, sha1);
}

bool Owned::wrote(std::string_view path, std::string_view sha1) const {
    return digests_.contains(std::pair<std::string, std::string>(std::string(path), lowercase_digest(sha1)));
}

void plan_taking_away(const Owned& owned, const std::string& path, const std::string& sha1,
                      std::vector<JournalRemoval>& removals, std::vector<JournalSetAside>& set_aside) {
    if (!owned.must_keep(path, sha1)) removals.push_back(JournalRemoval{path, sha1});
    else if (owned.tracked(path)) set_aside.push_back(JournalSetAside{path, sha1, true});
}

Result<ModsState> read_mods_state(const fs::path& data_root, std::string_view mode_id) {
    ModsState out;
    const fs::path path = mods_journal_path(data_root, mode_id);
    std::error_code ec;
    const auto journal_status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return io_error_at(path, ec);
    // The one read of "mods.pending": an earlier build's record there
    // becomes journal terms here.
    auto record = earlier_build_record(data_root, mode_id);
    if (fs::exists(journal_status)) {
        out.state = InstanceState::Applying;
        auto journal = read_json_file<SyncJournal>(path);
        if (!journal && !journal.error().is(CoreError::Kind::InvalidData)) return std::move(journal).error();
        if (journal && *journal) {
            if (auto paths = check_journal_paths(**journal); !paths) journal = std::move(paths).error();
        }
        if (!journal) {
            out.unusable = fmt::format("{} cannot be used ({})", path_text(path), journal.error().message());
        } else if (*journal) {
            out.journal = std::move(**journal);
            // The sync that wrote the journal planned the record's files away.
            out.journal->leaves_changes_waiting = record.has_value();
            out.changes_waiting = mods_pending(data_root, mode_id);
        }
        return out;
    }
    if (record) {
        out.state = InstanceState::Applying;
        out.journal = std::move(*record);
        out.journal->leaves_changes_waiting = true;
        return out;
    }
    if (mods_pending(data_root, mode_id)) {
        out.state = InstanceState::ChangesWaiting;
        out.changes_waiting = true;
    }
    return out;
}

Status check_apply_room(const fs::path& instance_dir, const SyncJournal& journal) {
    OpenFolders instance(instance_dir);
    auto room = [&](const std::string& path, bool tracked) -> Status {
        auto name = copy_name(instance, path, tracked);
        if (!name) return std::move(name).error();
        if (!*name) return no_room_for_copy(path);
        return {};
    };
    for (const auto& a : journal.setAside) CORV_TRY(room(a.path, a.tracked));
    for (const auto& m : journal.moves) {
        CORV_TRY(check_place(instance, m.to));
        CORV_TRY(room(m.to, m.replaces.has_value()));
    }
    for (const auto& p : journal.placements) {
        CORV_TRY(check_place(instance, p.path));
        CORV_TRY(room(p.path, p.replaces.has_value()));
    }
    return {};
}

namespace {

// The staged files the journal places, below the instance: the bytes of
// those not `flushed` already, the folders of all.
Written staged_files(const fs::path& instance, const fs::path& staging, const SyncJournal& journal,
                     std::span<const fs::path> flushed) {
    const std::string folder = staging.lexically_relative(instance).generic_string();
    const auto done = paths_below(instance, flushed);
    const std::set<std::string_view> on_disk(done.begin(), done.end());
    Written out;
    for (const auto& p : journal.placements) {
        auto file = fmt::format("{}/{}", folder, p.staged);
        (on_disk.contains(file) ? out.entries : out.files).push_back(std::move(file));
    }
    return out;
}

// The instance's entries the journal's changes make, rename or remove.
Written changed_entries(const SyncJournal& journal) {
    Written out;
    for (const auto& a : journal.setAside) out.entries.push_back(a.path);
    for (const auto& m : journal.moves) {
        out.entries.push_back(m.from);
        out.entries.push_back(m.to);
    }
    for (const auto& r : journal.removals) out.entries.push_back(r.path);
    for (const auto& p : journal.placements) out.entries.push_back(p.path);
    return out;
}

}  // namespace

Status begin_apply(const fs::path& data_root, std::string_view mode_id, const SyncJournal& journal,
                   std::span<const fs::path> flushed) {
    const fs::path instance = instance_dir(data_root, mode_id);
    const fs::path staging = sync_staging_dir(data_root, mode_id);
    // The journal vouches for the staged files: they reach the disk first,
    // their bytes (the downloads' mostly flushed already, behind the batch;
    // the extracted overrides' here only, in one batch with the rest) and the
    // folders that name them.
    CORV_TRY(sync_written(instance, staged_files(instance, staging, journal, flushed)));
    const fs::path path = mods_journal_path(data_root, mode_id);
    CORV_TRY(write_atomic(path, json::to_pretty(journal), false));
    // And the journal stands on disk before the first change it covers.
    return sync_written(instance, Written{{}, {path.filename().string()}});
}

Result<Completion> complete_apply(const fs::path& data_root, std::string_view mode_id, const SyncJournal& journal,
                                  Completer completer) {
    const fs::path instance = instance_dir(data_root, mode_id);
    const fs::path staging = sync_staging_dir(data_root, mode_id);
    auto missing = apply_changes(instance, staging, journal, completer == Completer::NextSync);
    if (!missing) return std::move(missing).error();
    if (!missing->empty()) {
        log::warn(kTarget, "the pack update misses staged files; the instance is not settled",
                  {{"mode", std::string(mode_id)}, {"path", missing->front()}});
        return Completion{false, std::move(*missing)};
    }
    MarkerAfter marker = MarkerAfter::Kept;
    if (completer == Completer::OwnApply) marker = MarkerAfter::Cleared;
    else if (journal.leaves_changes_waiting) marker = MarkerAfter::Waiting;
    // An earlier build's record (no lock) placed nothing: its removals go unflushed, as before.
    std::optional<Written> changed;
    if (journal.lock) changed = changed_entries(journal);
    CORV_TRY(finish_apply(data_root, mode_id, journal.lock ? &*journal.lock : nullptr, changed, marker));
    return Completion{};
}

Status finish_apply(const fs::path& data_root, std::string_view mode_id, const ModsLock* lock,
                    const std::optional<Written>& changed, MarkerAfter marker) {
    const fs::path instance = instance_dir(data_root, mode_id);
    if (lock) {
        // The lock vouches for every file it names: the folders the changes
        // wrote reach the disk first (the placed files' bytes did before the
        // journal), then the lock itself before the journal goes.
        if (changed) CORV_TRY(sync_written(instance, *changed));
        const fs::path lock_path = mods_lock_path(data_root, mode_id);
        CORV_TRY(write_atomic_if_changed(lock_path, mods_lock_text(*lock), false));
        if (changed) CORV_TRY(sync_written(instance, Written{{}, {lock_path.filename().string()}}));
    }
    switch (marker) {
    case MarkerAfter::Cleared: CORV_TRY(clear_mods_pending(data_root, mode_id)); break;
    case MarkerAfter::Waiting: CORV_TRY(mark_mods_pending(data_root, mode_id, true)); break;
    case MarkerAfter::Kept: break;
    }
    // The staging folder goes while the journal still stands: a kill on the
    // way leaves the journal, whose next completion finds every file in
    // place and takes the rest of the folder.
    CORV_TRY(remove_sync_staging(sync_staging_dir(data_root, mode_id)));
    const fs::path path = mods_journal_path(data_root, mode_id);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return io_error_at(path, ec);
    return {};
}

Status remove_sync_staging(const fs::path& staging) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return io_error_at(staging, ec);
    return {};
}

Status set_aside_mods_journal(const fs::path& data_root, std::string_view mode_id) {
    auto moved = move_aside(mods_journal_path(data_root, mode_id), false);
    if (!moved) return std::move(moved).error();
    log::warn(kTarget, "the mods journal cannot be used; set aside to be rebuilt", {{"path", path_text(*moved)}});
    return {};
}

CoreError needs_repair(std::string_view mode_id, std::string_view what) {
    return CoreError::mods(fmt::format("the mods of {} are between two versions ({}); run repair (Réparer)", mode_id, what));
}

CoreError needs_repair(std::string_view mode_id, CoreError cause) {
    if (cause.is(CoreError::Kind::Mods) &&
        cause.text().starts_with(fmt::format("the mods of {} are between two versions (", mode_id)))
        return cause;
    return needs_repair(mode_id, cause.message());
}

}  // namespace corv::mods
