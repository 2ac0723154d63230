// What a launcher from before this journal left in an instance, read in this
// build's terms: its own journal (schema 1) and the record its sync kept in
// "mods.pending". Read for as long as one of those launchers may have left
// an instance it never synced again. The first sync of a mode (every play,
// and the background update of each installed mode, begins with one)
// completes either for good, so a release that every install has run once
// since may drop this file and its two calls in journal.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/mods/journal.hpp"
#include "core/result.hpp"

namespace corv::mods {

// The record an earlier build's sync left in "mods.pending" while it changed
// the folder, as a journal: the files it may have placed that no lock names
// go while they still hold its bytes; nothing is placed and no lock written.
// One that does not read names no file: changed in ways nobody knows. None
// when the marker is missing or empty, as this build leaves it.
std::optional<SyncJournal> earlier_build_record(const std::filesystem::path& data_root, std::string_view mode_id);

// A journal an earlier build wrote, `text`, already read into `journal` as
// far as this build's fields go, completed in these terms: its removals take
// away the bytes they named, its keep-asides are removals that take nothing
// away; a move or placement that names nothing it may replace replaces what
// the last written lock vouches for there (that build named nothing for
// any), and no copy counts as the one kept of a tracked file: each
// keep-aside takes a free name. Text that does not read is `InvalidData`.
Status read_earlier_journal(std::string_view text, const std::filesystem::path& data_root, std::string_view mode_id,
                            SyncJournal& journal);

}  // namespace corv::mods
