#include "core/fs/identity_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/data_file.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/identity_record.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_name.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_core::fs";
// The folder of the stores other data folders may share: the only place a
// link is followed to find this data folder's leftovers of the release
// before identities.
constexpr std::string_view kSharedStores = "shared";
// Deeper than any tree the launcher writes; bounds the open folders.
constexpr int kMaxDepth = 64;
// A link followed no deeper than "shared/<store>/<folder>".
constexpr int kMaxLinkedDepth = 3;
constexpr std::size_t kMarkDigits = 8;

// The 32-hex-digit words of a text that no longer reads as an identity file:
// the identities it named, as far as they can still be read.
std::vector<std::string> ids_in_text(std::string_view text) {
    std::vector<std::string> ids;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!hex(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && hex(text[end])) ++end;
        if (end - i == 32) {
            std::string id(text.substr(i, 32));
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
        }
        i = end;
    }
    return ids;
}

// What counts as this data folder's among the leftovers found as it takes
// its identity.
struct Taking {
    std::string own_mark;
    std::set<std::string, std::less<>> brought_marks;
    fs::path real_root;   // every link at and above the data folder resolved
    fs::path spelt_root;  // as it is given
    std::vector<InheritedLeftover> found;
    bool full = false;
};

std::string path_mark(const fs::path& root, const std::string& relative) {
    const fs::path folder = relative.empty() ? root : root / relative;
    return sha1_hex(folder.native()).substr(0, kMarkDigits);
}

bool counts(const Taking& taking, std::string_view id, const std::string& relative, bool through_link) {
    if (auto mark = mark_in(id)) return !through_link && taking.brought_marks.contains(*mark);
    // No identity's mark: this data folder's own mark of the release before
    // identities counts wherever it lies; any other only in its own real
    // folders, where nothing but this data folder and its originals wrote.
    const auto start = id.substr(0, kMarkDigits);
    if (start == path_mark(taking.real_root, relative) || start == path_mark(taking.spelt_root, relative)) return true;
    return !through_link;
}

void take_from(int dir, const std::string& relative, bool through_link, int depth, Taking& taking) {
    UniqueFd listing = open_folder_at(dir, ".");
    if (listing.get() < 0) return;
    DIR* d = ::fdopendir(listing.get());
    if (!d) return;
    (void)listing.release();
    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(d);
    for (const auto& entry : entries) {
        const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
        struct stat st {};
        if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (auto id = leftover_id(entry.name)) {
            if (!taking.own_mark.empty() && mark_in(*id) == std::optional<std::string_view>(taking.own_mark)) continue;
            if (!counts(taking, *id, relative, through_link)) continue;
            if (taking.found.size() >= kMaxInherited) {
                taking.full = true;
                return;
            }
            taking.found.push_back({path, std::string(*id), static_cast<std::uint64_t>(st.st_ino)});
            continue;  // what a leftover folder holds goes with it
        }
        if (depth >= kMaxDepth) continue;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub = open_folder_at(dir, entry.name.c_str(), FolderLink::Refuse);
            if (sub.get() >= 0) take_from(sub.get(), path, through_link, depth + 1, taking);
        } else if (S_ISLNK(st.st_mode) && !through_link && depth < kMaxLinkedDepth &&
                   (path == kSharedStores || path.starts_with(std::string(kSharedStores) + "/"))) {
            // A store the player linked elsewhere: only this data folder's
            // own marks of the release before count there.
            UniqueFd sub = open_folder_at(dir, entry.name.c_str(), FolderLink::Follow);
            if (sub.get() >= 0) take_from(sub.get(), path, true, depth + 1, taking);
        }
    }
}

// The leftovers of `root` (open as `dir`) that the data folder taking the
// identity `id`, having brought along `brought`, counts as its own.
std::vector<InheritedLeftover> leftovers_taken(const fs::path& root, int dir, const std::string& id,
                                               const std::vector<std::string>& brought) {
    Taking taking;
    taking.own_mark = std::string(mark_of(id));
    for (const auto& b : brought) taking.brought_marks.emplace(mark_of(b));
    taking.spelt_root = spelt_path(root);
    std::error_code ec;
    taking.real_root = fs::canonical(taking.spelt_root, ec);
    if (ec) taking.real_root = taking.spelt_root;
    take_from(dir, "", false, 0, taking);
    if (taking.full)
        log::warn(kLog, "a data folder holds more leftovers than it records; the others stay",
                  {{"path", path_text(root)}, {"recorded", std::to_string(kMaxInherited)}});
    if (!taking.found.empty())
        log::info(kLog, "a data folder's earlier leftovers are recorded as its own",
                  {{"path", path_text(root)}, {"count", std::to_string(taking.found.size())}});
    return std::move(taking.found);
}

