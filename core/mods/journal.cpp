#include "core/mods/journal.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/flush.hpp"
#include "core/fs/inside.hpp"
#include "core/log.hpp"
#include "core/mods/journal_legacy.hpp"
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
    for (const auto& m : journal.moves) {
        CORV_TRY(check_clean_path(m.from));
        CORV_TRY(check_clean_path(m.to));
    }
    for (const auto& r : journal.removals) CORV_TRY(check_clean_path(r.path));
    for (const auto& p : journal.placements) {
        CORV_TRY(check_clean_path(p.staged));
        CORV_TRY(check_clean_path(p.path));
    }
    for (const auto& k : journal.earlierCopies) CORV_TRY(check_kept_copy(k));
    if (!journal.lock) return CoreError::invalid_data("the journal carries no lock");
    return check_lock_paths(*journal.lock);
}

bool holds(OpenFolders& root, std::string_view path, std::string_view sha1) {
    auto digest = sha1_inside(root, path);
    return digest && *digest && same_digest(**digest, sha1);
}

// The one rule that names the copy a keep-aside at `path` makes, for the
// check before the journal and for the apply alike: the copy an earlier sync
// kept of the tracked file there (`earlier`), while it still holds the bytes
// recorded; else the first free of "<path>.player", ".player.2" and so on.
// None when those are all taken.
Result<std::optional<std::string>> copy_name(OpenFolders& instance, const std::string& path,
                                             const LockKeptCopy* earlier) {
    if (earlier) {
        auto digest = sha1_inside(instance, earlier->copy);
        if (!digest) return std::move(digest).error();
        if (*digest && same_digest(**digest, earlier->sha1)) return std::optional<std::string>(earlier->copy);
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

// The earlier copies of a journal, by path.
class EarlierCopies {
public:
    explicit EarlierCopies(const std::vector<LockKeptCopy>& copies) {
        for (const auto& k : copies) by_path_.emplace(k.path, &k);
    }
    const LockKeptCopy* of(std::string_view path) const {
        auto found = by_path_.find(path);
        return found == by_path_.end() ? nullptr : found->second;
    }

private:
    std::map<std::string_view, const LockKeptCopy*, std::less<>> by_path_;
};

// Sets the bytes at `path` aside under the name `copy_name` gives, just
// before the rename: over the earlier copy of the tracked file there, or
// under a free name that nothing took meanwhile.
Status set_player_file_aside(OpenFolders& instance, const std::string& path, const LockKeptCopy* earlier) {
    for (int tries = 0; tries <= kMaxKeptCopies; ++tries) {
        auto name = copy_name(instance, path, earlier);
        if (!name) return std::move(name).error();
        if (!*name) return no_room_for_copy(path);
        const std::string& kept = **name;
        if (earlier && kept == earlier->copy) {
            CORV_TRY(rename_inside(instance, path, kept));
        } else {
            auto placed = rename_inside_unless_taken(instance, path, kept);
            if (!placed) return std::move(placed).error();
            if (!*placed) continue;
        }
        log::warn(kTarget, "kept the player's file aside", {{"path", path}, {"kept", kept}});
        return {};
    }
    return no_room_for_copy(path);
}

// What stands at a path the apply is about to change, looked at just before it.
enum class Standing {
    Nothing,
    Replaceable,  // an empty file, or bytes the step may replace
    NewBytes,     // the bytes the step puts there
    Other,        // bytes the launcher did not write: kept aside, or left
};

struct Look {
    Standing standing = Standing::Nothing;
    std::string sha1;  // of what stands there
};

// Looks at `path` just before a change there: what stands there against the
// new bytes `sha1` (none for a removal) and those the step may replace. A
// folder or a link there is refused.
Result<Look> look_at(OpenFolders& instance, const std::string& path, const std::optional<std::string>& sha1,
                     const std::optional<std::string>& replaces) {
    CORV_TRY(check_place(instance, path));
    auto here = sha1_inside(instance, path);
    if (!here) return std::move(here).error();
    if (!*here) return Look{};
    Standing standing = Standing::Other;
    if (sha1 && same_digest(**here, *sha1)) standing = Standing::NewBytes;
    else if (**here == kEmptySha1 || (replaces && same_digest(**here, *replaces))) standing = Standing::Replaceable;
    return Look{standing, std::move(**here)};
}

// Makes way for a file put at `path`, just before its rename: whether the new
// bytes stand there already (adopted), or the rename puts them there, what
// stood there that the step may not replace kept aside first.
enum class Destination { Free, HoldsNewBytes };
Result<Destination> make_way(OpenFolders& instance, const std::string& path, const std::string& sha1,
                             const std::optional<std::string>& replaces, const LockKeptCopy* earlier) {
    auto look = look_at(instance, path, sha1, replaces);
    if (!look) return std::move(look).error();
    if (look->standing == Standing::NewBytes) return Destination::HoldsNewBytes;
    if (look->standing == Standing::Other) {
        CORV_TRY(at_apply_change());
        CORV_TRY(set_player_file_aside(instance, path, earlier));
    }
    return Destination::Free;
}

struct Applied {
    // Destinations left holding neither their staged file nor its bytes.
    std::vector<std::string> missing;
    // Destinations whose bytes came from the instance, not the staging
    // folder: a file moved there, or found there already (whatever wrote
    // them may have left them unflushed).
    std::vector<std::string> found;
};

// The journal's changes, each made only while it is still to be made, so a
// second pass after a kill ends where one pass would have.
Result<Applied> apply_changes(const fs::path& instance_dir, const fs::path& staging_dir, const SyncJournal& journal,
                              bool verify_staged) {
    // One set of open folders for the whole apply: the paths of one folder
    // do not walk it again each; every change still looks at its
    // destination just before it.
    OpenFolders instance(instance_dir);
    OpenFolders staging(staging_dir);
    const EarlierCopies earlier(journal.earlierCopies);
    Applied out;
    std::vector<std::string>& missing = out.missing;
    for (const auto& m : journal.moves) {
        out.found.push_back(m.to);
        if (!holds(instance, m.from, m.sha1)) {
            if (!holds(instance, m.to, m.sha1)) missing.push_back(m.to);
            continue;
        }
        auto way = make_way(instance, m.to, m.sha1, m.replaces, earlier.of(m.to));
        if (!way) return std::move(way).error();
        CORV_TRY(at_apply_change());
        // The bytes already at the target: the source is a second copy of them.
        if (*way == Destination::HoldsNewBytes) CORV_TRY(remove_inside(instance, m.from));
        else CORV_TRY(rename_inside(instance, m.from, m.to));
    }
    for (const auto& r : journal.removals) {
        // Whatever stands there now: the launcher's bytes go; other bytes at
        // a path it tracks are a changed copy of its file, kept aside out of
        // the folders the game loads; at any other path, the player's own.
        auto look = look_at(instance, r.path, std::nullopt, r.replaces);
        if (!look) return std::move(look).error();
        const Standing standing = look->standing;
        if (standing == Standing::Nothing || (standing == Standing::Other && !r.tracked)) continue;
        CORV_TRY(at_apply_change());
        if (standing == Standing::Other) CORV_TRY(set_player_file_aside(instance, r.path, earlier.of(r.path)));
        else CORV_TRY(remove_inside(instance, r.path));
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
        auto way = make_way(instance, p.path, p.sha1, p.replaces, earlier.of(p.path));
        if (!way) return std::move(way).error();
        if (*way == Destination::HoldsNewBytes) {
            out.found.push_back(p.path);
            continue;
        }
        CORV_TRY(at_apply_change());
        CORV_TRY(rename_between(staging, p.staged, instance, p.path));
    }
    return out;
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
        // The unfinished update's record is the newer one.
        for (const auto& k : l->keptCopies) kept_.insert_or_assign(k.path, k);
    };
    add(lock, true);
    add(applying, false);
}

std::optional<std::string> Owned::replaceable(std::string_view path, const std::optional<std::string>& here) const {
    if (here && wrote(path, *here)) return here;
    return tracked(path);
}

const LockKeptCopy* Owned::kept_copy(std::string_view path) const {
    auto found = kept_.find(path);
    return found == kept_.end() ? nullptr : &found->second;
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
                      std::vector<JournalRemoval>& removals) {
    const bool tracked = owned.tracked(path).has_value();
    if (owned.must_keep(path, sha1) && !tracked) return;
    removals.push_back(JournalRemoval{path, owned.replaceable(path, sha1), tracked});
}

namespace {

// The journal in the terms of this build; one that does not read, or names a
// path a sync could not have written, is `InvalidData`.
Result<std::optional<SyncJournal>> read_journal(const fs::path& data_root, std::string_view mode_id) {
    const fs::path path = mods_journal_path(data_root, mode_id);
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->has_value()) return std::optional<SyncJournal>{};
    SyncJournal journal;
    if (auto err = json::read_text(**bytes, journal)) return CoreError::invalid_data(parse_problem(path, *err));
    if (journal.schema == 1) CORV_TRY(read_earlier_journal(**bytes, data_root, mode_id, journal));
    else if (journal.schema != SyncJournal{}.schema)
        return CoreError::invalid_data(fmt::format("{}: unknown schema {}", path_text(path), journal.schema));
    CORV_TRY(check_journal_paths(journal));
    return std::optional<SyncJournal>(std::move(journal));
}

}  // namespace

