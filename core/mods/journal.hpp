// The journal of a pack update, and the one state of an instance it leaves.
//
// A sync changes an instance in three phases: it checks the whole update
// against the folder as it stands, stages every new file in the instance's
// own staging folder ("mods.staging", so a staged file is put in place by a
// rename whatever file system the instance lies on) and verifies it, and
// only then applies it: the journal "mods.journal.json" is written at the
// instance root, the changes it lists are made, the lock it carries is
// written and the journal removed.
//
// The launcher changes or removes only bytes it wrote: those the lock, the
// journal or a player mod's lock entry names with their digest, looked at
// just before each change. Where the update would write or remove at a path
// holding other bytes, they are first set aside under a name the game does
// not load and no lock names as a file: the one copy an earlier sync kept of
// that tracked file (`LockKeptCopy`) while it still holds the bytes recorded,
// else the first free of "<path>.player", ".player.2" and so on. A kept copy
// of any other origin is never renamed over.
//
// One read (`read_mods_state`) says which of three states an instance is in;
// each has one writer:
//
// - Settled: the instance holds the files of "mods.lock.json" (the player's
//   own files aside). A play starts it as it is, online or offline.
// - ChangesWaiting (an empty "mods.pending"): the player's mods changed while
//   the game ran (files.hpp); the next play syncs first, and starts as it is
//   when that fails.
// - Applying (a journal): a sync began applying a staged, verified update.
//   Every change it lists can be made again safely, so the next sync
//   completes it first from the journal and the staged files alone. Where a
//   staged file is gone and its destination does not hold its bytes, the
//   instance stays in this state: that sync fetches the file again, and a
//   play never starts the game from here. An earlier build's record of its
//   sync in "mods.pending" reads as such a journal (removals, no lock) and
//   is never read again: its completion leaves the player's changes waiting.
//
// Every sync settles through `finish_apply`, the one writer of Settled (the
// lock) and of the marker's end after a sync; a change of the player's is
// the one writer of ChangesWaiting (`mark_mods_pending`), and takes back a
// marker only it put down when its edit failed (`withdraw_mods_pending`);
// `begin_apply` is the one writer of Applying.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/flush.hpp"
#include "core/json/json.hpp"
#include "core/mods/files.hpp"
#include "core/result.hpp"

