// The journal of a pack update, and the states of an instance it leaves.
//
// A sync changes an instance in three phases: it checks the whole update
// against the folder as it stands, stages every new file in a folder of its
// own (`sync_staging_dir`, on the instance's file system) and verifies it,
// and only then applies it: the journal "mods.journal.json" is written and
// synced at the instance root, the renames and removals it lists are made,
// the lock it carries is written and the journal removed. The states, as the
// files at the instance root say them:
//
// - Settled (no journal): the instance holds the files of "mods.lock.json"
//   (the player's own files aside). A play starts it as it is, online or
//   offline; a staging folder left by a sync that failed or was killed
//   before applying is debris, removed by the next sync.
// - Applying (a journal): a sync began applying a staged, verified update;
//   the instance lies between the old lock and the journal's. Every change
//   the journal lists can be made again safely, so the next sync completes it
//   (`settle_journal`) from the journal and the staged files alone, without
//   the network, before anything else. The play task never starts a game
//   from this state (`sync_unsettled`).
// - Legacy (a "mods.pending" holding a lock record): what an earlier version
//   of the launcher wrote while its sync changed the folder, the files it may
//   have placed. The next sync removes those still holding the recorded bytes
//   that no lock names (`legacy_sync_record`), then the marker.
//
// An empty "mods.pending" is a separate matter: changes of the player's that
// wait for a sync (files.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/mods/files.hpp"
#include "core/result.hpp"

namespace corv::mods {

// A present file renamed to the path of a new entry of the same content.
struct JournalMove {
    std::string from;
    std::string to;
    std::string sha1;  // the content, as hashed in the check
};

// A file taken away: made only while it still holds the bytes it held in the check.
struct JournalRemoval {
    std::string path;
    std::string sha1;
};

// A staged, verified file put in place (a pack, client or player file, or
// one of the pack's overrides).
struct JournalPlacement {
    std::string staged;  // its name in the staging folder
    std::string path;
    std::string sha1;
};

struct SyncJournal {
    std::uint32_t schema = 1;
    std::vector<JournalMove> moves;
    std::vector<JournalRemoval> removals;
    std::vector<JournalPlacement> placements;
    ModsLock lock;  // written once every change above is made
};

// Called before each change the apply makes; an error stops the apply right
// there, leaving the journal as a kill would (tests).
using ApplyStep = std::function<Status()>;

// Settled → Applying: the journal written and synced, before the first change.
Status begin_apply(const std::filesystem::path& data_root, std::string_view mode_id, const SyncJournal& journal);

// Applying → Settled: the changes made (a move, removal or placement already
// made is skipped), the lock written, the pending marker cleared, the
// journal and the staging folder removed.
Status complete_apply(const std::filesystem::path& data_root, std::string_view mode_id, const SyncJournal& journal,
                      const ApplyStep& step = {});

// At the start of a sync: a journal found is completed, each staged file
// verified again before it is placed (one that no longer verifies is left
// out, and the sync that follows fetches it again); a legacy record the
// journal already took into account becomes a plain pending marker. The
// staging folder is removed in every case.
Status settle_journal(const std::filesystem::path& data_root, std::string_view mode_id);

// Whether the instance may lie between two locks: a journal, or a legacy
// record. Any failure to look counts as unsettled.
bool sync_unsettled(const std::filesystem::path& data_root, std::string_view mode_id);

// The legacy record in "mods.pending": none when there is no marker or an
// empty one. One that does not read as a lock naming safe paths gives a
// record with no files and no pack: changed in ways nobody knows.
std::optional<ModsLock> legacy_sync_record(const std::filesystem::path& data_root, std::string_view mode_id);

}  // namespace corv::mods

namespace corv::json {

template <>
struct Record<mods::JournalMove> {
    static constexpr std::string_view name = "JournalMove";
    static constexpr auto fields =
        std::make_tuple(required("from", &mods::JournalMove::from), required("to", &mods::JournalMove::to),
                        required("sha1", &mods::JournalMove::sha1));
};

template <>
struct Record<mods::JournalRemoval> {
    static constexpr std::string_view name = "JournalRemoval";
    static constexpr auto fields =
        std::make_tuple(required("path", &mods::JournalRemoval::path), required("sha1", &mods::JournalRemoval::sha1));
};

template <>
struct Record<mods::JournalPlacement> {
    static constexpr std::string_view name = "JournalPlacement";
    static constexpr auto fields = std::make_tuple(required("staged", &mods::JournalPlacement::staged),
                                                   required("path", &mods::JournalPlacement::path),
                                                   required("sha1", &mods::JournalPlacement::sha1));
};

template <>
struct Record<mods::SyncJournal> {
    static constexpr std::string_view name = "SyncJournal";
    static constexpr auto fields = std::make_tuple(
        required("schema", &mods::SyncJournal::schema), required("moves", &mods::SyncJournal::moves),
        required("removals", &mods::SyncJournal::removals), required("placements", &mods::SyncJournal::placements),
        required("lock", &mods::SyncJournal::lock));
};

}  // namespace corv::json
