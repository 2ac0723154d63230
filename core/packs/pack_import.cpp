/*
 * Copies chosen packs from other game folders into a mode's instance, then switches on there the
 * ones their source folder had switched on. A path is checked against the offered folders, copied
 * under a temporary name in the open kind folder and then committed under its own name, so a
 * half-made copy does not stand under the pack's name. The packs of one call draw on one byte
 * budget, passed by reference down to the file copies. A single pack's trouble is logged and
 * recorded while the loop goes on; the settings are written once, after the loop.
 */
#include "core/packs/pack_import.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs/fd_io.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/packs/game_dirs.hpp"
#include "core/packs/options.hpp"
#include "core/packs/pack_sources.hpp"
#include "core/paths.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corv_core::packs";
constexpr int kMaxDepth = 31;  // the top folder and 31 levels below it

// Copies one regular file into the open file `out`; the source is opened
// without blocking and checked.
Status copy_file_into(const fs::path& source, int out, const fs::path& target_path, std::uint64_t& budget) {
    // The budget is the caller's and falls with the bytes handed on, so the files of a folder pack
    // and the packs after it share what is left. Bytes of a copy that fails later stay spent.
    return read_chosen_chunks(source, budget, [&](std::string_view chunk) -> Status {
        budget -= chunk.size();
        return write_all(out, chunk, target_path);
    });
}

// Copies one regular file into `dir_fd` as `name`, never through a link and
// never replacing.
Status copy_file_into(const fs::path& source, int dir_fd, const std::string& name, const fs::path& target_path,
                      std::uint64_t& budget) {
    // O_EXCL turns an entry already there, even a dangling link, into an error instead of a
    // target. The name is resolved against the open folder, so renaming a folder above it
    // meanwhile does not redirect the write.
    UniqueFd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return io_error_at_errno(target_path, errno);
    return copy_file_into(source, out.get(), target_path, budget);
}

// Declared ahead because the two overloads call each other: one makes and opens a subfolder, the
// other walks its entries and goes back to the first for folders.
Status copy_pack_folder(const fs::path& source, int dir, const fs::path& target_path, int depth, std::uint64_t& budget);