namespace corv::mods {

// A present file renamed to the path of a new entry of the same content.
struct JournalMove {
    std::string from;
    std::string to;
    std::string sha1;  // the content, as hashed in the check
    // What the launcher may replace at `to`: the bytes it wrote there. Any
    // other bytes standing there at the rename are kept aside first (none:
    // nothing may be replaced).
    std::optional<std::string> replaces;
    // Whether the last lock names `to`: bytes kept aside there are a changed
    // copy of the launcher's file, whose one copy the new lock records;
    // otherwise the player's own, whose copy is theirs for good.
    bool tracked = false;
};

// A file taken away. Only the bytes the launcher wrote there (`replaces`) or
// an empty file are removed. Other bytes standing there at the removal are,
// at a path the last lock names (`tracked`), a changed copy of the
// launcher's file: kept aside, never left where the game would load it
// beside the new files; at any other path, the player's own: left there.
struct JournalRemoval {
    std::string path;
    std::optional<std::string> replaces;
    bool tracked = false;
};

// A staged, verified file put in place (a pack, client or player file, or
// one of the pack's overrides).
struct JournalPlacement {
    std::string staged;  // its name in the staging folder
    std::string path;
    std::string sha1;
    std::optional<std::string> replaces;  // as a move's
    bool tracked = false;                 // as a move's
};

struct SyncJournal {
    // 1: written by an earlier build (read_mods_state turns it into these terms).
    std::uint32_t schema = 2;
    std::vector<JournalMove> moves;
    std::vector<JournalRemoval> removals;
    std::vector<JournalPlacement> placements;
    // The copies earlier syncs kept of the paths the changes touch, which a
    // keep-aside there replaces while they still hold their bytes.
    std::vector<LockKeptCopy> earlierCopies;
    // Written once every change above is made. None only for an earlier
    // build's record.
    std::optional<ModsLock> lock;
    // Not in the file: set where the state is read, when "mods.pending"
    // holds an earlier build's record. The completion then leaves the
    // player's changes waiting in its place.
    bool leaves_changes_waiting = false;
};

// The bytes the launcher wrote, by path: the last written lock's files (the
// player's mods among them) and overrides, each with its digest, and those
// of the lock an unfinished update was writing, when there is one; and the
// copies both locks record as kept.
class Owned {
public:
    explicit Owned(const std::optional<ModsLock>& lock, const std::optional<ModsLock>& applying = std::nullopt);
    // Whether the bytes `sha1` at `path` must be kept before the launcher
    // changes that path: bytes it did not write (not what either lock names
    // there) and not empty (an empty file holds nothing to keep).
    bool must_keep(std::string_view path, std::string_view sha1) const;
    // Whether either lock names the bytes `sha1` at `path`.
    bool wrote(std::string_view path, std::string_view sha1) const;
    // The digest the last written lock names at `path`: the launcher placed a
    // file there. None for a path it never wrote.
    std::optional<std::string> tracked(std::string_view path) const;
    // What the launcher may replace or remove at `path`, where `here` stands
    // now: those bytes when it wrote them, else what the last lock vouches for there.
    std::optional<std::string> replaceable(std::string_view path, const std::optional<std::string>& here) const;
    // The copy a sync kept of the tracked file at `path`, as the unfinished
    // update's lock records it, else the last written one's.
    const LockKeptCopy* kept_copy(std::string_view path) const;

private:
    std::set<std::pair<std::string, std::string>, std::less<>> digests_;
    std::map<std::string, std::string, std::less<>> tracked_;
    std::map<std::string, LockKeptCopy, std::less<>> kept_;
};

// The removal that takes away the file `sha1` at `path`, added to
// `removals`: the launcher's bytes go, a file it placed that has changed
// since is kept aside, and the bytes the player had there all along (at a
// path only an unfinished update named) are left where they are: no step.
void plan_taking_away(const Owned& owned, const std::string& path, const std::string& sha1,
                      std::vector<JournalRemoval>& removals);

// The new lock's record of kept copies: those the apply will make (`made`,
// found by the room check), and for the lock's other paths those earlier
// syncs kept.
void record_kept_copies(ModsLock& lock, const Owned& owned, std::vector<LockKeptCopy> made);

enum class InstanceState { Settled, ChangesWaiting, Applying };

struct ModsState {
    InstanceState state = InstanceState::Settled;
    // Applying: the journal, or why it cannot be used (it does not read, or
    // names a path outside the instance); a repair sets such a file aside.
    std::optional<SyncJournal> journal;
    std::optional<std::string> unusable;
    // Whether changes of the player's wait for a sync: the empty marker,
    // alone or beside a journal (an earlier build's record alone stands for
    // an update the player never asked for).
    bool changes_waiting = false;
};

// The state of the mode's instance. A failure to look at its files is `Io`.
Result<ModsState> read_mods_state(const std::filesystem::path& data_root, std::string_view mode_id);

// Whether the apply of `journal` will find room for every copy it may keep
// aside (each path has a name for it, as the apply names it), and no folder
// or link stands where it moves or places a file. Checked before the journal
// is written, so a refusal comes before any change. Gives the copies the
// apply will keep of the files the new lock tracks, as the folder stands:
// the new lock's record of them. Blocking.
Result<std::vector<LockKeptCopy>> check_apply_room(const std::filesystem::path& instance,
                                                    const SyncJournal& journal);

// Settled → Applying: the staged files flushed to disk (the bytes of those
// not in `flushed`, the folders of all), then the journal written and its
// folder flushed, before the first change.
Status begin_apply(const std::filesystem::path& data_root, std::string_view mode_id, const SyncJournal& journal,
                   std::span<const std::filesystem::path> flushed);

// Whether a completion left the instance settled, or missing files a sync
// must fetch again (the journal then stays).
struct Completion {
    bool settled = true;
    std::vector<std::string> missing;  // destinations holding neither the staged file nor its bytes
};

// Who completes a journal: the sync that just staged and wrote it, or the
// next one after a kill (which verifies each staged file again, and leaves
// the player's changes waiting for the rest of its run).
enum class Completer { OwnApply, NextSync };

// Applying → Settled: the changes made (one already made is skipped; a staged
// file that no longer verifies is left out; just before each rename, what
// stands at its destination that is neither the new bytes nor what the step
// may replace is kept aside, and the new bytes already there are adopted),
// then, when every placement's destination holds its bytes, `finish_apply`:
// the sync's own apply clears the pending marker, the next sync leaves it as
// it is, unless the journal leaves the player's changes waiting.
Result<Completion> complete_apply(const std::filesystem::path& data_root, std::string_view mode_id,
                                  const SyncJournal& journal, Completer completer);

// What the pending marker becomes as a sync settles.
enum class MarkerAfter { Cleared, Kept, Waiting };

// Every way a sync settles, its last step: the instance's entries its
// changes wrote (`changed`) flushed, the lock written when its text changed
// and, after changes, its folder flushed; the pending marker as `marker`
// says; the staging folder, then the journal, removed. A sync that changed
// nothing passes no `changed`: it waits for no flush. No lock leaves the lock
// as it is (an earlier build's record completed).
Status finish_apply(const std::filesystem::path& data_root, std::string_view mode_id, const ModsLock* lock,
                    const std::optional<Written>& changed, MarkerAfter marker);

// Takes away a sync's staging folder (`sync_staging_dir`) and what it holds.
Status remove_sync_staging(const std::filesystem::path& staging);

// Keeps a copy of an unusable journal as "mods.journal.json.broken"
// (".broken.2" and so on, never over an earlier copy), for a repair that
// rebuilds. The journal stays until the rebuild's own journal replaces it,
// so a rebuild that fails or dies on the way leaves an instance that still
// refuses to play and names repair (`link_aside`).
Status set_aside_mods_journal(const std::filesystem::path& data_root, std::string_view mode_id);

// The error a sync and a play give for an instance they cannot use until a
// repair: `Mods`, naming the mode, `what` and repair.
CoreError needs_repair(std::string_view mode_id, std::string_view what);
// The same for an error met there; one that already names repair stays as it is.
CoreError needs_repair(std::string_view mode_id, CoreError cause);

}  // namespace corv::mods

