// Modrinth's answers as the launcher reads them: a project's versions with
// their files and dependencies, search pages and project metadata. Members are
// Modrinth's own snake_case names; only the ones named here are kept and every
// other member is skipped. The records are only ever read: what the launcher
// keeps goes into its own files (the mods list and lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace corv::modrinth {

struct FileHashes {
    std::string sha1;
    std::string sha512;
};

struct VersionFile {
    std::string url;
    std::string filename;
    FileHashes hashes;
    std::uint64_t size = 0;
    bool primary = false;
};

struct VersionDependency {
    std::optional<std::string> project_id;
    std::optional<std::string> version_id;
    std::string dependency_type;  // "required" and "incompatible" are the kinds acted on
};

struct ProjectVersion {
    std::string id;
    std::string project_id;
    std::string name;
    std::string version_number;
    std::string version_type;  // "release", "beta" or "alpha"
    std::vector<std::string> game_versions;
    std::vector<std::string> loaders;
    std::vector<VersionDependency> dependencies;
    std::vector<VersionFile> files;
    std::string date_published;  // ISO 8601 as sent; "" when absent
};

struct SearchHit {
    std::string project_id;
    std::string slug;
    std::string title;
    std::string description;
    std::vector<std::string> categories;
    std::optional<std::string> icon_url;
    std::uint64_t downloads = 0;
    std::string author;
};

struct SearchPage {
    std::vector<SearchHit> hits;
    std::uint32_t total_hits = 0;
    std::uint32_t offset = 0;
};

struct ProjectMeta {
    std::string id;
    std::string slug;
    std::string title;
    std::string description;
    std::optional<std::string> icon_url;
};

// The file a version installs: the first marked primary, else the first;
// a version without files is `Mods` "version {id} has no file".
Result<VersionFile> primary_file(const ProjectVersion& version);

// The answer of the by-digest look-ups: digest to version, a digest Modrinth
// does not know being absent.
using VersionsByHash = std::map<std::string, ProjectVersion>;

}  // namespace corv::modrinth

namespace corv::json {

template <>
struct Record<modrinth::FileHashes> {
    static constexpr std::string_view name = "FileHashes";
    static constexpr auto fields = std::make_tuple(required("sha1", &modrinth::FileHashes::sha1),
                                                   required("sha512", &modrinth::FileHashes::sha512));
};

template <>
struct Record<modrinth::VersionFile> {
    static constexpr std::string_view name = "VersionFile";
    static constexpr auto fields = std::make_tuple(
        required("url", &modrinth::VersionFile::url), required("filename", &modrinth::VersionFile::filename),
        required("hashes", &modrinth::VersionFile::hashes), required("size", &modrinth::VersionFile::size),
        defaulted("primary", &modrinth::VersionFile::primary));
};

template <>
struct Record<modrinth::VersionDependency> {
    static constexpr std::string_view name = "VersionDependency";
    static constexpr auto fields = std::make_tuple(optional("project_id", &modrinth::VersionDependency::project_id),
                                                   optional("version_id", &modrinth::VersionDependency::version_id),
                                                   required("dependency_type", &modrinth::VersionDependency::dependency_type));
};

template <>
struct Record<modrinth::ProjectVersion> {
    static constexpr std::string_view name = "ProjectVersion";
    static constexpr auto fields = std::make_tuple(
        required("id", &modrinth::ProjectVersion::id), required("project_id", &modrinth::ProjectVersion::project_id),
        required("name", &modrinth::ProjectVersion::name),
        required("version_number", &modrinth::ProjectVersion::version_number),
        required("version_type", &modrinth::ProjectVersion::version_type),
        defaulted("game_versions", &modrinth::ProjectVersion::game_versions),
        defaulted("loaders", &modrinth::ProjectVersion::loaders),
        defaulted("dependencies", &modrinth::ProjectVersion::dependencies),
        defaulted("files", &modrinth::ProjectVersion::files),
        defaulted("date_published", &modrinth::ProjectVersion::date_published));
};

template <>
struct Record<modrinth::SearchHit> {
    static constexpr std::string_view name = "SearchHit";
    static constexpr auto fields = std::make_tuple(
        required("project_id", &modrinth::SearchHit::project_id), required("slug", &modrinth::SearchHit::slug),
        required("title", &modrinth::SearchHit::title), defaulted("description", &modrinth::SearchHit::description),
        defaulted("categories", &modrinth::SearchHit::categories), optional("icon_url", &modrinth::SearchHit::icon_url),
        defaulted("downloads", &modrinth::SearchHit::downloads), defaulted("author", &modrinth::SearchHit::author));
};

template <>
struct Record<modrinth::SearchPage> {
    static constexpr std::string_view name = "SearchPage";
    static constexpr auto fields = std::make_tuple(required("hits", &modrinth::SearchPage::hits),
                                                   required("total_hits", &modrinth::SearchPage::total_hits),
                                                   required("offset", &modrinth::SearchPage::offset));
};

template <>
struct Record<modrinth::ProjectMeta> {
    static constexpr std::string_view name = "ProjectMeta";
    static constexpr auto fields = std::make_tuple(
        required("id", &modrinth::ProjectMeta::id), required("slug", &modrinth::ProjectMeta::slug),
        required("title", &modrinth::ProjectMeta::title), defaulted("description", &modrinth::ProjectMeta::description),
        optional("icon_url", &modrinth::ProjectMeta::icon_url));
};

}  // namespace corv::json