// A folder of a folder pack, made in `parent_fd` as `name`.
Status copy_pack_folder(const fs::path& source, int parent_fd, const std::string& name, const fs::path& target_path,
                        int depth, std::uint64_t& budget) {
    // The pack's top folder is depth 0 and does not pass here; its subfolders arrive with 1. Depth
    // 31 is still copied and 32 fails the whole pack, hence 31 + 1 = 32 levels in the message.
    if (depth > kMaxDepth)
        return CoreError::invalid_data(fmt::format("{}: folder nested deeper than {} levels", path_text(source), kMaxDepth + 1));
    // A folder already there is accepted as it is; the open below then refuses a link standing
    // under that name.
    if (::mkdirat(parent_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return io_error_at_errno(target_path, errno);
    UniqueFd dir = open_folder_at(parent_fd, name.c_str(), FolderLink::Refuse);
    if (dir.get() < 0) return io_error_at_errno(target_path, errno);
    return copy_pack_folder(source, dir.get(), target_path, depth, budget);
}

// A folder pack into the open folder `dir`: folders and regular files only.
// Links are not copied (what they name may lie anywhere), nor FIFOs, devices
// or sockets.
Status copy_pack_folder(const fs::path& source, int dir, const fs::path& target_path, int depth, std::uint64_t& budget) {
    std::error_code ec;
    fs::directory_iterator it(source, ec), end;
    if (ec) return io_error_at(source, ec);
    for (; it != end; it.increment(ec)) {
        if (ec) return io_error_at(source, ec);
        const fs::path entry = it->path();
        const std::string entry_name = entry.filename().native();
        struct stat st {};
        // lstat describes the entry itself. With stat a link would look like its target and be
        // copied from wherever it leads.
        if (::lstat(entry.c_str(), &st) != 0) return io_error_at_errno(entry, errno);
        if (S_ISDIR(st.st_mode)) {
            CORV_TRY(copy_pack_folder(entry, dir, entry_name, target_path / entry_name, depth + 1, budget));
        } else if (S_ISLNK(st.st_mode)) {
            log::warn(kTarget, fmt::format("skipping symlink {} inside a pack", path_text(entry)));
        } else if (S_ISREG(st.st_mode)) {
            CORV_TRY(copy_file_into(entry, dir, entry_name, target_path / entry_name, budget));
        } else {
            log::warn(kTarget, fmt::format("skipping {} inside a pack: not a regular file", path_text(entry)));
        }
    }
    // An iterator that reports an error becomes equal to the end iterator, so a failed increment
    // ends the loop and is seen only here. Without this check a partly read folder would pass for
    // a complete copy.
    if (ec) return io_error_at(source, ec);
    return {};
}

// Escaped for a properties file, as its reader unescapes: backslashes.
std::string properties_escaped(std::string_view value) {
    std::string out;
    for (char c : value) {
        // A backslash is written twice and other characters once: a\b becomes a\\b.
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The instance's text file, read only when a regular file stands there (a
// link is not followed); missing or unreadable reads as empty.
std::string read_instance_text(const fs::path& instance, std::string_view relative) {
    auto kind = entry_kind_inside(instance, relative);
    if (!kind || *kind != EntryKind::File) return {};
    auto text = read_chosen_file(instance / std::string(relative), 16u << 20);
    return text ? std::move(*text) : std::string();
}

// Writes the whole file anew with a line feed after every line, the last one included. A line list
// from split_lines has lost its carriage returns, so such a file changes to plain line feeds.
Status write_instance_lines(const fs::path& instance, std::string_view relative, const std::vector<std::string>& lines) {
    std::string content;
    for (const auto& line : lines) content.append(line).push_back('\n');
    return write_inside(instance, relative, [&](const ByteWriter& write) { return write(content); });
}

// The two keys are dropped wherever they stood and appended at the end, so each appears once
// however often the old file had it. The other lines keep their order.
Status enable_shader(const fs::path& instance, const std::string& name) {
    std::vector<std::string> lines;
    for (auto& line : split_lines(read_instance_text(instance, "config/iris.properties")))
        if (is_other_iris_line(line)) lines.push_back(std::move(line));
    lines.push_back("shaderPack=" + properties_escaped(name));
    lines.push_back("enableShaders=true");
    return write_instance_lines(instance, "config/iris.properties", lines);
}

// Adds the queued packs to the instance's resource pack list. `enabled` receives just the names
// that were not in the list yet, so a pack already switched on there is not reported.
Status enable_resource_packs(const fs::path& data_root, const fs::path& instance, const std::vector<std::string>& queue,
                             std::vector<std::string>& enabled) {
    // Seeding must come before the read and the write below. It does nothing once the instance has
    // an "options.txt", and the write creates one, so in the other order the shared settings would
    // not reach this instance.
    if (auto seeded = seed_options_from_shared(data_root, instance); !seeded) return std::move(seeded).error();
    auto lines = split_lines(read_instance_text(instance, "options.txt"));
    std::optional<std::size_t> at;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < lines.size() && !at; ++i) {
        if (!lines[i].starts_with("resourcePacks:")) continue;
        at = i;
        // 14 is the length of "resourcePacks:", so the rest is the JSON array alone.
        std::string_view rest = std::string_view(lines[i]).substr(14);
        auto parsed = json::parse(rest);
        // Null when the text did not parse, which also lets the warning below tell broken JSON
        // from JSON of another shape.
        const json::Value* list = std::get_if<json::Value>(&parsed);
        bool readable = list && list->is_array();
        if (readable)
            for (const auto& item : list->as_array()) {
                if (!item.is_string()) {
                    readable = false;
                    break;
                }
                ids.push_back(item.as_string());
            }
        if (!readable) {
            log::warn(kTarget, fmt::format("{}: unreadable resourcePacks line ({}), starting from vanilla",
                                           path_text(instance / "options.txt"),
                                           list ? "not an array of strings" : std::get<json::Error>(parsed).text()));
            // Replaces the ids gathered before the bad item as well: ["a", 5] leaves just
            // "vanilla".
            ids = {"vanilla"};
        }
    }
    if (!at) ids.push_back("vanilla");
    for (const auto& name : queue) {
        // Packs from a folder or zip carry the "file/" prefix in this list. With "vanilla" present
        // and A.zip queued twice, the list becomes "vanilla", "file/A.zip", and the second A.zip
        // is passed over by the search below.
        std::string id = "file/" + name;
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(std::move(id));
        enabled.push_back(name);
    }
    json::Writer w;
    w.begin_array();
    for (const auto& id : ids) w.string(id);
    w.end_array();
    std::string line = "resourcePacks:" + w.take();
    // An existing line is replaced where it stands, so the order of the settings does not change.
    if (at) lines[*at] = std::move(line);
    else lines.push_back(std::move(line));
    return write_instance_lines(instance, "options.txt", lines);
}

}  // namespace

// The "=" is part of the comparison, so a longer key that merely begins with "shaderPack" counts
// as another line and is kept.
bool is_other_iris_line(std::string_view line) {
    return !line.starts_with("shaderPack=") && !line.starts_with("enableShaders=");
}

Result<ImportResult> import_packs(const fs::path& data_root, std::string_view mode_id, PackKind kind,
                                  const std::vector<fs::path>& paths) {
    const fs::path instance = instance_dir(data_root, mode_id);
    const std::string folder_name(kind_folder(kind));
    const fs::path kind_dir = instance / folder_name;
    // The kind folder, opened without links from the instance down.
    std::error_code ec;
    fs::create_directories(instance, ec);
    if (ec) return io_error_at(kind_dir, ec);
    // The "x" stands for some entry of the kind folder: what gets opened is the parent of that
    // path, the kind folder itself.
    auto kind_fd = open_parent_inside(instance, folder_name + "/x", true);
    if (!kind_fd) return std::move(kind_fd).error();
    // Borrowed from kind_fd, which has to stay alive until the last copy is committed.
    const int dir = kind_fd->dir.get();
    // Copies a killed import left behind.
    sweep_temporaries_inside(instance, folder_name);
    // Recomputed for this call: nothing offered earlier is taken on trust.
    const auto offered = offered_game_dirs(data_root);

    ImportResult result;
    std::vector<std::string> queue;
    std::uint64_t budget = kPackImportSizeCap;
    for (const auto& path : paths) {
        const std::string name = file_name_string(path);
        // Such a path has no name to report, so it is passed over without an entry in the result.
        if (name.empty() || path.filename() == "..") continue;
        const fs::path folder = path.parent_path();
        // For game/resourcepacks/A.zip, `folder` is game/resourcepacks and `game_dir` is game, the
        // folder whose settings are read further down.
        const fs::path game_dir = folder.parent_path();
        // Records the name and the error's code; the full message goes to the log alone. It does
        // not leave the loop, so the caller must `continue` itself.
        auto fail = [&](const CoreError& error, bool refused) {
            log::warn(kTarget, refused ? fmt::format("pack import refused: {}", error.message())
                                       : fmt::format("pack import failed: {}", error.message()));
            result.failed.push_back({name, std::string(error_code(error))});
        };
        const bool in_kind_folder = path.has_parent_path() && folder.has_parent_path() &&
                                    folder.filename() == folder_name && is_utf8_path(path) && is_plain_name(name);
        // A pack that is gone cannot be resolved: it may still be one the mode
        // has (kept), else it is not found.
        std::error_code type_ec;
        // Links are followed here, so a dangling link counts as gone too.
        const auto type = fs::status(path, type_ec).type();
        const bool gone = type == fs::file_type::not_found;
        const bool offered_pack =
            in_kind_folder && (gone ? std::any_of(offered.begin(), offered.end(),
                                                  [&](const fs::path& o) { return same_path(o, game_dir); })
                                    : lies_in_offered(path, game_dir, offered, ChosenKind::FileOrFolder));
        if (!offered_pack) {
            fail(CoreError::invalid_data(fmt::format("{} is not a pack the launcher offered", path_text(path))), true);
            continue;
        }
        const fs::path target = kind_dir / name;
        struct stat st {};
        // Any entry under this name counts as the mode's own, even a link, since it is not
        // followed. It is kept but may still be switched on below. A second chosen pack of the
        // same name ends up here after the first was copied.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            result.kept.push_back(name);
        } else {
            if (gone) {
                fail(io_error_at(path, IoError{ENOENT, "pack not found"}), false);
                continue;
            }
            const bool folder_pack = type == fs::file_type::directory;
            auto temp = folder_pack ? TempEntry::create_folder_in(dir, name, target) : TempEntry::create_in(dir, name, target, 0644);
            if (!temp) {
                fail(temp.error(), false);
                continue;
            }
            Status copied = folder_pack ? copy_pack_folder(path, temp->fd(), temp->path(), 0, budget)
                                        : copy_file_into(path, temp->fd(), temp->path(), budget);
            // Never over a pack that appeared meanwhile.
            if (copied) copied = temp->commit(false);
            if (!copied) {
                fail(copied.error(), false);
                continue;
            }
            result.copied.push_back(name);
        }
        // Asked of the folder the pack came from, not of the instance, and also for packs that
        // were kept.
        const bool switched_on = kind == PackKind::Shader ? read_active_shader_pack(game_dir) == name : [&] {
            auto names = read_enabled_resource_packs(game_dir);
            return std::find(names.begin(), names.end(), name) != names.end();
        }();
        if (switched_on) queue.push_back(name);
    }

    if (!queue.empty()) {
        if (kind == PackKind::Shader) {
            // One shader pack can be active at a time, so the first queued one in the order of the
            // given paths wins. An error here ends the call with the copies already in place; a
            // repeated call finds them as kept and tries the switching on again.
            CORV_TRY(enable_shader(instance, queue.front()));
            result.enabled.push_back(queue.front());
        } else {
            CORV_TRY(enable_resource_packs(data_root, instance, queue, result.enabled));
        }
    }
    return result;
}

}  // namespace corv::packs
