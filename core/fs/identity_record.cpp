/*
 * Turns the text of an identity file into a checked record, and finds the data folder a path lies
 * in by walking up from it. The walk compares each identity file's record with facts taken from
 * the folder by `statx`, so a file counts only where inode and birth time (or device) agree.
 * Records found that way go into one cache for the process, guarded by a mutex and keyed by the
 * file's path; a later walk reuses an entry while file and folder look unchanged.
 */
#include "core/fs/identity_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/fs/data_file.hpp"
#include "core/fs/fd_io.hpp"
#include "core/json/json.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"

namespace corv::json {
template <>
struct Record<InheritedLeftover> {
    static constexpr std::string_view name = "InheritedLeftover";
    static constexpr auto fields = std::make_tuple(required("path", &InheritedLeftover::path),
                                                   required("id", &InheritedLeftover::id),
                                                   required("inode", &InheritedLeftover::inode));
};
// `defaulted` fields let a format 1 text, which has no lists of leftovers, still be read: the
// lists stay empty and `format` stays 1. The birth time is optional because some file systems keep
// none.
template <>
struct Record<IdentityRecord> {
    static constexpr std::string_view name = "IdentityRecord";
    static constexpr auto fields = std::make_tuple(
        defaulted("format", &IdentityRecord::format), required("id", &IdentityRecord::id),
        required("device", &IdentityRecord::device), required("inode", &IdentityRecord::inode),
        optional("born_sec", &IdentityRecord::born_sec), optional("born_nsec", &IdentityRecord::born_nsec),
        defaulted("brought_along", &IdentityRecord::brought_along),
        defaulted("inherited", &IdentityRecord::inherited));
};
}  // namespace corv::json

