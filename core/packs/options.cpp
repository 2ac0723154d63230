#include "core/packs/options.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/paths.hpp"
#include "core/url/percent.hpp"

namespace corv::packs {
namespace {

constexpr std::string_view kOptionsFile = "options.txt";

// Lines split at line feeds, a carriage return before one belonging to the
// line break; a last line without line feed counts, an empty rest does not.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

Result<std::string> read_options(const std::filesystem::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return std::move(bytes).error();
    if (!*bytes) return io_error_at_errno(path, ENOENT);
    return url::detail::utf8_scrub(**bytes);
}

bool is_file_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

bool is_kept_option_line(std::string_view line) {
    constexpr std::array<std::string_view, 3> kKept = {"resourcePacks:", "incompatibleResourcePacks:", "lastServer:"};
    for (auto key : kKept)
        if (line.starts_with(key)) return true;
    return false;
}

Status import_options_file(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir,
                           const std::filesystem::path& chosen) {
    // Compared as written: a ".." or a link in the chosen path makes it
    // another path, never the offered one.
    const bool offered = chosen.filename() == kOptionsFile && chosen.has_parent_path() &&
                         chosen.parent_path() == shared_options_path(data_root).parent_path();
    if (!offered)
        return CoreError::invalid_data(fmt::format("{} is not an options file the launcher offered", path_text(chosen)));
    auto text = read_options(chosen);
    if (!text) return std::move(text).error();

    // The imported lines joined by line feeds, then one more: a file with
    // nothing to import gives a single line feed.
    std::string content;
    for (const auto& line : lines_of(*text))
        if (!is_kept_option_line(line)) content.append(line).push_back('\n');
    if (content.empty()) content = "\n";
    const auto target = instance_dir / kOptionsFile;
    if (auto current = read_options(target))
        for (const auto& line : lines_of(*current))
            if (is_kept_option_line(line)) content.append(line).push_back('\n');
    return write_atomic(target, content, false);
}

Result<bool> seed_options_from_shared(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir) {
    const auto shared = shared_options_path(data_root);
    // Read as every data file is, never through a link.
    std::error_code ec;
    if (std::filesystem::symlink_status(shared, ec).type() != std::filesystem::file_type::regular) return false;
    // The instance's own file, even an empty one, is never replaced.
    if (is_file_at(instance_dir / kOptionsFile)) return false;
    CORV_TRY(import_options_file(data_root, instance_dir, shared));
    return true;
}

}  // namespace corv::packs
