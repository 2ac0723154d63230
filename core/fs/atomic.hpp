// Files the launcher owns are replaced as a whole, never edited in place: a
// crash or a full disk leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace corv {

// Writes `bytes` to a temporary `<target>.part...` file beside the target,
// syncs it and renames it over the target. `private_file` creates the
// temporary file readable by the owner alone from the first byte.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool private_file);

// Reads a whole file. A missing file gives nullopt; other failures `Io`.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Moves an unreadable file aside to `<path>.broken` and logs the warning.
void set_aside_broken(const std::filesystem::path& path, const std::string& reader_error);

// A missing file gives the default; a file that does not read as T is moved to
// `<path>.broken` with a warning and gives the default; other read failures `Io`.
template <class T>
Result<T> load_json_or_default(const std::filesystem::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->has_value()) return T{};
    T out{};
    if (auto err = json::read_text(**bytes, out)) {
        set_aside_broken(path, err->text());
        return T{};
    }
    return out;
}

}  // namespace corv