namespace corv {
namespace fs = std::filesystem;

namespace {

// `flags` picks what is looked at: `AT_EMPTY_PATH` with an empty name means the open folder `dir`
// itself, 0 means the path `name`, with a link at its end followed. Both birth fields are set
// together or not at all, which `parse_identity_record` demands of a record too.
std::optional<FolderFacts> facts_of(int dir, const char* name, int flags) {
    struct statx sx {};
    if (::statx(dir, name, flags | AT_NO_AUTOMOUNT, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
    FolderFacts facts;
    facts.device = at_device(::makedev(sx.stx_dev_major, sx.stx_dev_minor));
    facts.inode = sx.stx_ino;
    // A birth time of zero is a file system's stand-in for none.
    if ((sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0)) {
        facts.born_sec = sx.stx_btime.tv_sec;
        facts.born_nsec = sx.stx_btime.tv_nsec;
    }
    return facts;
}

// What was read of one identity file, with what it was read from.
struct Read {
    dev_t file_device;
    ino_t file_inode;
    // The modification time, compared down to the nanosecond.
    timespec file_changed;
    off_t file_size;
    FolderFacts folder;
    DataIdentity identity;
};

// `mutex` guards `files`. The key is the identity file's path as spelt, so one folder reached by
// two spellings has two entries.
struct ReadCache {
    std::mutex mutex;
    std::map<std::string, Read> files;
};

ReadCache& read_cache() {
    static ReadCache cache;
    return cache;
}

// A process works in a few data folders; one that keeps reading files it
// makes and removes (a test) starts over now and then.
constexpr std::size_t kMaxCached = 64;

// Stricter than `written_for`: the device must agree even when birth times do. A mismatch here
// costs only another read of the file.
bool same_folder(const FolderFacts& a, const FolderFacts& b) {
    return a.device == b.device && a.inode == b.inode && a.born_sec == b.born_sec && a.born_nsec == b.born_nsec;
}

bool same_file(const Read& read, const struct stat& file, const FolderFacts& folder) {
    return read.file_device == file.st_dev && read.file_inode == file.st_ino &&
           read.file_changed.tv_sec == file.st_mtim.tv_sec && read.file_changed.tv_nsec == file.st_mtim.tv_nsec &&
           read.file_size == file.st_size && same_folder(read.folder, folder);
}

}  // namespace

std::optional<FolderFacts> folder_facts(int dir) { return facts_of(dir, "", AT_EMPTY_PATH); }

Result<std::optional<IdentityRecord>> read_identity_record(const fs::path& file) {
    auto text = read_file_if_exists(file);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<IdentityRecord>();
    auto record = parse_identity_record(**text, file);
    if (!record) return std::move(record).error();
    return std::optional<IdentityRecord>(std::move(*record));
}

Result<IdentityRecord> parse_identity_record(std::string_view text, const fs::path& file) {
    auto record = json::from_text<IdentityRecord>(text);
    if (!record) return CoreError::invalid_data(fmt::format("{} is no data folder identity: {}", path_text(file),
                                                            record.error().message()));
    // The JSON fields are optional one by one, but half a birth time is refused: seconds without
    // nanoseconds could not be compared in `written_for`.
    bool whole = is_hex_id(record->id) && record->born_sec.has_value() == record->born_nsec.has_value();
    for (const auto& id : record->brought_along) whole = whole && is_hex_id(id);
    for (const auto& left : record->inherited) whole = whole && is_hex_id(left.id) && !left.path.empty();
    if (!whole) return CoreError::invalid_data(fmt::format("{} is no data folder identity", path_text(file)));
    return std::move(*record);
}

std::string identity_record_text(const IdentityRecord& record) { return json::to_pretty(record); }

// For example, a record with inode 42, device 5 and a birth time still matches after the disk
// becomes device 7. Without a birth time on one side the devices decide, and 5 against 7 is no
// match.
bool written_for(const IdentityRecord& record, const FolderFacts& facts) {
    if (record.inode != facts.inode) return false;
    if (record.born_sec && facts.born_sec) return *record.born_sec == *facts.born_sec && record.born_nsec == facts.born_nsec;
    return record.device == facts.device;
}

DataIdentity identity_of(IdentityRecord record) {
    return {std::move(record.id), std::move(record.brought_along), std::move(record.inherited)};
}

// "/srv/data/" becomes "/srv/data", while "/" has no relative part and stays as it is. If the
// absolute path cannot be made, the path is only folded and may stay relative.
fs::path spelt_path(const fs::path& folder) {
    std::error_code ec;
    fs::path normal = fs::absolute(folder, ec).lexically_normal();
    if (ec) normal = folder.lexically_normal();
    if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// "/d/a/b" is tried as "/d/a/b", "/d/a", "/d" and "/", and the first match wins. `lstat` keeps a
// link named like the identity file from counting as one.
std::optional<FoundDataFolder> data_folder_of(const fs::path& folder) {
    for (fs::path at = spelt_path(folder);; at = at.parent_path()) {
        const fs::path file = data_identity_path(at);
        struct stat file_st {};
        // Only a file written for this very folder makes it a data folder:
        // one a game or a pack put in a game folder, or a copy's before its
        // first start gave it its own, is passed over.
        if (::lstat(file.c_str(), &file_st) == 0 && S_ISREG(file_st.st_mode)) {
            if (auto facts = facts_of(AT_FDCWD, at.c_str(), 0)) {
                auto& cache = read_cache();
                {
                    // The lock covers only the lookup; the file is read without it, so a slow disk
                    // does not hold up other threads. Two threads may then read the same file, and
                    // the later insert replaces the earlier.
                    std::lock_guard guard(cache.mutex);
                    if (auto it = cache.files.find(file.native());
                        it != cache.files.end() && same_file(it->second, file_st, *facts))
                        return FoundDataFolder{at, it->second.identity};
                }
                if (auto record = read_identity_record(file); record && *record && written_for(**record, *facts)) {
                    DataIdentity identity = identity_of(std::move(**record));
                    std::lock_guard guard(cache.mutex);
                    if (cache.files.size() >= kMaxCached) cache.files.clear();
                    // The file's state stored here was taken before the read. If the file is
                    // rewritten in between, the next `lstat` should differ from it and lead to a
                    // new read.
                    cache.files.insert_or_assign(file.native(), Read{file_st.st_dev, file_st.st_ino, file_st.st_mtim,
                                                                     file_st.st_size, *facts, identity});
                    return FoundDataFolder{at, std::move(identity)};
                }
            }
        }
        // The parent of "/" is "/" itself, and a relative path ends up empty; either one ends the
        // walk.
        if (at == at.parent_path() || at.empty()) return std::nullopt;
    }
}

}  // namespace corv
