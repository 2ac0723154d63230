#include "core/fs/data_identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_name.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv {

namespace {

// The identity file as it stands on disk: the identity and the folder it
// was written for.
struct IdentityRecord {
    std::string id;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::vector<std::string> brought_along;
};

}  // namespace

namespace json {
template <>
struct Record<IdentityRecord> {
    static constexpr std::string_view name = "IdentityRecord";
    static constexpr auto fields = std::make_tuple(required("id", &IdentityRecord::id),
                                                   required("device", &IdentityRecord::device),
                                                   required("inode", &IdentityRecord::inode),
                                                   defaulted("brought_along", &IdentityRecord::brought_along));
};
}  // namespace json

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::fs";

bool is_identity_text(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The record in the file, or none when there is no file; `InvalidData` when
// what stands there is not one.
Result<std::optional<IdentityRecord>> read_record(const fs::path& file) {
    auto text = read_file_if_exists(file);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<IdentityRecord>();
    auto record = json::from_text<IdentityRecord>(**text);
    if (!record) return std::move(record).error();
    bool whole = is_identity_text(record->id) && record->brought_along.size() <= kMaxBroughtAlong;
    for (const auto& id : record->brought_along) whole = whole && is_identity_text(id);
    if (!whole) return CoreError::invalid_data(fmt::format("{} is no data folder identity", path_text(file)));
    return std::optional<IdentityRecord>(std::move(*record));
}

bool written_for(const IdentityRecord& record, const struct stat& folder) {
    return record.device == static_cast<std::uint64_t>(folder.st_dev) &&
           record.inode == static_cast<std::uint64_t>(folder.st_ino);
}

DataIdentity identity_of(IdentityRecord record) { return {std::move(record.id), std::move(record.brought_along)}; }

int lock_waiting(int fd, int how) {
    while (::flock(fd, how) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// A path as given: absolute, folded, no trailing separator.
fs::path spelt(const fs::path& folder) {
    std::error_code ec;
    fs::path normal = fs::absolute(folder, ec).lexically_normal();
    if (ec) normal = folder.lexically_normal();
    if (normal.filename().empty() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// What was read of one identity file, with what it was read from.
struct Read {
    dev_t file_device;
    ino_t file_inode;
    timespec file_changed;
    off_t file_size;
    dev_t folder_device;
    ino_t folder_inode;
    DataIdentity identity;
};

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

bool same_file(const Read& read, const struct stat& file, const struct stat& folder) {
    return read.file_device == file.st_dev && read.file_inode == file.st_ino &&
           read.file_changed.tv_sec == file.st_mtim.tv_sec && read.file_changed.tv_nsec == file.st_mtim.tv_nsec &&
           read.file_size == file.st_size && read.folder_device == folder.st_dev && read.folder_inode == folder.st_ino;
}

}  // namespace

Result<DataIdentity> data_folder_identity(const fs::path& root) {
    // The data folder may be a link the player made: its real folder is the
    // one the identity is written for.
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return io_error_at_errno(root, errno);
    if (int err = lock_waiting(dir.get(), LOCK_EX); err != 0) return io_error_at_errno(root, err);
    struct stat here {};
    if (::fstat(dir.get(), &here) != 0) return io_error_at_errno(root, errno);
    const fs::path file = data_identity_path(root);

    DataIdentity fresh;
    auto record = read_record(file);
    if (record && *record) {
        if (written_for(**record, here)) return identity_of(std::move(**record));
        // A copy, or a move to another disk: what it brought along is its
        // own too, in its own real folders.
        fresh.brought_along = std::move((*record)->brought_along);
        fresh.brought_along.push_back(std::move((*record)->id));
        if (fresh.brought_along.size() > kMaxBroughtAlong)
            fresh.brought_along.erase(fresh.brought_along.begin(),
                                      fresh.brought_along.end() - static_cast<std::ptrdiff_t>(kMaxBroughtAlong));
    } else if (!record) {
        if (record.error().kind() != CoreError::Kind::InvalidData) return std::move(record).error();
        auto aside = move_aside(file, false);
        if (!aside) return std::move(aside).error();
        log::warn(kLog, "a data folder's identity file could not be read; it is kept aside and a new one written",
                  {{"path", path_text(*aside)}, {"error", record.error().message()}});
    }
    fresh.id = random_hex_id();

    const IdentityRecord written{fresh.id, static_cast<std::uint64_t>(here.st_dev),
                                 static_cast<std::uint64_t>(here.st_ino), fresh.brought_along};
    const std::string leaf = file.filename().native();
    // Named for the new identity: a name made by a look for the data folder
    // would read this very file.
    auto temp = TempEntry::create_in(dir.get(), leaf, file, 0666, &fresh);
    if (!temp) return std::move(temp).error();
    CORV_TRY(write_all(temp->fd(), json::to_pretty(written), temp->path()));
    if (::fsync(temp->fd()) != 0) return io_error_at_errno(temp->path(), errno);
    CORV_TRY(temp->commit());
    if (::fsync(dir.get()) != 0) return io_error_at_errno(root, errno);
    return fresh;
}

std::optional<FoundDataFolder> data_folder_of(const fs::path& folder) {
    for (fs::path at = spelt(folder);; at = at.parent_path()) {
        const fs::path file = data_identity_path(at);
        struct stat file_st {};
        struct stat folder_st {};
        // Only a file written for this very folder makes it a data folder:
        // one a game or a pack put in a game folder, or a copy's before its
        // first start gave it its own, is passed over.
        if (::lstat(file.c_str(), &file_st) == 0 && S_ISREG(file_st.st_mode) && ::stat(at.c_str(), &folder_st) == 0) {
            auto& cache = read_cache();
            {
                std::lock_guard guard(cache.mutex);
                if (auto it = cache.files.find(file.native());
                    it != cache.files.end() && same_file(it->second, file_st, folder_st))
                    return FoundDataFolder{at, it->second.identity};
            }
            if (auto record = read_record(file); record && *record && written_for(**record, folder_st)) {
                DataIdentity identity = identity_of(std::move(**record));
                std::lock_guard guard(cache.mutex);
                if (cache.files.size() >= kMaxCached) cache.files.clear();
                cache.files.insert_or_assign(file.native(), Read{file_st.st_dev, file_st.st_ino, file_st.st_mtim,
                                                                 file_st.st_size, folder_st.st_dev, folder_st.st_ino,
                                                                 identity});
                return FoundDataFolder{at, std::move(identity)};
            }
        }
        if (at == at.parent_path() || at.empty()) return std::nullopt;
    }
}

}  // namespace corv
