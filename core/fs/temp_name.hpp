// The names of temporaries, and the mark that tells whose they are.
//
// Every file (or folder) the launcher builds before putting it in place is
// first written under one form of name, beside its target:
//
//     "<target name>.<32 lower-case hex digits>.part"
//
// a fresh name for every attempt, so two writers of one target never share a
// file and a name is never used twice.
//
// A folder of the shared stores may be a link the player made to another
// disk, a real folder another data folder links into, or both; several data
// folders may then share it. So every temporary, staging folder and runtime
// build a data folder names carries its mark: the first 8 of its 32 hex
// digits, then 4 check digits that only a mark's 8 give, then 20 random
// ones. The mark is the start of the data folder's identity, which it keeps
// inside it (core/fs/data_identity.hpp): not the spelling of any path. A
// name made by a release before identities carries no mark (the check
// digits tell: its 8 first digits were random, or the start of a path's
// SHA-1), and one made below no data folder carries none either.
//
// A data folder removes a leftover only when it is its own
// (core/fs/data_identity.hpp): it carries its mark, wherever the folder
// lies, or it is one the data folder recorded when it took its identity. A
// folder below no data folder is nobody's it knows: it removes nothing
// there, unless a caller names the owner of that folder's names
// (`NamesFor::outside`: the program's folder, the desktop's autostart
// folder, where the launcher's own temporaries carry the launcher's data
// folder's mark).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/data_identity.hpp"

namespace corv {

// Which leftovers of one folder (killed temporaries, old builds, kept
// staging folders) are this data folder's to remove (above).
class LeftoverRule {
public:
    // For `folder`, whose data folder is looked for above it. The rule holds
    // as well for a folder below this one.
    explicit LeftoverRule(const std::filesystem::path& folder);
    // Every leftover, whoever named it: for the data folder's own identity
    // file, which only its own start writes.
    static LeftoverRule every();
    // Only those carrying `owner`'s mark: a folder below no data folder.
    static LeftoverRule of_owner(const DataIdentity& owner);
    // Whether the leftover whose name carries `id` (its 32 hex digits) and
    // that stands as the entry `inode` is ours.
    bool ours(std::string_view id, std::uint64_t inode) const;
    // The same for the entry `name` of the open folder `dir`, looked at
    // without following a link.
    bool ours_at(int dir, const char* name, std::string_view id) const;
    // The same for the entry at `path`.
    bool ours_at(const std::filesystem::path& path, std::string_view id) const;

private:
    LeftoverRule() = default;
    std::optional<DataIdentity> owner_;  // none: nothing is ours
    bool every_ = false;
};

// Whose mark the names made in a folder carry: by default the data folder
// the folder lies in, looked for above it (none below no data folder); for a
// folder below none where the launcher writes (the program's folder, the
// desktop's autostart folder), the launcher's data folder, named.
class NamesFor {
public:
    NamesFor() = default;
    static NamesFor outside(DataIdentity owner);

    // A fresh 32-digit id for a name made in `folder`: the owner's mark,
    // then the check digits and random ones; 32 random digits that carry no
    // mark where there is no owner.
    std::string name_id(const std::filesystem::path& folder) const;
    // The rule for the leftovers of `folder`.
    LeftoverRule rule(const std::filesystem::path& folder) const;

private:
    std::optional<DataIdentity> outside_;
};

// `NamesFor().name_id(folder)`.
std::string name_id_in(const std::filesystem::path& folder);

// The 32 hex digits a temporary's name carries.
std::string_view temporary_id(std::string_view name);

// The name of the target a temporary's name stands for.
std::string_view temporary_target(std::string_view name);

// The 32 hex digits that tell a leftover by its name: a temporary's, or
// those ending a name "<something>.<32 hex>" (a runtime build's).
std::optional<std::string_view> leftover_id(std::string_view name);

// A fresh temporary name for the target named `target_name` in `folder`.
std::string temporary_name(const std::filesystem::path& folder, std::string_view target_name,
                           const NamesFor& names = {});

// A fresh temporary path beside `target`.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, const NamesFor& names = {});

// Whether `name` has the form of a temporary's name.
bool is_temporary(std::string_view name);

// The entry a symbolic link temporary is made as, inside its own folder.
inline constexpr const char* kTemporaryLinkEntry = "link";

}  // namespace corv
