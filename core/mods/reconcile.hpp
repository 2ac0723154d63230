// Bringing an instance's files in line with a new list of locked files: the
// entries of the pack, the network's client mod and the player's mods,
// compared with the previous lock and with what really lies in the folder.
// Files that neither lock names (jars the player dropped in by hand) are
// never touched; every file operation stays inside the instance folder and
// never passes through a symbolic link.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/inside.hpp"
#include "core/mods/files.hpp"
#include "core/mods/modpack.hpp"
#include "core/modes/mode.hpp"
#include "core/net/url_policy.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// The pack files the client uses: no `env`, or a `client` other than "unsupported".
std::vector<PackFile> client_pack_files(const std::vector<PackFile>& files);

// The lock entry of a pack file. Its path must be safe; its first download
// address must be https on a host the modpack format allows (any loopback
// http under the test tooling's policy); no address at all is `Mods`
// "{path} has no download url".
Result<LockFile> pack_file_entry(const PackFile& file, const UrlPolicy& urls);

// The last path segment of the client mod's address, cut at "?" or "#",
// when it is longer than 4 characters and ends with ".jar".
std::optional<std::string> jar_file_name(const modes::ClientMod& mod);
Result<LockFile> client_mod_entry(const modes::ClientMod& mod);

// The player mod's file as the old lock had it, re-suffixed for its enabled
// state; none when the lock has no player file of its project, or the file
// is gone and has no address to fetch it again from.
std::optional<LockFile> replay_locked_player_file(const std::vector<LockFile>& old_files, const PlayerMod& mod,
                                                  const std::filesystem::path& instance);

// Entry path → SHA-1 of the regular file now at that path.
using PresentFiles = std::map<std::string, std::string>;

// The paths of `entries` and `old_files` in byte order, each hashed when a
// regular file stands there (links are not followed). Blocking.
Result<PresentFiles> hash_present_files(const std::filesystem::path& instance, const std::vector<LockFile>& entries,
                                        const std::vector<LockFile>& old_files);

struct FilePlan {
    std::vector<std::string> to_fetch;
    std::vector<std::string> to_remove;
    std::vector<std::pair<std::string, std::string>> to_move;  // (from, to)
};

// What to move, remove and fetch. A present file is a move source only when
// no new entry lives at its path, and only for one entry.
FilePlan plan_file_moves(const std::vector<LockFile>& entries, const std::vector<LockFile>& old_files,
                         const PresentFiles& present);

// Whether the update can put a file at `path` (or take one away from it)
// without following a link: every folder on its way a plain folder or not
// there yet, and at its place a regular file or nothing. Otherwise `Mods`
// naming the path: the update is refused before its first change, and the
// instance keeps the files of its lock. Blocking.
Status check_place(OpenFolders& instance, std::string_view path);
Status check_place(const std::filesystem::path& instance, std::string_view path);

}  // namespace corv::mods