// Drops the recorded leftovers that no longer stand at their path as the
// same entry; whether any went.
bool drop_gone(const fs::path& root, std::vector<InheritedLeftover>& inherited) {
    const auto before = inherited.size();
    std::erase_if(inherited, [&](const InheritedLeftover& left) {
        struct stat st {};
        return ::lstat((root / left.path).c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != left.inode;
    });
    return inherited.size() != before;
}

void describe(IdentityRecord& record, const FolderFacts& facts) {
    record.format = kIdentityFormat;
    record.device = facts.device;
    record.inode = facts.inode;
    record.born_sec = facts.born_sec;
    record.born_nsec = facts.born_nsec;
}

Status write_record(const fs::path& root, int dir, const IdentityRecord& record) {
    const fs::path file = data_identity_path(root);
    const std::string leaf = file.filename().native();
    auto temp = TempEntry::create_in(dir, leaf, file, 0666);
    if (!temp) return std::move(temp).error();
    CORV_TRY(write_all(temp->fd(), identity_record_text(record), temp->path()));
    if (::fsync(temp->fd()) != 0) return io_error_at_errno(temp->path(), errno);
    CORV_TRY(temp->commit());
    if (::fsync(dir) != 0) return io_error_at_errno(root, errno);
    return {};
}

}  // namespace

Result<DataIdentity> data_folder_identity(const fs::path& root) {
    // The data folder may be a link the player made: its real folder is the
    // one the identity is written for.
    UniqueFd dir = open_folder(root);
    if (dir.get() < 0) return io_error_at_errno(root, errno);
    if (int err = lock_blocking(dir.get(), LOCK_EX); err != 0) return io_error_at_errno(root, err);
    auto facts = folder_facts(dir.get());
    if (!facts) return io_error_at_errno(root, errno);
    const fs::path file = data_identity_path(root);

    // A write of the file that a kill cut short: the data folder itself is
    // this folder's alone, whatever identity the name was made for.
    const std::string leaf = file.filename().native();
    sweep_temporaries_of(root, {&leaf, 1}, LeftoverRule::every());

    auto text = read_file_if_exists(file);
    Result<std::optional<IdentityRecord>> record = std::optional<IdentityRecord>();
    if (!text) {
        record = text.error();
    } else if (*text) {
        if (auto parsed = parse_identity_record(**text, file))
            record = std::optional<IdentityRecord>(std::move(*parsed));
        else
            record = std::move(parsed).error();
    }

    if (record && *record && written_for(**record, *facts)) {
        IdentityRecord kept = std::move(**record);
        if (kept.format >= kIdentityFormat) {
            const bool renewed = kept.device != facts->device || (!kept.born_sec && facts->born_sec);
            if (!drop_gone(root, kept.inherited) && !renewed) return identity_of(std::move(kept));
        } else {
            // Written by the release before recorded leftovers, whose rule
            // counted in its own real folders what it brought along and what
            // carries no mark: those are recorded now.
            kept.inherited = leftovers_taken(root, dir.get(), kept.id, kept.brought_along);
        }
        describe(kept, *facts);
        CORV_TRY(write_record(root, dir.get(), kept));
        return identity_of(std::move(kept));
    }

    IdentityRecord fresh;
    if (record && *record) {
        // A copy, or a move to another disk.
        fresh.brought_along = std::move((*record)->brought_along);
        fresh.brought_along.push_back(std::move((*record)->id));
    } else if (!record) {
        if (record.error().kind() != CoreError::Kind::InvalidData) return std::move(record).error();
        if (text && *text) fresh.brought_along = ids_in_text(**text);
        auto aside = move_aside(file, false);
        if (!aside) return std::move(aside).error();
        log::warn(kLog, "a data folder's identity file could not be read; it is kept aside and a new one written",
                  {{"path", path_text(*aside)}, {"error", record.error().message()}});
    }
    fresh.id = random_hex_id();
    fresh.inherited = leftovers_taken(root, dir.get(), fresh.id, fresh.brought_along);
    describe(fresh, *facts);
    CORV_TRY(write_record(root, dir.get(), fresh));
    return identity_of(std::move(fresh));
}

Status create_data_folder(const fs::path& root) {
    CORV_TRY(create_data_dir(root));
    // Without its identity the data folder still works: what it names then
    // carries no mark, and nothing of its leftovers is removed.
    if (auto identity = data_folder_identity(root); !identity)
        log::warn(kLog, "the data folder's identity could not be written; its leftovers stay",
                  {{"path", path_text(data_identity_path(root))}, {"error", identity.error().message()}});
    return {};
}

}  // namespace corv
