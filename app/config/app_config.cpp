#include "app/config/app_config.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/version.hpp"

namespace corv::app {

namespace {

constexpr AppIdentity kIdentity{
    "Corvath",
    "Corvath",
    kLauncherVersion,
    "com.corvath.launcher",
    "corv-launcher",
};

// Build settings (app/CMakeLists.txt).
constexpr std::array<std::string_view, 1> kUpdaterEndpoints{CORV_UPDATER_ENDPOINT};
constexpr std::string_view kUpdaterPubkey = CORV_UPDATER_PUBKEY;
static_assert(kUpdaterPubkey.size() == 152, "the updater key is the base64 of a minisign public-key file");

// The front-end's --bg-0, painted before the page has rendered so that showing
// the window never flashes white.
constexpr unsigned kBackground = 0x120A10FFu;

using Icon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

bool inside_rounded_square(double x, double y, double size, double radius) {
    // Distance from the square shrunk by the radius, as for a rounded rectangle.
    double dx = std::max(std::abs(x - size / 2) - (size / 2 - radius), 0.0);
    double dy = std::max(std::abs(y - size / 2) - (size / 2 - radius), 0.0);
    return dx * dx + dy * dy <= radius * radius;
}

// The launcher's mark drawn in code: an orange crescent on the dark tile of
// the launcher's background, with 4x4 supersampling for smooth edges.
Icon draw_icon() {
    constexpr int kSamples = 4;
    constexpr double kSize = kIconSize;
    constexpr std::array<double, 3> kTile{0x12, 0x0A, 0x10};
    constexpr std::array<double, 3> kMark{0xE8, 0x75, 0x2A};
    Icon icon{};
    for (int py = 0; py < kIconSize; ++py) {
        for (int px = 0; px < kIconSize; ++px) {
            int tile = 0, mark = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    double x = px + (sx + 0.5) / kSamples;
                    double y = py + (sy + 0.5) / kSamples;
                    if (!inside_rounded_square(x, y, kSize, 7.0)) continue;
                    ++tile;
                    double ox = x - 16.0, oy = y - 16.0;
                    double ix = x - 19.5, iy = y - 16.0;
                    bool in_outer = ox * ox + oy * oy <= 11.0 * 11.0;
                    bool in_inner = ix * ix + iy * iy <= 7.5 * 7.5;
                    if (in_outer && !in_inner) ++mark;
                }
            }
            std::uint8_t* p = &icon[static_cast<std::size_t>((py * kIconSize + px) * 4)];
            if (tile == 0) continue;  // transparent corner
            double m = static_cast<double>(mark) / tile;
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(std::lround(kTile[c] * (1 - m) + kMark[c] * m));
            p[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile / (kSamples * kSamples)));
        }
    }
    return icon;
}

}  // namespace

const AppIdentity& app_identity() { return kIdentity; }

AppConfig generate_context() {
    MainWindowConfig main;
    main.window.label = "main";
    main.window.url = "index.html";
    main.window.title = "Corvath";
    main.window.width = 1280;
    main.window.height = 800;
    main.window.min_width = 1024;
    main.window.min_height = 680;
    // The front-end draws its own title bar, drag region and window buttons.
    main.window.decorations = false;
    main.window.maximized = false;
    main.window.background_rgba = kBackground;
    static const Icon icon = draw_icon();
    UpdaterConfig updater{kUpdaterEndpoints, kUpdaterPubkey, "passive"};
    return AppConfig{app_identity(), std::move(main), icon, updater};
}

}  // namespace corv::app
