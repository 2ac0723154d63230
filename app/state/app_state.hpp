// The one record of shared, mutable application state, built once at start-up
// and reached by every command, window handler and background task for the
// life of the process. Each field that changes has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state/game_slot.hpp"
#include "app/state/locked.hpp"
#include "core/accounts/accounts.hpp"
#include "core/accounts/microsoft_login.hpp"
#include "core/config/settings.hpp"
#include "core/modes/art.hpp"
#include "core/modes/catalog.hpp"
#include "core/presence/channel.hpp"
#include "core/result.hpp"
#include "core/system/system.hpp"

namespace corv {
// The core context: data folder, HTTP client, endpoint sets, secret store,
// instance locks, install cancellation token.
class Launcher;
}  // namespace corv

namespace corv::app {

// Builds the core context for a data folder (`open_launcher` in the program;
// tests hand in one that needs no keyring).
using LauncherFactory = std::function<Result<std::shared_ptr<Launcher>>(const std::filesystem::path& data_root)>;

using Instant = std::chrono::steady_clock::time_point;

struct AppState {
private:
    // Owns the core context; first, so that `launcher` is bound to it.
    const std::shared_ptr<Launcher> core_;

public:
    // `launcher` must not be null.
    AppState(std::shared_ptr<Launcher> launcher, modes::ModesCatalog modes,
             modes::ArtCache art, std::shared_ptr<presence::PresenceChannel> presence,
             accounts::AccountStore accounts, SettingsStore settings, MemoryBudget memory);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    Launcher& launcher;  // the core context, there for the life of the state
    modes::ModesCatalog modes;
    modes::ArtCache art;  // the art cache folder, the launcher-site base, the download lock
    const std::shared_ptr<presence::PresenceChannel> presence;
    Locked<accounts::AccountStore> accounts;
    Locked<SettingsStore> settings;
    GameSlotCell game;
    // The Microsoft sign-in in progress. A slot that guards itself: cancelling
    // it is not a change of the state, and the main thread may do it.
    mutable accounts::LoginSlot login;
    Locked<std::optional<Instant>> last_update_pass;
    std::atomic<bool> update_running{false};
    Locked<std::optional<Instant>> last_modes_refresh;
    std::atomic<bool> modes_refreshing{false};
    const MemoryBudget memory;

    // Mode list access, under the catalogue's read lock only.
    std::optional<modes::GameMode> find_mode(std::string_view id) const;
    std::vector<modes::GameMode> list_modes() const;
    modes::ModesState read_modes() const;
};

// Sweeps the temporaries nobody holds from the data folder's root and the
// modes cache, opens the accounts and the settings, tells the presence channel the stored
// `discordPresence`, chooses the modes manifest (cache or built-in copy),
// sets up the art cache on the manifest's site, computes the memory budget
// and builds the core context, in that order. The first error stops it and
// nothing built survives.
Result<std::shared_ptr<AppState>> build_app_state(const std::filesystem::path& data_root,
                                                   std::shared_ptr<presence::PresenceChannel> presence,
                                                   const LauncherFactory& open_launcher);

}  // namespace corv::app
