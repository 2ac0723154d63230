// The identity file ("identity.json" in the data folder) as it stands on
// disk, and the look for the data folder a path lies in. Reads only: the
// file is written by core/fs/identity_file.hpp, a room above the
// temporaries, which name what they make from what is read here.
//
// The file records the identity with what tells the folder it was written
// for: the folder's inode and birth time (statx), which stay the same
// however the folder's path is spelt, after a rename on its disk, after a
// reboot, a remount or a disk given another device number; a copy, a backup
// restored or a move to another disk is a new folder, with another inode or
// birth time. Where the file system keeps no birth time, the device number
// stands in for it (renumbered at a reboot: the folder then takes an
// identity anew, as a copy does).
//
// No process keeps a list of its data folders: the data folder of a path is
// the nearest folder at or above it, walked up as the path is spelt (no link
// resolved), that holds an identity file written for it. A folder below none
// is nobody's we know: nothing there is ours to remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/data_identity.hpp"
#include "core/result.hpp"

namespace corv {

// What tells one folder from another across reboots and remounts.
struct FolderFacts {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Seconds and nanoseconds; none where the file system keeps no birth time.
    std::optional<std::int64_t> born_sec;
    std::optional<std::uint32_t> born_nsec;
};

// The facts of the open folder `dir`; none when they cannot be read.
std::optional<FolderFacts> folder_facts(int dir);

// The identity file as it stands on disk.
struct IdentityRecord {
    // 1: written by the release before recorded leftovers (device and inode
    // only); 2: this one.
    int format = 1;
    std::string id;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<std::int64_t> born_sec;
    std::optional<std::uint32_t> born_nsec;
    std::vector<std::string> brought_along;
    std::vector<InheritedLeftover> inherited;
};

inline constexpr int kIdentityFormat = 2;

// The record in `file`, or none when there is no file; `InvalidData` when
// what stands there is not one.
Result<std::optional<IdentityRecord>> read_identity_record(const std::filesystem::path& file);
// The record `text` read from `file` holds; `InvalidData` naming the file
// when it holds none.
Result<IdentityRecord> parse_identity_record(std::string_view text, const std::filesystem::path& file);

// The record's text.
std::string identity_record_text(const IdentityRecord& record);

// Whether `record` was written for the folder of `facts`: the same inode
// and birth time; where either side has no birth time, the same inode and
// device.
bool written_for(const IdentityRecord& record, const FolderFacts& facts);

DataIdentity identity_of(IdentityRecord record);

// A data folder found above a path.
struct FoundDataFolder {
    std::filesystem::path root;  // as the path spelt it
    DataIdentity identity;
};

// The data folder `folder` lies in (or is): the nearest folder at or above
// it, as spelt (made absolute, folded, no link resolved), that holds an
// identity file written for it, and its identity. A file written for
// another folder (a copy's before `data_folder_identity` gave it its own, a
// file a game or a pack put in a game folder) or that cannot be read is
// passed over; it is never written here. None when no folder above holds
// one: the caller then owns nothing there. What was read is kept, and read
// again only when the file or the folder changed.
std::optional<FoundDataFolder> data_folder_of(const std::filesystem::path& folder);

// A path as given: absolute, folded, no trailing separator.
std::filesystem::path spelt_path(const std::filesystem::path& folder);

}  // namespace corv
