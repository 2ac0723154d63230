#include "app/state/app_state.hpp"

#include "core/fs/temp_sweep.hpp"
#include "core/fs/tree.hpp"
#include "core/log.hpp"
#include "core/modes/manifest.hpp"
#include "core/modes/signature.hpp"
#include "core/paths.hpp"

namespace corv::app {

AppState::AppState(std::shared_ptr<Launcher> launcher_, modes::ModesCatalog modes_,
                   modes::ArtCache art_, std::shared_ptr<presence::PresenceChannel> presence_,
                   accounts::AccountStore accounts_, SettingsStore settings_, MemoryBudget memory_)
    : core_(std::move(launcher_)),
      launcher(*core_),
      modes(std::move(modes_)),
      art(std::move(art_)),
      presence(std::move(presence_)),
      accounts(std::move(accounts_)),
      settings(std::move(settings_)),
      memory(memory_) {}

std::optional<modes::GameMode> AppState::find_mode(std::string_view id) const { return modes.find_mode(id); }
std::vector<modes::GameMode> AppState::list_modes() const { return modes.list_modes(); }
modes::ModesState AppState::read_modes() const { return modes.read_modes(); }

Result<std::shared_ptr<AppState>> build_app_state(const std::filesystem::path& data_root,
                                                   std::shared_ptr<presence::PresenceChannel> presence,
                                                   const LauncherFactory& open_launcher) {
    // What a killed run left beside the launcher's own files at the root and
    // the cached modes; one a live process is writing is held and stays.
    sweep_temporaries(data_root);
    sweep_temporaries_inside(data_root, modes_cache_path({}).parent_path().native());
    // Earlier builds staged mods updates in "staging/<mode id>" at the root;
    // a journal they left is completed from the mode's own staging folder,
    // or fetched again, so what lies there is never read again.
    if (auto left = remove_tree(data_root / "staging"); !left.empty())
        log::warn("corv_launcher_lib::state", "an earlier build's staging folder is left",
                  {{"path", path_text(left.front().path)}});
    auto accounts = accounts::accounts_open(accounts_path(data_root));
    if (!accounts) return std::move(accounts).error();

    auto settings = load_settings(config_path(data_root));
    if (!settings) return std::move(settings).error();

    presence->set_presence_enabled(settings->settings.discordPresence);

    auto catalog = modes::load_cached_modes(modes::modes_url(), modes_cache_path(data_root), modes::modes_public_key());
    if (!catalog) return std::move(catalog).error();

    modes::ArtCache art{art_cache_dir(data_root), modes::art_base(catalog->url())};

    MemoryBudget memory = memory_budget();

    auto launcher = open_launcher(data_root);
    if (!launcher) return std::move(launcher).error();

    return std::make_shared<AppState>(std::move(*launcher), std::move(*catalog), std::move(art),
                                      std::move(presence), std::move(*accounts), std::move(*settings), memory);
}

}  // namespace corv::app