void record_kept_copies(ModsLock& lock, const Owned& owned, std::vector<LockKeptCopy> made) {
    std::set<std::string, std::less<>> recorded;
    for (const auto& k : made) recorded.insert(k.path);
    auto carry = [&](const std::string& path) {
        if (!recorded.insert(path).second) return;
        if (const LockKeptCopy* kept = owned.kept_copy(path)) made.push_back(*kept);
    };
    for (const auto& f : lock.files) carry(f.path);
    if (lock.overrides)
        for (const auto& o : *lock.overrides) carry(o.path);
    lock.keptCopies = std::move(made);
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
        auto journal = read_journal(data_root, mode_id);
        if (!journal && !journal.error().is(CoreError::Kind::InvalidData)) return std::move(journal).error();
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

Result<std::vector<LockKeptCopy>> check_apply_room(const fs::path& instance_dir, const SyncJournal& journal) {
    OpenFolders instance(instance_dir);
    const EarlierCopies earlier(journal.earlierCopies);
    std::vector<LockKeptCopy> kept;
    auto room = [&](const std::string& path) -> Result<std::string> {
        auto name = copy_name(instance, path, earlier.of(path));
        if (!name) return std::move(name).error();
        if (!*name) return no_room_for_copy(path);
        return std::move(**name);
    };
    // A file put where bytes stand that it may not replace: the apply will
    // keep them under the name the room check finds for them now.
    auto put = [&](const std::string& path, const std::string& sha1, const std::optional<std::string>& replaces,
                   bool tracked) -> Status {
        auto look = look_at(instance, path, sha1, replaces);
        if (!look) return std::move(look).error();
        auto name = room(path);
        if (!name) return std::move(name).error();
        if (tracked && look->standing == Standing::Other)
            kept.push_back(LockKeptCopy{path, std::move(*name), std::move(look->sha1)});
        return {};
    };
    for (const auto& m : journal.moves) CORV_TRY(put(m.to, m.sha1, m.replaces, m.tracked));
    for (const auto& r : journal.removals) {
        CORV_TRY(check_place(instance, r.path));
        if (r.tracked) CORV_TRY(room(r.path));
    }
    for (const auto& p : journal.placements) CORV_TRY(put(p.path, p.sha1, p.replaces, p.tracked));
    return kept;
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

// What the lock vouches for once the journal's changes are made: the bytes
// of the files the apply found in the instance (`found`; after a kill, that
// pass's are not known: every destination), the entries the changes make,
// rename or remove.
Written changed_entries(const SyncJournal& journal, std::vector<std::string> found, Completer completer) {
    Written out;
    for (const auto& m : journal.moves) out.entries.push_back(m.from);
    for (const auto& r : journal.removals) out.entries.push_back(r.path);
    if (completer == Completer::OwnApply) {
        out.files = std::move(found);
        for (const auto& p : journal.placements) out.entries.push_back(p.path);
        return out;
    }
    for (const auto& m : journal.moves) out.files.push_back(m.to);
    for (const auto& p : journal.placements) out.files.push_back(p.path);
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
    auto applied = apply_changes(instance, staging, journal, completer == Completer::NextSync);
    if (!applied) return std::move(applied).error();
    if (!applied->missing.empty()) {
        log::warn(kTarget, "the pack update misses staged files; the instance is not settled",
                  {{"mode", std::string(mode_id)}, {"path", applied->missing.front()}});
        return Completion{false, std::move(applied->missing)};
    }
    MarkerAfter marker = MarkerAfter::Kept;
    if (completer == Completer::OwnApply) marker = MarkerAfter::Cleared;
    else if (journal.leaves_changes_waiting) marker = MarkerAfter::Waiting;
    // An earlier build's record (no lock) placed nothing: its removals go unflushed, as before.
    std::optional<Written> changed;
    if (journal.lock) changed = changed_entries(journal, std::move(applied->found), completer);
    CORV_TRY(finish_apply(data_root, mode_id, journal.lock ? &*journal.lock : nullptr, changed, marker));
    return Completion{};
}

Status finish_apply(const fs::path& data_root, std::string_view mode_id, const ModsLock* lock,
                    const std::optional<Written>& changed, MarkerAfter marker) {
    const fs::path instance = instance_dir(data_root, mode_id);
    if (lock) {
        // The lock vouches for every file it names: the bytes the apply found
        // in the instance and the folders the changes wrote reach the disk
        // first (the placed files' bytes did before the journal), then the
        // lock itself before the journal goes.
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
    auto kept = link_aside(mods_journal_path(data_root, mode_id));
    if (!kept) return std::move(kept).error();
    log::warn(kTarget, "the mods journal cannot be used; set aside to be rebuilt", {{"path", path_text(*kept)}});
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
