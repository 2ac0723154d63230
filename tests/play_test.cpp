// The play of a mode through the dispatcher to a real JVM running the fake
// game, and back to `stopped`: the fast path of an installed mode with every
// server gone, a Microsoft account whose session is refreshed at a loopback
// fake of the sign-in services, a refused session, what may not happen
// while the game runs, in this process or another, and a game that outlives
// a killed launcher process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/events.hpp"
#include "app/logs/game_session.hpp"
#include "app/state/game_slot.hpp"
#include "core/accounts/accounts.hpp"
#include "core/accounts/secrets.hpp"
#include "core/digest/digest.hpp"
#include "core/fs/file_digest.hpp"
#include "core/install/fabric.hpp"
#include "core/install/version_switch.hpp"
#include "core/instance/record.hpp"
#include "core/json/json.hpp"
#include "core/launch/running.hpp"
#include "core/launcher/launcher.hpp"
#include "core/mods/files.hpp"
#include "core/mods/journal.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_game.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/held_mode.hpp"
#include "tests/support/jobs_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/play_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corv::test::eventually;
using corv::test::FakeServer;
using corv::test::Reply;

constexpr const char* kMinecraft = "1.21.1";
constexpr const char* kLoader = "0.16.9";
constexpr const char* kOfflineUuid = "5627dd98-e6be-3c21-b8a8-e92344183641";
constexpr const char* kMicrosoftUuid = "2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c";

// Everything a finished preparation of `mode_id` leaves, with the fake game
// as the client and the fake runtime as the mode's Java: the fast path finds
// it complete without a single request.
void install_fake_game(const fs::path& data, const std::string& mode_id) {
    const auto& game = corv::test::fake_game();
    const fs::path runtime = corv::java_runtime_dir(data, "runtime");
    fs::create_directories(runtime);
    fs::create_directory_symlink(game.java_root / "runtime" / "bin", runtime / "bin");
    corv::test::write_file(runtime / ".version", "17.0.1\n");

    const std::string version_text = corv::test::fake_game_version_text(kMinecraft);
    corv::test::write_file(corv::version_json_path(data, kMinecraft), version_text);
    auto version = *corv::json::from_text<corv::install::VersionJson>(version_text);
    fs::copy_file(game.jar, corv::client_jar_path(data, kMinecraft));
    // A marker with a line end still vouches for the index's objects.
    const fs::path index = *corv::asset_index_path(data, version.assetIndex.id);
    corv::test::write_file(index, std::string(corv::test::kFakeGameAssetIndex));
    corv::test::write_file(fs::path(index).replace_extension("complete"), version.assetIndex.sha1);
    corv::test::write_file(*corv::asset_objects_marker_path(data, version.assetIndex.sha1),
                           version.assetIndex.sha1 + "\n");

    corv::install::FabricProfile fabric;
    fabric.id = corv::install::fabric_profile_id(kLoader, kMinecraft);
    fabric.inheritsFrom = kMinecraft;
    fabric.mainClass = game.main_class;
    ASSERT_TRUE(corv::install::save_fabric_profile(data, kLoader, kMinecraft, fabric));
    corv::mods::ModsLock lock;
    lock.minecraft = kMinecraft;
    lock.loader = {"fabric", kLoader};
    ASSERT_TRUE(corv::mods::write_mods_lock(corv::mods_lock_path(data, mode_id), lock));
    ASSERT_TRUE(corv::mark_installed(data, mode_id, kMinecraft));
}

corv::accounts::Account account_of(corv::AccountKind kind, const char* name, const char* uuid) {
    return corv::accounts::Account{kind, name, *corv::Uuid::parse(uuid)};
}

struct PlayApp : corv::test::AppFixture {
    explicit PlayApp(corv::LauncherEndpoints endpoints) : AppFixture(corv::test::launcher_factory_at(std::move(endpoints))) {}

    void use_account(const corv::accounts::Account& account) {
        state->accounts.with([&](corv::accounts::AccountStore& store) {
            store.file.accounts.push_back(account);
            store.file.active = account.uuid;
        });
    }

    std::vector<std::string> payloads(std::string_view event) {
        std::vector<std::string> out;
        for (const auto& e : shell.events_named(event)) out.push_back(e.payload);
        return out;
    }
    // Waits for the mode's game-state events until one is `stopped`.
    std::vector<std::string> states_until_stopped() {
        eventually([&] {
            auto states = payloads("corv://game-state");
            return !states.empty() && states.back().find(R"("state":"stopped")") != std::string::npos;
        });
        return payloads("corv://game-state");
    }
    // Runs `command` ("play", "install", "repair") on `mode` and waits for
    // the game state that ends it: that state.
    std::string run_to_stopped(const char* command, const char* mode) {
        const std::size_t seen = payloads("corv://game-state").size();
        EXPECT_TRUE(call(command, fmt::format(R"({{"modeId":"{}"}})", mode)).ok);
        EXPECT_TRUE(eventually([&] {
            auto states = payloads("corv://game-state");
            return states.size() > seen && states.back().find(R"("state":"stopped")") != std::string::npos;
        }));
        return payloads("corv://game-state").back();
    }
    std::string console() {
        std::string all;
        for (const auto& p : payloads("corv://game-log")) all += p;
        return all;
    }
    // The console lines come in batches of their own, which may follow the stopped state.
    bool console_shows(std::string_view text) {
        return eventually([&] { return console().find(text) != std::string::npos; });
    }
};

// The first play of "alpha" with an offline account, from an empty data
// folder to the game's clean end.
void first_play(PlayApp& f) {
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    ASSERT_EQ(f.states_until_stopped().back(), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
}

corv::LauncherEndpoints nowhere() {
    return corv::test::endpoints_at("http://127.0.0.1:" + std::to_string(corv::test::closed_loopback_port()));
}

// The stage texts of the progress reports so far, and "finished".
std::vector<std::string> stages_of(const std::vector<std::string>& progress) {
    std::vector<std::string> out;
    for (const auto& p : progress) {
        auto event = corv::json::parse(p);
        const auto* value = std::get_if<corv::json::Value>(&event);
        if (!value) continue;
        const std::string kind = value->find("kind")->as_string();
        if (kind == "stage") out.push_back(value->find("stage")->as_string());
        else if (kind == "finished") out.push_back(kind);
    }
    return out;
}

TEST(Play, FromAnEmptyDataFolderThroughEveryStageToTheGame) {
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp f(servers.endpoints());
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));

    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    auto states = f.states_until_stopped();
    EXPECT_EQ(states, (std::vector<std::string>{R"({"modeId":"alpha","state":"installing","background":false})",
                                                R"({"modeId":"alpha","state":"running","background":false})",
                                                R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})"}));
    EXPECT_EQ(stages_of(f.payloads("corv://progress")),
              (std::vector<std::string>{"resolving_version", "java", "client", "libraries", "assets", "mods", "loader",
                                        "mods", "launching", "finished"}));
    EXPECT_TRUE(f.console_shows("fake game started")) << f.console();
    EXPECT_TRUE(f.console_shows("arg: alpha.corvath.net")) << "the game joins the mode's server";
    EXPECT_EQ(corv::test::read_file(corv::instance_dir(f.data, "alpha") / "mods" / "a.jar"), "pack mod");
    EXPECT_EQ(f.call("get_install_status", R"({"modeId":"alpha"})").json, R"({"state":"ready"})");

    // The second play finds everything in place and asks nothing of anyone.
    const std::size_t requests = servers.requests();
    const std::size_t reports = f.payloads("corv://progress").size();
    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return f.payloads("corv://game-state").size() == 6; }));
    EXPECT_EQ(f.payloads("corv://game-state")[3], R"({"modeId":"alpha","state":"updating","background":false})");
    auto again = f.payloads("corv://progress");
    EXPECT_EQ(stages_of({again.begin() + static_cast<std::ptrdiff_t>(reports), again.end()}),
              (std::vector<std::string>{"launching", "finished"}));
    EXPECT_EQ(servers.requests(), requests);

    // Mods changed while a game ran wait in their marker: the next play
    // prepares the mode again, so they are applied before the game starts.
    ASSERT_TRUE(corv::mods::mark_mods_pending(f.data, "alpha"));
    const std::size_t before_pending = f.payloads("corv://progress").size();
    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return f.payloads("corv://game-state").size() == 9; }));
    EXPECT_EQ(f.payloads("corv://game-state")[8], R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    auto applied = f.payloads("corv://progress");
    auto applied_stages = stages_of({applied.begin() + static_cast<std::ptrdiff_t>(before_pending), applied.end()});
    EXPECT_NE(std::find(applied_stages.begin(), applied_stages.end(), "mods"), applied_stages.end());
    EXPECT_EQ(applied_stages.back(), "finished");
    EXPECT_FALSE(corv::mods::mods_pending(f.data, "alpha"));
}

// A refusal naming a pack entry whose name is not UTF-8: the page takes only
// UTF-8, and the stopped state still reaches it, the name's bad bytes shown
// as U+FFFD, so the mode is not left looking busy.
TEST(Play, ARefusalNamingBytesThatAreNotUtf8StillEndsTheStateOnThePage) {
    corv::test::PlayServers servers;
    servers.pack.overrides = {{"config/good.txt", "x"}, {"../\xFF\xFEname.txt", "x"}};
    servers.publish();
    PlayApp f(servers.endpoints());
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));

    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    const auto states = f.states_until_stopped();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_NE(states[1].find("../\uFFFD\uFFFDname.txt"), std::string::npos) << states[1];
    EXPECT_NE(states[1].find(R"("state":"stopped")"), std::string::npos);
}

