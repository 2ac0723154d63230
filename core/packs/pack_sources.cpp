/*
 * Finds the packs that can be offered for import into a mode and tells how each stands: whether
 * its own game folder has it switched on, whether it suits the game's pack format, and whether the
 * mode already has one of that name. The listing walks the other launchers' folders and then the
 * other modes' instances, reads each candidate as a folder or zip, and drops repeats found in
 * later sources. The game's format is obtained beforehand by a separate coroutine, whose failures
 * become an empty value, so packs are then listed unchecked. The readers of switched-on packs also
 * serve the import itself.
 */
#include "core/packs/pack_sources.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include "core/fs/blocking.hpp"
#include "core/install/install.hpp"
#include "core/install/kept_staging.hpp"
#include "core/install/version_folder.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/packs/options.hpp"
#include "core/packs/zip_entry.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kIconCap = 1u << 20;  // 1 MiB; one byte more gives no icon
// "pack.mcmeta" read from a pack, far above any real one.
constexpr std::uint64_t kMcmetaCap = 1u << 20;

// The reason for a failure is dropped on purpose: to the callers a missing, unreadable or
// oversized file is simply one that says nothing.
std::optional<std::string> read_text(const fs::path& p, std::uint64_t cap) {
    auto bytes = read_chosen_file(p, cap);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// What one look into a pack yields, the same for folders and zips. Each part stays empty on its
// own, so a pack without an icon can still have its metadata; the listing decides which part a
// kind of pack needs.
struct ReadPack {
    std::optional<PackMeta> meta;
    std::optional<std::string> icon;
    bool shaders = false;
};

ReadPack read_folder_pack(const fs::path& folder) {
    ReadPack out;
    if (auto text = read_text(folder / "pack.mcmeta", kMcmetaCap); text && is_utf8(*text)) out.meta = parse_pack_mcmeta(*text);
    if (auto png = read_text(folder / "pack.png", kIconCap)) out.icon = png_data_url(*png);
    std::error_code ec;
    // The error code overload makes a missing or unreadable folder read as false instead of
    // throwing.
    out.shaders = fs::is_directory(folder / "shaders", ec);
    return out;
}

struct ZipClose {
    // The archive was opened for reading, so it is discarded rather than closed with a write-back.
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};

// Missing, unreadable or past its cap: none.
std::optional<std::string> zip_entry_text(zip_t* archive, const char* name, std::uint64_t cap, const fs::path& path) {
    auto text = read_zip_entry(archive, name, cap, path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

ReadPack read_zip_pack(const fs::path& path) {
    ReadPack out;
    int code = 0;
    // Still a regular file: never open a FIFO put in its place since the listing.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    std::unique_ptr<zip_t, ZipClose> archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) return out;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Stops at the first entry that proves shaders, so a large pack is rarely walked to its end.
    for (zip_int64_t i = 0; i < count && !out.shaders; ++i) {
        // The raw name is enough, as just ASCII prefixes are compared, and it spares libzip the
        // conversion of the stored encoding.
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        std::string_view name = raw;
        const auto slash = name.find('/');
        // Accepts "shaders/" at the top or one folder down: "shaders/a.fsh" and "P/shaders/a.fsh"
        // pass, while "P/Q/shaders/a.fsh" does not, because after its first slash comes "Q/".
        if (!name.starts_with("shaders/") &&
            (slash == std::string_view::npos || !name.substr(slash + 1).starts_with("shaders/")))
            continue;
        // An entry the game could not read either (an encrypted one) shows no shaders.
        if (zip_file_t* entry = zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0)) {
            zip_fclose(entry);
            out.shaders = true;
        }
    }
    if (auto text = zip_entry_text(archive.get(), "pack.mcmeta", kMcmetaCap, path); text && is_utf8(*text))
        out.meta = parse_pack_mcmeta(*text);
    if (auto png = zip_entry_text(archive.get(), "pack.png", kIconCap, path)) out.icon = png_data_url(*png);
    return out;
}

// Sums the sizes of what lies below the folder. lstat keeps links from being followed, so a link
// back to a parent cannot make the walk endless. Entries that cannot be read are left out, which
// makes the result a lower figure rather than an error.
std::uint64_t dir_size_walk(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        total += S_ISDIR(st.st_mode) ? dir_size_walk(it->path()) : static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace

// The pack format of a Minecraft version's client jar, or none with a logged warning. The
// parameters are taken by value because they must live in the coroutine's frame across its
// suspensions; the lambdas below refer to them.
Task<std::optional<FormatVersion>> game_pack_format(install::InstallContext ctx, std::string version_id) {
    constexpr std::string_view kCatalog = "corv_core::catalog";
    auto unavailable = [&](const CoreError& error) {
        log::warn(kCatalog, "client jar unavailable, packs unchecked", {{"minecraft", version_id}, {"error", error.message()}});
        return std::optional<FormatVersion>{};
    };
    // The id becomes a folder and file name.
    if (auto plain = check_plain_name("version id", version_id); !plain) co_return unavailable(plain.error());
    // Resolved and fetched as the installer does: a new document's jar is
    // read where it waits, and the version in place is left to the install,
    // which switches a version whole.
    auto folder = co_await install::VersionFolder::resolve(ctx, version_id);
    std::optional<fs::path> jar;
    if (folder) {
        if (auto placed = co_await folder->place_client(ctx, ProgressSink{}); !placed)
            co_return unavailable(placed.error());
        // Read after place_client has succeeded, since it is that step which provides the jar.
        jar = folder->client_jar();
    } else if (!folder.error().is(CoreError::Kind::UnknownVersion)) {
        // With no manifest, before the version's first install completed, the
        // document and jar a failed install fetched wait in its kept staging
        // folder.
        auto kept = co_await run_blocking_fs([&]() -> Result<std::optional<fs::path>> {
            return install::kept_aside_client(ctx.data_root, version_id);
        });
        // A failed search and an empty find both leave `jar` unset, so the warning below names the
        // original error of resolving the version.
        if (kept) jar = std::move(*kept);
    }
    // `jar` is set on every path where resolving succeeded, so folder.error() is reached only when
    // there is an error to read.
    if (!jar) co_return unavailable(folder.error());
    // Opening and unpacking the jar blocks, so it runs through the blocking helper. The lambda
    // borrows `jar`, which stays in the frame until the await is over.
    auto format = co_await run_blocking_fs([&] { return read_game_pack_format(*jar); });
    if (!format) {
        log::warn(kCatalog, "cannot read the pack format", {{"minecraft", version_id}, {"error", format.error().message()}});
        co_return std::nullopt;
    }
    co_return *format;
}

// The other modes' instances as sources, in the order of `modes`. The current mode is the target
// and is left out, as are modes whose instance folder does not exist.
std::vector<GameDirSource> own_instance_sources(const std::vector<modes::GameMode>& modes, std::string_view current_mode,
                                                const fs::path& data_root) {
    std::vector<GameDirSource> out;
    for (const auto& mode : modes) {
        if (mode.id == current_mode) continue;
        fs::path dir = instance_dir(data_root, mode.id);
        std::error_code ec;
        if (fs::is_directory(dir, ec)) out.push_back({"Corvath", std::move(dir), mode.name});
    }
    return out;
}

std::vector<PackEntry> list_pack_sources(PackKind kind, const BaseDirs& bases, const fs::path& data_root,
                                         const std::vector<modes::GameMode>& modes, std::string_view current_mode,
                                         const std::optional<FormatVersion>& game_format) {
    auto sources = scan_other_launchers(bases);
    // Own instances come after the other launchers. The order matters: of two equal packs the one
    // from the earlier source is listed.
    for (auto& own : own_instance_sources(modes, current_mode, data_root)) sources.push_back(std::move(own));
    const fs::path own_kind_dir = instance_dir(data_root, current_mode) / kind_folder(kind);

    // Name and size together stand for the same pack. A.zip with 1000 bytes in two sources is
    // listed once; a third A.zip with 1200 bytes is listed as well.
    std::set<std::pair<std::string, std::uint64_t>> seen;
    std::vector<PackEntry> result;
    for (const auto& source : sources) {
        const fs::path kind_dir = source.path / kind_folder(kind);
        std::error_code ec;
        fs::directory_iterator it(kind_dir, ec), end;
        if (ec) continue;
        std::set<std::string> switched_on;
        if (kind == PackKind::Resource) {
            // Read once per source, before its packs are walked, so the settings file is not
            // parsed again for every pack.
            for (auto& name : read_enabled_resource_packs(source.path)) switched_on.insert(std::move(name));
        } else if (auto active = read_active_shader_pack(source.path)) {
            switched_on.insert(std::move(*active));
        }
        std::vector<PackEntry> kept;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            struct stat st {};
            // lstat does not follow links, so a linked pack is neither folder nor regular file and
            // falls out below.
            if (::lstat(path.c_str(), &st) != 0) continue;
            const std::string raw_name = path.filename().native();
            std::string lower = raw_name;
            // Lowers A to Z alone, which leaves the bytes of other UTF-8 characters as they are;
            // "A.ZIP" then passes the ending test. The entry keeps its raw name.
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
            const bool folder = S_ISDIR(st.st_mode);
            if (!folder && !(S_ISREG(st.st_mode) && lower.ends_with(".zip"))) continue;
            if (!is_utf8_path(path)) {
                log::warn("corv_core::packs", "pack left out: its path is not UTF-8", {{"path", path_text(path)}});
                continue;
            }
            ReadPack read = folder ? read_folder_pack(path) : read_zip_pack(path);
            // A shader pack must show shaders and a resource pack readable metadata, so an
            // unrelated zip in the folder is not offered.
            if (kind == PackKind::Shader ? !read.shaders : !read.meta) continue;
            PackEntry e;
            e.kind = kind;
            e.source = source.label;
            e.profile = source.profile;
            e.name = raw_name;
            e.path = path.native();
            e.sizeBytes = folder ? dir_size(path) : static_cast<std::uint64_t>(st.st_size);
            e.modifiedMs = modified_ms(st);
            e.enabled = switched_on.contains(raw_name);
            if (read.meta) e.format = read.meta->pack_format;
            e.icon = std::move(read.icon);
            if (kind == PackKind::Resource) {
                e.compat = compare_pack_format(read.meta, game_format);
                if (read.meta) e.description = read.meta->description;
            }
            kept.push_back(std::move(e));
        }
        // Directory order is arbitrary; sorting by name makes the listing the same on each run.
        std::sort(kept.begin(), kept.end(), [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
        for (auto& e : kept) {
            if (!seen.emplace(e.name, e.sizeBytes).second) continue;
            std::error_code exists_ec;
            // Decided by name alone, as in import_packs, which keeps an entry of that name
            // whatever it holds.
            e.already = fs::exists(own_kind_dir / e.name, exists_ec);
            result.push_back(std::move(e));
        }
    }
    // Switched-on packs move to the front. The stable form keeps the order by source and name
    // within both groups.
    std::stable_partition(result.begin(), result.end(), [](const PackEntry& e) { return e.enabled; });
    return result;
}

// The value of the first line where `key` is followed directly by "=", trimmed; none when there is
// no such line. For "shaderPack", the line "shaderPack= A.zip" gives "A.zip", while
// "shaderPackX=1" is passed over.
std::optional<std::string> properties_value(std::string_view text, std::string_view key) {
    for (const auto& line : split_lines(text)) {
        std::string_view l = line;
        if (l.size() > key.size() && l.starts_with(key) && l[key.size()] == '=') return trim_blanks(l.substr(key.size() + 1));
    }
    return std::nullopt;
}

// Iris is asked first and must also have "enableShaders" set to true; a missing key does not count
// as true. If it names no active pack, OptiFine's file is tried, where the name alone decides.
// "OFF" and an empty value mean no pack in both.
std::optional<std::string> read_active_shader_pack(const fs::path& game_dir) {
    constexpr std::uint64_t kCap = 1u << 20;
    if (auto iris = read_text(game_dir / "config/iris.properties", kCap); iris && is_utf8(*iris)) {
        auto pack = properties_value(*iris, "shaderPack");
        if (pack && !pack->empty() && *pack != "OFF" && properties_value(*iris, "enableShaders") == "true") return pack;
    }
    if (auto optifine = read_text(game_dir / "optionsshaders.txt", kCap); optifine && is_utf8(*optifine)) {
        auto pack = properties_value(*optifine, "shaderPack");
        if (pack && !pack->empty() && *pack != "OFF") return pack;
    }
    return std::nullopt;
}

// Names of the file packs switched on in a game folder, in the order of its list. The first
// "resourcePacks:" line decides, and if it is not an array of strings the result is empty,
// including names already gathered.
std::vector<std::string> read_enabled_resource_packs(const fs::path& game_dir) {
    auto text = read_text(game_dir / "options.txt", 16u << 20);
    if (!text || !is_utf8(*text)) return {};
    for (const auto& line : split_lines(*text)) {
        if (!line.starts_with("resourcePacks:")) continue;
        auto parsed = json::parse(trim_blanks(std::string_view(line).substr(14)));
        const json::Value* list = std::get_if<json::Value>(&parsed);
        if (!list || !list->is_array()) return {};
        std::vector<std::string> out;
        for (const auto& item : list->as_array()) {
            if (!item.is_string()) return {};
            const auto& id = item.as_string();
            // 5 is the length of "file/": "file/A.zip" gives "A.zip", while built-in ids such as
            // "vanilla" and a bare "file/" are skipped.
            if (id.size() > 5 && id.starts_with("file/")) out.push_back(id.substr(5));
        }
        return out;
    }
    return {};
}

std::string png_data_url(std::string_view bytes) {
    // The length counts the terminating NUL: 3 bytes need 4 characters plus 1, so 5. The buffer
    // must have that size for sodium_bin2base64 to accept it.
    std::string encoded(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);  // the terminating NUL
    return "data:image/png;base64," + encoded;
}

std::uint64_t dir_size(const fs::path& folder) { return dir_size_walk(folder); }

}  // namespace corv::packs
