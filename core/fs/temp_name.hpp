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
// digits. The other 24 are random. A data folder removes a leftover only
// when it carries its mark, wherever the folder lies.
//
// The mark is the start of the SHA-1 of the folder's path, spelt from the
// data folder's real path (every link above and at the data folder
// resolved, none below it): the same however the data folder is reached (a
// home folder that is a link, a relative path), and different for every data
// folder, since each reaches a shared folder by a path of its own. Releases
// before this one hashed the path as the data folder was spelt at the time:
// that mark, for the spelling in use now, is this data folder's too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corv {

// 32 random lower-case hex digits.
std::string random_hex_id();

// Makes `root` known as a data folder this process works in: the marks of
// the folders below it are spelt from its real path (read again at every
// call: a data folder made known before it existed is spelt as given until
// then). A folder below no data folder known to the process is spelt as it
// is given (absolute, folded).
void own_data_folder(const std::filesystem::path& root);

// A fresh 32-digit id for a name made in `folder`: its mark, then 24 random
// digits.
std::string name_id_in(const std::filesystem::path& folder);

// Which leftovers of one folder (killed temporaries, old builds, kept
// staging folders) are this data folder's to remove: those carrying its mark
// (either spelling above). In a folder reached without a link that lies in
// no shared store, every leftover is: the data folder's own folders outside
// "shared/", which no layout shares, and a folder below no data folder (the
// program's own, the desktop's autostart folder), where the launcher alone
// writes its temporaries; those of releases before marks too.
class LeftoverRule {
public:
    explicit LeftoverRule(const std::filesystem::path& folder);
    // For a folder below this one, opened without following a link.
    LeftoverRule below(const std::filesystem::path& folder) const;
    // Whether the leftover whose name carries `id` (its 32 hex digits) is ours.
    bool ours(std::string_view id) const;

private:
    LeftoverRule() = default;
    std::string mark_;
    std::string spelt_mark_;
    bool own_folder_ = false;
};

// The 32 hex digits a temporary's name carries.
std::string_view temporary_id(std::string_view name);

// The name of the target a temporary's name stands for.
std::string_view temporary_target(std::string_view name);

// A fresh temporary name for the target named `target_name` in `folder`.
std::string temporary_name(const std::filesystem::path& folder, std::string_view target_name);

// A fresh temporary path beside `target`.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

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