namespace corv::json {

template <>
struct Record<mods::JournalMove> {
    static constexpr std::string_view name = "JournalMove";
    static constexpr auto fields =
        std::make_tuple(required("from", &mods::JournalMove::from), required("to", &mods::JournalMove::to),
                        required("sha1", &mods::JournalMove::sha1), optional("replaces", &mods::JournalMove::replaces),
                        defaulted("tracked", &mods::JournalMove::tracked));
};

template <>
struct Record<mods::JournalRemoval> {
    static constexpr std::string_view name = "JournalRemoval";
    static constexpr auto fields = std::make_tuple(required("path", &mods::JournalRemoval::path),
                                                   optional("replaces", &mods::JournalRemoval::replaces),
                                                   defaulted("tracked", &mods::JournalRemoval::tracked));
};

template <>
struct Record<mods::JournalPlacement> {
    static constexpr std::string_view name = "JournalPlacement";
    static constexpr auto fields = std::make_tuple(required("staged", &mods::JournalPlacement::staged),
                                                   required("path", &mods::JournalPlacement::path),
                                                   required("sha1", &mods::JournalPlacement::sha1),
                                                   optional("replaces", &mods::JournalPlacement::replaces),
                                                   defaulted("tracked", &mods::JournalPlacement::tracked));
};

template <>
struct Record<mods::SyncJournal> {
    static constexpr std::string_view name = "SyncJournal";
    static constexpr auto fields = std::make_tuple(
        required("schema", &mods::SyncJournal::schema), required("moves", &mods::SyncJournal::moves),
        required("removals", &mods::SyncJournal::removals), required("placements", &mods::SyncJournal::placements),
        defaulted("earlierCopies", &mods::SyncJournal::earlierCopies), optional("lock", &mods::SyncJournal::lock));
};

}  // namespace corv::json
