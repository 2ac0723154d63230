// What Modrinth offers one mode: a search of Fabric mods for its game
// version (each hit with its state for the mode), a project's versions, and
// the newer versions of the player's mods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/mods/api/target.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

enum class HitState { Installable, Installed, InPack };

struct SearchHitView {
    std::string project;
    std::string slug;
    std::string title;
    std::string description;
    std::optional<std::string> iconUrl;
    std::uint64_t downloads = 0;
    std::string author;
    HitState state = HitState::Installable;
};

struct SearchResult {
    std::vector<SearchHitView> hits;
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
};

struct VersionSummary {
    std::string id;
    std::string name;
    std::string versionType;
    std::string datePublished;
};

struct ProjectVersions {
    std::string project;
    std::vector<VersionSummary> versions;
};

// One page of hits from `offset`. A hit the pack ships is `InPack`, one in
// "mods.json" (enabled or not) `Installed`; both files are read once the
// page has come, on the blocking pool.
Task<Result<SearchResult>> search_mods(ModsTarget target, std::string query, std::optional<std::string> category,
                                       std::string sort, std::uint32_t offset);

// The project's Fabric versions for the mode, newest first: as Modrinth
// gives them, and as the mods screen lists them.
Task<Result<std::vector<modrinth::ProjectVersion>>> mode_versions(ModsTarget target, std::string project);
Task<Result<ProjectVersions>> list_mod_versions(ModsTarget target, std::string project);

struct ModUpdate {
    std::string project;
    std::string version;  // the newest for the mode, whatever its type
};

// The player's mods whose newest version for the mode is not the one they
// have, in "mods.json" order, a project once. One query at a time; a mod
// whose query fails or gives nothing is passed over.
Task<Result<std::vector<ModUpdate>>> available_updates(ModsTarget target);

// {"<project>":"<version>",...} in the list's order.
using ModUpdatesCodec = json::KeyedListCodec<ModUpdate, std::string, &ModUpdate::project, &ModUpdate::version>;
using ModUpdates = json::WrittenWith<std::vector<ModUpdate>, ModUpdatesCodec>;

}  // namespace corv::mods

namespace corv::json {

template <>
struct EnumTags<mods::HitState> {
    static constexpr std::array tags = {std::pair{std::string_view("installable"), mods::HitState::Installable},
                                        std::pair{std::string_view("installed"), mods::HitState::Installed},
                                        std::pair{std::string_view("inPack"), mods::HitState::InPack}};
};

template <>
struct Record<mods::SearchHitView> {
    using T = mods::SearchHitView;
    static constexpr std::string_view name = "SearchHitView";
    static constexpr auto fields = std::make_tuple(
        required("project", &T::project), required("slug", &T::slug), required("title", &T::title),
        required("description", &T::description), optional("iconUrl", &T::iconUrl),
        required("downloads", &T::downloads), required("author", &T::author), required("state", &T::state));
};

template <>
struct Record<mods::SearchResult> {
    using T = mods::SearchResult;
    static constexpr std::string_view name = "SearchResult";
    static constexpr auto fields =
        std::make_tuple(required("hits", &T::hits), required("total", &T::total), required("offset", &T::offset));
};

template <>
struct Record<mods::VersionSummary> {
    using T = mods::VersionSummary;
    static constexpr std::string_view name = "VersionSummary";
    static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                   required("versionType", &T::versionType),
                                                   required("datePublished", &T::datePublished));
};

template <>
struct Record<mods::ProjectVersions> {
    using T = mods::ProjectVersions;
    static constexpr std::string_view name = "ProjectVersions";
    static constexpr auto fields = std::make_tuple(required("project", &T::project), required("versions", &T::versions));
};

}  // namespace corv::json
