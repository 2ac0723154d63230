// The switch of a game version to its re-published form, made in one step
// from a folder where everything the new document names that the document
// in place names otherwise waits. Every mode of the version shares what a
// play reads of it: its folder "shared/versions/<id>/" (the document and the
// client jar), its asset index with the `.complete` marker that names the
// index put in place, and its libraries and logging configuration. When the
// document changes, whatever it names at a path the document in place names
// with other bytes is fetched into the version's staging folder, beside its
// new document and jar:
//
//     <staging>/<id>.json, <id>.jar
//     <staging>/libraries/<path>      for shared/libraries/<path>
//     <staging>/log-configs/<id>      for shared/versions/log-configs/<id>
//     <staging>/indexes/<id>.json     for shared/assets/indexes/<id>.json
//
// (everything else it names, at new paths, goes in place at once: nothing
// reads it yet). A staging folder an earlier install left is taken up again,
// and before the decision loses whatever this install did not stage for the
// document it switches in. Once all of it is fetched, verified and on disk,
// the switch is decided by one rename: the staging folder becomes
// "<id>.next", marked as a switch under way. From there the switch
// completes, now or at the next install of the version (offline too,
// nothing is fetched): each staged file is put in place once its SHA-1 is
// found to be the one the new document names, the asset marker written over
// the index so put in place, then the next folder and the version's folder
// are exchanged and the old one removed. Where the file system refuses to
// rename the version's folder (an overlay file system's lower layer), the
// next folder's document and jar are put into it one by one instead, the
// folder marked as a switch under way meanwhile. Until the decision the
// version in place stays whole; once it is made, no play starts the version
// before the switch completes. The switch is made holding the version alone
// (core/install/version_hold.hpp): never while a game of the version runs.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/fs/temp_entry.hpp"
#include "core/install/rules.hpp"
#include "core/result.hpp"

namespace corv::install {

// Where the file `target` (a library or a logging configuration) waits in
// `staging`; none for a file of another folder.
std::optional<std::filesystem::path> staged_path(const std::filesystem::path& staging,
                                                 const std::filesystem::path& data_root,
                                                 const std::filesystem::path& target);

// Where the asset index named `file_name` waits in `staging`.
std::filesystem::path staged_index_path(const std::filesystem::path& staging, const std::filesystem::path& file_name);

// Whether a switch of the version is under way: decided and not completed.
// A play never starts the version then. Blocking; never fails.
bool switch_under_way(const std::filesystem::path& data_root, const std::string& id);

// Drops from the staging folder every file waiting to be put in place that
// is not in `staged`, what this install staged for the document it switches
// in (a staging folder taken up again may hold what an earlier document
// named), with the folders it empties. Blocking.
Status drop_unstaged(const std::filesystem::path& staging, const std::filesystem::path& data_root,
                     std::span<const std::filesystem::path> staged);

// Decides the switch: marks the staging folder, whose files are all on disk,
// as a switch under way and renames it to "<id>.next". The caller holds the
// version alone. An old folder an earlier switch left there is removed
// first; while something stands there, `Io` at it. Whatever fails, the
// staging folder is left as it is, still the caller's. Blocking.
Status decide_switch(TempEntry& staging, const std::filesystem::path& data_root, const std::string& id);

// Completes the switch under way, from wherever a kill stopped it; nothing
// when none is. The caller holds the version alone. Blocking.
Status complete_switch(const std::filesystem::path& data_root, const std::string& id, const HostPlatform& platform);

}  // namespace corv::install
