/*
 * Loads, checks and saves the launcher settings, and works out how much memory one mode gets.
 * Loading is lenient: load_settings repairs memory values that are out of range and goes on.
 * Saving is strict: save_settings refuses such values through validate_settings. A loaded store
 * also carries whether its file may be replaced, and save_settings looks at that before it writes.
 */
#include "core/config/settings.hpp"

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/log.hpp"

namespace corv {
namespace {

constexpr std::string_view kTarget = "corv_core::config";

// Both ends belong to the range: 1024 and 32768 pass, 1023 and 32769 do not.
bool in_range(std::uint32_t v) { return v >= kMinMemoryMb && v <= kMaxMemoryMb; }

// Files written before `memoryAuto` existed: the key decides when present;
// otherwise the automatic mode is on only for the untouched default memory.
bool has_memory_auto_key(const std::optional<std::string>& bytes) {
    if (!bytes) return false;
    auto parsed = json::parse(*bytes);
    // Text that does not parse, or whose root is not an object, counts as having no key.
    if (auto* v = std::get_if<json::Value>(&parsed)) return v->is_object() && v->find("memoryAuto") != nullptr;
    return false;
}

}  // namespace

Status check_memory_range(std::uint32_t value, std::string_view name) {
    if (in_range(value)) return {};
    return CoreError::invalid_data(fmt::format("{} must be between {} and {}", name, kMinMemoryMb, kMaxMemoryMb));
}

Status validate_settings(const Settings& s) {
    CORV_TRY(check_memory_range(s.maxMemoryMb, "maxMemoryMb"));
    for (const auto& [id, mode] : s.perMode) {
        if (mode.maxMemoryMb) CORV_TRY(check_memory_range(*mode.maxMemoryMb, fmt::format("perMode.{}.maxMemoryMb", id)));
    }
    return {};
}

Result<SettingsStore> load_settings(const std::filesystem::path& config_json) {
    auto loaded = load_json_or_default<Settings>(config_json);
    if (!loaded) return std::move(loaded).error();
    Settings s = std::move(loaded->value);
    // A file set aside or never there has no key to find.
    if (!has_memory_auto_key(loaded->bytes)) s.memoryAuto = s.maxMemoryMb == kDefaultMemoryMb;

    std::vector<std::string> repaired;
    // The repair must come after the memoryAuto choice above: a file without the key and with 512
    // gets the automatic mode off and then 4096. Repaired first, it would pass for untouched and
    // turn the mode on.
    if (!in_range(s.maxMemoryMb)) {
        s.maxMemoryMb = kDefaultMemoryMb;
        repaired.emplace_back("maxMemoryMb");
    }
    for (auto& [id, mode] : s.perMode) {
        if (mode.maxMemoryMb && !in_range(*mode.maxMemoryMb)) {
            // Cleared rather than set to the default, so that the mode follows the general memory
            // choice again.
            mode.maxMemoryMb.reset();
            repaired.push_back(fmt::format("perMode.{}.maxMemoryMb", id));
        }
    }
    // The repairs are made in the returned store; this function does not write them back to the
    // file.
    if (!repaired.empty()) {
        log::warn(kTarget, fmt::format("{}: {} out of range, back to default", path_text(config_json),
                                       fmt::join(repaired, ", ")));
    }
    return SettingsStore{config_json, std::move(s), std::move(loaded->writable)};
}

Status save_settings(SettingsStore& store, const Settings& next) {
    CORV_TRY(validate_settings(next));
    if (!store.writable) return store.writable.error();
    CORV_TRY(write_atomic(store.path, serialize_settings_file(next), false));
    store.settings = next;
    return {};
}

std::uint32_t mode_memory_mb(const Settings& s, std::string_view mode_id, std::uint32_t recommended_mb,
                             const MemoryBudget& budget) {
    // A mode's own value beats both the automatic and the general one. The clamp to the budget
    // comes last, so it applies to whichever was chosen.
    std::uint32_t mb = s.memoryAuto ? recommended_mb : s.maxMemoryMb;
    if (auto it = s.perMode.find(std::string(mode_id)); it != s.perMode.end() && it->second.maxMemoryMb)
        mb = *it->second.maxMemoryMb;
    return clamp_memory_mb(budget, mb);
}

std::string serialize_settings_file(const Settings& s) { return json::to_pretty(s); }

Result<Settings> settings_from_value(const json::Value& v) { return json::from_value<Settings>(v); }

}  // namespace corv
