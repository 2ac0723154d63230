// The play command on the fast path: a mode whose every piece is installed
// (the game version with 60 libraries, its Java runtime and assets, the Fabric
// loader with 12 libraries, 160 mods) is played through the dispatcher as the
// window's play button does, and the time runs from the call to the launcher
// reporting the game running, that is, once the game process has started.
// The game is a stand-in script that waits to be stopped, so the Java
// machine's own start-up is not counted. Each round then stops the game.
// Goal: under 50 ms. Prints the figures; reports, does not fail.
//
// usage: bench_play [rounds]   (default 40)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "app/commands/dispatcher.hpp"
#include "app/commands/events.hpp"
#include "app/headless/headless_shell.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "app/state/game_slot.hpp"
#include "core/fs/identity_file.hpp"
#include "core/install/fabric.hpp"
#include "core/install/maven.hpp"
#include "core/instance/record.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/files.hpp"
#include "core/paths.hpp"
#include "core/presence/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/memory_secrets.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a complete installed mode in a temporary folder, then plays and stops it repeatedly
// through the real command handler. install_mode writes the files, while bench_mode and an offline
// account fill the application state. Commands go in on the shell's main thread, and the events
// that come back are stamped and stored in Events, where main waits for them. Each round must end
// with an idle game slot before the next begins, and the collected times are summed up by
// percentile.
constexpr const char* kMode = "bench";
// The version JSON, loader profile, mods lock, instance record and mode are all built from these
// same constants, so that they agree with each other.
constexpr const char* kMinecraft = "1.21.1";
constexpr const char* kLoader = "0.16.9";
constexpr const char* kJavaComponent = "java-runtime-delta";
constexpr const char* kAssetIndex = "17";
// An index naming no object, and its SHA-1: the play hashes the index in place.
constexpr const char* kAssetIndexText = "{\"objects\":{}}";
// Must be recomputed whenever the index text above changes, since the version JSON and both asset
// markers written by install_mode carry it.
constexpr const char* kAssetIndexSha1 = "62ea787c1f800c091b98678b050453a5ae59d7bc";
constexpr int kGameLibraries = 60;
constexpr int kLoaderLibraries = 12;
// install_mode treats entries from 150 on as the player's own, so 160 gives 150 pack mods and 10
// player mods.
constexpr int kMods = 160;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read or given new permissions right after.
    std::ofstream(path, std::ios::binary) << text;
}

// A made-up digest, not the hash of any file written here: i = 9 gives 39 zeros and then "a".
// Adding 1 keeps index 0 from giving all zeros.
std::string sha1_of(int i) { return fmt::format("{:040x}", i + 1); }

