#include "app/commands/import_commands.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/checks.hpp"
#include "app/commands/dispatcher.hpp"
#include "core/fs/atomic.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/files.hpp"
#include "core/mods/import/mods_import.hpp"
#include "core/packs/game_dirs.hpp"
#include "core/packs/options.hpp"
#include "core/packs/pack_import.hpp"
#include "core/packs/pack_sources.hpp"
#include "core/paths.hpp"

namespace corv::app {
namespace {

// The steps on the blocking pool of the commands below, each once the
// command holds what it needs.

Answer<> import_options_blocking(const std::filesystem::path& data_root, const std::string& mode_id,
                                 const std::string& path) {
    const auto instance = instance_dir(data_root, mode_id);
    // The instance folder and its parents, for a first import into a mode never played.
    if (auto made = create_folders(instance); !made) return made.error();
    return packs::import_options_file(data_root, instance, std::filesystem::path(path));
}

Answer<mods::CopiedJars> force_import_blocking(const std::filesystem::path& data_root, const std::string& mode_id,
                                               const std::vector<std::string>& paths, bool game_runs) {
    std::vector<std::filesystem::path> chosen(paths.begin(), paths.end());
    // The running game keeps its files; the new jars count at the next
    // launch. The marker goes first, so a launcher that dies while it copies
    // still leaves them waiting.
    if (game_runs)
        if (auto marked = mods::mark_mods_pending(data_root, mode_id); !marked) return marked.error();
    auto copied = mods::copy_mod_jars(data_root, mode_id, chosen);
    if (!copied) return copied.error();
    return std::move(*copied);
}

}  // namespace

Answer<std::vector<packs::OptionsSource>> get_options_sources(BlockingCall call, std::string mode_id) {
    return packs::list_options_sources(packs::user_base_dirs(), call.state.launcher.data_root, call.state.list_modes(),
                                       mode_id);
}

Task<Answer<>> import_options(std::shared_ptr<App>, std::shared_ptr<AppState> state, std::string mode_id,
                              std::string path) {
    auto mode = require_mode(*state, mode_id);
    if (!mode) co_return mode.error();
    auto guard = JobGuard::begin(state, JobKind::Import, mode->id);
    if (!guard) co_return refusal_error(guard.error());
    // The mode is held for the whole import, so it never races an install or
    // a play's seeding of the same instance.
    if (auto held = co_await guard->lock_mode(); !held) co_return refusal_error(held.error());
    co_return co_await on_blocking_pool([&] { return import_options_blocking(state->launcher.data_root, mode->id, path); });
}

Task<Answer<std::vector<mods::ModsImportSource>>> mods_import_sources(std::shared_ptr<App>,
                                                                    std::shared_ptr<AppState> state,
                                                                    std::string mode_id) {
    auto version = mode_minecraft_version(*state, mode_id);
    if (!version) co_return version.error();
    co_return co_await mods::mods_import_sources(state->launcher.modrinth(), state->launcher.data_root, mode_id,
                                                 *version);
}

Task<Answer<mods::CopiedJars>> mods_force_import(std::shared_ptr<App>, std::shared_ptr<AppState> state,
                                                 std::string mode_id, std::vector<std::string> paths) {
    if (auto version = mode_minecraft_version(*state, mode_id); !version) co_return version.error();
    auto guard = JobGuard::begin(state, JobKind::ModsChange, mode_id);
    if (!guard) co_return refusal_error(guard.error());
    if (auto held = co_await guard->lock_mode(); !held) co_return refusal_error(held.error());
    const bool running = guard->own_game_runs();
    co_return co_await on_blocking_pool([&] { return force_import_blocking(state->launcher.data_root, mode_id, paths, running); });
}

Task<Answer<std::vector<packs::PackEntry>>> packs_sources(std::shared_ptr<App>, std::shared_ptr<AppState> state,
                                                          std::string mode_id, packs::PackKind kind) {
    auto version = mode_minecraft_version(*state, mode_id);
    if (!version) co_return version.error();
    // The game's files are fetched for the format only while nothing holds
    // the slot; otherwise resource packs come out "unknown".
    std::optional<packs::FormatVersion> game_format;
    if (kind == packs::PackKind::Resource && slot_state(state->game).idle()) {
        auto network = state->launcher.install_token();
        game_format = co_await packs::game_pack_format(state->launcher.install_context(network), *version);
    }
    auto modes = state->list_modes();
    co_return co_await on_blocking_pool([&]() -> Answer<std::vector<packs::PackEntry>> {
        return packs::list_pack_sources(kind, packs::user_base_dirs(), state->launcher.data_root, modes, mode_id,
                                        game_format);
    });
}

Task<Answer<packs::ImportResult>> packs_import(std::shared_ptr<App>, std::shared_ptr<AppState> state,
                                               std::string mode_id, packs::PackKind kind,
                                               std::vector<std::string> paths) {
    if (auto version = mode_minecraft_version(*state, mode_id); !version) co_return version.error();
    auto guard = JobGuard::begin(state, JobKind::Import, mode_id);
    if (!guard) co_return refusal_error(guard.error());
    if (auto held = co_await guard->lock_mode(); !held) co_return refusal_error(held.error());
    co_return co_await on_blocking_pool([&]() -> Answer<packs::ImportResult> {
        std::vector<std::filesystem::path> chosen(paths.begin(), paths.end());
        return packs::import_packs(state->launcher.data_root, mode_id, kind, chosen);
    });
}

}  // namespace corv::app
