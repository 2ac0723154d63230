/*
 * Picks the file of a version to install and returns a copy of it; the empty check comes first
 * because `front()` needs at least one file.
 */
#include "core/mods/modrinth/records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corv::modrinth {

Result<VersionFile> primary_file(const ProjectVersion& version) {
    if (version.files.empty()) return CoreError::mods(fmt::format("version {} has no file", version.id));
    auto marked = std::find_if(version.files.begin(), version.files.end(), [](const VersionFile& f) { return f.primary; });
    return marked != version.files.end() ? *marked : version.files.front();
}

}  // namespace corv::modrinth