// What a finished preparation of the mode leaves, with a script as its Java.
void install_mode(const fs::path& data) {
    const fs::path runtime = corv::java_runtime_dir(data, kJavaComponent);
    write_file(runtime / ".version", "21.0.3\n");
    // exec replaces the shell with sleep, so the started process is itself the one that waits and
    // no child is left behind when it is stopped.
    write_file(runtime / "bin" / "java", "#!/bin/sh\nexec sleep 600\n");
    // A file made by a stream has no execute permission, and without it the script could not be
    // started as the Java program.
    fs::permissions(runtime / "bin" / "java", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    std::string libraries;
    for (int i = 0; i < kGameLibraries; ++i) {
        const std::string path = fmt::format("org/bench/lib{0}/1.0/lib{0}-1.0.jar", i);
        write_file(data / "shared" / "libraries" / path, "jar");
        // Doubled braces come out as single ones. The first argument is empty for library 0 and a
        // comma after that, which keeps the joined array valid JSON. The size of 3 is the length
        // of the text "jar" written above.
        libraries += fmt::format(
            R"({}{{"name":"org.bench:lib{}:1.0","downloads":{{"artifact":{{"path":"{}","sha1":"{}","size":3,)"
            R"("url":"https://libraries.bench.invalid/{}"}}}}}})",
            i == 0 ? "" : ",", i, path, sha1_of(i), path);
    }
    // The numbered fields let one value appear in several places. "${{classpath}}" comes out as
    // "${classpath}", a placeholder that stays in the JSON for the launch to fill in.
    const std::string version = fmt::format(R"({{
  "id": "{0}", "type": "release", "mainClass": "net.minecraft.client.main.Main", "assets": "{1}",
  "assetIndex": {{"id": "{1}", "sha1": "{2}", "size": 1, "totalSize": 1, "url": "https://meta.bench.invalid/{1}.json"}},
  "downloads": {{"client": {{"sha1": "{3}", "size": 1, "url": "https://meta.bench.invalid/client.jar"}}}},
  "javaVersion": {{"component": "{4}", "majorVersion": 21}}, "libraries": [{5}],
  "arguments": {{
    "jvm": ["-Xss1M", "-Djava.library.path=${{natives_directory}}", "-cp", "${{classpath}}"],
    "game": ["--username", "${{auth_player_name}}", "--version", "${{version_name}}", "--gameDir", "${{game_directory}}",
             "--assetsDir", "${{assets_root}}", "--assetIndex", "${{assets_index_name}}", "--uuid", "${{auth_uuid}}",
             "--accessToken", "${{auth_access_token}}", "--userType", "${{user_type}}", "--versionType", "${{version_type}}"]
  }}
}})",
                                            kMinecraft, kAssetIndex, kAssetIndexSha1, sha1_of(9999), kJavaComponent,
                                            libraries);
    write_file(corv::version_json_path(data, kMinecraft), version);
    write_file(corv::client_jar_path(data, kMinecraft), "client");
    const fs::path index = *corv::asset_index_path(data, kAssetIndex);
    write_file(index, kAssetIndexText);
    // This marker and the next both hold the index's SHA-1, one beside the index and one at the
    // path derived from that hash.
    write_file(fs::path(index).replace_extension("complete"), std::string(kAssetIndexSha1));
    write_file(*corv::asset_objects_marker_path(data, kAssetIndexSha1), std::string(kAssetIndexSha1));

    corv::install::FabricProfile fabric;
    fabric.id = corv::install::fabric_profile_id(kLoader, kMinecraft);
    fabric.inheritsFrom = kMinecraft;
    fabric.mainClass = "net.fabricmc.loader.impl.launch.knot.KnotClient";
    for (int i = 0; i < kLoaderLibraries; ++i) {
        const std::string name = fmt::format("net.bench:loader{}:1.0", i);
        // The jar goes to the path derived from the same Maven name that the profile lists, so the
        // two cannot drift apart.
        write_file(data / "shared" / "libraries" / *corv::install::maven_path(name), "jar");
        fabric.libraries.push_back({name, "https://maven.bench.invalid/", sha1_of(i), 3});
    }
    if (!corv::install::save_fabric_profile(data, kLoader, kMinecraft, fabric)) throw std::runtime_error("fabric profile");

    corv::mods::ModsLock lock;
    lock.minecraft = kMinecraft;
    lock.loader = {"fabric", kLoader};
    lock.pack = corv::mods::LockPack{"BenchPk1", "packv1", "1.0.0", sha1_of(7777), "Bench Pack"};
    const fs::path mods = corv::instance_dir(data, kMode) / "mods";
    for (int i = 0; i < kMods; ++i) {
        // Entry 149 is still "mod149.jar" from the pack, and entry 150 becomes "player0.jar".
        const bool player = i >= 150;
        const std::string file = player ? fmt::format("player{}.jar", i - 150) : fmt::format("mod{}.jar", i);
        write_file(mods / file, "mod");
        corv::mods::LockFile entry;
        entry.path = "mods/" + file;
        entry.sha1 = sha1_of(i);
        // The length of the text "mod" written to each jar; changing that text means changing this
        // too.
        entry.size = 3;
        entry.url = fmt::format("https://cdn.bench.invalid/data/P{:06d}/versions/v1/{}", i, file);
        // Only the player's mods get an explicit origin, project and version; pack files keep the
        // defaults of LockFile.
        if (player) {
            entry.origin = corv::mods::FileOrigin::Player;
            entry.project = fmt::format("Pl{:06d}", i);
            entry.version = "v1";
        }
        lock.files.push_back(std::move(entry));
    }
    if (!corv::mods::write_mods_lock(corv::mods_lock_path(data, kMode), lock)) throw std::runtime_error("mods lock");
    // Comes last, so the mode is recorded as installed only after its files, profile and lock have
    // been written.
    if (!corv::mark_installed(data, kMode, kMinecraft)) throw std::runtime_error("instance record");
}

