// Files the launcher owns are replaced as a whole, never edited in place: a
// crash or a full disk leaves either the old file or the new one. They are
// read with bounds, and one that cannot be used is moved aside, never lost.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/data_file.hpp"
#include "core/fs/temp_name.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace corv {

// A folder and its parents, made where they are missing; a failure is `Io`
// at the folder.
Status create_folders(const std::filesystem::path& folder);

// Writes `bytes` to a temporary file beside the target (temp_entry.hpp), syncs
// it and renames it over the target. `private_file` creates the temporary
// file readable by the owner alone from the first byte. The temporary is
// named as `names` says (`NamesFor`).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool private_file,
                    const NamesFor& names = {});

// The same, unless the target holds these bytes already: a file that would
// not change is neither written nor flushed again.
Status write_atomic_if_changed(const std::filesystem::path& target, std::string_view bytes, bool private_file);

// A completion marker's text trimmed of white space at both ends; none when
// it cannot be read (missing, not a regular file, any read error).
std::optional<std::string> read_marker_text(const std::filesystem::path& marker);

// The name of the `n`th copy of `path` kept aside under `tag`:
// "<path>.<tag>" for the first, then "<path>.<tag>.2", ".3" and so on.
std::string aside_name(std::string_view path, std::string_view tag, int n);

// Offers the names of the copies of `path` under `tag` to `take`, first to
// last, up to the `most`th: the first it takes (true) is given back, none
// when it takes none; its error ends the search.
Result<std::optional<std::string>> take_aside_name(std::string_view path, std::string_view tag, int most,
                                                   const std::function<Result<bool>(const std::string&)>& take);

// The most copies `move_aside` keeps of one file.
inline constexpr int kMaxBrokenCopies = 100;

// Moves what stands at `path` out of the way without replacing anything:
// to `<path>.broken`, or when that name is taken to `<path>.broken.2`, `.3`
// and so on up to `kMaxBrokenCopies`. With `private_file` a regular file is
// made owner-only first. Gives the new path, or `Io`.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, bool private_file);

// Keeps a copy of what stands at `path` under the name `move_aside` would
// give it, leaving the file where it is: a second link to a regular file, or
// where the file system refuses one a flushed copy of its bytes, so that the
// file stays until the rename of its replacement takes its place (a record
// set aside is never missing in between). Anything else is moved aside as
// `move_aside` does. Gives the copy's path, or `Io`.
Result<std::filesystem::path> link_aside(const std::filesystem::path& path);

// Whether `name` is that of a copy kept aside under `tag` ("x.<tag>",
// "x.<tag>.2" and so on, as `aside_name` makes them).
bool is_aside_name(std::string_view name, std::string_view tag);

// For loaders: moves a data file they cannot use aside and logs one warning
// (target `corv_core::config`); `problem` names the file and says what is
// wrong with it. When the file cannot be moved it stays where it is, and the
// result is the error every save over it gives for the rest of the run: what
// it holds was never read, and a save would destroy it.
Status set_aside_broken(const std::filesystem::path& path, std::string_view problem);

// "<path> does not parse (<the reader's error>)".
std::string parse_problem(const std::filesystem::path& path, const json::Error& err);

// A JSON file read as T: none when it is missing. Content that does not read
// is `InvalidData` "<path> does not parse (<the reader's error>)": every
// data error from a file says which file. Other failures as
// `read_file_if_exists`.
template <class T>
Result<std::optional<T>> read_json_file(const std::filesystem::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->has_value()) return std::optional<T>{};
    T value{};
    if (auto err = json::read_text(**bytes, value)) return CoreError::invalid_data(parse_problem(path, *err));
    return std::optional<T>(std::move(value));
}

// A JSON file that must stand (a document an install has just put in
// place): missing is `Io` naming it, the rest as `read_json_file`.
template <class T>
Result<T> read_required_json(const std::filesystem::path& path) {
    auto document = read_json_file<T>(path);
    if (!document) return std::move(document).error();
    if (!document->has_value()) return io_error_at_errno(path, ENOENT);
    return std::move(**document);
}

// A data file as its loader found it.
template <class T>
struct LoadedFile {
    T value{};
    std::optional<std::string> bytes;  // the content, when it read as T
    Status writable;                   // an error when saving over the file is refused (see set_aside_broken)
};

// A missing file gives the default. A file that does not read as T, or that
// is not a data file at all, is set aside (`set_aside_broken`) and gives the
// default. Other read failures `Io`.
template <class T>
Result<LoadedFile<T>> load_json_or_default(const std::filesystem::path& path) {
    LoadedFile<T> out;
    auto bytes = read_file_if_exists(path);
    if (!bytes) {
        if (!bytes.error().is(CoreError::Kind::InvalidData)) return std::move(bytes).error();
        out.writable = set_aside_broken(path, bytes.error().text());
        return out;
    }
    if (!bytes->has_value()) return out;
    if (auto err = json::read_text(**bytes, out.value)) {
        out.value = T{};
        out.writable = set_aside_broken(path, parse_problem(path, *err));
        return out;
    }
    out.bytes = std::move(*bytes);
    return out;
}

}  // namespace corv
