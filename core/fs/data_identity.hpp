// A data folder's identity: who made a leftover is told by the mark its
// name carries (core/fs/temp_name.hpp), and the mark comes from this.
//
// The identity is written once, inside the data folder ("identity.json"),
// with the device and inode of the data folder itself. So it stays the same
// however the data folder's path is spelt (a home folder that is a link, a
// relative path) and after a rename on the same disk. A copy, or a move to
// another disk, finds the file made for another folder: it takes an identity
// of its own, and keeps the ones before as brought along. What it brought
// along still counts as its own in its own real folders; never what it
// reaches through a link, where the folder it was copied from may still work.
//
// No process keeps a list of its data folders: the data folder of a path is
// the nearest folder at or above it, walked up as the path is spelt (no link
// resolved), that holds an identity file written for it. A folder below none
// is nobody's we know: nothing there is ours to remove. Every start of the
// launcher (and of corv-cmd) writes or renews its data folder's identity
// before it works there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corv {

struct DataIdentity {
    std::string id;  // 32 lower-case hex digits
    // The identities of the data folders this one is a copy (or a move to
    // another disk) of, the latest last.
    std::vector<std::string> brought_along;
};

// The most identities a data folder keeps as brought along: a copy of a
// copy of a copy... forgets the oldest.
inline constexpr std::size_t kMaxBroughtAlong = 8;

// The identity of the data folder `root`, which must exist: the one its
// identity file records for it; written first when there is none, or when
// the file was made for another folder (a copy, a move to another disk), a
// new one that keeps the recorded ones as brought along. A file that cannot
// be read as one is moved aside (".broken") and a new identity written.
// Two processes at once agree on one: the file is read and written under a
// lock of the data folder itself. `Io` when it cannot be read or written.
Result<DataIdentity> data_folder_identity(const std::filesystem::path& root);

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

}  // namespace corv
