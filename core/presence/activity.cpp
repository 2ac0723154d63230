/*
 * Turns a presence state into the JSON activity that run_presence hands to Discord, or into
 * nothing when no status should appear. build_activity picks one of three shapes from the variant
 * held in the state; the two that concern a mode share activity_assets, which derives the picture
 * key from the mode's id. The functions keep no state of their own, so a later call with the same
 * input builds the same activity, and the caller relies on that to avoid sending it twice.
 */
#include "core/presence/activity.hpp"

#include <fmt/format.h>

namespace corv::presence {
namespace {

// Discord's activity type "Playing".
constexpr int kPlaying = 0;
constexpr std::string_view kDiscordInvite = "https://discord.gg/corvath";

json::Value button(std::string_view label, std::string url) {
    return json::Value(json::Value::Object{{"label", json::Value(label)}, {"url", json::Value(std::move(url))}});
}

json::Value buttons(std::string_view launcher_page) {
    return json::Value(json::Value::Array{
        button("Rejoindre le Discord", std::string(kDiscordInvite)),
        button("Télécharger le launcher", std::string(launcher_page)),
    });
}

}  // namespace

std::string activity_image_key(std::string_view mode_id) {
    std::string key(mode_id);
    for (char& c : key) {
        // Bytes other than A-Z and "-" pass through unchanged: "Sky-Wars2" becomes "sky_wars2".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == '-') c = '_';
    }
    return key;
}

json::Value activity_assets(const ActivityMode& mode) {
    return json::Value(json::Value::Object{
        {"large_image", json::Value(activity_image_key(mode.modeId))},
        {"large_text", json::Value(mode.modeName)},
        {"small_image", json::Value("logo")},
        {"small_text", json::Value("Corvath Launcher")},
    });
}

std::optional<json::Value> build_activity(const PresenceState& state, std::string_view launcher_page) {
    if (!state.enabled) return std::nullopt;
    const auto& activity = state.activity.value;
    if (std::holds_alternative<GameActivity::InLauncher>(activity)) {
        // Only this case looks at `visible`: a mode being prepared or played is shown even while
        // the window is hidden.
        if (!state.visible) return std::nullopt;
        return json::Value(json::Value::Object{
            {"assets", json::Value(json::Value::Object{{"large_image", json::Value("logo")},
                                                       {"large_text", json::Value("Corvath")}})},
            {"buttons", buttons(launcher_page)},
            {"details", json::Value("Dans le launcher")},
            {"type", json::Value(kPlaying)},
        });
    }
    if (const auto* preparing = std::get_if<GameActivity::Preparing>(&activity)) {
        return json::Value(json::Value::Object{
            {"assets", activity_assets(preparing->mode)},
            {"buttons", buttons(launcher_page)},
            {"details", json::Value(fmt::format("Installe {}", preparing->mode.modeName))},
            {"state", json::Value("Prépare la partie")},
            {"type", json::Value(kPlaying)},
        });
    }
    // Two of the three alternatives were handled above; with a fourth in the variant, std::get
    // would throw std::bad_variant_access here.
    const auto& playing = std::get<GameActivity::Playing>(activity);
    // The start time comes from the state and not from the clock, so building this activity again
    // gives an equal value.
    return json::Value(json::Value::Object{
        {"assets", activity_assets(playing.mode)},
        {"buttons", buttons(launcher_page)},
        {"details", json::Value(playing.mode.modeName)},
        {"state", json::Value(fmt::format("Sur {}", playing.mode.serverHost))},
        {"timestamps", json::Value(json::Value::Object{{"start", json::Value(playing.sinceMs)}})},
        {"type", json::Value(kPlaying)},
    });
}

}  // namespace corv::presence