// The id and game version must be those install_mode used, and the allowed account kind must match
// the offline account that main adds.
corv::modes::GameMode bench_mode() {
    corv::modes::GameMode m;
    m.id = kMode;
    m.name = "Bench";
    m.tagline = "tagline";
    m.minecraft = kMinecraft;
    m.server = {"bench.corvath.net", 25565};
    m.accounts = {corv::AccountKind::Offline};
    m.accent = "#ffffff";
    m.recommendedRamMb = 4096;
    m.art.icon = "https://launcher.corvath.net/v1/art/bench.png";
    m.art.backdrop = {.kind = corv::modes::Backdrop::Kind::Aurora, .base = "#000000"};
    m.art.tint = {"#000000", "#ffffff"};
    return m;
}

// The events the application emits, with the moment each arrived.
struct Events {
    // Events are kept for the whole run and never removed, so a position in the list stays valid
    // as a starting point for later searches.
    struct Event {
        std::string name;
        std::string payload;
        Clock::time_point at;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> list;

    void add(std::string_view name, const std::string& payload) {
        std::lock_guard lock(mutex);
        // The time is taken under the lock, so the order of the list and the order of the times
        // agree.
        list.push_back({std::string(name), payload, Clock::now()});
        changed.notify_all();
    }
    // The first event from `from` on whose payload holds `text`.
    std::optional<Event> wait_for(std::size_t from, std::string_view name, std::string_view text) {
        // The condition is tested before any sleep, so an event that arrived earlier is found at
        // once. The result is a copy, because the list may grow and move its elements after the
        // lock is released. After 30 seconds without a match the answer is empty.
        std::unique_lock lock(mutex);
        std::optional<Event> found;
        bool ok = changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (std::size_t i = from; i < list.size(); ++i)
                if (list[i].name == name && list[i].payload.find(text) != std::string::npos) {
                    found = list[i];
                    return true;
                }
            return false;
        });
        return ok ? found : std::nullopt;
    }
    // Taken before a command is sent, this marks where that command's events can begin.
    std::size_t size() {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Picks the nearest rank without interpolating: for 40 values, 0.5 gives 0.5 * 39 + 0.5 = 20, the
// 21st smallest, and 1.0 gives 39, the largest. The list must not be empty, since size() - 1 would
// wrap around. It is passed by value, so sorting leaves the caller's round order alone.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1, so at least one round is tried.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    // A launch line per round would bury the figures; warnings and errors still show.
    spdlog::set_level(spdlog::level::warn);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/corv-bench-play-XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    const fs::path dir = pattern;
    const fs::path data = dir / "data";
    int code = 0;
    {
        // Declared before the shell, whose callback refers to it, so that it outlives the last
        // event the shell can send.
        Events events;
        // Destroyed upwards: the application and its state first; then the
        // shell's main thread stops, whose work resumes tasks on the runtime;
        // then the runtime; the shell its tasks post to goes last.
        corv::app::HeadlessShell shell(
            [&events](std::string_view event, const std::string& payload, corv::app::EventTarget) {
                events.add(event, payload);
            });
        corv::Runtime runtime;
        struct StopShellFirst {
            corv::app::HeadlessShell& shell;
            ~StopShellFirst() { shell.stop(); }
        } stop_shell_first{shell};
        if (!corv::create_data_folder(data)) return 2;
        install_mode(data);

        // Nothing on the fast path asks the network: every address is a closed loopback port.
        corv::LauncherEndpoints endpoints;
        const std::string nowhere = "http://127.0.0.1:1";
        endpoints.game = corv::GameEndpoints(nowhere + "/manifest.json", nowhere + "/assets", nowhere + "/java.json");
        endpoints.modrinth_base = nowhere + "/v2";
        endpoints.fabric_meta_base = nowhere + "/fabric";
        // The factory holds its own copy of the endpoints and supplies the in-memory secrets from
        // the test support code.
        corv::app::LauncherFactory factory = [endpoints](const fs::path& root) {
            return corv::launcher_new(root, std::make_shared<corv::test::MemorySecrets>(), endpoints);
        };
        auto state = corv::app::build_app_state(data, std::make_shared<corv::presence::PresenceChannel>(), factory);
        if (!state) {
            std::fprintf(stderr, "cannot build the application state: %s\n", state.error().message().c_str());
            return 2;
        }
        (*state)->modes.replace(corv::modes::ModesState{{bench_mode()}, 1});
        const corv::accounts::Account steve{corv::AccountKind::Offline, "Steve",
                                            *corv::Uuid::parse("5627dd98-e6be-3c21-b8a8-e92344183641")};
        (*state)->accounts.with([&](corv::accounts::AccountStore& store) {
            // The account is both added and made active, since play is called with a mode id only
            // and names no account.
            store.file.accounts.push_back(steve);
            store.file.active = steve.uuid;
        });
        auto app = std::make_shared<corv::app::App>(shell, runtime, corv::app::DesktopEnv{});
        app->manage(*state);

        auto call = [&](const char* command, std::string args) {
            // The callback is copied along with the call, and a promise cannot be copied, so it is
            // shared. The answer's text is dropped; only success or failure is returned.
            auto answer = std::make_shared<std::promise<bool>>();
            auto answered = answer->get_future();
            corv::app::Call c{"main", command, std::move(args),
                              [answer](bool ok, std::string) { answer->set_value(ok); }};
            // The command is handed to the shell's main thread, and this thread then blocks until
            // the answer arrives, whichever thread gives it.
            shell.run_on_main([&] { return corv::app::invoke_handler(app, c); });
            return answered.get();
        };

        std::vector<double> to_launching, to_running;
        for (int round = 0; round < rounds && code == 0; ++round) {
            // Without this mark, the search would find the "running" event of an earlier round.
            const std::size_t from = events.size();
            const auto began = Clock::now();
            if (!call("play", fmt::format(R"({{"modeId":"{}"}})", kMode))) {
                std::fprintf(stderr, "play refused in round %d\n", round);
                code = 1;
                break;
            }
            // The order of these two waits does not matter: both search the stored list, and the
            // times used below are those of the arrivals, not of the moment a wait returns.
            auto running = events.wait_for(from, corv::app::events::GameStateChanged::name, R"("state":"running")");
            auto launching = events.wait_for(from, "corv://progress", R"("stage":"launching")");
            if (!running || !launching) {
                std::fprintf(stderr, "the game did not start in round %d\n", round);
                code = 1;
                break;
            }
            // Both lists grow together, so a check that one is not empty covers the other as well.
            to_launching.push_back(ms(launching->at - began));
            to_running.push_back(ms(running->at - began));
            // The command's answer is not used; the "stopped" event below decides whether the
            // round ended properly.
            call("stop_game", "{}");
            if (!events.wait_for(from, corv::app::events::GameStateChanged::name, R"("state":"stopped")")) {
                std::fprintf(stderr, "the game did not stop in round %d\n", round);
                code = 1;
                break;
            }
            while (!corv::app::slot_state((*state)->game).idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Rounds completed before a failure are still reported, while the exit code stays 1.
        if (!to_running.empty()) {
            // The first round reads every file cold from the launcher's point of view; it is shown apart.
            std::printf("fast-path play of a mode with %d mods, %d game and %d loader libraries, %zu rounds\n", kMods,
                        kGameLibraries, kLoaderLibraries, to_running.size());
            // The first round is also part of the percentiles below, so the maximum may well be
            // this one.
            std::printf("first round: %.1f ms to the game started\n", to_running.front());
            std::printf("play to installed check done (launching):  median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                        percentile(to_launching, 0.5), percentile(to_launching, 0.9), percentile(to_launching, 1.0));
            std::printf("play to game process started (running):    median %.1f ms, p90 %.1f ms, max %.1f ms (goal < 50 ms)\n",
                        percentile(to_running, 0.5), percentile(to_running, 0.9), percentile(to_running, 1.0));
        }
        // Gives up main's hold on the application while the shell and runtime are still alive, as
        // both are destroyed only when this block ends.
        app.reset();
    }
    std::error_code ec;
    // Runs after the block, when the application, runtime and shell that used the folder are gone.
    // With an error code in place of exceptions, a failed removal does not change the result of
    // the run.
    fs::remove_all(dir, ec);
    return code;
}
