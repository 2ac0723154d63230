// The game folders of other launchers installed for the same user, found at
// fixed places under the home and data folders, and the folders an import
// may take files from. Only reads the file system; nothing here fails.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv::packs {

// Where the scan starts; each is absent when it cannot be determined. On
// Linux `data_local` is `data` and `game_root` is `home`.
struct BaseDirs {
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> data_local;
    std::optional<std::filesystem::path> game_root;
    std::optional<std::filesystem::path> home;
};

// One game folder found: the folder holding "options.txt", "mods",
// "resourcepacks" and "shaderpacks", with the owning launcher's name and,
// for launchers with several instances, the instance's.
struct GameDirSource {
    std::string label;
    std::filesystem::path path;
    std::optional<std::string> profile;
};

BaseDirs user_base_dirs();

// Every existing game folder, in probe order, each path once (the first
// probe reaching a folder gives its label and profile). Nothing is cached.
std::vector<GameDirSource> scan_other_launchers(const BaseDirs& bases);

// The last component as text, invalid UTF-8 replaced by U+FFFD.
std::string file_name_string(const std::filesystem::path& p);

// Equal as text, or component by component (repeated separators, a
// trailing one and "." components make no difference). Links and ".." are
// not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Every sub-folder of the data folder's "instances" (the current mode's
// included; a link to a folder counts), then every folder of the scan.
std::vector<std::filesystem::path> offered_game_dirs(const std::filesystem::path& data_root);

// Whether a chosen item is one an import may take: `container`, the folder
// the item was listed under, taken as written, equals one of `offered`; and
// what `chosen` really is (every link followed, the offered folders'
// too) is a regular file, or also a folder for `FileOrFolder`, lying inside
// one of the offered folders.
enum class ChosenKind { File, FileOrFolder };
bool lies_in_offered(const std::filesystem::path& chosen, const std::filesystem::path& container,
                     const std::vector<std::filesystem::path>& offered, ChosenKind kind);

// Whether a path can go into JSON: every byte sequence valid UTF-8. Paths
// that cannot are left out of listings (and logged).
bool is_utf8_path(const std::filesystem::path& p);

// A file's modification time in milliseconds since the epoch; 0 before it.
std::uint64_t modified_ms(const struct stat& st);

}  // namespace corv::packs

#include "core/result.hpp"

namespace corv::packs {

// Reads a chosen file whole: opened without blocking (a FIFO or device put
// in its place after the check never stalls the import), and refused with
// `InvalidData` naming it unless it is a regular file of at most `cap` bytes.
Result<std::string> read_chosen_file(const std::filesystem::path& path, std::uint64_t cap);
// The same, handing the bytes over piece by piece; `take` may stop it with an error.
Status read_chosen_chunks(const std::filesystem::path& path, std::uint64_t cap,
                          const std::function<Status(std::string_view)>& take);

}  // namespace corv::packs
