#include "app/commands/play.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/commands/checks.hpp"
#include "app/commands/events.hpp"
#include "app/logs/game_session.hpp"
#include "app/state/app_state.hpp"
#include "app/state/game_slot.hpp"
#include "app/state/job_guard.hpp"
#include "core/accounts/microsoft_session.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/java/builds.hpp"
#include "core/java/runtime.hpp"
#include "core/launch/command.hpp"
#include "core/launch/running.hpp"
#include "core/launcher/jobs.hpp"
#include "core/launcher/launcher.hpp"
#include "core/log.hpp"
#include "core/mods/files.hpp"
#include "core/mods/journal.hpp"
#include "core/packs/options.hpp"
#include "core/paths.hpp"
#include "core/system/system.hpp"
#include "core/version.hpp"

namespace corv::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommandsTarget = "corv_launcher_lib::commands";
constexpr std::string_view kLauncherTarget = "corv_core::launcher";

std::string_view kind_name(AccountKind kind) { return kind == AccountKind::Microsoft ? "Microsoft" : "Offline"; }

// The account's values for the game: a Microsoft account's come from its
// current game session, refreshed when it is about to expire.
Task<Result<launch::LaunchAuth>> account_auth(Launcher& launcher, const accounts::Account& account) {
    if (account.kind != AccountKind::Microsoft) co_return launch::offline_auth(account);
    auto token = co_await accounts::ensure_microsoft_session(launcher.microsoft_session(), account.uuid);
    if (!token) co_return std::move(token).error();
    co_return launch::online_auth(account, std::move(*token));
}

// The mode's instance folder, with the options a new instance takes from the
// shared ones.
Status make_instance_folder(const fs::path& root, const fs::path& instance) {
    CORV_TRY(create_folders(instance));
    auto seeded = packs::seed_options_from_shared(root, instance);
    if (!seeded) return std::move(seeded).error();
    return {};
}

// running.json for the game just started, so that a later launcher can take
// it over. A process already gone has no start time and leaves no record.
Status record_running_game(const fs::path& root, RunningGame game) {
    auto start_time = process_start_time(game.pid);
    if (!start_time) return {};
    game.processStart = *start_time;
    return write_running_game(root, game);
}

// The game started and handed to supervision; what is left for the end of
// the task (the lock is released by the caller).
struct Started {
    std::shared_ptr<TrackedGame> game;
};

// The profile to start the game from: the installed one, unless the
// instance is incomplete or not settled, then what a preparation gives.
Task<Result<install::LaunchProfile>> launch_profile(PlayRequest& r, Launcher& launcher) {
    const modes::GameMode& mode = r.mode;
    const fs::path root = launcher.data_root;
    auto find_installed = [&launcher, &mode] { return installed_launch_profile(launcher, mode); };
    auto read_state = [&root, &mode] { return mods::read_mods_state(root, mode.id); };

    // The fast path: everything in place, nothing fetched, nothing reported.
    auto installed = co_await run_blocking_fs(find_installed);
    if (!installed) co_return std::move(installed).error();
    if (!*installed) co_return co_await prepare_instance(launcher, mode, r.progress);
    auto state = co_await run_blocking_fs(read_state);
    if (state && state->state == mods::InstanceState::Settled) co_return std::move(**installed);

    // The player changed mods while the game ran: apply them now if the
    // network allows, else play with the mods as they are. An instance still
    // Applying an update (or whose state cannot be read) is completed first,
    // and until then the game is never started. The profile read holds the
    // version for the game it would have started: it goes first, so that the
    // preparation's install does not take this play's own hold for a running
    // game's (a re-published version then switches in); the profile the game
    // starts from holds the version again.
    installed->reset();
    auto prepared = co_await prepare_instance(launcher, mode, r.progress);
    if (prepared) co_return std::move(prepared);
    auto after = co_await run_blocking_fs(read_state);
    if (!after) co_return std::move(prepared);
    if (after->state == mods::InstanceState::Applying)
        co_return mods::needs_repair(mode.id, std::move(prepared).error());
    // The failed preparation may have changed the files before it stopped (a
    // leftover update completed, its lock pinning another loader): the game
    // starts from the profile the files give now, never the one read before.
    auto now_installed = co_await run_blocking_fs(find_installed);
    if (!now_installed || !*now_installed) co_return std::move(prepared);
    log::warn(kLauncherTarget, "pending mod changes not applied, launching as is",
              {{"error", prepared.error().message()}});
    co_return std::move(**now_installed);
}

