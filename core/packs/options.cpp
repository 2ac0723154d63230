#include "core/packs/options.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/log.hpp"
#include "core/packs/game_dirs.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace corv::packs {
namespace {

constexpr std::string_view kOptionsFile = "options.txt";

// Far above any real settings file; a larger one is not one.
constexpr std::uint64_t kOptionsSizeCap = 16u << 20;

Result<std::string> read_options(const std::filesystem::path& path) {
    auto bytes = read_chosen_file(path, kOptionsSizeCap);
    if (!bytes) return std::move(bytes).error();
    return utf8_scrub(*bytes);
}

bool is_file_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

// Milliseconds since the epoch, 0 before it or when unreadable.
std::uint64_t modified_ms(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return packs::modified_ms(st);
}

std::optional<std::string> language_of(const std::filesystem::path& p) {
    auto text = read_options(p);
    if (!text) return std::nullopt;
    for (const auto& line : split_lines(*text)) {
        if (!line.starts_with("lang:")) continue;
        return trim_blanks(std::string_view(line).substr(5));
    }
    return std::nullopt;
}

// Only a regular file (links followed) of at least one byte is offered.
void push_options_source(std::vector<OptionsSource>& list, std::string_view label,
                         const std::optional<std::string>& profile, const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) return;
    // Never offered when an import would refuse it: a link leading out of its folder.
    if (!lies_in_offered(path, path.parent_path(), {path.parent_path()}, ChosenKind::File)) return;
    if (!is_utf8_path(path)) {
        log::warn("corv_core::packs", "options file left out: its path is not UTF-8", {{"path", path_text(path)}});
        return;
    }
    list.push_back(OptionsSource{std::string(label), profile, path.string(), modified_ms(path), language_of(path)});
}

void sort_newest_first(std::vector<OptionsSource>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const OptionsSource& a, const OptionsSource& b) { return a.modifiedMs > b.modifiedMs; });
}

}  // namespace

std::vector<OptionsSource> list_options_sources(const BaseDirs& bases, const std::filesystem::path& data_root,
                                                const std::vector<modes::GameMode>& modes,
                                                std::string_view current_mode) {
    std::vector<OptionsSource> others;
    for (const auto& dir : scan_other_launchers(bases)) push_options_source(others, dir.label, dir.profile, dir.path / kOptionsFile);
    sort_newest_first(others);
    std::vector<OptionsSource> own;
    for (const auto& mode : modes)
        if (mode.id != current_mode)
            push_options_source(own, "Corvath", mode.name, instance_dir(data_root, mode.id) / kOptionsFile);
    sort_newest_first(own);
    others.insert(others.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    sort_newest_first(others);
    return others;
}

// Lines split at line feeds, a carriage return before one belonging to the
// line break; a last line without line feed counts, an empty rest does not.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.emplace_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

std::string trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

bool is_kept_option_line(std::string_view line) {
    constexpr std::array<std::string_view, 3> kKept = {"resourcePacks:", "incompatibleResourcePacks:", "lastServer:"};
    for (auto key : kKept)
        if (line.starts_with(key)) return true;
    return false;
}

namespace {

// The folder is compared as written (a ".." makes it another path), and what
// the file really is must lie in an offered folder: a link planted as
// "options.txt" cannot carry another file into the instance.
bool is_offered_options_file(const std::filesystem::path& data_root, const std::filesystem::path& chosen) {
    if (chosen.filename() != kOptionsFile || !chosen.has_parent_path()) return false;
    auto folders = offered_game_dirs(data_root);
    folders.push_back(shared_options_path(data_root).parent_path());
    return lies_in_offered(chosen, chosen.parent_path(), folders, ChosenKind::File);
}

}  // namespace

Status import_options_file(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir,
                           const std::filesystem::path& chosen) {
    if (!is_offered_options_file(data_root, chosen))
        return CoreError::invalid_data(fmt::format("{} is not an options file the launcher offered", path_text(chosen)));
    auto text = read_options(chosen);
    if (!text) return std::move(text).error();

    // The imported lines joined by line feeds, then one more: a file with
    // nothing to import gives a single line feed.
    std::string content;
    for (const auto& line : split_lines(*text))
        if (!is_kept_option_line(line)) content.append(line).push_back('\n');
    if (content.empty()) content.push_back('\n');
    const auto target = instance_dir / kOptionsFile;
    if (auto current = read_options(target))
        for (const auto& line : split_lines(*current))
            if (is_kept_option_line(line)) content.append(line).push_back('\n');
    return write_atomic(target, content, false);
}

Result<bool> seed_options_from_shared(const std::filesystem::path& data_root, const std::filesystem::path& instance_dir) {
    const auto shared = shared_options_path(data_root);
    // A link is followed (a player may point it at another launcher's file).
    if (!is_file_at(shared)) return false;
    // The instance's own file, even an empty one, is never replaced.
    if (is_file_at(instance_dir / kOptionsFile)) return false;
    // A link leading out of the offered folders is never read; the game
    // still starts, with its own defaults.
    if (!is_offered_options_file(data_root, shared)) {
        log::warn("corv_core::packs", "shared options file not used: it leads outside the offered folders",
                  {{"path", path_text(shared)}});
        return false;
    }
    CORV_TRY(import_options_file(data_root, instance_dir, shared));
    return true;
}

}  // namespace corv::packs