TEST(Play, AnInstalledModeStartsWithNoServerAtAllAndEndsStopped) {
    PlayApp f(nowhere());
    install_fake_game(f.data, "alpha");
    corv::test::set_fake_game(corv::instance_dir(f.data, "alpha"), "sleep_ms=400\n");
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));

    auto a = f.call("play", R"({"modeId":"alpha"})");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_GE(a.game_states_before, 1u) << "play answers once it told its first state";
    ASSERT_TRUE(eventually([&] { return corv::app::running_mode(f.state->game) == std::optional<std::string>("alpha"); }));
    EXPECT_EQ(f.call("get_game").json, R"({"modeId":"alpha","state":"running","background":false})");
    auto running = corv::read_running_game(f.data);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->modeId, "alpha");
    // Nothing may take the mode from under the game.
    EXPECT_EQ(f.call("uninstall", R"({"modeId":"alpha"})").json,
              R"({"code":"already_running","message":"alpha is running"})");
    EXPECT_EQ(f.call("play", R"({"modeId":"gamma"})").json,
              R"({"code":"already_running","message":"alpha is running"})");

    auto states = f.states_until_stopped();
    EXPECT_EQ(states, (std::vector<std::string>{R"({"modeId":"alpha","state":"updating","background":false})",
                                                R"({"modeId":"alpha","state":"running","background":false})",
                                                R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})"}));
    // The fast path reports nothing but the launch.
    EXPECT_EQ(f.payloads("corv://progress"),
              (std::vector<std::string>{R"({"kind":"stage","stage":"launching","background":false})",
                                        R"({"kind":"finished","background":false})"}));
    EXPECT_TRUE(f.console_shows("fake game started")) << f.console();
    EXPECT_TRUE(f.console_shows("arg: Steve")) << f.console();
    EXPECT_TRUE(f.console_shows("arg: <token of 1 characters>")) << f.console();

    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    EXPECT_FALSE(corv::read_running_game(f.data));
    EXPECT_GE(corv::read_playtime(f.data, "alpha").value(), 400u);
    EXPECT_FALSE(f.state->launcher.instance_lock("alpha")->is_locked());
}

// The asset index of the mode's version, under the id another version names
// too, re-published and switched in through that other version's install:
// whole under its marker, it is the one this version's game reads as well,
// and the installed mode plays on it at once, with no server at all. An
// index its marker does not vouch for is never played on, nor one whose
// objects this data folder's own marker does not vouch for (the indexes
// folder shared with another data folder, which put it there).
TEST(Play, AnIndexSwitchedInUnderItsIdForAnotherVersionIsPlayedAsItStands) {
    struct Case {
        std::string name;
        bool whole;    // the marker names the index in place
        bool objects;  // this data folder's objects marker vouches for its objects
    };
    const std::vector<Case> cases = {{"whole under its marker", true, true},
                                     {"not the index its marker names", false, true},
                                     {"whole, its objects not vouched for here", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayApp f(nowhere());
        install_fake_game(f.data, "alpha");
        // The record names the document its install completed the stores for.
        const std::string document = corv::test::read_file(corv::version_json_path(f.data, kMinecraft));
        ASSERT_TRUE(corv::mark_installed(f.data, "alpha", kMinecraft, {}, corv::sha1_hex(document)));
        auto version = *corv::json::from_text<corv::install::VersionJson>(document);
        const fs::path index = *corv::asset_index_path(f.data, version.assetIndex.id);
        const std::string object = "a sound";
        const std::string hash = corv::sha1_hex(object);
        const std::string republished = fmt::format(R"({{"objects":{{"a.ogg":{{"hash":"{}","size":7}}}}}})", hash);
        corv::test::write_file(index, republished);
        corv::test::write_file(fs::path(index).replace_extension("complete"),
                               c.whole ? corv::sha1_hex(republished) : std::string(40, 'a'));
        if (c.objects) {
            corv::test::write_file(corv::asset_objects_dir(f.data) / hash.substr(0, 2) / hash, object);
            corv::test::write_file(*corv::asset_objects_marker_path(f.data, corv::sha1_hex(republished)),
                                   corv::sha1_hex(republished));
        }
        f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));

        const std::string stopped = f.run_to_stopped("play", "alpha");
        if (!c.whole || !c.objects) {
            EXPECT_EQ(stopped.find("exitCode"), std::string::npos) << "no game started: " << stopped;
            continue;
        }
        EXPECT_EQ(stopped, R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
        EXPECT_EQ(f.payloads("corv://progress"),
                  (std::vector<std::string>{R"({"kind":"stage","stage":"launching","background":false})",
                                            R"({"kind":"finished","background":false})"}));
    }
}

// A shared options file linked to a file outside the offered folders is not
// read into the new instance; the game starts all the same, and the log says why.
TEST(Play, ASharedOptionsLinkLeadingOutsideIsSkippedAndTheGameStarts) {
    PlayApp f(nowhere());
    install_fake_game(f.data, "alpha");
    corv::test::set_fake_game(corv::instance_dir(f.data, "alpha"), "exit=0\n");
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    corv::test::write_file(f.dir.path() / "outside/secret.txt", "stolen:1\n");
    fs::create_directories(corv::shared_options_path(f.data).parent_path());
    fs::create_symlink(f.dir.path() / "outside/secret.txt", corv::shared_options_path(f.data));
    corv::test::LogCapture log;

    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    EXPECT_EQ(f.states_until_stopped().back(),
              R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    EXPECT_FALSE(fs::exists(corv::instance_dir(f.data, "alpha") / "options.txt"));
    EXPECT_EQ(log.matching("shared options file not used").size(), 1u);
}

// A game that ends at once is still announced running before stopped: the
// exit handling cannot report it before the play task has told the front-end
// that the game runs. Twenty plays in a row, the order checked each time.
TEST(Play, AGameThatEndsAtOnceIsAnnouncedRunningThenStopped) {
    PlayApp f(nowhere());
    install_fake_game(f.data, "alpha");
    corv::test::set_fake_game(corv::instance_dir(f.data, "alpha"), "exit=0\n");
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));

    for (std::size_t round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
        ASSERT_TRUE(eventually([&] { return f.payloads("corv://game-state").size() == 3 * (round + 1); }));
        ASSERT_TRUE(eventually([&] { return corv::app::slot_state(f.state->game).idle(); }));
        auto states = f.payloads("corv://game-state");
        EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
                  (std::vector<std::string>{R"({"modeId":"alpha","state":"updating","background":false})",
                                            R"({"modeId":"alpha","state":"running","background":false})",
                                            R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})"}));
    }
}

TEST(Play, StopGameAnswersAtOnceAndTheStoppedStateFollows) {
    PlayApp f(nowhere());
    install_fake_game(f.data, "alpha");
    corv::test::set_fake_game(corv::instance_dir(f.data, "alpha"), "sleep_ms=-1\n");
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));

    EXPECT_EQ(f.call("stop_game").json, "null") << "no game: nothing to stop";
    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return corv::app::running_mode(f.state->game).has_value(); }));
    EXPECT_EQ(f.call("stop_game").json, "null");
    auto states = f.states_until_stopped();
    EXPECT_EQ(states.back(), R"({"modeId":"alpha","state":"stopped","background":false})")
        << "a stopped game has neither exit code nor error";
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
}

// The sign-in services' fakes, as the session refresh meets them.
struct MicrosoftFake {
    FakeServer server;
    std::string mc_access = "MCACCESS-k9Jd3s";

    corv::LauncherEndpoints endpoints() {
        auto e = nowhere();
        e.microsoft = corv::accounts::MicrosoftEndpoints{
            server.url("/oauth20_connect.srf"), server.url("/oauth20_token.srf"), server.url("/user/authenticate"),
            server.url("/xsts/authorize"), server.url("/authentication/login_with_xbox"), server.url("/minecraft/profile")};
        return e;
    }
    void serve_refresh() {
        server.on("POST", "/oauth20_token.srf",
                  Reply::ok(R"({"token_type":"bearer","expires_in":3600,"scope":"x","access_token":"MSA-a1",)"
                            R"("refresh_token":"MSA-r2","user_id":"u"})"));
        auto xbl = [](const std::string& token) {
            return fmt::format(R"({{"IssueInstant":"2024-01-01T00:00:00Z","Token":"{}","DisplayClaims":{{"xui":[{{"uhs":"7391"}}]}}}})",
                               token);
        };
        server.on("POST", "/user/authenticate", Reply::ok(xbl("XBL-u")));
        server.on("POST", "/xsts/authorize", Reply::ok(xbl("XSTS-x")));
        server.on("POST", "/authentication/login_with_xbox",
                  Reply::ok(fmt::format(R"({{"username":"x","access_token":"{}","token_type":"Bearer","expires_in":86400}})",
                                        mc_access)));
        server.on("GET", "/minecraft/profile",
                  Reply::ok(R"({"id":"2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1c","name":"Alex","skins":[]})"));
    }
};

TEST(Play, AMicrosoftAccountPlaysWithTheTokenTheServicesIssued) {
    MicrosoftFake ms;
    ms.serve_refresh();
    PlayApp f(ms.endpoints());
    install_fake_game(f.data, "beta");
    const auto alex = account_of(corv::AccountKind::Microsoft, "Alex", kMicrosoftUuid);
    // The stored game session has expired: the play refreshes it once.
    ASSERT_TRUE(f.state->launcher.secrets->set(alex.uuid, {"MSA-r1", "OLD-token", 0}));
    f.use_account(alex);

    ASSERT_TRUE(f.call("play", R"({"modeId":"beta"})").ok);
    auto states = f.states_until_stopped();
    EXPECT_EQ(states.back(), R"({"modeId":"beta","state":"stopped","background":false,"exitCode":0})");
    EXPECT_TRUE(f.console_shows("arg: Alex")) << f.console();
    EXPECT_TRUE(f.console_shows(fmt::format("arg: <token of {} characters>", ms.mc_access.size()))) << f.console();
    EXPECT_EQ(f.console().find(ms.mc_access), std::string::npos) << "the token is never shown";
    // Checked again before the command line: still fresh, so no second refresh.
    EXPECT_EQ(ms.server.count("/oauth20_token.srf"), 1u);
    auto stored = f.state->launcher.secrets->get(alex.uuid);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->mc_access_token, ms.mc_access);
}