// Steps from the instance lock to the started process. The caller holds the
// mode's lock and lets go of it after this returns.
Task<Result<Started>> prepare_and_start(PlayRequest& r, Launcher& launcher) {
    const modes::GameMode& mode = r.mode;
    const fs::path root = launcher.data_root;
    auto profile = co_await launch_profile(r, launcher);
    if (!profile) co_return std::move(profile).error();

    r.progress.report(ProgressEvent::of_stage(InstallStage::Launching));
    const fs::path instance = instance_dir(root, mode.id);
    auto make_instance = [&root, &instance] { return make_instance_folder(root, instance); };
    CORV_CO_TRY(co_await run_blocking_fs(make_instance));

    const std::uint64_t started = now_ms();

    // The session may have aged during a long preparation; a fresh one is
    // left as it is.
    auto auth = co_await account_auth(launcher, r.account);
    if (!auth) co_return std::move(auth).error();
    // The game keeps its mode from before it starts: the watch lock until
    // its end is recorded here, the game lock, handed to the game, for as
    // long as it runs, this process gone or not. Taken while the play still
    // holds the mode, so no job of another launcher process comes between.
    auto game_hold = co_await launcher.hold_game(mode.id);
    if (!game_hold) co_return std::move(game_hold).error();
    // Shown to every look for games from here: a first switch from a
    // runtime installed in place now sees the game, or has exchanged the
    // folder before it starts.
    auto runtime_start = co_await java::hold_runtime_start(root, profile->version.javaVersion.component);
    if (!runtime_start) co_return std::move(runtime_start).error();
    // The game holds the runtime build it runs on (a folder installed in
    // place stays the one a switch looks at, past the start hold), and
    // starts from that build's own folder: no install removes it while the
    // game runs, whichever data folder's install it is, and the game runs
    // on the build it holds whatever the runtime's link names by then.
    auto hold_runtime = [&] {
        return java::hold_game_runtime(root, profile->version.javaVersion.component, profile->java, launcher.platform.os);
    };
    auto runtime = co_await run_blocking_fs(hold_runtime);
    if (!runtime) co_return std::move(runtime).error();
    if (*runtime) profile->java = (*runtime)->executable;
    auto build_command = [&] {
        launch::ServerTarget server{mode.server.host, mode.server.port};
        return launch::build_launch_command(launch::LaunchOptions{
            instance, server, *profile, root, *auth, launcher.platform, std::string(kLauncherName),
            std::string(kLauncherVersion), r.memory_mb});
    };
    auto command = co_await run_blocking_fs(build_command);
    if (!command) co_return std::move(command).error();
    launch::check_ascii_path(*command, root);
    log::info(kLauncherTarget, "launching game",
              {{"java", path_text(command->program)}, {"mode", mode.id}, {"memory_mb", std::to_string(r.memory_mb)}});
    auto make_working_dir = [&command] { return create_folders(command->working_dir); };
    CORV_CO_TRY(co_await run_blocking_fs(make_working_dir));

    // The game holds its version too: no switch changes what it reads.
    const GameLocks locks{game_hold->game_lock(), profile->hold ? profile->hold->fd() : -1,
                          *runtime ? (*runtime)->hold.fd() : -1};
    auto started_game =
        start_game(*command, r.events, closing_of_run(root, mode.id, started, std::move(*game_hold)), locks);
    if (!started_game) co_return std::move(started_game).error();
    if (started_game->pid == 0) co_return CoreError::launch("process exited immediately");
    const std::uint32_t pid = started_game->pid;
    r.app->spawn(std::move(started_game->watcher), fmt::format("game of {}", mode.id));
    auto record = [&root, &mode, pid, started] {
        return record_running_game(root, RunningGame{mode.id, pid, 0, started});
    };
    if (auto recorded = co_await run_blocking_fs(record); !recorded)
        log::warn(kLauncherTarget, "the next launcher will not see this game", {{"error", recorded.error().message()}});
    co_return Started{std::move(started_game->game)};
}

