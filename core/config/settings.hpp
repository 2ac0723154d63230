// The launcher settings kept in config.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/result.hpp"
#include "core/system/system.hpp"

namespace corv {

inline constexpr std::uint32_t kMinMemoryMb = 1024;
inline constexpr std::uint32_t kMaxMemoryMb = 32768;
inline constexpr std::uint32_t kDefaultMemoryMb = 4096;

struct ModeSettings {
    std::optional<std::uint32_t> maxMemoryMb;
    friend bool operator==(const ModeSettings&, const ModeSettings&) = default;
};

struct Settings {
    bool memoryAuto = true;
    std::uint32_t maxMemoryMb = kDefaultMemoryMb;
    std::map<std::string, ModeSettings> perMode;  // ordered by the id's bytes
    std::vector<std::string> modeOrder;
    bool launchAtLogin = true;
    bool closeToTray = true;
    bool discordPresence = true;
    friend bool operator==(const Settings&, const Settings&) = default;
};

struct SettingsStore {
    std::filesystem::path path;
    Settings settings;
    Status writable;  // an error when the file could be neither read nor set aside: saves give it
};

Result<SettingsStore> load_settings(const std::filesystem::path& config_json);

// Validates, writes the file, and only then takes the new settings into the
// store: a failed write leaves the store and the file as they were. A store
// whose file could not be set aside refuses every save with that error.
Status save_settings(SettingsStore& store, const Settings& next);

Status validate_settings(const Settings& s);
Status check_memory_range(std::uint32_t value, std::string_view name);

std::uint32_t mode_memory_mb(const Settings& s, std::string_view mode_id, std::uint32_t recommended_mb,
                             const MemoryBudget& budget);

std::string serialize_settings_file(const Settings& s);
Result<Settings> settings_from_value(const json::Value& v);

}  // namespace corv

template <>
struct corv::json::Record<corv::ModeSettings> {
    static constexpr std::string_view name = "ModeSettings";
    static constexpr auto fields = std::make_tuple(optional("maxMemoryMb", &ModeSettings::maxMemoryMb));
};

template <>
struct corv::json::Record<corv::Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields = std::make_tuple(
        defaulted("memoryAuto", &Settings::memoryAuto), defaulted("maxMemoryMb", &Settings::maxMemoryMb),
        defaulted("perMode", &Settings::perMode), defaulted("modeOrder", &Settings::modeOrder),
        defaulted("launchAtLogin", &Settings::launchAtLogin), defaulted("closeToTray", &Settings::closeToTray),
        defaulted("discordPresence", &Settings::discordPresence));
};