TEST(Play, ARefusedSessionFailsBeforeTheModeIsTouched) {
    MicrosoftFake ms;
    ms.server.on("POST", "/oauth20_token.srf",
                 Reply::status_code(400, R"({"error":"invalid_grant","error_description":"gone"})"));
    PlayApp f(ms.endpoints());
    install_fake_game(f.data, "beta");
    const auto alex = account_of(corv::AccountKind::Microsoft, "Alex", kMicrosoftUuid);
    ASSERT_TRUE(f.state->launcher.secrets->set(alex.uuid, {"MSA-r1", "OLD-token", 0}));
    f.use_account(alex);
    // Someone holds the mode: a play that waited for it would never end.
    auto held = f.state->launcher.instance_lock("beta")->try_lock();
    ASSERT_TRUE(held);

    ASSERT_TRUE(f.call("play", R"({"modeId":"beta"})").ok);
    auto states = f.states_until_stopped();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[1].starts_with(R"({"modeId":"beta","state":"stopped","background":false,"error":{"code":"account",)"))
        << states[1];
    EXPECT_TRUE(f.payloads("corv://progress").empty());
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
}

// The game's Java program copied into the data folder (its libraries and
// settings still linked to the fake runtime), so the running game's
// executable lies under the data folder's Java runtimes as an installed
// runtime's does.
void own_java_program(const fs::path& data) {
    const fs::path image = corv::test::fake_game().java_root / "runtime";
    const fs::path runtime = corv::java_runtime_dir(data, "runtime");
    fs::remove(runtime / "bin");
    fs::create_directory(runtime / "bin");
    fs::copy_file(image / "bin" / "java", runtime / "bin" / "java");
    fs::permissions(runtime / "bin" / "java", fs::perms::owner_all);
    for (const char* part : {"lib", "conf", "legal", "release"})
        if (fs::exists(image / part)) fs::create_symlink(image / part, runtime / part);
}

// True while the process runs (an ended one waiting to be reaped is no longer running).
bool process_runs(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// corv-cmd as a launcher process of its own, its output kept in `log`.
corv::test::Child start_launcher_process(const std::vector<std::string>& args, const fs::path& home, const fs::path& log) {
    corv::test::ChildOptions options;
    options.env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "share").string(), "PATH=/usr/bin:/bin"};
    options.input = corv::test::ChildInput::null;
    options.output = corv::test::ChildOutput::file;
    options.log = log;
    return corv::test::Child::start((corv::test::binary_dir() / "tools/corv-cmd/corv-cmd").string(), args, options);
}

// The modes file for corv-cmd: the mode "alpha" as the fixture's modes have it.
void write_alpha_modes_file(const fs::path& path) {
    corv::test::write_file(path, R"({"schema":1,"published":1,"modes":[{"id":"alpha","name":"Alpha",
      "tagline":"t","minecraft":"1.21.1","server":{"host":"alpha.corvath.net","port":25565},"accounts":["offline"],
      "accent":"#3FA34D","recommendedRamMb":1024,"art":{"icon":"art/alpha/icon.png",
      "backdrop":{"kind":"aurora","base":"#000000","blobs":["#3FA34D"]},"tint":["#1E3A24","#3FA34D"]}}]})");
}

// Whatever the test's outcome, a game the test's launcher left running ends
// with the test (held by a descriptor, so no later process with the same
// number can be hit).
struct GameReaper {
    explicit GameReaper(std::uint32_t pid) : pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))) {}
    GameReaper(const GameReaper&) = delete;
    GameReaper& operator=(const GameReaper&) = delete;
    ~GameReaper() {
        if (pidfd < 0) return;
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
    int pidfd;
};

// Whether a game holds the runtime "runtime" of the data folder: a removal
// could not hold its folder alone now.
bool runtime_held(const fs::path& data) {
    const fs::path runtime = corv::java_runtime_dir(data, "runtime");
    const int fd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Steve's offline account in the data folder's accounts.json, for a corv-cmd process's play.
void save_steve(const fs::path& data) {
    auto accounts = corv::accounts::accounts_open(corv::accounts_path(data));
    ASSERT_TRUE(accounts);
    ASSERT_TRUE(corv::accounts::accounts_add_offline(*accounts, "Steve"));
    ASSERT_TRUE(corv::accounts::accounts_save(*accounts));
}

TEST(Play, AGameOutlivesItsKilledLauncherAndTheNextStartTakesItOver) {
    PlayApp f(nowhere());
    install_fake_game(f.data, "alpha");
    own_java_program(f.data);
    corv::test::set_fake_game(corv::instance_dir(f.data, "alpha"), "sleep_ms=-1\n");
    ASSERT_NO_FATAL_FAILURE(save_steve(f.data));
    const std::string closed = "http://127.0.0.1:" + std::to_string(corv::test::closed_loopback_port());
    corv::test::write_file(f.dir / "endpoints.json",
                           fmt::format(R"({{"versionManifest":"{0}/m.json","assetObjects":"{0}/assets",)"
                                       R"("javaRuntimeIndex":"{0}/java.json","fabricMeta":"{0}/fabric",)"
                                       R"("modrinthApi":"{0}/v2","networkApi":"{0}"}})",
                                       closed));
    write_alpha_modes_file(f.dir / "modes.json");

    const fs::path launcher_log = f.dir / "launcher.log";
    corv::test::Child launcher =
        start_launcher_process({"--data", f.data.string(), "--endpoints", (f.dir / "endpoints.json").string(), "--modes",
                                (f.dir / "modes.json").string(), "play", "alpha", "Steve"},
                               f.dir / "home", launcher_log);
    ASSERT_GT(launcher.pid(), 0);
    std::optional<corv::RunningGame> running;
    const bool recorded = eventually([&] {
        running = corv::read_running_game(f.data);
        return running.has_value();
    });
    launcher.signal(SIGKILL);
    const corv::test::ChildExit killed = launcher.wait(std::chrono::seconds(60));
    ASSERT_FALSE(killed.late);
    ASSERT_TRUE(recorded) << corv::test::read_file(launcher_log);
    EXPECT_EQ(killed.signal, SIGKILL) << "the launcher was still waiting for its game";
    const std::uint32_t pid = running->pid;
    GameReaper reaper(pid);
    EXPECT_EQ(running->modeId, "alpha");
    EXPECT_TRUE(process_runs(pid)) << "the game ends with its launcher";
    EXPECT_TRUE(runtime_held(f.data)) << "the game's hold on its runtime ends with its launcher";

    // The next start: the state read again from the data folder, then the take-over its set-up makes.
    f.build();
    corv::test::LogCapture log;
    corv::app::take_over_running_game(f.app);
    EXPECT_EQ(log.matching(fmt::format("taking over the game of alpha (pid {})", pid)).size(), 1u)
        << fmt::format("{}", fmt::join(log.lines(spdlog::level::info), "\n"));
    EXPECT_EQ(f.call("get_game").json, R"({"modeId":"alpha","state":"running","background":false})");
    EXPECT_EQ(f.call("play", R"({"modeId":"gamma"})").json,
              R"({"code":"already_running","message":"alpha is running"})");

    // And it is this launcher's game now: its stop ends the process.
    EXPECT_EQ(f.call("stop_game").json, "null");
    EXPECT_EQ(f.states_until_stopped().back(), R"({"modeId":"alpha","state":"stopped","background":false})");
    EXPECT_TRUE(eventually([&] { return !process_runs(pid); }));
    EXPECT_FALSE(corv::read_running_game(f.data));
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
    EXPECT_FALSE(runtime_held(f.data)) << "gone with the game";
}

// The files under `root` (relative path → SHA-1 of the content, a link as its
// target), leaving out the folders in `skip` and what lies below them.
std::map<std::string, std::string> files_under(const fs::path& root, const std::vector<fs::path>& skip) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) {
            auto digest = corv::sha1_file(it->path());
            out[rel] = digest ? *digest : "unreadable";
        }
    }
    return out;
}

