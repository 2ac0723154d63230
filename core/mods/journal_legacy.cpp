/*
 * Turns what an older sync left behind into a `SyncJournal`, by two separate routes. One starts
 * from the pending marker and builds a fresh journal holding at most removals. The other parses
 * the old journal text a second time, for the two lists whose meaning changed, and rewrites a
 * journal the caller has already filled. Both consult the mode's lock to tell listed files from
 * the rest.
 */
#include "core/mods/journal_legacy.hpp"

#include <set>
#include <string>
#include <vector>

#include "core/fs/atomic.hpp"
#include "core/mods/files.hpp"
#include "core/paths.hpp"

namespace corv::mods {
namespace {

// The lists of a journal an earlier build wrote (schema 1) that read
// otherwise: the player's bytes it set aside, and its removals, each made
// only while the path held the digest named.
struct EarlierJournalFile {
    std::string path;
    std::string sha1;
};
struct EarlierJournal {
    std::vector<EarlierJournalFile> setAside;
    std::vector<EarlierJournalFile> removals;
};

}  // namespace
}  // namespace corv::mods

namespace corv::json {

template <>
struct Record<mods::EarlierJournalFile> {
    static constexpr std::string_view name = "EarlierJournalFile";
    static constexpr auto fields = std::make_tuple(required("path", &mods::EarlierJournalFile::path),
                                                   required("sha1", &mods::EarlierJournalFile::sha1));
};

template <>
struct Record<mods::EarlierJournal> {
    static constexpr std::string_view name = "EarlierJournal";
    // Either list may be absent from the text, but an entry present in one needs both its path and
    // its digest.
    static constexpr auto fields = std::make_tuple(defaulted("setAside", &mods::EarlierJournal::setAside),
                                                   defaulted("removals", &mods::EarlierJournal::removals));
};

}  // namespace corv::json

namespace corv::mods {
namespace fs = std::filesystem;

std::optional<SyncJournal> earlier_build_record(const fs::path& data_root, std::string_view mode_id) {
    auto bytes = read_file_if_exists(mods_pending_path(data_root, mode_id));
    // A marker that exists but fails to read passes this test and yields the empty journal below,
    // not `nullopt`.
    if (bytes && (!bytes->has_value() || (*bytes)->empty())) return std::nullopt;
    SyncJournal journal;
    ModsLock record;
    if (!bytes || json::read_text(**bytes, record) || !check_lock_paths(record)) return journal;
    std::set<std::string> locked;
    if (auto lock = read_mods_lock(mods_lock_path(data_root, mode_id)); lock && *lock)
        for (const auto& f : (*lock)->files) locked.insert(f.path);
    // If the record names a.jar and b.jar and the lock names a.jar, only b.jar becomes a removal.
    for (auto& f : record.files)
        if (!locked.contains(f.path)) journal.removals.push_back(JournalRemoval{std::move(f.path), std::move(f.sha1)});
    return journal;
}

Status read_earlier_journal(std::string_view text, const fs::path& data_root, std::string_view mode_id,
                            SyncJournal& journal) {
    EarlierJournal earlier;
    // Returning here leaves `journal` as the caller passed it, since nothing has been changed yet.
    if (auto err = json::read_text(text, earlier))
        return CoreError::invalid_data(parse_problem(mods_journal_path(data_root, mode_id), *err));
    journal.removals.clear();
    journal.earlierCopies.clear();
    auto lock = read_mods_lock(mods_lock_path(data_root, mode_id));
    // A lock that is missing, unreadable or fails its path check is passed on as no lock.
    const Owned owned(lock && *lock && check_lock_paths(**lock) ? *lock : std::optional<ModsLock>{});
    for (auto& a : earlier.setAside) journal.removals.push_back(JournalRemoval{std::move(a.path), std::nullopt, true});
    for (auto& r : earlier.removals) {
        // Looked up before the next statement moves `r.path` away.
        const bool tracked = owned.tracked(r.path).has_value();
        journal.removals.push_back(JournalRemoval{std::move(r.path), std::move(r.sha1), tracked});
    }
    for (auto& m : journal.moves) {
        // A value already named is kept; `tracked` is set from the lock either way.
        if (!m.replaces) m.replaces = owned.tracked(m.to);
        m.tracked = owned.tracked(m.to).has_value();
    }
    for (auto& p : journal.placements) {
        if (!p.replaces) p.replaces = owned.tracked(p.path);
        p.tracked = owned.tracked(p.path).has_value();
    }
    journal.schema = SyncJournal{}.schema;
    return {};
}

}  // namespace corv::mods
