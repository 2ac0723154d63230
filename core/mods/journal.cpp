#include "core/mods/journal.hpp"

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/inside.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv::mods {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corv_core::mods";

// The journal lies in the instance, which the game and its mods can write:
// every path it names must be one a sync could have written.
Status check_journal_paths(const SyncJournal& journal) {
    for (const auto& m : journal.moves) {
        CORV_TRY(check_clean_path(m.from));
        CORV_TRY(check_clean_path(m.to));
    }
    for (const auto& r : journal.removals) CORV_TRY(check_clean_path(r.path));
    for (const auto& p : journal.placements) {
        CORV_TRY(check_clean_path(p.staged));
        CORV_TRY(check_clean_path(p.path));
    }
    return check_lock_paths(journal.lock);
}

Result<std::optional<SyncJournal>> read_journal(const fs::path& path) {
    auto journal = read_json_file<SyncJournal>(path);
    if (!journal || !*journal) return journal;
    CORV_TRY(check_journal_paths(**journal));
    return journal;
}

bool holds(const fs::path& root, std::string_view path, std::string_view sha1) {
    auto digest = sha1_inside(root, path);
    return digest && *digest && same_digest(**digest, sha1);
}

Status remove_staging(const fs::path& staging) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return io_error_at(staging, ec);
    return {};
}

// The journal's changes, each made only while it is still to be made, so a
// second pass after a kill ends where one pass would have.
Status apply_changes(const fs::path& instance, const fs::path& staging, const SyncJournal& journal,
                     bool verify_staged, const ApplyStep& step) {
    auto before = [&]() -> Status { return step ? step() : Status{}; };
    for (const auto& m : journal.moves) {
        if (!holds(instance, m.from, m.sha1)) continue;
        CORV_TRY(before());
        CORV_TRY(rename_inside(instance, m.from, m.to));
    }
    for (const auto& r : journal.removals) {
        // A file that changed since the check is no longer the one planned away.
        if (!holds(instance, r.path, r.sha1)) continue;
        CORV_TRY(before());
        CORV_TRY(remove_inside(instance, r.path));
    }
    for (const auto& p : journal.placements) {
        auto kind = entry_kind_inside(staging, p.staged);
        if (!kind) return std::move(kind).error();
        if (*kind != EntryKind::File) continue;  // already in place
        if (verify_staged && !holds(staging, p.staged, p.sha1)) {
            log::warn(kTarget, "a staged file no longer holds its bytes; left out", {{"path", p.path}});
            continue;
        }
        CORV_TRY(before());
        CORV_TRY(rename_between(staging, p.staged, instance, p.path));
    }
    return {};
}

Status remove_journal(const fs::path& data_root, std::string_view mode_id) {
    const fs::path path = mods_journal_path(data_root, mode_id);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return io_error_at(path, ec);
    return remove_staging(sync_staging_dir(data_root, mode_id));
}

}  // namespace

Status begin_apply(const fs::path& data_root, std::string_view mode_id, const SyncJournal& journal) {
    return write_atomic(mods_journal_path(data_root, mode_id), json::to_pretty(journal), false);
}

Status complete_apply(const fs::path& data_root, std::string_view mode_id, const SyncJournal& journal,
                      const ApplyStep& step) {
    CORV_TRY(apply_changes(instance_dir(data_root, mode_id), sync_staging_dir(data_root, mode_id), journal, false,
                           step));
    CORV_TRY(write_mods_lock(mods_lock_path(data_root, mode_id), journal.lock));
    CORV_TRY(clear_mods_pending(data_root, mode_id));
    return remove_journal(data_root, mode_id);
}

Status settle_journal(const fs::path& data_root, std::string_view mode_id) {
    auto journal = read_journal(mods_journal_path(data_root, mode_id));
    if (!journal) return std::move(journal).error();
    if (!*journal) return remove_staging(sync_staging_dir(data_root, mode_id));
    log::info(kTarget, "completing a pack update a sync began applying", {{"mode", std::string(mode_id)}});
    CORV_TRY(apply_changes(instance_dir(data_root, mode_id), sync_staging_dir(data_root, mode_id), **journal, true,
                           {}));
    CORV_TRY(write_mods_lock(mods_lock_path(data_root, mode_id), (*journal)->lock));
    // The sync that wrote the journal planned the legacy record's files away.
    if (legacy_sync_record(data_root, mode_id))
        CORV_TRY(write_atomic(mods_pending_path(data_root, mode_id), "", false));
    return remove_journal(data_root, mode_id);
}

bool sync_unsettled(const fs::path& data_root, std::string_view mode_id) {
    std::error_code ec;
    auto journal = fs::symlink_status(mods_journal_path(data_root, mode_id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return true;
    return fs::exists(journal) || legacy_sync_record(data_root, mode_id).has_value();
}

std::optional<ModsLock> legacy_sync_record(const fs::path& data_root, std::string_view mode_id) {
    const fs::path path = mods_pending_path(data_root, mode_id);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    auto bytes = read_file_if_exists(path);
    if (bytes && !bytes->has_value()) return std::nullopt;
    if (bytes && (*bytes)->empty()) return std::nullopt;
    ModsLock record;
    if (!bytes || json::read_text(**bytes, record) || !check_lock_paths(record)) return ModsLock{};
    return record;
}

}  // namespace corv::mods
