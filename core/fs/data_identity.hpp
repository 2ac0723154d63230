// A data folder's identity, as a value: who made a leftover (a killed
// run's temporary, an old runtime build, a kept staging folder) is told by
// the mark its name carries, and the mark comes from this.
//
// A name made for a data folder carries 32 hex digits: the identity's first
// 8 (its mark), 4 check digits only those 8 give, then 20 random ones. Names
// made by releases before identities carry no mark: their 8 first digits
// were random, or the start of the SHA-1 of a folder's path.
//
// What a data folder counts as its own is exactly: whatever carries its
// mark, wherever it lies; and the leftovers it found in its folders when it
// took its identity (its first start under this release, or a copy's first
// start) that it could count as its own then, recorded one by one, by path
// and inode (core/fs/identity_file.hpp). A recorded leftover stops counting
// once it is removed or taken up: another entry put at its name later is a
// new inode. Nothing else: never another data folder's mark, nor a name
// that merely carries no mark.
//
// Reading and writing the identity file are the rooms above this one
// (core/fs/identity_record.hpp, core/fs/identity_file.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

// A leftover a data folder found in its folders when it took its identity
// and counts as its own.
struct InheritedLeftover {
    std::string path;  // below the data folder, "/"-separated
    std::string id;    // the 32 hex digits its name carries
    std::uint64_t inode = 0;
};

struct DataIdentity {
    std::string id;  // 32 lower-case hex digits
    // The identities of the data folders this one is a copy (or a move to
    // another disk) of, the latest last. What they left is its own only as
    // far as `inherited` names it.
    std::vector<std::string> brought_along;
    std::vector<InheritedLeftover> inherited;

    // Whether the leftover whose name carries `leftover_id` (its 32 hex
    // digits), standing as the entry `inode`, is this data folder's.
    bool owns(std::string_view leftover_id, std::uint64_t inode) const;
    // Whether `leftover_id` carries this identity's mark.
    bool marked(std::string_view leftover_id) const;
    // Whether a recorded leftover carries `leftover_id`: worth the look at
    // its inode.
    bool may_have_inherited(std::string_view leftover_id) const;
};

// 32 random lower-case hex digits.
std::string random_hex_id();

// Whether `id` is 32 lower-case hex digits.
bool is_hex_id(std::string_view id);

// The mark `leftover_id` carries (the 8 digits of an identity), if any.
std::optional<std::string_view> mark_in(std::string_view leftover_id);

// The mark of the identity `id`.
std::string_view mark_of(std::string_view id);

// A fresh 32-digit id for a name made for `owner`.
std::string name_id_for(const DataIdentity& owner);

// A fresh 32-digit id that carries no mark.
std::string unmarked_name_id();

}  // namespace corv
