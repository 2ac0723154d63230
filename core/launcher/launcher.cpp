/*
 * Builds the one object that the launcher's jobs share, and hands them their locks, download
 * contexts and cancellation. A change to a mode takes two locks in a fixed order: the mode's lock
 * inside this process, then its file lock against other processes. Game holds go through a shared
 * set of watched games, which also keeps this process from mistaking its own game for another's.
 * Downloads copy one client together with the current cancel token, so a single reset stops the
 * copies handed out before it.
 */
#include "core/launcher/launcher.hpp"

#include <algorithm>

#include "core/fs/blocking.hpp"
#include "core/fs/identity_file.hpp"
#include "core/log.hpp"

namespace corv {

// `microsoft` and `network` copy `http.client`, so `http` must be declared before them in the
// class: members are initialised in declaration order, whatever the order of this list.
Launcher::Launcher(std::filesystem::path root, std::shared_ptr<accounts::SecretStore> store, Downloader client,
                   LauncherEndpoints endpoints)
    : data_root(std::move(root)),
      http(std::move(client)),
      game(std::move(endpoints.game)),
      microsoft{http.client, std::move(endpoints.microsoft)},
      network{std::move(endpoints.network), http.client},
      modrinth_base(std::move(endpoints.modrinth_base)),
      fabric_meta_base(std::move(endpoints.fabric_meta_base)),
      document_urls(endpoints.document_urls),
      discord_api_base(std::move(endpoints.discord_api_base)),
      secrets(std::move(store)) {
    // What this data folder names in its stores carries the mark of its
    // identity: written now where it has none yet (a data folder made by an
    // earlier release, or copied), so a killed run's leftovers are told.
    std::error_code ec;
    // A folder that does not exist yet is skipped, not created, and a failed write only warns:
    // construction goes on.
    if (std::filesystem::is_directory(data_root, ec))
        if (auto identity = data_folder_identity(data_root); !identity)
            log::warn("corv_core::launcher", "the data folder's identity could not be written; its leftovers stay",
                      {{"error", identity.error().message()}});
}

// Creates the mode's lock on first request and gives every later caller the same one.
// `instance_locks_mutex_` covers only the lookup, so waiting on the returned lock never blocks
// other modes.
std::shared_ptr<AsyncMutex> Launcher::instance_lock(const std::string& mode_id) {
    std::lock_guard guard(instance_locks_mutex_);
    auto& slot = instance_locks_[mode_id];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    return slot;
}

// An empty optional means a `Try` found the mode held inside this process; a mode held by another
// process comes back as the `Busy` error instead. `mode_id` is read again after the wait, so the
// caller's string must outlive the task.
Task<Result<std::optional<InstanceHold>>> Launcher::hold_instance(const std::string& mode_id, InstanceWait wait) {
    const std::shared_ptr<AsyncMutex> lock = instance_lock(mode_id);
    AsyncMutex::Guard in_process;
    if (wait == InstanceWait::Wait) {
        in_process = co_await lock->lock();
    } else if (auto now = lock->try_lock()) {
        in_process = std::move(*now);
    } else {
        co_return std::optional<InstanceHold>();
    }
    auto hold = co_await hold_instance_file(data_root, mode_id, std::move(in_process), wait);
    if (!hold) co_return std::move(hold).error();
    co_return std::optional<InstanceHold>(std::move(*hold));
}

Task<Result<EveryModeHold>> Launcher::hold_every_mode() {
    auto listing = [this] { return Result<std::vector<std::string>>(modes_with_lock_files(data_root)); };
    auto modes = co_await run_blocking_fs(std::move(listing));
    if (!modes) co_return std::move(modes).error();
    {
        std::lock_guard guard(instance_locks_mutex_);
        // Adds modes locked in this process that have no lock file yet: files for a and b with
        // locks for b and c give a, b, c. A duplicate would make the loop below wait for a lock it
        // already holds.
        for (const auto& [mode_id, lock] : instance_locks_)
            if (std::find(modes->begin(), modes->end(), mode_id) == modes->end()) modes->push_back(mode_id);
    }
    // This process's holders first, so that none of its own file locks
    // stands in the way of the tries.
    std::vector<AsyncMutex::Guard> held;
    // `instance_lock` takes `instance_locks_mutex_` itself, so the block above must have released
    // it. `held[i]` has to stay the lock of `modes[i]`.
    for (const std::string& mode_id : *modes) held.push_back(co_await instance_lock(mode_id)->lock());
    co_return co_await hold_every_mode_file(data_root, std::move(*modes), std::move(held));
}

Task<Result<GameHold>> Launcher::hold_game(const std::string& mode_id) {
    return hold_game_file(data_root, mode_id, supervised_games_);
}

Task<Result<GameHold>> Launcher::hold_game_taken_over(const std::string& mode_id) {
    return hold_game_watch(data_root, mode_id, supervised_games_);
}

// This process's own games are ruled out first: their file locks belong to other openings, so the
// look would report them as another process's.
bool Launcher::game_runs_elsewhere(const std::string& mode_id) {
    if (supervised_games_->contains(mode_id)) return false;
    return game_runs_in_other_process(data_root, mode_id);
}

accounts::MicrosoftSession Launcher::microsoft_session() {
    return accounts::MicrosoftSession{microsoft, secrets, &session_refresh_lock};
}

// The copy keeps the token current at this moment; take a fresh one for each job, since one kept
// across a reset stays cancelled.
Downloader Launcher::install_token() {
    std::lock_guard guard(install_mutex_);
    Downloader d = http;
    d.cancel = install_cancel_;
    return d;
}

modrinth::ModrinthClient Launcher::modrinth() { return {modrinth_base, install_token(), modrinth_limiter}; }

void Launcher::reset_install_token() {
    CancellationToken old;
    {
        std::lock_guard guard(install_mutex_);
        old = install_cancel_;
        // The new token is in place before the old one is cancelled, so a job started from a
        // cancel callback gets a live token.
        install_cancel_ = CancellationToken();
    }
    // Cancelling runs the watchers' callbacks: do it outside the lock.
    old.cancel();
}

install::InstallContext Launcher::install_context(const Downloader& network) const {
    install::InstallContext context{game, platform, network, data_root, document_urls};
    // The context may outlive this call, not the launcher: it asks through
    // the games the launcher shares.
    context.game_runs = [games = supervised_games_, root = data_root] { return any_game_runs(root, *games); };
    return context;
}

mods::ModsContext Launcher::mods_context(const Downloader& network) const {
    return mods::ModsContext{modrinth_base, fabric_meta_base, network, modrinth_limiter, data_root, document_urls};
}

Result<std::shared_ptr<Launcher>> launcher_new(std::filesystem::path data_root,
                                               std::shared_ptr<accounts::SecretStore> secrets,
                                               LauncherEndpoints endpoints, ClientOptions client_options) {
    auto http = http_client(std::move(client_options));
    if (!http) return std::move(http).error();
    return std::make_shared<Launcher>(std::move(data_root), std::move(secrets), std::move(*http), std::move(endpoints));
}

Result<std::shared_ptr<Launcher>> open_launcher(std::filesystem::path data_root, LauncherEndpoints endpoints) {
    auto store = accounts::open_secret_store(data_root);
    if (!store) return std::move(store).error();
    return launcher_new(std::move(data_root), std::move(*store), std::move(endpoints));
}

}  // namespace corv
