/*
 * Keeps one record per mode of the installed game version and the time played, and derives the
 * mode's install state from it. The plain read and write take no lock. Recording an install and
 * adding play time each wrap them in a read, change and write cycle under one mutex per record
 * path, so neither loses the other's fields; those mutexes order threads of this process only. A
 * missing or corrupt record travels as an empty optional, separate from errors, and callers turn
 * it into zero play time or "not installed".
 */
#include "core/instance/record.hpp"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/fs/atomic.hpp"
#include "core/fs/tree.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/system/system.hpp"

namespace corv {
namespace {

constexpr std::string_view kTarget = "corv_core::instance";

Status check_mode_id(std::string_view mode_id) { return check_plain_name("mode id", mode_id); }

// The record's read-modify-writes of one mode, one at a time: a game that
// ends while an update of its mode records the install must not lose its
// minutes to the update's rewrite, nor the update its version to the game's.
std::unique_lock<std::mutex> lock_record(const std::filesystem::path& data_root, std::string_view mode_id) {
    static std::mutex map_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
    std::shared_ptr<std::mutex> lock;
    {
        // Guards the lookup alone and is released before the wait on the mode's own mutex, so a
        // slow write for one mode does not hold up the others.
        std::lock_guard guard(map_mutex);
        auto& entry = locks[instance_record_path(data_root, mode_id).string()];
        if (!entry) entry = std::make_shared<std::mutex>();
        lock = entry;
    }
    // The map keeps the mutex alive for the life of the process.
    return std::unique_lock<std::mutex>(*lock);
}

}  // namespace

Result<std::optional<InstanceRecord>> read_instance_record(const std::filesystem::path& data_root,
                                                           std::string_view mode_id) {
    CORV_TRY(check_mode_id(mode_id));
    auto path = instance_record_path(data_root, mode_id);
    auto bytes = read_file_if_exists(path);
    if (!bytes) {
        if (!bytes.error().is(CoreError::Kind::InvalidData)) return std::move(bytes).error();
        // Not a file the next install could write over: moved out of its way.
        CORV_TRY(set_aside_broken(path, bytes.error().text()));
        return std::optional<InstanceRecord>();
    }
    if (!bytes->has_value()) return std::optional<InstanceRecord>();
    InstanceRecord record;
    if (auto err = json::read_text(**bytes, record)) {
        log::warn(kTarget, "instance record is corrupt, treating the mode as not installed",
                  {{"path", path_text(path)}, {"error", err->text()}});
        // The corrupt file stays where it is; the next successful write replaces it.
        return std::optional<InstanceRecord>();
    }
    return std::optional<InstanceRecord>(std::move(record));
}

Status write_instance_record(const std::filesystem::path& data_root, std::string_view mode_id,
                             const InstanceRecord& record) {
    CORV_TRY(check_mode_id(mode_id));
    return write_atomic(instance_record_path(data_root, mode_id), json::to_pretty(record), false);
}

Status mark_installed(const std::filesystem::path& data_root, std::string_view mode_id, std::string_view version,
                      const VouchFor& vouch, std::optional<std::string> version_sha1) {
    CORV_TRY(check_mode_id(mode_id));
    // Held until return, so it spans the read, `vouch` and the write. The mutex is not recursive:
    // `vouch` must not call back into an operation that locks the same mode's record.
    auto held = lock_record(data_root, mode_id);
    auto old = read_instance_record(data_root, mode_id);
    if (!old) return std::move(old).error();
    InstanceRecord record{std::string(version), now_ms(), 0, std::move(version_sha1)};
    if (*old) {
        record.playtimeMs = (*old)->playtimeMs;
        // Keeping the old time is what lets a repeated check of the same version compare equal
        // below; with the fresh time every check would differ.
        if ((*old)->minecraft == version) record.installedAtMs = (*old)->installedAtMs;
    }
    // The SHA-1 counts too: passing none over a record that has one makes them differ, and the
    // rewrite drops it.
    const bool written = !*old || **old != record;
    // A failure here returns before the write, so the old record stands.
    if (vouch) CORV_TRY(vouch(written));
    if (!written) return {};
    return write_instance_record(data_root, mode_id, record);
}

Result<std::uint64_t> add_playtime(const std::filesystem::path& data_root, std::string_view mode_id,
                                   std::uint64_t ms) {
    CORV_TRY(check_mode_id(mode_id));
    auto held = lock_record(data_root, mode_id);
    auto old = read_instance_record(data_root, mode_id);
    if (!old) return std::move(old).error();
    if (!old->has_value()) return std::uint64_t{0};
    InstanceRecord record = std::move(**old);
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The subtraction cannot wrap, unlike testing the sum. With a total of kMax - 5, adding 5
    // gives exactly kMax, while adding 10 is more than the 5 left and is capped at kMax.
    record.playtimeMs = ms > kMax - record.playtimeMs ? kMax : record.playtimeMs + ms;
    CORV_TRY(write_instance_record(data_root, mode_id, record));
    return record.playtimeMs;
}

Status remove_instance(const std::filesystem::path& data_root, std::string_view mode_id) {
    CORV_TRY(check_mode_id(mode_id));
    const auto dir = instance_dir(data_root, mode_id);
    auto left = remove_tree(dir);
    if (left.empty()) return {};
    // Only the first failure is reported, against the instance folder.
    return io_error_at(dir, left.front().error);
}

Result<std::uint64_t> read_playtime(const std::filesystem::path& data_root, std::string_view mode_id) {
    auto record = read_instance_record(data_root, mode_id);
    if (!record) return std::move(record).error();
    return record->has_value() ? (*record)->playtimeMs : std::uint64_t{0};
}

Result<InstallStatus> instance_install_status(const std::filesystem::path& data_root, const modes::GameMode& mode) {
    auto record = read_instance_record(data_root, mode.id);
    if (!record) return std::move(record).error();
    if (!record->has_value()) return InstallStatus{};
    const InstanceRecord& r = **record;
    if (r.minecraft != mode.minecraft) return InstallStatus{InstallStatus::State::UpdateAvailable, r.minecraft};
    // A version that cannot be a folder name was never installed.
    if (!is_plain_name(mode.minecraft)) return InstallStatus{};
    std::error_code ec;
    // With `ec` passed, a failed lookup gives false instead of throwing, so an unreachable jar
    // reads as not installed.
    bool jar = std::filesystem::is_regular_file(client_jar_path(data_root, mode.minecraft), ec);
    return InstallStatus{jar ? InstallStatus::State::Ready : InstallStatus::State::NotInstalled, {}};
}

}  // namespace corv
