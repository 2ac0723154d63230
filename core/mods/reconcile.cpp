#include "core/mods/reconcile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/inside.hpp"
#include "core/url/url.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

// The hosts the Modrinth modpack format lets a pack download from.
constexpr std::string_view kPackHosts[] = {"cdn.modrinth.com", "github.com", "raw.githubusercontent.com", "gitlab.com"};

Status check_pack_url(const UrlPolicy& urls, std::string_view address) {
    CORV_TRY(check_document_url(urls, address));
    auto parsed = url::parse(address);
    if (parsed && parsed->scheme() != "https") return {};  // loopback under the test tooling's policy
    const std::string host = parsed ? parsed->host() : std::string();
    if (std::find(std::begin(kPackHosts), std::end(kPackHosts), host) != std::end(kPackHosts)) return {};
    return CoreError::invalid_data(fmt::format("modpack download host not allowed: {}", debug_quoted(address)));
}

}  // namespace

std::vector<PackFile> client_pack_files(const std::vector<PackFile>& files) {
    std::vector<PackFile> out;
    for (const auto& f : files)
        if (!f.env || f.env->client != "unsupported") out.push_back(f);
    return out;
}

Result<LockFile> pack_file_entry(const PackFile& file, const UrlPolicy& urls) {
    auto path = check_modpack_path(file.path);
    if (!path) return std::move(path).error();
    if (file.downloads.empty()) return CoreError::mods(fmt::format("{} has no download url", file.path));
    const std::string& address = file.downloads.front();
    CORV_TRY(check_pack_url(urls, address));
    LockFile entry;
    entry.path = std::move(*path);
    entry.sha1 = file.hashes.sha1;
    entry.size = file.fileSize.value_or(0);
    entry.url = address;
    entry.origin = FileOrigin::Pack;
    entry.project = project_id_from_url(address);
    return entry;
}

std::optional<std::string> jar_file_name(const modes::ClientMod& mod) {
    std::string_view address = mod.url;
    address = address.substr(0, address.find_first_of("?#"));
    auto slash = address.rfind('/');
    auto name = slash == std::string_view::npos ? address : address.substr(slash + 1);
    if (name.size() <= 4 || !name.ends_with(".jar")) return std::nullopt;
    return std::string(name);
}

Result<LockFile> client_mod_entry(const modes::ClientMod& mod) {
    auto jar = jar_file_name(mod);
    if (!jar) return CoreError::mods(fmt::format("{}: client mod url names no jar", mod.url));
    auto path = check_modpack_path(fmt::format("mods/{}", *jar));
    if (!path) return std::move(path).error();
    // The lock holds paths in their clean form only (a "\\" in the name is a separator).
    LockFile entry;
    entry.path = std::move(*path);
    entry.sha1 = mod.sha1;
    entry.size = mod.size;
    entry.url = mod.url;
    entry.origin = FileOrigin::Studio;
    return entry;
}

std::optional<LockFile> replay_locked_player_file(const std::vector<LockFile>& old_files, const PlayerMod& mod,
                                                  const fs::path& instance) {
    auto found = std::find_if(old_files.begin(), old_files.end(), [&](const LockFile& f) {
        return f.origin == FileOrigin::Player && f.project && *f.project == mod.project;
    });
    if (found == old_files.end()) return std::nullopt;
    auto kind = entry_kind_inside(instance, found->path);
    if (!(kind && *kind == EntryKind::File) && !found->url) return std::nullopt;
    std::string_view stem = found->path;
    while (stem.ends_with(".disabled")) stem.remove_suffix(9);
    while (stem.ends_with(".jar")) stem.remove_suffix(4);
    LockFile out = *found;
    out.path = fmt::format("{}{}", stem, mod.enabled ? ".jar" : ".jar.disabled");
    out.origin = FileOrigin::Player;
    out.stale = false;
    return out;
}

Result<PresentFiles> hash_present_files(const fs::path& instance, const std::vector<LockFile>& entries,
                                        const std::vector<LockFile>& old_files) {
    std::set<std::string> paths;
    for (const auto& f : entries) paths.insert(f.path);
    for (const auto& f : old_files) paths.insert(f.path);
    PresentFiles present;
    for (const auto& p : paths) {
        auto digest = sha1_inside(instance, p);
        if (!digest) return std::move(digest).error();
        if (*digest) present.emplace(p, std::move(**digest));
    }
    return present;
}

FilePlan plan_file_moves(const std::vector<LockFile>& entries, const std::vector<LockFile>& old_files,
                         const PresentFiles& present) {
    std::set<std::string> new_paths;
    for (const auto& e : entries) new_paths.insert(e.path);
    // Digests are compared whatever their letter case: an index may give
    // them in capitals, the hashing of present files gives lowercase.
    std::map<std::string, std::string> by_sha1;
    for (const auto& [path, sha1] : present) by_sha1.emplace(lowercase_digest(sha1), path);

    FilePlan plan;
    std::set<std::string> move_sources;
    for (const auto& e : entries) {
        auto here = present.find(e.path);
        if (here != present.end() && same_digest(here->second, e.sha1)) continue;
        auto source = by_sha1.find(lowercase_digest(e.sha1));
        // A file can be renamed to one place only; a second entry of the
        // same content is fetched.
        if (source != by_sha1.end() && !new_paths.contains(source->second) && !move_sources.contains(source->second)) {
            plan.to_move.emplace_back(source->second, e.path);
            move_sources.insert(source->second);
        } else {
            plan.to_fetch.push_back(e.path);
        }
    }
    for (const auto& o : old_files)
        if (!new_paths.contains(o.path) && !move_sources.contains(o.path) && present.contains(o.path) &&
            std::find(plan.to_remove.begin(), plan.to_remove.end(), o.path) == plan.to_remove.end())
            plan.to_remove.push_back(o.path);
    return plan;
}

Status check_place(OpenFolders& instance, std::string_view path) {
    auto parent = instance.parent(path, false);
    if (!parent) {
        const auto& e = parent.error();
        if (e.not_found()) return {};
        if (!e.is(CoreError::Kind::InvalidData)) return std::move(parent).error();
        return CoreError::mods(fmt::format(
            "{}: a folder on its way is a symbolic link or a file; the pack update is not applied until it is a "
            "plain folder",
            path));
    }
    struct stat st{};
    if (::fstatat(parent->dir, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return io_error_at_errno(instance.root() / std::string(path), errno);
    }
    if (S_ISREG(st.st_mode)) return {};
    return CoreError::mods(fmt::format(
        "{} is a folder or a symbolic link where the pack update places a file; move it away for the update", path));
}

Status check_place(const fs::path& instance, std::string_view path) {
    OpenFolders folders(instance);
    return check_place(folders, path);
}

}  // namespace corv::mods
