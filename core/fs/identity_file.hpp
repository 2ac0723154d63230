// Writing a data folder's identity file: once at its first start, anew when
// it finds itself a copy (or moved to another disk), and whenever what it
// records has changed. A room above the temporaries and the atomic writes,
// which it uses; they read the file through core/fs/identity_record.hpp.
//
// When a data folder takes an identity (its first start under this
// release, a copy's first start), it records by path and inode the
// leftovers then in its folders that it may count as its own, and from
// then on only those and what carries its mark (core/fs/data_identity.hpp):
//   - in its own real folders (reached without a link): those carrying an
//     identity it brought along, and those that carry no identity's mark
//     (made by releases before identities);
//   - in its shared stores reached through a link as well: those carrying
//     the mark the release before identities gave this data folder's own
//     paths (the start of the SHA-1 of the folder's path, spelt from the data
//     folder's real path or as it is given), which no other data folder's
//     paths give.
// Recorded leftovers that are gone (removed, taken up, or another entry at
// their name) are dropped from the record at the next start.
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/fs/data_identity.hpp"
#include "core/result.hpp"

namespace corv {

// The identity of the data folder `root`, which must exist: the one its
// identity file records for it; written first when there is none, or when
// the file was made for another folder (a copy, a move to another disk), a
// new one that keeps the recorded ones as brought along. A file that cannot
// be read as one is moved aside (".broken"): the identities that can still
// be read in it count as brought along, and a new identity is written.
// What a killed write of the file left is removed first. Two processes at
// once agree on one: the file is read and written under a lock of the data
// folder itself. `Io` when it cannot be read or written.
Result<DataIdentity> data_folder_identity(const std::filesystem::path& root);

// Creates the data folder (`create_data_dir`) and writes or renews its
// identity; a failure of the identity is a warning (nothing of its
// leftovers is removed then), the data folder still works.
Status create_data_folder(const std::filesystem::path& root);

// The most leftovers one data folder records when it takes an identity;
// those past it stay where they are.
inline constexpr std::size_t kMaxInherited = 20000;

}  // namespace corv
