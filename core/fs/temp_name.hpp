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
// A data folder removes a leftover only when it carries its mark (wherever
// the folder lies); or a mark it brought along (a copy's original), or no
// mark at all, in its own real folder: one reached from the data folder
// without a link. It never removes, through a link, one that carries
// another's mark. A folder below no data folder is nobody's it knows: it
// removes nothing there, unless a caller names the owner of that folder's
// leftovers (the program's folder, the desktop's autostart folder, where
// the launcher's own temporaries carry the launcher's data folder's mark).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/data_identity.hpp"

namespace corv {

// 32 random lower-case hex digits.
std::string random_hex_id();

// A fresh 32-digit id for a name made in `folder`: the mark of its data
// folder (`data_folder_of`), then the check digits and random ones; 32
// random digits that carry no mark below no data folder.
std::string name_id_in(const std::filesystem::path& folder);
// The same for a name made for `owner` wherever it lies.
std::string name_id_for(const DataIdentity& owner);

// Which leftovers of one folder (killed temporaries, old builds, kept
// staging folders) are this data folder's to remove (above).
class LeftoverRule {
public:
    // For `folder`, whose data folder is looked for above it.
    explicit LeftoverRule(const std::filesystem::path& folder);
    // For a folder below no data folder whose leftovers `owner` names: only
    // those carrying its mark.
    static LeftoverRule of_owner(const DataIdentity& owner);
    // Whether the leftover whose name carries `id` (its 32 hex digits) is
    // ours. The rule holds as well for a folder below this one opened
    // without following a link.
    bool ours(std::string_view id) const;

private:
    LeftoverRule() = default;
    std::optional<std::string> mark_;  // none: nothing is ours
    std::vector<std::string> brought_along_;
    bool own_real_folder_ = false;
};

// The 32 hex digits a temporary's name carries.
std::string_view temporary_id(std::string_view name);

// The name of the target a temporary's name stands for.
std::string_view temporary_target(std::string_view name);

// A fresh temporary name for the target named `target_name` in `folder`;
// with `owner`, made for that data folder wherever `folder` lies.
std::string temporary_name(const std::filesystem::path& folder, std::string_view target_name,
                           const DataIdentity* owner = nullptr);

// A fresh temporary path beside `target`.
std::filesystem::path temporary_path_for(const std::filesystem::path& target, const DataIdentity* owner = nullptr);

// Whether `name` has the form of a temporary's name.
bool is_temporary(std::string_view name);

// A staging folder kept on purpose for a later run to take up (what a
// failed install fetched for a version's switch) is the temporary of a
// target whose name ends in this; a tree's sweep leaves it alone.
inline constexpr std::string_view kKeptStagingSuffix = ".next";
bool is_kept_staging(std::string_view name);

// The entry a symbolic link temporary is made as, inside its own folder.
inline constexpr const char* kTemporaryLinkEntry = "link";

}  // namespace corv
