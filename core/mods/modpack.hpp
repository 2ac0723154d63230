// Modrinth modpack files (".mrpack"): a zip archive holding the index
// "modrinth.index.json" and the override folders copied into an instance.
// Everything a pack names is outside data: its paths are checked before any
// file is touched, its entries are read with size limits, and its files are
// written without ever passing through a symbolic link in the instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"

struct zip;

namespace corv::mods {

struct PackHashes {
    std::string sha1;
    std::string sha512;
};

struct PackEnv {
    std::string client;
    std::string server;
};

struct PackFile {
    std::string path;  // relative to the instance folder, unchecked as read
    PackHashes hashes;
    std::optional<PackEnv> env;
    std::vector<std::string> downloads;
    std::optional<std::uint64_t> fileSize;
};

struct PackIndex {
    std::string name;
    std::string versionId;
    std::map<std::string, std::string> dependencies;  // "fabric-loader" → the loader version
    std::vector<PackFile> files;
};

// The Fabric loader version the pack pins: `Mods` "the pack pins no Fabric
// loader" without one, and the loader's own check (it names an address and a
// folder) for one that cannot be a version.
Result<std::string> pinned_loader(const PackIndex& index);

// Limits on what a pack may make the launcher read or write. A real pack's
// index is a few hundred KiB and its overrides hold configuration and a few
// resource packs at most.
struct ModpackLimits {
    std::uint64_t archive = 2ull << 30;   // the archive file
    std::uint64_t index = 16ull << 20;    // "modrinth.index.json"
    std::uint64_t entry = 512ull << 20;   // one override file
    std::uint64_t overrides = 2ull << 30; // all override files together
};

struct ZipClose {
    void operator()(zip* z) const;
};
using ZipArchive = std::unique_ptr<zip, ZipClose>;

// The archive opened for reading. A file that cannot be opened is `Io`; one
// that is larger than the limit or not a readable zip archive is
// `Mods` "{path} is not a readable modpack: {reason}".
Result<ZipArchive> open_mrpack(const std::filesystem::path& path, const ModpackLimits& limits = {});

// The index of a pack. No index entry: `Mods` "modpack has no index: {}";
// an index that does not read: `InvalidData`.
Result<PackIndex> read_mrpack_index(const std::filesystem::path& path, const ModpackLimits& limits = {});

// A path named by a pack, cleaned: "\" is a separator, "." and empty
// components are dropped, invalid UTF-8 is replaced by U+FFFD. Refused with
// `InvalidData` "unsafe path in modpack: {text}": an empty text or one ending in a separator, a root, a
// "..", a component holding ":", NUL or another control character, a path
// left with no component, and one whose first component is one of the
// launcher's own files (`is_launcher_file`), whether the path names the
// file or something below it.
Result<std::string> check_modpack_path(std::string_view text);

// The launcher's own files at the root of an instance ("mods.lock.json",
// "mods.json", "instance.json", "mods.pending", "mods.journal.json", and the
// sync's staging folder "mods.staging") and the names their writers
// give them beside it: set aside (".broken", ".broken.2") or temporary
// ("<name>.<32 hex>.part"); in any ASCII case. A pack never writes them.
bool is_launcher_file(std::string_view name);

// Checks every override entry whole without writing anything: its path, that
// it is no link, and its data read to the end, so its CRC, its real size
// against the declared one and the size limits are known. A pack refused for
// its overrides is refused before an instance is touched. An entry that does
// not read is `Mods` "{pack} is not a readable modpack: entry {name}: {reason}"
// ("CRC error" for damaged data); the others are `InvalidData`. Gives the
// files `extract_mrpack_overrides` writes (the later one winning): path →
// SHA-1 of the entry.
Result<std::map<std::string, std::string>> check_mrpack_overrides(const std::filesystem::path& mrpack,
                                                                  const ModpackLimits& limits = {});

// The override files (as `extract_mrpack_overrides` would write them, the
// later one winning) that the instance folder holds with the entry's bytes:
// path → SHA-1 of the entry. Entries are read within the same limits.
Result<std::map<std::string, std::string>> held_mrpack_overrides(const std::filesystem::path& mrpack,
                                                                 const std::filesystem::path& instance,
                                                                 const ModpackLimits& limits = {});

// Copies every file under "overrides/" and then under "client-overrides/"
// into `folder` (the later one wins; the sync extracts into its staging
// folder and places them under its journal), each written atomically and
// never through a symbolic link, and not flushed: the caller flushes them
// with the rest of what it staged before a record vouches for them (the
// sync's journal). Gives the number of files written. Every
// entry's path and declarations are checked before the first is written:
// entries that are links, or over the size limits, are refused with
// `InvalidData`; only `check_mrpack_overrides` reads every entry's data
// before the first write.
Result<std::uint64_t> extract_mrpack_overrides(const std::filesystem::path& mrpack,
                                               const std::filesystem::path& folder,
                                               const ModpackLimits& limits = {});

}  // namespace corv::mods

namespace corv::json {

template <>
struct Record<mods::PackHashes> {
    static constexpr std::string_view name = "PackHashes";
    static constexpr auto fields =
        std::make_tuple(required("sha1", &mods::PackHashes::sha1), required("sha512", &mods::PackHashes::sha512));
};

template <>
struct Record<mods::PackEnv> {
    static constexpr std::string_view name = "PackEnv";
    static constexpr auto fields =
        std::make_tuple(required("client", &mods::PackEnv::client), required("server", &mods::PackEnv::server));
};

template <>
struct Record<mods::PackFile> {
    static constexpr std::string_view name = "PackFile";
    static constexpr auto fields = std::make_tuple(
        required("path", &mods::PackFile::path), required("hashes", &mods::PackFile::hashes),
        optional_omit("env", &mods::PackFile::env), required("downloads", &mods::PackFile::downloads),
        optional_omit("fileSize", &mods::PackFile::fileSize));
};

template <>
struct Record<mods::PackIndex> {
    static constexpr std::string_view name = "PackIndex";
    static constexpr auto fields = std::make_tuple(
        required("name", &mods::PackIndex::name), required("versionId", &mods::PackIndex::versionId),
        defaulted("dependencies", &mods::PackIndex::dependencies), defaulted("files", &mods::PackIndex::files));
};

}  // namespace corv::json
