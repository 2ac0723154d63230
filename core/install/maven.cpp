#include "core/install/maven.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/paths.hpp"

namespace corv::install {

namespace {

CoreError invalid_coordinate(std::string_view coordinate) {
    return CoreError::invalid_data(fmt::format("invalid maven coordinate: {}", coordinate));
}

std::vector<std::string_view> split_parts(std::string_view coordinate) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto colon = coordinate.find(':');
        parts.push_back(coordinate.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        coordinate.remove_prefix(colon + 1);
    }
}

std::optional<std::string_view> part_at(const std::vector<std::string_view>& parts, std::size_t i) {
    if (i < parts.size()) return parts[i];
    return std::nullopt;
}

// The group's dots become folders; a leading dot would make the path
// absolute. (A trailing or doubled dot gives an empty folder name, which the
// libraries folder's own path rule refuses where a jar is placed.)
Result<std::string> group_folders(const std::vector<std::string_view>& parts, std::string_view coordinate) {
    auto group = check_maven_part(part_at(parts, 0), coordinate);
    if (!group) return std::move(group).error();
    std::string folders = std::move(*group);
    if (folders.front() == '.') return invalid_coordinate(coordinate);
    for (char& c : folders)
        if (c == '.') c = '/';
    return folders;
}

}  // namespace

Result<std::string> check_maven_part(std::optional<std::string_view> part, std::string_view coordinate) {
    // A part becomes one path component: no separator, never "..". A control
    // character is refused too: it has no place in a file name the launcher
    // writes, logs and shows.
    if (!part || part->empty() || *part == "..") return invalid_coordinate(coordinate);
    for (unsigned char c : *part)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return invalid_coordinate(coordinate);
    return std::string(*part);
}

namespace {

// "<group folders>/<artifact>", the folder of every version of a library.
Result<std::string> artifact_folder(const std::vector<std::string_view>& parts, std::string_view coordinate) {
    auto group = group_folders(parts, coordinate);
    if (!group) return std::move(group).error();
    auto artifact = check_maven_part(part_at(parts, 1), coordinate);
    if (!artifact) return std::move(artifact).error();
    return fmt::format("{}/{}", *group, *artifact);
}

}  // namespace

Result<std::string> maven_key(std::string_view coordinate) { return artifact_folder(split_parts(coordinate), coordinate); }

Result<std::string> maven_path(std::string_view coordinate) {
    auto parts = split_parts(coordinate);
    auto folder = artifact_folder(parts, coordinate);
    if (!folder) return std::move(folder).error();
    auto version = check_maven_part(part_at(parts, 2), coordinate);
    if (!version) return std::move(version).error();
    // part_at(parts, 1) is the artifact, checked with the folder.
    std::string file = fmt::format("{}-{}", parts[1], *version);
    if (parts.size() > 3) {
        auto classifier = check_maven_part(parts[3], coordinate);
        if (!classifier) return std::move(classifier).error();
        file += "-" + *classifier;
    }
    return fmt::format("{}/{}/{}.jar", *folder, *version, file);
}

std::string ensure_trailing_slash(std::string_view base) {
    std::string out(base);
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

}  // namespace corv::install
