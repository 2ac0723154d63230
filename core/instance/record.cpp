#include "core/instance/record.hpp"

#include <system_error>

#include "core/fs/atomic.hpp"
#include "core/json/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace corv {
namespace {

constexpr std::string_view kTarget = "corv_core::instance";

// The client jar of a game version: versions/<id>/<id>.jar in the shared folder.
std::filesystem::path client_jar_path(const std::filesystem::path& data_root, const std::string& version) {
    return shared_versions_dir(data_root) / version / (version + ".jar");
}

}  // namespace

std::filesystem::path instance_record_path(const std::filesystem::path& data_root, std::string_view mode_id) {
    return instance_dir(data_root, mode_id) / "instance.json";
}

Result<std::optional<InstanceRecord>> read_instance_record(const std::filesystem::path& data_root,
                                                           std::string_view mode_id) {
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
        return std::optional<InstanceRecord>();
    }
    return std::optional<InstanceRecord>(std::move(record));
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
    std::error_code ec;
    bool jar = std::filesystem::is_regular_file(client_jar_path(data_root, mode.minecraft), ec);
    return InstallStatus{jar ? InstallStatus::State::Ready : InstallStatus::State::NotInstalled, {}};
}

std::string install_status_json(const InstallStatus& status) {
    json::Writer w;
    w.begin_object();
    w.key("state");
    switch (status.state) {
        case InstallStatus::State::NotInstalled: w.string("notInstalled"); break;
        case InstallStatus::State::UpdateAvailable:
            w.string("updateAvailable");
            w.key("installed");
            w.string(status.installed);
            break;
        case InstallStatus::State::Ready: w.string("ready"); break;
    }
    w.end_object();
    return w.take();
}

}  // namespace corv
