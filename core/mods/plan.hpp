// What installing a Modrinth project into a mode implies, and what removing
// one takes with it.
//
// An install first walks the dependency graph (`resolve_dependencies`): the
// versions of every project reached, level by level, at most nine levels
// (the roots and eight below). `build_install_plan` then reads that
// resolution without any request or file access and decides what to add,
// which listed mods gain a `requiredBy` link, what cannot be met (blockers)
// and which declared incompatibilities exist. The plan never stops an
// install: blockers and conflicts are warnings for the player.
//
// Removal is the reverse: a mod goes with every dependency that only the
// removed mods needed (`removal_closure`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/tagged.hpp"
#include "core/mods/files.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// Levels below the requested project that are followed.
inline constexpr std::uint32_t kMaxDependencyDepth = 8;

// The versions read for one install, newest first per project (an empty list:
// none for the mode), and the projects whose versions could not be read.
struct DependencyResolution {
    std::map<std::string, std::vector<modrinth::ProjectVersion>> resolved;
    std::set<std::string> unavailable;
};

// Fills `resolution` from `roots`, one request at a time, skipping the
// pack's projects and every project already read. A 404 reads as no
// versions. Any other failure ends a strict walk with that error; a tolerant
// walk logs it and goes on (the project becomes unavailable; a dependency
// named only by a version that cannot be read stays without a project).
Task<Status> resolve_dependencies(modrinth::ModrinthClient client, std::string game_version,
                                  std::vector<std::string> roots, const std::set<std::string>& pack,
                                  DependencyResolution& resolution, bool tolerant);

struct PlannedMod {
    std::string project;
    std::string version;
    std::vector<std::string> requiredBy;  // empty for the requested project
    bool explicit_ = false;               // true only for the requested project
};

// A listed mod (`dependency`) that a planned project (`dependent`) requires.
struct RequirementLink {
    std::string dependency;
    std::string dependent;
};

enum class BlockerKind { NoCompatibleVersion, AlreadyInPack, MissingDependency, Unavailable };

struct Blocker {
    BlockerKind kind;
    std::string project;
    std::string dep;  // MissingDependency only: a project id, or a version id
    friend bool operator==(const Blocker&, const Blocker&) = default;
};

struct ModConflict {
    std::string project;  // the project being added
    std::string with;     // what the mode already has
    friend bool operator==(const ModConflict&, const ModConflict&) = default;
};

struct InstallPlan {
    std::vector<PlannedMod> adds;
    std::vector<RequirementLink> links;
    std::vector<Blocker> blockers;
    std::vector<ModConflict> conflicts;
};

// The plan for `requested`. A required dependency that lies beyond the
// depth limit is reported as missing rather than left out, since the game
// would not start without it.
InstallPlan build_install_plan(std::string_view requested, const std::set<std::string>& pack,
                               const std::vector<PlayerMod>& installed, const DependencyResolution& resolution);

// The reply of an install as the front-end reads it: every key always
// written; a blocker is {"kind","project"} plus "dep" for a missing dependency.
struct InstallPlanReply {
    std::vector<std::string> adds;  // the project ids of the plan's adds
    std::vector<Blocker> blockers;
    std::vector<ModConflict> conflicts;
    bool installable = false;  // something to add
};
InstallPlanReply install_plan_reply(const InstallPlan& plan);

// The projects removing `project` takes out of `mods`: the project first,
// then, pass after pass in file order, every non-explicit mod whose
// non-empty `requiredBy` names only removed projects or ones no longer listed.
std::vector<std::string> removal_closure(std::string_view project, const std::vector<PlayerMod>& mods);

// Removes the closure from the mode's "mods.json" and returns it.
Result<std::vector<std::string>> remove_player_mod(const std::filesystem::path& data_root, std::string_view mode_id,
                                                   std::string_view project);

}  // namespace corv::mods

template <>
struct corv::json::Record<corv::mods::ModConflict> {
    using T = corv::mods::ModConflict;
    static constexpr std::string_view name = "ModConflict";
    static constexpr auto fields = std::make_tuple(required("project", &T::project), required("with", &T::with));
};

template <>
struct corv::json::EnumTags<corv::mods::BlockerKind> {
    using K = corv::mods::BlockerKind;
    static constexpr std::array<std::pair<std::string_view, K>, 4> tags{{
        {"noCompatibleVersion", K::NoCompatibleVersion},
        {"alreadyInPack", K::AlreadyInPack},
        {"missingDependency", K::MissingDependency},
        {"unavailable", K::Unavailable},
    }};
};

template <>
struct corv::json::Tagged<corv::mods::Blocker> {
    using T = corv::mods::Blocker;
    using K = corv::mods::BlockerKind;
    static constexpr std::string_view name = "Blocker";
    static constexpr std::string_view tag_key = "kind";
    static constexpr auto tag = &T::kind;
    static constexpr auto cases = std::make_tuple(
        tagged_case(K::NoCompatibleVersion, required("project", &T::project)),
        tagged_case(K::AlreadyInPack, required("project", &T::project)),
        tagged_case(K::MissingDependency, required("project", &T::project), required("dep", &T::dep)),
        tagged_case(K::Unavailable, required("project", &T::project)));
};

template <>
struct corv::json::Record<corv::mods::InstallPlanReply> {
    using T = corv::mods::InstallPlanReply;
    static constexpr std::string_view name = "InstallPlan";
    static constexpr auto fields = std::make_tuple(required("adds", &T::adds), required("blockers", &T::blockers),
                                                   required("conflicts", &T::conflicts),
                                                   required("installable", &T::installable));
};
