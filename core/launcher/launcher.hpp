// The core context: built once at start-up and handed to every long core
// operation. It holds the data folder, the one shared HTTP client with the
// endpoints of every remote service, the secret store, and the locks and the
// cancellation token that keep long operations apart.
//
// It sits above the modules: it includes them and hands their operations
// what they take as arguments (a client, endpoints, the store, a lock), and
// no module includes it back, so each one builds and tests on its own.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/microsoft_endpoints.hpp"
#include "core/accounts/microsoft_http.hpp"
#include "core/accounts/microsoft_session.hpp"
#include "core/accounts/secrets.hpp"
#include "core/install/context.hpp"
#include "core/install/rules.hpp"
#include "core/launcher/instance_hold.hpp"
#include "core/mods/modrinth/client.hpp"
#include "core/mods/sync.hpp"
#include "core/net/download.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http_client.hpp"
#include "core/net/url_policy.hpp"
#include "core/result.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/server/account.hpp"

namespace corv {

// Every remote address the launcher talks to, and which addresses named
// inside downloaded documents it follows. The defaults are the built-in ones;
// tests and the test tooling hand loopback addresses to `launcher_new`.
struct LauncherEndpoints {
    GameEndpoints game;
    accounts::MicrosoftEndpoints microsoft = accounts::microsoft_endpoints();
    NetworkEndpoints network;
    std::string modrinth_base = modrinth_api_base();
    std::string fabric_meta_base = "https://meta.fabricmc.net";
    UrlPolicy document_urls;
    std::string discord_api_base = "https://discord.com";  // origin only, no trailing slash
};

class Launcher {
public:
    Launcher(std::filesystem::path data_root, std::shared_ptr<accounts::SecretStore> secrets, Downloader http,
             LauncherEndpoints endpoints);
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    const std::filesystem::path data_root;
    // The shared client with a cancellation token of its own; clones of the
    // client share its connections.
    const Downloader http;
    const GameEndpoints game;
    // The Microsoft sign-in endpoints with a clone of the shared client: what
    // the device-code sign-in and the session refresh send their requests with.
    const accounts::MicrosoftClient microsoft;
    NetworkContext network;
    const std::string modrinth_base;
    // Every Modrinth request of the process, from every command, sync and
    // plan, passes this one limiter.
    const std::shared_ptr<AsyncSemaphore> modrinth_limiter =
        std::make_shared<AsyncSemaphore>(modrinth::kModrinthPermits);
    const std::string fabric_meta_base;
    // What the version files, runtime manifests and loader profiles may point at.
    const UrlPolicy document_urls;
    // The public Discord API, for the invite's online count.
    const std::string discord_api_base;
    // The system and architecture of this build: what version rules are
    // evaluated against.
    const HostPlatform platform;
    const std::shared_ptr<accounts::SecretStore> secrets;
    // One Microsoft session refresh at a time, for all accounts.
    AsyncMutex session_refresh_lock;

    // What `accounts::ensure_microsoft_session` takes: the sign-in client,
    // the secret store and `session_refresh_lock`.
    accounts::MicrosoftSession microsoft_session();

    // The mode's lock inside this process, created on first use; long
    // operations on one mode (install, repair, play preparation, update) hold
    // it, through `hold_instance` when they write the instance.
    std::shared_ptr<AsyncMutex> instance_lock(const std::string& mode_id);
    // The one way to hold a mode for work that writes its instance or its
    // staging folder: `instance_lock`, waited for or taken only when free,
    // then the mode's file lock, which keeps every other launcher process off
    // it (core/launcher/instance_hold.hpp). None for `Try` while this process
    // holds the mode; `Busy` while another process does.
    Task<Result<std::optional<InstanceHold>>> hold_instance(const std::string& mode_id, InstanceWait wait);
    // For the data purge: the lock inside this process of every mode it has
    // made one for or that has a lock file, waited for, then every mode's
    // file locks, past other processes' looks only (`hold_every_mode_file`).
    Task<Result<EveryModeHold>> hold_every_mode();

    // The hold of the mode's game that this process starts, from before the
    // game starts until its end is recorded (`hold_game_file`), and the
    // watch of a game taken over at start (`hold_game_watch`).
    Task<Result<GameHold>> hold_game(const std::string& mode_id);
    Task<Result<GameHold>> hold_game_taken_over(const std::string& mode_id);
    // Whether the mode's game runs, or its end is not recorded yet, outside
    // this process's watch: started by another launcher process, alive or
    // not, or watched by one; never for a game this process watches. Looks
    // at the files at once (a moment's shared lock each).
    bool game_runs_elsewhere(const std::string& mode_id);

    // The shared client with a clone of the current install token: the
    // `Downloader` of install and update downloads, stopped together by
    // `reset_install_token`.
    Downloader install_token();

    // The Modrinth client of one operation, on the current install token, so
    // quitting or purging abandons its requests too.
    modrinth::ModrinthClient modrinth();

    // Cancels the current install token and puts a fresh one in place, so
    // every download watching the old one stops.
    void reset_install_token();

    // The snapshot one job hands to the installers: the game endpoints, the
    // platform, the address policy and the data folder, with the job's
    // `network` (from `install_token`).
    install::InstallContext install_context(const Downloader& network) const;

    // What a mods sync of one job reads and fetches with, on the job's `network`.
    mods::ModsContext mods_context(const Downloader& network) const;

private:
    std::mutex instance_locks_mutex_;  // "instance locks"
    std::map<std::string, std::shared_ptr<AsyncMutex>> instance_locks_;
    const std::shared_ptr<SupervisedGames> supervised_games_ = std::make_shared<SupervisedGames>();
    std::mutex install_mutex_;  // "install token"
    CancellationToken install_cancel_;
};

// Opens the secret store for the data folder, then builds the context.
Result<std::shared_ptr<Launcher>> open_launcher(std::filesystem::path data_root, LauncherEndpoints endpoints = {});

// Builds the context around a store; fails only when the HTTP client cannot
// be built.
Result<std::shared_ptr<Launcher>> launcher_new(std::filesystem::path data_root, std::shared_ptr<accounts::SecretStore> secrets,
                                       LauncherEndpoints endpoints = {}, ClientOptions client_options = {});

}  // namespace corv