Task<Answer<Started>> play_steps(PlayRequest& r, Launcher& launcher) {
    const modes::GameMode& mode = r.mode;
    CORV_CO_TRY(check_mode_open(mode));
    if (!mode.accepts(r.account.kind))
        co_return CoreError::account(
            fmt::format("mode {} does not accept {} accounts", mode.id, kind_name(r.account.kind)));
    // A refused session fails the play before it waits for the mode.
    auto auth = co_await account_auth(launcher, r.account);
    if (!auth) co_return std::move(auth).error();

    // The play holds the slot, so it only waits its turn for the mode;
    // another launcher process holding it past the wait, or running its
    // game, refuses it.
    if (auto held = co_await r.claim.lock_mode(); !held) co_return refusal_error(held.error());
    co_return co_await prepare_and_start(r, launcher);
}

}  // namespace

Task<Answer<>> start_play(std::shared_ptr<App> app, std::shared_ptr<AppState> state, std::string mode_id) {
    // The slot comes first: a busy launcher answers `busy` even for an unknown mode.
    if (SlotState slot = slot_state(state->game); !slot.idle()) co_return slot_error(slot);
    auto mode = require_mode(*state, mode_id);
    if (!mode) co_return mode.error();
    auto account = state->accounts.with([](const accounts::AccountStore& store) { return store.file.active_account(); });
    if (!account) co_return CommandError{"no_account", "add an account first"};
    if (!mode->accepts(account->kind))
        co_return CommandError{"account_not_accepted", fmt::format("{} does not accept this account type", mode->name)};
    const std::uint32_t memory = state->settings.with([&](const SettingsStore& store) {
        return mode_memory_mb(store.settings, mode->id, mode->recommendedRamMb, state->memory);
    });
    auto claim = JobGuard::begin(state, JobKind::Play, mode->id);
    if (!claim) co_return refusal_error(claim.error());
    // The first state reaches the front-end before the answer, so the play
    // button never shows free in between.
    emit_game_state(*app, mode->id, co_await read_initial_job_state(state, *mode), std::nullopt, std::nullopt);

    auto stop = std::make_shared<std::atomic<bool>>(false);
    PlayRequest request{app, *mode, std::move(*account), memory, progress_reporter(app, false),
                        new_game_log_forwarder(app, mode->id, stop, false), stop, std::move(*claim)};
    app->spawn(run_play(std::move(request)), fmt::format("play {}", mode->id));
    co_return Answer<>();
}

Task<void> run_play(PlayRequest r) {
    auto state = r.app->state();
    if (!state) co_return;
    auto started = co_await play_steps(r, state->launcher);
    if (!started) {
        log::error(kCommandsTarget, fmt::format("play failed: {}", started.error().message));
        r.claim.release();
        emit_game_state(*r.app, r.mode.id, GameState::Stopped, std::nullopt, started.error());
        co_return;
    }
    r.claim.unlock_mode();
    r.progress.report(ProgressEvent::finished());
    auto announce = [&r] { emit_game_state(*r.app, r.mode.id, GameState::Running, std::nullopt, std::nullopt); };
    // From here the slot is the game's: its end frees it.
    r.claim.keep_slot();
    if (auto early = install_running_game(state->game, started->game, r.stop_requested, announce)) {
        // The game ended before it could be stored: its end is told now.
        std::optional<CommandError> crash;
        if (early->report) crash = CommandError{"game_crashed", *early->report};
        emit_game_state(*r.app, r.mode.id, GameState::Stopped, early->exit_code, std::move(crash));
    }
}

}  // namespace corv::app