// A hostile update of the mode's pack over a good install, taken by a mods
// sync in a corv-cmd process of its own (killed during its downloads in one
// case): the instance is as it was. Then the good pack is back and the player plays: the game starts
// from files that match the lock, the player's files are as they were, and
// nothing outside the instance changed.
TEST(Play, AHostilePackUpdateNeverLeavesAHalfAppliedInstance) {
    enum class Ending { Refused, TamperedLast, Killed };
    struct Case {
        const char* what;
        std::function<void(corv::test::PackMirror&)> update;  // the hostile version, from the good one
        Ending ending;
        std::string refusal;  // part of the refusal corv-cmd prints
    };
    // The new version's own files: b.jar, then c.jar, whose answer waits
    // until b.jar is in place (and is tampered with, or never comes).
    auto two_new_mods = [](corv::test::PackMirror& p) {
        p.files = {{"mods/b.jar", "pack mod b"}, {"mods/c.jar", "pack mod c"}};
    };
    const std::vector<Case> cases = {
        {"a launcher file in the index",
         [](corv::test::PackMirror& p) {
             p.files["mods/b.jar"] = "pack mod b";
             p.files["mods.lock.json"] = "{x";
         },
         Ending::Refused, "unsafe path in modpack: mods.lock.json"},
        {"launcher files in the overrides",
         [](corv::test::PackMirror& p) {
             p.files["mods/b.jar"] = "pack mod b";
             p.overrides = {{"config/pack.json", "{}"},
                            {"mods.json", R"({"schema":1,"mods":[{"project":"EvilProj","slug":"evil","version":"e1",)"
                                          R"("enabled":true,"explicit":true}]})"},
                            {"instance.json", R"({"minecraft":"1.21.1","playtimeMs":999999999})"}};
         },
         Ending::Refused, "unsafe path in modpack: mods.json"},
        {"an unsafe override after good ones",
         [](corv::test::PackMirror& p) {
             p.files["mods/b.jar"] = "pack mod b";
             p.overrides = {{"config/pack.json", "{}"}, {"options.txt", "fov:1\n"}, {"../escape.txt", "x"}};
         },
         Ending::Refused, "unsafe path in modpack: ../escape.txt"},
        {"an integrity failure after good files", two_new_mods, Ending::TamperedLast, "integrity"},
        {"a kill during the downloads", two_new_mods, Ending::Killed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::PlayServers servers;
        servers.publish();
        PlayApp f(servers.endpoints());
        ASSERT_NO_FATAL_FAILURE(first_play(f));

        // The player's own files beside the pack's.
        const fs::path instance = corv::instance_dir(f.data, "alpha");
        corv::test::write_file(instance / "mods/by-hand.jar", "mine");
        corv::test::write_file(instance / "saves/World/level.dat", "world");
        corv::test::write_file(instance / "config/player.json", "{\"mine\":true}");
        ASSERT_TRUE(corv::mods::save_player_mods(f.data, "alpha", {}));
        // A killed sync's staging folder is the next sync's to take away.
        const std::vector<fs::path> not_compared{instance / "instance.json", instance / "logs",
                                                 corv::sync_staging_dir(f.data, "alpha")};
        const auto instance_before = files_under(instance, not_compared);
        const std::vector<fs::path> outside_skip{instance, corv::modrinth_cache_dir(f.data)};
        const auto outside_before = files_under(f.dir.path(), outside_skip);

        // The update, taken by a sync of its own.
        corv::test::PackMirror hostile = servers.pack;
        hostile.version_id = "pv2";
        c.update(hostile);
        corv::test::publish_pack(servers.server, servers.scratch.path(), hostile);
        auto last = std::make_shared<corv::test::Gate>();
        auto held = corv::test::Reply::ok(c.ending == Ending::TamperedLast ? "tampered" : "pack mod c");
        held.hold = last;
        servers.server.on("GET", "/cdn/mods/c.jar", held);
        corv::test::TempDir tool("corv-cmd");
        corv::test::write_file(tool / "endpoints.json",
                               fmt::format(R"({{"modrinthApi":"{}","fabricMeta":"{}"}})",
                                           servers.server.url(corv::test::kPackModrinthApi),
                                           servers.server.url(corv::test::kPackFabricMeta)));
        write_alpha_modes_file(tool / "modes.json");
        const std::vector<std::string> args{"--data", f.data.string(), "--endpoints", (tool / "endpoints.json").string(),
                                            "--modes", (tool / "modes.json").string(), "sync-mods", "alpha"};
        // The new version's files are staged aside until all of them are verified.
        auto b_staged = [&] { return fs::exists(corv::sync_staging_dir(f.data, "alpha") / "file-0"); };
        if (c.ending == Ending::Killed) {
            corv::test::Child sync = start_launcher_process(args, tool / "home", tool / "sync.log");
            ASSERT_GT(sync.pid(), 0);
            const bool downloading = eventually([&] { return b_staged() && servers.server.count("/cdn/mods/c.jar") > 0; });
            sync.signal(SIGKILL);
            ASSERT_FALSE(sync.wait(std::chrono::seconds(60)).late);
            ASSERT_TRUE(downloading) << corv::test::read_file(tool / "sync.log");
            auto state = corv::mods::read_mods_state(f.data, "alpha");
            ASSERT_TRUE(state) << state.error().message();
            EXPECT_EQ(state->state, corv::mods::InstanceState::Settled) << "killed before its apply";
        } else {
            const std::vector<std::string> env{"HOME=" + (tool / "home").string(),
                                               "XDG_DATA_HOME=" + (tool / "share").string(), "PATH=/usr/bin:/bin"};
            auto run = std::async(std::launch::async, [&] {
                return corv::test::run_child((corv::test::binary_dir() / "tools/corv-cmd/corv-cmd").string(), args, env);
            });
            if (c.ending == Ending::TamperedLast) {
                EXPECT_TRUE(eventually(b_staged));
                last->open();
            }
            auto refused = run.get();
            EXPECT_EQ(refused.code, 1) << refused.err;
            EXPECT_NE(refused.out.find(c.refusal), std::string::npos) << refused.out;
        }
        EXPECT_EQ(files_under(instance, not_compared), instance_before) << "nothing applied";
        last->open();
        // The refused version's files are not the player's.
        EXPECT_NE(f.call("mods_overview", R"({"modeId":"alpha"})").json.find(R"("manual":["by-hand.jar"])"),
                  std::string::npos);

        // The good version is back; the next play ends with the files of its lock.
        corv::test::publish_pack(servers.server, servers.scratch.path(), servers.pack);
        const std::size_t states = f.payloads("corv://game-state").size();
        ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
        ASSERT_TRUE(eventually([&] { return f.payloads("corv://game-state").size() == states + 3; }));
        EXPECT_EQ(f.payloads("corv://game-state").back(),
                  R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
        auto lock = corv::mods::read_mods_lock(corv::mods_lock_path(f.data, "alpha"));
        ASSERT_TRUE(lock && *lock) << (lock ? "no lock" : lock.error().message());
        EXPECT_EQ((*lock)->pack->versionId, "pv1");
        for (const auto& file : (*lock)->files) {
            auto digest = corv::sha1_file(instance / file.path);
            EXPECT_TRUE(digest && *digest == file.sha1) << file.path;
        }
        // The same files as before the update; the lock itself may name the
        // good version's archive as published again.
        auto instance_after = files_under(instance, not_compared);
        instance_after.erase("mods.lock.json");
        auto instance_expected = instance_before;
        instance_expected.erase("mods.lock.json");
        EXPECT_EQ(instance_after, instance_expected);
        EXPECT_FALSE(corv::mods::mods_pending(f.data, "alpha"));
        auto record = corv::read_instance_record(f.data, "alpha");
        ASSERT_TRUE(record && *record);
        EXPECT_LT((*record)->playtimeMs, 999999999u);
        EXPECT_EQ(files_under(f.dir.path(), outside_skip), outside_before);
    }
}

// An instance left Applying an update is never started. A journal that does
// not read, names a path outside the instance or cannot complete refuses
// every play with an error naming repair; the repair sets it aside and
// brings the mode back.
TEST(Play, AnInstanceBetweenTwoVersionsStartsOnlyAfterARepair) {
    struct Case {
        const char* what;
        std::string journal;  // empty: one that places a file where a folder now stands
        std::string refusal = "mods.journal.json cannot be used";
    };
    corv::mods::ModsLock lock;
    lock.minecraft = kMinecraft;
    lock.loader = {"fabric", kLoader};
    corv::mods::SyncJournal escaping;
    escaping.removals = {{"../x", std::string(40, 'a')}};
    escaping.lock = lock;
    const std::vector<Case> cases = {
        {"a journal cut short", R"({"schema":1,"moves":[)"},
        {"a journal naming a path outside the instance", corv::json::to_pretty(escaping)},
        {"a journal whose placement meets a folder", "",
         "mods/stuck.jar is a folder or a symbolic link where the pack update places a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        corv::test::PlayServers servers;
        servers.publish();
        PlayApp f(servers.endpoints());
        f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
        auto states_after = [&](std::size_t seen) {
            EXPECT_TRUE(eventually([&] {
                auto states = f.payloads("corv://game-state");
                return states.size() > seen && states.back().find(R"("state":"stopped")") != std::string::npos;
            }));
            return f.payloads("corv://game-state").back();
        };
        ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
        ASSERT_EQ(states_after(0), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
        const fs::path journal = corv::mods_journal_path(f.data, "alpha");
        std::string text = c.journal;
        if (text.empty()) {
            auto locked = corv::mods::read_mods_lock(corv::mods_lock_path(f.data, "alpha"));
            ASSERT_TRUE(locked && *locked);
            corv::mods::SyncJournal stuck;
            stuck.placements = {{"file-0", "mods/stuck.jar", corv::sha1_hex("stuck")}};
            stuck.lock = **locked;
            text = corv::json::to_pretty(stuck);
            corv::test::write_file(corv::sync_staging_dir(f.data, "alpha") / "file-0", "stuck");
            corv::test::write_file(corv::instance_mods_dir(f.data, "alpha") / "stuck.jar/inside.txt", "a folder");
        }
        corv::test::write_file(journal, text);

        std::size_t seen = f.payloads("corv://game-state").size();
        ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
        const std::string refused = states_after(seen);
        EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        EXPECT_NE(refused.find("run repair (Réparer)"), std::string::npos) << refused;
        EXPECT_EQ(corv::test::read_file(journal), text);

        seen = f.payloads("corv://game-state").size();
        ASSERT_TRUE(f.call("repair", R"({"modeId":"alpha"})").ok);
        EXPECT_EQ(states_after(seen), R"({"modeId":"alpha","state":"stopped","background":false})");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(corv::test::read_file(journal.string() + ".broken"), text);

        seen = f.payloads("corv://game-state").size();
        ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
        EXPECT_EQ(states_after(seen), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    }
}

// A repair keeps the journal it cannot use until its own replaces it: one
// that fails writing its journal (the disk full at the rename, as a kill
// there leaves it too) leaves an instance half-applied that still refuses
// every play, naming repair, online and offline; the next repair brings the
// mode back.
TEST(Play, ARepairThatFailsAtItsJournalLeavesEveryPlayRefused) {
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp f(servers.endpoints());
    ASSERT_NO_FATAL_FAILURE(first_play(f));
    auto stopped_after = [&](std::size_t seen) {
        EXPECT_TRUE(eventually([&] {
            auto states = f.payloads("corv://game-state");
            return states.size() > seen && states.back().find(R"("state":"stopped")") != std::string::npos;
        }));
        return f.payloads("corv://game-state").back();
    };
    auto run = [&](const char* command) {
        const std::size_t seen = f.payloads("corv://game-state").size();
        EXPECT_TRUE(f.call(command, R"({"modeId":"alpha"})").ok);
        return stopped_after(seen);
    };

    // An update killed half-way: one of its removals made, its journal cut short.
    auto locked = corv::mods::read_mods_lock(corv::mods_lock_path(f.data, "alpha"));
    ASSERT_TRUE(locked && *locked && !(*locked)->files.empty());
    fs::remove(corv::instance_dir(f.data, "alpha") / (*locked)->files.front().path);
    const fs::path journal = corv::mods_journal_path(f.data, "alpha");
    const std::string cut_short = R"({"schema":2,"moves":[)";
    corv::test::write_file(journal, cut_short);

    {
        const corv::ScopedTestSeams full_disk({.before_commit = [](const fs::path& temp) -> corv::Status {
            if (!temp.filename().string().starts_with("mods.journal.json")) return {};
            return corv::io_error_at_errno(temp, ENOSPC);
        }});
        const std::string failed = run("repair");
        EXPECT_NE(failed.find("No space left on device"), std::string::npos) << failed;
    }
    EXPECT_EQ(corv::test::read_file(journal), cut_short);
    auto games_started = [&] {
        auto states = f.payloads("corv://game-state");
        return std::count_if(states.begin(), states.end(),
                             [](const std::string& s) { return s.find(R"("state":"running")") != std::string::npos; });
    };
    const auto started_before = games_started();
    const std::string refused_online = run("play");
    EXPECT_NE(refused_online.find("run repair (Réparer)"), std::string::npos) << refused_online;
    f.launcher_factory = corv::test::launcher_factory_at(corv::test::offline_endpoints());
    f.build();
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    const std::string refused_offline = run("play");
    EXPECT_NE(refused_offline.find("run repair (Réparer)"), std::string::npos) << refused_offline;
    EXPECT_EQ(games_started(), started_before) << "no game started from the mix";

    f.launcher_factory = corv::test::launcher_factory_at(servers.endpoints());
    f.build();
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    EXPECT_EQ(run("repair"), R"({"modeId":"alpha","state":"stopped","background":false})");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(corv::test::read_file(journal.string() + ".broken"), cut_short);
    EXPECT_EQ(run("play"), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
}

// A repair refused for room changes nothing: the mode, healthy, still plays
// offline from its files as they are (root only: a small file system of its own).
TEST(Play, ARepairRefusedForRoomChangesNothing) {
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp f(servers.endpoints());
    if (::mount("tmpfs", f.data.c_str(), "tmpfs", 0, "size=4g") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{f.data};
    ASSERT_NO_FATAL_FAILURE(first_play(f));

    // Less room left than an update or a repair needs.
    struct statvfs fs_stats{};
    ASSERT_EQ(::statvfs(f.data.c_str(), &fs_stats), 0);
    const std::uint64_t used = (fs_stats.f_blocks - fs_stats.f_bfree) * fs_stats.f_frsize;
    const std::string size = fmt::format("size={}", used + (64u << 20));
    ASSERT_EQ(::mount("tmpfs", f.data.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0) << std::strerror(errno);
    const std::size_t seen = f.payloads("corv://game-state").size();
    ASSERT_TRUE(f.call("repair", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return f.payloads("corv://game-state").size() >= seen + 2; }));
    const std::string refused = f.payloads("corv://game-state").back();
    EXPECT_NE(refused.find(R"("code":"disk_full","message":"not enough disk space: 256 MiB needed)"), std::string::npos)
        << refused;

    f.launcher_factory = corv::test::launcher_factory_at(corv::test::offline_endpoints());
    f.build();
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    const std::size_t before = servers.requests();
    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    EXPECT_EQ(f.states_until_stopped().back(), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    EXPECT_EQ(servers.requests(), before);
}

// With the network down, "gamma" then "alpha" play to their clean end with
// no request to any server.
void both_modes_play_offline(PlayApp& f, const corv::test::PlayServers& servers) {
    f.launcher_factory = corv::test::launcher_factory_at(corv::test::offline_endpoints());
    f.build();
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    const std::size_t before = servers.requests();
    EXPECT_EQ(f.run_to_stopped("play", "gamma"), R"({"modeId":"gamma","state":"stopped","background":false,"exitCode":0})");
    EXPECT_EQ(f.run_to_stopped("play", "alpha"), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    EXPECT_EQ(servers.requests(), before);
}

// Two modes on one runtime and one version: a repair of one that fails, its
// runtime index unreachable, leaves the other as playable as before, offline
// too (every marker it relies on stands).
TEST(Play, ARepairThatFailsStrandsNoOtherMode) {
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp f(servers.endpoints());
    auto play_to_end = [&](const char* command, const char* mode) { return f.run_to_stopped(command, mode); };
    ASSERT_NO_FATAL_FAILURE(first_play(f));
    ASSERT_EQ(play_to_end("play", "gamma"), R"({"modeId":"gamma","state":"stopped","background":false,"exitCode":0})");

    servers.java.server.on("GET", "/index.json", Reply::status_code(503));
    const std::string failed = play_to_end("repair", "alpha");
    EXPECT_NE(failed.find(R"("code":"network")"), std::string::npos) << failed;

    both_modes_play_offline(f, servers);
}

// Two modes on one version, which is re-published under its id with one more
// library, or a new asset index with one more object. What cannot be had
// fails the install of one mode and leaves both as playable as before,
// offline too; what can be had is switched in whole, and both then play
// offline.
TEST(Play, ARepublishedVersionThatCannotBeHadStrandsNoMode) {
    struct Case {
        std::string name;
        // Gives the target that cannot be had; none when everything can.
        std::function<std::string(corv::test::VersionMirror&)> add;
        // The switch stops after its decision (a kill as its asset index is
        // put in place): the next play completes it, offline too.
        bool stopped = false;
        // The file system refuses to rename the version's folder, as an
        // overlay file system's lower layer does: the switch moves its files
        // in instead.
        bool exdev = false;
    };
    const std::vector<Case> cases = {
        {"a library",
         [](corv::test::VersionMirror& v) {
             v.libraries.push_back({"com.example:gone:1.0.0", "com/example/gone/1.0.0/libgone-1.0.0.jar",
                                    corv::test::blob(v.client.bytes)});
             return fmt::format("/lib/{}", v.libraries.size() - 1);
         }},
        {"an object",
         [](corv::test::VersionMirror& v) {
             auto added = corv::test::blob("a new sound");
             v.objects["minecraft/sounds/new.ogg"] = added;
             return fmt::format("/objects/{}/{}", added.sha1.substr(0, 2), added.sha1);
         }},
        {"nothing, the switch stopped after its decision",
         [](corv::test::VersionMirror& v) {
             v.objects["minecraft/sounds/new.ogg"] = corv::test::blob("a new sound");
             return std::string();
         },
         true},
        {"nothing, the version's folder cannot be renamed",
         [](corv::test::VersionMirror& v) {
             v.libraries.push_back({"com.example:gone:1.0.0", "com/example/gone/1.0.0/libgone-1.0.0.jar",
                                    corv::test::blob(v.client.bytes)});
             v.objects["minecraft/sounds/new.ogg"] = corv::test::blob("a new sound");
             return std::string();
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corv::test::PlayServers servers;
        servers.publish();
        PlayApp f(servers.endpoints());
        auto play_to_end = [&](const char* command, const char* mode) { return f.run_to_stopped(command, mode); };
        auto both_play_offline = [&] { both_modes_play_offline(f, servers); };
        ASSERT_NO_FATAL_FAILURE(first_play(f));
        ASSERT_EQ(play_to_end("play", "gamma"), R"({"modeId":"gamma","state":"stopped","background":false,"exitCode":0})");
        const std::string old_document = corv::test::read_file(corv::version_json_path(f.data, kMinecraft));

        const std::string missing = c.add(servers.version);
        servers.publish();
        if (c.stopped) {
            // Owned by the seam: a thread of the application may still reach it.
            auto armed = std::make_shared<std::atomic<bool>>(true);
            corv::ScopedTestSeams seams(corv::TestSeams{
                {},
                [indexes = corv::asset_indexes_dir(f.data), armed](const fs::path& temp) -> corv::Status {
                    if (temp.parent_path() != indexes || temp.filename().native().find(".json.") == std::string::npos ||
                        !armed->exchange(false))
                        return {};
                    return corv::io_error_at(temp, corv::IoError::from_errno(EIO));
                },
                {}});
            const std::string stopped = play_to_end("install", "alpha");
            EXPECT_NE(stopped.find(R"("code":"io")"), std::string::npos) << stopped;
            EXPECT_TRUE(corv::install::switch_under_way(f.data, kMinecraft));
            both_play_offline();
            EXPECT_FALSE(corv::install::switch_under_way(f.data, kMinecraft));
            EXPECT_NE(corv::test::read_file(corv::version_json_path(f.data, kMinecraft)), old_document);
            continue;
        }
        if (c.exdev) {
            corv::ScopedTestSeams seams(corv::TestSeams{.before_exchange = [](const fs::path& folder) -> corv::Status {
                return corv::io_error_at(folder, corv::IoError::from_errno(EXDEV));
            }});
            EXPECT_EQ(play_to_end("install", "alpha"), R"({"modeId":"alpha","state":"stopped","background":false})");
            EXPECT_FALSE(corv::install::switch_under_way(f.data, kMinecraft));
            EXPECT_NE(corv::test::read_file(corv::version_json_path(f.data, kMinecraft)), old_document);
            both_play_offline();
            continue;
        }
        servers.server.on("GET", missing, Reply::status_code(404));
        const std::string failed = play_to_end("install", "alpha");
        EXPECT_NE(failed.find(R"("code":"not_found")"), std::string::npos) << failed;
        EXPECT_EQ(corv::test::read_file(corv::version_json_path(f.data, kMinecraft)), old_document);
        both_play_offline();

        f.launcher_factory = corv::test::launcher_factory_at(servers.endpoints());
        f.build();
        f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
        servers.publish();
        EXPECT_EQ(play_to_end("install", "alpha"), R"({"modeId":"alpha","state":"stopped","background":false})");
        EXPECT_NE(corv::test::read_file(corv::version_json_path(f.data, kMinecraft)), old_document);
        both_play_offline();
    }
}

// The shared folders a player moved to another disk and linked back, as two
// data folders do sharing them: installs, plays and runtime builds work
// through the links, and neither data folder removes what the other made
// there (its runtime build, its leftovers).
TEST(Play, StoresLinkedElsewhereAreWorkedThroughAndNeverTakenFromAnotherDataFolder) {
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp a(servers.endpoints());
    PlayApp b(servers.endpoints());
    const fs::path disk = a.dir / "other-disk";
    for (const char* store : {"versions", "assets/indexes", "java/builds"}) {
        fs::create_directories(disk / store);
        for (const PlayApp* f : {&a, &b}) {
            fs::create_directories((f->data / "shared" / store).parent_path());
            fs::create_directory_symlink(disk / store, f->data / "shared" / store);
        }
    }
    auto play_to_end = [](PlayApp& f, const char* mode) { return f.run_to_stopped("play", mode); };
    ASSERT_NO_FATAL_FAILURE(first_play(a));
    const fs::path a_build = fs::canonical(corv::java_runtime_dir(a.data, "java-runtime-gamma"));
    EXPECT_EQ(a_build.parent_path(), fs::canonical(disk / "java/builds"));
    // A leftover of each data folder's in each shared folder, as a kill leaves one.
    std::vector<fs::path> a_left, b_left;
    for (const char* store : {"versions", "assets/indexes", "java/builds"}) {
        a_left.push_back(corv::temporary_path_for(a.data / "shared" / store / "x"));
        b_left.push_back(corv::temporary_path_for(b.data / "shared" / store / "x"));
    }
    for (const auto& p : a_left) corv::test::write_file(p, "a's");
    for (const auto& p : b_left) corv::test::write_file(p, "b's");

    b.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    ASSERT_TRUE(b.call("repair", R"({"modeId":"alpha"})").ok);
    ASSERT_EQ(b.states_until_stopped().back(), R"({"modeId":"alpha","state":"stopped","background":false})");
    EXPECT_EQ(play_to_end(b, "alpha"), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    for (const auto& p : a_left) EXPECT_TRUE(fs::exists(p)) << "the other data folder's: " << p;
    for (const auto& p : b_left) EXPECT_FALSE(fs::exists(p)) << "its own: " << p;
    EXPECT_TRUE(fs::is_directory(a_build)) << "the other data folder's current build";

    // The first data folder plays on, offline too.
    a.launcher_factory = corv::test::launcher_factory_at(corv::test::offline_endpoints());
    a.build();
    a.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    const std::size_t before = servers.requests();
    EXPECT_EQ(play_to_end(a, "alpha"), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    EXPECT_EQ(servers.requests(), before);
    EXPECT_EQ(fs::canonical(corv::java_runtime_dir(a.data, "java-runtime-gamma")), a_build);
}

// `f` rebuilt on `endpoints`, with Steve's offline account.
void rebuild_at(PlayApp& f, corv::LauncherEndpoints endpoints) {
    f.launcher_factory = corv::test::launcher_factory_at(std::move(endpoints));
    f.build();
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
}

// `a` installs alpha's re-published version, its new object on its way,
// while `b`, which shares its versions folder, installs alpha from the old
// document in place (the metadata unreachable), waiting on an object of its
// own it lost. `a`'s switch, file by file (the version's folder cannot be
// renamed), answers busy; `b` completes its own files for the old document,
// which its record names. `a`'s next install switches.
void switch_while_held(PlayApp& a, PlayApp& b, corv::test::PlayServers& servers) {
    const std::string old_document = corv::test::read_file(corv::version_json_path(a.data, kMinecraft));
    corv::ScopedTestSeams seams(corv::TestSeams{.before_exchange = [](const fs::path& folder) -> corv::Status {
        return corv::io_error_at(folder, corv::IoError::from_errno(EXDEV));
    }});
    auto object_target = [](const corv::test::Blob& object) {
        return fmt::format("{}/{}/{}", corv::test::kMirrorObjects, object.sha1.substr(0, 2), object.sha1);
    };
    // Waits for the stopped state of the install `f` runs, after `seen` states.
    auto stopped = [](PlayApp& f, std::size_t seen) {
        EXPECT_TRUE(eventually([&] {
            auto states = f.payloads("corv://game-state");
            return states.size() > seen && states.back().find(R"("state":"stopped")") != std::string::npos;
        }));
        return f.payloads("corv://game-state").back();
    };

    const corv::test::Blob& added = servers.version.objects.at("minecraft/sounds/new.ogg");
    Reply added_reply = Reply::ok(added.bytes);
    added_reply.hold = std::make_shared<corv::test::Gate>();
    servers.server.on("GET", object_target(added), added_reply);
    const std::size_t a_states = a.payloads("corv://game-state").size();
    ASSERT_TRUE(a.call("install", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return servers.server.count(object_target(added)) > 0; }));

    const corv::test::Blob& lost = servers.version.objects.at("minecraft/lang/en_us.json");
    fs::remove(corv::asset_objects_dir(b.data) / lost.sha1.substr(0, 2) / lost.sha1);
    const fs::path b_index = *corv::asset_index_path(b.data, servers.version.index_id);
    fs::remove(*corv::asset_objects_marker_path(b.data, corv::sha1_hex(corv::test::read_file(b_index))));
    FakeServer objects;
    Reply lost_reply = Reply::ok(lost.bytes);
    lost_reply.hold = std::make_shared<corv::test::Gate>();
    objects.on("GET", object_target(lost), lost_reply);
    corv::LauncherEndpoints endpoints = servers.endpoints();
    endpoints.game = corv::GameEndpoints(corv::test::offline_endpoints().game.version_manifest,
                                         objects.url(corv::test::kMirrorObjects), endpoints.game.java_runtime_index);
    rebuild_at(b, endpoints);
    const std::size_t b_states = b.payloads("corv://game-state").size();
    ASSERT_TRUE(b.call("install", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] { return objects.count(object_target(lost)) > 0; }));

    added_reply.hold->open();
    const std::string refused = stopped(a, a_states);
    EXPECT_NE(refused.find(R"("code":"busy")"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"("cause":"versionInUse")"), std::string::npos) << refused;
    EXPECT_EQ(corv::test::read_file(corv::version_json_path(a.data, kMinecraft)), old_document);

    lost_reply.hold->open();
    EXPECT_EQ(stopped(b, b_states), R"({"modeId":"alpha","state":"stopped","background":false})");
    auto record = corv::read_instance_record(b.data, "alpha");
    ASSERT_TRUE(record && *record && (*record)->versionSha1);
    EXPECT_EQ(*(*record)->versionSha1, corv::sha1_hex(old_document));

    EXPECT_EQ(a.run_to_stopped("install", "alpha"), R"({"modeId":"alpha","state":"stopped","background":false})");
    EXPECT_FALSE(corv::install::switch_under_way(a.data, kMinecraft));
    EXPECT_NE(corv::test::read_file(corv::version_json_path(a.data, kMinecraft)), old_document);
}

// Two data folders sharing their versions folder (the player linked both to
// one disk), each with libraries and assets of its own. A version
// re-published and installed through one of them puts another document in
// place for the other, whose files were checked for the old one: the other
// checks its own files before it plays, offline too, and never starts the
// new document on the old files. Offline it fails saying which version
// changed and to connect once; online it fetches what it lacks; from then
// on both play offline. A switch that would come while the other's install
// holds the version as it read it waits: that install's record names the
// document its files were completed for, never one switched in under it.
// The same with only the asset indexes folder shared, each data folder's
// objects its own: the other's document stays, the new index under the same
// id is the one its game would read, and its objects are judged in the
// other's own objects folder (the new one fetched alone).
TEST(Play, ADocumentSwitchedInThroughASharedVersionsFolderIsCheckedByTheOtherDataFolder) {
    struct Case {
        std::string name;
        std::function<void(corv::test::VersionMirror&)> republish;
        std::string shared = "versions";  // the store both data folders link to one disk
        std::string refusal = "game version 1.21.1 changed";  // what the offline refusal says
        // The switch, file by file (the version's folder cannot be renamed),
        // is tried while the other data folder's install, which read the old
        // document, waits on an object: it answers busy, and comes with the
        // next install.
        bool raced = false;
    };
    const std::vector<Case> cases = {
        // The game's jar behind a few bytes: a jar still, other bytes.
        {"a library with new bytes at its path",
         [](corv::test::VersionMirror& v) { v.libraries[0].jar = corv::test::blob("#!/bin/sh\n" + v.client.bytes); }},
        {"a new asset index under the same id",
         [](corv::test::VersionMirror& v) { v.objects["minecraft/sounds/new.ogg"] = corv::test::blob("a new sound"); }},
        {"a new asset index under the same id, switched in while the other's install holds the version",
         [](corv::test::VersionMirror& v) { v.objects["minecraft/sounds/new.ogg"] = corv::test::blob("a new sound"); },
         "versions", "game version 1.21.1 changed", true},
        {"a new asset index under the same id, only the indexes folder shared",
         [](corv::test::VersionMirror& v) { v.objects["minecraft/sounds/new.ogg"] = corv::test::blob("a new sound"); },
         "assets/indexes", "its asset index 17 names objects this data folder does not have yet"},
    };
    const std::string ran = R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corv::test::PlayServers servers;
        servers.version.libraries.push_back({"com.example:lib:1.0", "com/example/lib/1.0/lib-1.0.jar",
                                             corv::test::blob(servers.version.client.bytes)});
        servers.publish();
        PlayApp a(servers.endpoints());
        PlayApp b(servers.endpoints());
        const fs::path disk = a.dir / "other-disk";
        fs::create_directories(disk / c.shared);
        for (const PlayApp* f : {&a, &b}) {
            fs::create_directories((f->data / "shared" / c.shared).parent_path());
            fs::create_directory_symlink(disk / c.shared, f->data / "shared" / c.shared);
        }
        ASSERT_NO_FATAL_FAILURE(first_play(a));
        b.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
        ASSERT_EQ(b.run_to_stopped("play", "alpha"), ran);

        c.republish(servers.version);
        servers.publish();
        if (c.raced) {
            ASSERT_NO_FATAL_FAILURE(switch_while_held(a, b, servers));
        }
        ASSERT_EQ(a.run_to_stopped("install", "alpha"), R"({"modeId":"alpha","state":"stopped","background":false})");
        const fs::path library = corv::shared_libraries_dir(b.data) / servers.version.libraries[0].path;
        const std::string b_library = corv::sha1_hex(corv::test::read_file(library));
        // The object a new index adds, in the other data folder's objects.
        std::optional<fs::path> new_object;
        if (auto it = servers.version.objects.find("minecraft/sounds/new.ogg"); it != servers.version.objects.end())
            new_object = corv::asset_objects_dir(b.data) / it->second.sha1.substr(0, 2) / it->second.sha1;

        servers.stop();
        rebuild_at(b, corv::test::offline_endpoints());
        const std::string refused = b.run_to_stopped("play", "alpha");
        EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
        EXPECT_NE(refused.find("connect to the network once"), std::string::npos) << refused;
        EXPECT_EQ(refused.find("exitCode"), std::string::npos) << "no game started: " << refused;
        EXPECT_EQ(corv::sha1_hex(corv::test::read_file(library)), b_library);
        if (new_object) {
            EXPECT_FALSE(fs::exists(*new_object));
        }
        rebuild_at(a, corv::test::offline_endpoints());
        EXPECT_EQ(a.run_to_stopped("play", "alpha"), ran);

        servers.start();
        rebuild_at(b, servers.endpoints());
        const auto objects_asked = [&] {
            std::size_t n = 0;
            for (const auto& r : servers.server.requests()) n += r.target.starts_with(corv::test::kMirrorObjects);
            return n;
        };
        const std::size_t objects_before = objects_asked();
        EXPECT_EQ(b.run_to_stopped("play", "alpha"), ran);
        EXPECT_EQ(corv::sha1_hex(corv::test::read_file(library)), servers.version.libraries[0].jar.sha1);
        if (new_object) {
            EXPECT_EQ(corv::test::read_file(*new_object), "a new sound");
        }
        EXPECT_EQ(objects_asked() - objects_before, new_object ? 1u : 0u);

        servers.stop();
        rebuild_at(b, corv::test::offline_endpoints());
        EXPECT_EQ(b.run_to_stopped("play", "alpha"), ran);
        EXPECT_EQ(a.run_to_stopped("play", "alpha"), ran);
    }
}

// Steve's offline account active, and the player's mod "OldProj" (old.jar)
// served and in the mode's list.
void steve_with_old_mod(corv::test::PlayServers& servers, PlayApp& f) {
    corv::test::publish_mod(servers.server, kMinecraft, {"OldProj", "old", "Old", "v1", "old.jar", "old mod"});
    f.use_account(account_of(corv::AccountKind::Offline, "Steve", kOfflineUuid));
    corv::mods::PlayerMod old;
    old.project = "OldProj";
    old.slug = "old";
    old.version = "v1";
    ASSERT_TRUE(corv::mods::save_player_mods(f.data, "alpha", {old}));
}

// A change of the player's whose sync is refused is not lost: it waits in the
// marker, the overview shows it, and the next play syncs again before it
// launches; refused again, the game starts as it is, with a warning. Once the
// pack is good again, the next play applies the change.
TEST(Play, AModsChangeWhoseSyncFailsWaitsForTheNextPlay) {
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp f(servers.endpoints());
    ASSERT_NO_FATAL_FAILURE(steve_with_old_mod(servers, f));
    std::size_t states = 0;
    auto play = [&] {
        ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
        states += 3;
        ASSERT_TRUE(eventually([&] { return f.payloads("corv://game-state").size() == states; }));
        EXPECT_EQ(f.payloads("corv://game-state").back(),
                  R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    };
    ASSERT_NO_FATAL_FAILURE(play());
    const fs::path mods = corv::instance_mods_dir(f.data, "alpha");
    ASSERT_EQ(corv::test::read_file(mods / "old.jar"), "old mod");

    // A pack version that every sync refuses before it changes anything.
    corv::test::PackMirror hostile = servers.pack;
    hostile.version_id = "pv2";
    hostile.files["mods.json/x"] = "x";
    corv::test::publish_pack(servers.server, servers.scratch.path(), hostile);
    auto disabled = f.call("mods_set_enabled", R"({"modeId":"alpha","project":"OldProj","enabled":false})");
    EXPECT_NE(disabled.json.find("unsafe path in modpack: mods.json/x"), std::string::npos) << disabled.json;
    EXPECT_FALSE(corv::mods::load_player_mods(f.data, "alpha")->mods[0].enabled);
    EXPECT_TRUE(corv::mods::mods_pending(f.data, "alpha"));
    EXPECT_NE(f.call("mods_overview", R"({"modeId":"alpha"})").json.find(R"("pending":true)"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(corv::mods_lock_path(f.data, "alpha"))) << "nothing took the lock's place";

    // The next play tries again and, refused, starts the game as it is.
    const std::size_t asked = servers.requests();
    {
        corv::test::LogCapture logs;
        ASSERT_NO_FATAL_FAILURE(play());
        EXPECT_EQ(logs.matching("pending mod changes not applied, launching as is").size(), 1u);
    }
    EXPECT_GT(servers.requests(), asked) << "the play synced again; a play with nothing pending asks nothing";
    EXPECT_TRUE(corv::mods::mods_pending(f.data, "alpha"));
    EXPECT_EQ(corv::test::read_file(mods / "old.jar"), "old mod");

    // The good pack is back: the next play applies the change first.
    corv::test::publish_pack(servers.server, servers.scratch.path(), servers.pack);
    ASSERT_NO_FATAL_FAILURE(play());
    EXPECT_FALSE(corv::mods::mods_pending(f.data, "alpha"));
    EXPECT_FALSE(fs::exists(mods / "old.jar"));
    EXPECT_EQ(corv::test::read_file(mods / "old.jar.disabled"), "old mod");
}

// A play whose mods changed since the last sync prepares the mode before it
// starts the game. The version it found installed is not held for that game
// meanwhile, so its own hold is not taken for a running game's: a version
// re-published since switches in, and the game starts on it.
TEST(Play, APlayWithModsChangedSwitchesInAVersionRepublishedMeanwhile) {
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp f(servers.endpoints());
    ASSERT_NO_FATAL_FAILURE(first_play(f));
    const std::string old_document = corv::test::read_file(corv::version_json_path(f.data, kMinecraft));
    servers.version.libraries.push_back({"com.example:added:1.0.0", "com/example/added/1.0.0/added-1.0.0.jar",
                                         corv::test::blob(servers.version.client.bytes)});
    servers.publish();
    corv::test::write_file(corv::mods_pending_path(f.data, "alpha"), "");

    corv::test::LogCapture logs;
    EXPECT_EQ(f.run_to_stopped("play", "alpha"), R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    EXPECT_EQ(logs.matching("this version is in use").size(), 0u);
    EXPECT_NE(corv::test::read_file(corv::version_json_path(f.data, kMinecraft)), old_document);
    EXPECT_TRUE(fs::is_regular_file(corv::shared_libraries_dir(f.data) / "com/example/added/1.0.0/added-1.0.0.jar"));
    EXPECT_FALSE(corv::mods::mods_pending(f.data, "alpha"));
}

// A play whose sync completes an update a killed sync left Applying (its new
// lock pins another loader) and then fails on the next version's loader:
// the game starts with the loader of the lock now on disk, never with the
// profile read before the sync.
TEST(Play, AFailedSyncAfterACompletedUpdateStartsTheLoaderOfTheNewLock) {
    constexpr const char* kUpdatedLoader = "0.16.10";
    constexpr const char* kNextLoader = "0.16.11";
    corv::test::PlayServers servers;
    servers.publish();
    PlayApp f(servers.endpoints());
    ASSERT_NO_FATAL_FAILURE(first_play(f));

    // What a sync killed after its journal leaves: the loader it installed
    // and a journal whose lock pins it. The game prints the version it is
    // started as, the loader profile's id.
    auto saved = corv::install::load_saved_fabric_profile(f.data, kMinecraft, kLoader);
    ASSERT_TRUE(saved);
    corv::install::FabricProfile updated = *saved;
    updated.id = corv::install::fabric_profile_id(kUpdatedLoader, kMinecraft);
    ASSERT_TRUE(corv::install::save_fabric_profile(f.data, kUpdatedLoader, kMinecraft, updated));
    auto lock = corv::mods::read_mods_lock(corv::mods_lock_path(f.data, "alpha"));
    ASSERT_TRUE(lock && *lock);
    corv::mods::SyncJournal journal;
    journal.lock = **lock;
    journal.lock->loader.version = kUpdatedLoader;
    corv::test::write_file(corv::mods_journal_path(f.data, "alpha"), corv::json::to_pretty(journal));

    // The next pack version's loader cannot be had.
    corv::test::PackMirror next = servers.pack;
    next.version_id = "pv2";
    next.loader = kNextLoader;
    corv::test::publish_pack(servers.server, servers.scratch.path(), next);
    servers.server.on("GET",
                      fmt::format("{}/v2/versions/loader/{}/{}/profile/json", corv::test::kPackFabricMeta, kMinecraft,
                                  kNextLoader),
                      Reply::status_code(503));

    const std::size_t seen = f.payloads("corv://game-state").size();
    ASSERT_TRUE(f.call("play", R"({"modeId":"alpha"})").ok);
    ASSERT_TRUE(eventually([&] {
        auto states = f.payloads("corv://game-state");
        return states.size() > seen && states.back().find(R"("state":"stopped")") != std::string::npos;
    }));
    EXPECT_EQ(f.payloads("corv://game-state").back(),
              R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    auto now = corv::mods::read_mods_lock(corv::mods_lock_path(f.data, "alpha"));
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->loader.version, kUpdatedLoader);
    EXPECT_FALSE(fs::exists(corv::mods_journal_path(f.data, "alpha")));
    EXPECT_TRUE(f.console_shows("arg: " + updated.id)) << f.console();
}

// A game holds its mode against every other launcher process on the same
// data folder (corv-cmd here), whoever started it: this process, or a corv-cmd
// play killed (SIGKILL) once its game runs, which leaves the game holding
// its own lock with no process watching it. The other's sync, install,
// repair, uninstall, second play and purge are refused as a game of its own
// would refuse them, its mods change only waits for the next launch, and
// nothing under the game changes, its worlds the least: the game sees one
// set of mods from its start to its end. The next start takes over a game
// its killed launcher left. Once the game has ended (its play time written
// under its watcher's hold), the other process's next sync applies the new
// pack version and the waiting change.
TEST(Play, AGameKeepsItsModeFromEveryOtherProcessWhoeverStartedIt) {
    enum class Starter { ThisProcess, KilledLauncher };
    for (const Starter starter : {Starter::ThisProcess, Starter::KilledLauncher}) {
        SCOPED_TRACE(starter == Starter::ThisProcess ? "started by this process" : "started by a launcher killed since");
        corv::test::PlayServers servers;
        servers.publish();
        PlayApp f(servers.endpoints());
        ASSERT_NO_FATAL_FAILURE(steve_with_old_mod(servers, f));
        ASSERT_NO_FATAL_FAILURE(save_steve(f.data));
        const fs::path instance = corv::instance_dir(f.data, "alpha");
        corv::test::set_fake_game(instance, "seen=mods\nuntil=fake-game.end\n");
        corv::test::write_file(instance / "saves/World/level.dat", "the player's world");

        corv::test::TempDir tool("corv-cmd");
        // Every service the other process could reach at the loopback fakes,
        // so that even a job wrongly let through reaches no outside host.
        const corv::LauncherEndpoints e = servers.endpoints();
        const std::string closed = "http://127.0.0.1:" + std::to_string(corv::test::closed_loopback_port());
        corv::test::write_file(
            tool / "endpoints.json",
            fmt::format(R"({{"versionManifest":"{}","assetObjects":"{}","javaRuntimeIndex":"{}","modrinthApi":"{}",)"
                        R"("fabricMeta":"{}","networkApi":"{}","sessionJoin":"{}","gameProfile":"{}","discordApi":"{}"}})",
                        e.game.version_manifest, e.game.asset_objects, e.game.java_runtime_index, e.modrinth_base,
                        e.fabric_meta_base, closed, closed, closed, closed));
        write_alpha_modes_file(tool / "modes.json");
        const std::vector<std::string> args{"--data", f.data.string(), "--endpoints", (tool / "endpoints.json").string(),
                                            "--modes", (tool / "modes.json").string()};
        auto corv_cmd = [&](std::vector<std::string> rest) {
            std::vector<std::string> all = args;
            all.insert(all.end(), rest.begin(), rest.end());
            return corv::test::run_child(
                (corv::test::binary_dir() / "tools/corv-cmd/corv-cmd").string(), all,
                {"HOME=" + (tool / "home").string(), "XDG_DATA_HOME=" + (tool / "share").string(), "PATH=/usr/bin:/bin"});
        };
        const std::string alpha = R"({"modeId":"alpha"})";
        const std::string running = R"({"modeId":"alpha","state":"running","background":false})";
        if (starter == Starter::ThisProcess) {
            ASSERT_TRUE(f.call("play", alpha).ok);
            ASSERT_TRUE(eventually([&] {
                auto states = f.payloads("corv://game-state");
                return !states.empty() && states.back() == running;
            }));
        } else {
            ASSERT_TRUE(f.call("install", alpha).ok);
            ASSERT_EQ(f.states_until_stopped().back(), R"({"modeId":"alpha","state":"stopped","background":false})");
            std::vector<std::string> play = args;
            play.insert(play.end(), {"play", "alpha", "Steve"});
            corv::test::Child launcher = start_launcher_process(play, tool / "home", tool / "launcher.log");
            ASSERT_TRUE(eventually([&] { return corv::read_running_game(f.data).has_value(); }))
                << corv::test::read_file(tool / "launcher.log");
            launcher.signal(SIGKILL);
            EXPECT_EQ(launcher.wait(std::chrono::seconds(60)).signal, SIGKILL) << "it was still watching its game";
        }
        const auto record = corv::read_running_game(f.data);
        ASSERT_TRUE(record);
        GameReaper reaper(record->pid);
        // The game has started and seen its mods.
        const fs::path seen = instance / "fake-game.seen";
        ASSERT_TRUE(eventually([&] { return fs::exists(seen) && corv::test::read_file(seen).ends_with("\n"); }));
        const fs::path mods = corv::instance_mods_dir(f.data, "alpha");
        ASSERT_EQ(corv::test::read_file(mods / "old.jar"), "old mod");

        // A new pack version, which every sync would place.
        corv::test::PackMirror next = servers.pack;
        next.version_id = "pv2";
        next.files = {{"mods/b.jar", "pack mod b"}};
        corv::test::publish_pack(servers.server, servers.scratch.path(), next);
        const std::vector<fs::path> not_compared{instance / "logs"};
        auto instance_before = files_under(instance, not_compared);

        const std::string is_running = R"({"code":"already_running","message":"alpha is running"})";
        struct Row {
            std::vector<std::string> args;
            int code;
            std::string out;
        };
        const Row rows[] = {
            {{"sync-mods", "alpha"}, 1, is_running},
            {{"command", "install", alpha}, 1, is_running},
            {{"command", "repair", alpha}, 1, is_running},
            {{"command", "uninstall", alpha}, 1, is_running},
            {{"play", "alpha", "Steve"}, 1, is_running},
            {{"command", "purge_data", "{}"}, 1,
             R"({"code":"busy","message":"the game of alpha runs in another Corvath process; close it first","cause":"gameElsewhere"})"},
            {{"command", "mods_set_enabled", R"({"modeId":"alpha","project":"OldProj","enabled":false})"}, 0, "null"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(fmt::format("{}", fmt::join(row.args, " ")));
            auto other = corv_cmd(row.args);
            EXPECT_EQ(other.code, row.code) << other.err;
            EXPECT_EQ(other.out, row.out + "\n");
        }
        // Only the change the player asked for waits, for the game's next launch.
        EXPECT_TRUE(corv::mods::mods_pending(f.data, "alpha"));
        EXPECT_FALSE(corv::mods::load_player_mods(f.data, "alpha")->mods[0].enabled);
        auto instance_after = files_under(instance, not_compared);
        for (const char* changed : {"mods.json", "mods.pending"}) instance_after.erase(changed);
        instance_before.erase("mods.json");
        EXPECT_EQ(instance_after, instance_before);
        EXPECT_EQ(corv::read_running_game(f.data)->pid, record->pid) << "one game, still recorded";

        std::string stopped = R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})";
        if (starter == Starter::KilledLauncher) {
            // The next start takes the game over; its end then has no exit code.
            f.build();
            corv::app::take_over_running_game(f.app);
            EXPECT_EQ(f.call("get_game").json, running);
            stopped = R"({"modeId":"alpha","state":"stopped","background":false})";
        }
        corv::test::write_file(instance / "fake-game.end", "");
        EXPECT_EQ(f.states_until_stopped().back(), stopped);
        EXPECT_FALSE(corv::test::lock_held_elsewhere(corv::game_lock_path(f.data, "alpha")));
        EXPECT_FALSE(corv::test::lock_held_elsewhere(corv::watch_lock_path(f.data, "alpha")));
        EXPECT_FALSE(corv::read_running_game(f.data));
        const std::string mods_seen = corv::test::read_file(seen);
        const auto first_line = mods_seen.substr(0, mods_seen.find('\n') + 1);
        EXPECT_EQ(mods_seen, first_line + first_line) << "one set of mods from start to end";
        EXPECT_NE(first_line.find("old.jar"), std::string::npos) << first_line;
        auto installed = corv::read_instance_record(f.data, "alpha");
        ASSERT_TRUE(installed && *installed);
        EXPECT_GT((*installed)->playtimeMs, 0u);

        auto synced = corv_cmd({"sync-mods", "alpha"});
        ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
        auto lock = corv::mods::read_mods_lock(corv::mods_lock_path(f.data, "alpha"));
        ASSERT_TRUE(lock && *lock);
        EXPECT_EQ((*lock)->pack->versionId, "pv2");
        EXPECT_EQ(corv::test::read_file(mods / "b.jar"), "pack mod b");
        EXPECT_FALSE(fs::exists(mods / "a.jar"));
        EXPECT_EQ(corv::test::read_file(mods / "old.jar.disabled"), "old mod");
        EXPECT_FALSE(corv::mods::mods_pending(f.data, "alpha"));
        EXPECT_EQ(corv::test::read_file(instance / "saves/World/level.dat"), "the player's world");
    }
}

}  // namespace
