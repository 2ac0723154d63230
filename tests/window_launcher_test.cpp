// The launcher in real windows: its test build (the real program with
// automation allowed) runs under Xvfb on a private D-Bus session with a
// private home, and WebKitWebDriver drives its pages through the player's
// flows against loopback fakes of the services: accounts, modes, the network's
// live content, an install and a play of the fake game with its console, and a
// first install that takes over another launcher's settings. The program is
// also started on its own, for its data files and its TERM. DOM state, the
// replies the pages get and the files written are the oracle.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_game.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/play_servers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_session.hpp"
#include "tests/support/zip_fixture.hpp"

namespace fs = std::filesystem;
using corv::json::Value;
using corv::test::compact;
using corv::test::WebDriver;
using Env = corv::test::WindowEnv;
using Reply = corv::test::PageReply;

namespace {

constexpr auto kStartLimit = corv::test::kWindowStartLimit;

const std::string kLauncher = (corv::test::binary_dir() / "tests/corv_launcher_probe").string();

using corv::test::wait_exit;


class LauncherWindows : public corv::test::WindowSuite {
protected:
    static fs::path home() { return session->home(); }

    // Signs in offline as `name` through the dialog a window without an account shows.
    static void sign_in_offline(const std::string& name) {
        ASSERT_EQ(compact(wait_for_script(
                      "const b = [...document.querySelectorAll('button')].find((e) => "
                      "e.textContent.trim() === 'Jouer hors ligne' && !e.disabled); if (b) b.click(); return !!b;")),
                  "true");
        ASSERT_EQ(compact(wait_for_script("return !!document.querySelector(\"input[placeholder='Pseudo']\");")), "true");
        ASSERT_TRUE(driver->type_into("input[placeholder='Pseudo']", name));
        ASSERT_EQ(compact(wait_for_script("const b = [...document.querySelectorAll('button')].find((e) => "
                                          "e.textContent.trim() === 'Continuer' && !e.disabled); if (b) b.click(); return !!b;")),
                  "true");
        ASSERT_EQ(compact(wait_for_script("return document.querySelector('[role=dialog]') === null && "
                                          "document.querySelector('header').innerText.includes(" +
                                          compact(Value(name)) + ");")),
                  "true");
    }
};

// A folder, FIFOs and a huge sparse file in place of the data files: the real
// program moves them aside and comes up with its window, its main thread
// never waiting on a FIFO.
TEST_F(LauncherWindows, TheLauncherStartsWhateverStandsInPlaceOfItsDataFiles) {
    const fs::path home = *dir / "odd-files-home";
    const fs::path data = home / ".local/share/CorvLauncher";
    fs::create_directories(data / "accounts.json");
    fs::create_directories(data / "cache");
    ASSERT_EQ(::mkfifo((data / "config.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((data / "running.json").c_str(), 0600), 0);
    corv::test::write_file(data / "cache/modes.json", "");
    fs::resize_file(data / "cache/modes.json", std::uintmax_t{1} << 40);

    Env env = child_env;
    env["HOME"] = home.string();
    // An instance of its own (the fixture's proxy variables hold its requests on loopback).
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (*dir / "no-such-bus").string();
    const fs::path output = *dir / "odd-files.log";
    corv::test::Child launcher = corv::test::start_in_group({kLauncher}, env, output);
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(output, ec)) text = corv::test::read_file(output);
        if (text.find("start: minimized=false") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool running = launcher.running();
    launcher.signal(SIGKILL);
    wait_exit(launcher, kStartLimit);
    ASSERT_NE(text.find("start: minimized=false"), std::string::npos) << text;
    EXPECT_TRUE(running);
    // Warnings reach the log file at once.
    const std::string log = corv::test::read_file(home / ".local/share/com.corvath.launcher/logs/Corvath.log");
    for (const char* name : {"config.json", "accounts.json", "running.json", "cache/modes.json"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(data / (std::string(name) + ".broken")))) << name;
        EXPECT_NE(log.find("; moved to " + (data / name).string() + ".broken and"), std::string::npos)
            << name << "\n" << log;
    }
}

// A TERM ends the launcher as its quit does, from the main loop: exit code
// 0, and the log file holds the info lines written before it (which no
// warning flushed) and the launcher's own note of the TERM. Without a
// session bus there is no tray, and the launcher runs on without one until
// the TERM comes, once its page is up.
TEST_F(LauncherWindows, ATermEndsTheLauncherWithItsLogLinesInTheFile) {
    const fs::path home = *dir / "term-home";
    Env env = child_env;
    env["HOME"] = home.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (*dir / "no-such-bus").string();
    const fs::path output = *dir / "term.log";
    corv::test::Child launcher = corv::test::start_in_group({kLauncher}, env, output);
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string text;
    while (text.find("first command received") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(output, ec)) text = corv::test::read_file(output);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(text.find("first command received"), std::string::npos) << text;
    EXPECT_NE(text.find("no tray icon: no session bus"), std::string::npos) << text;
    // To the launcher alone, not its group.
    ::kill(launcher.pid(), SIGTERM);
    EXPECT_EQ(wait_exit(launcher, kStartLimit), 0) << corv::test::read_file(output);
    const std::string log = corv::test::read_file(home / ".local/share/com.corvath.launcher/logs/Corvath.log");
    EXPECT_NE(log.find("[info] corv_launcher_lib: start: minimized=false"), std::string::npos) << log;
    EXPECT_NE(log.find("[info] corv_launcher_lib: terminated: quitting"), std::string::npos) << log;
}

// The real program in a session of the driver; each test below starts its own.
TEST_F(LauncherWindows, TheLauncherAddsAnOfflineAccountAndReadsItBack) {
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher).empty()) << corv::test::read_file(*dir / "session.log");
    wait_for_script("return document.readyState === 'complete' && location.href;");
    EXPECT_EQ(driver->url(), "corv://localhost/index.html");

    Reply version = invoke("get_launcher_version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(compact(version.body), corv::test::launcher_version_json());

    Reply added = invoke("add_offline_account", R"({"username":"Steve"})");
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(compact(added.body), R"({"kind":"offline","username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"})");

    Reply accounts = invoke("get_accounts");
    EXPECT_EQ(accounts.status, 200);
    EXPECT_EQ(compact(accounts.body),
              R"({"active":"5627dd98-e6be-3c21-b8a8-e92344183641","accounts":[{"kind":"offline","username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"}]})");

    Reply refused = invoke("add_offline_account", R"({"username":"x"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(compact(*refused.body.find("code")), R"("account")");

    Reply missing = invoke("add_offline_account", "{}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.body.is_string()) << "the bridge's own refusal names the key";

    Reply modes = invoke("get_modes");
    EXPECT_EQ(modes.status, 200);
    EXPECT_EQ(modes.body.as_array().size(), 7u);

    Reply unknown = invoke("set_active_account", R"({"uuid":"00000000-0000-3000-8000-000000000001"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(compact(*unknown.body.find("code")), R"("account")");
    EXPECT_EQ(invoke("set_active_account", R"({"uuid":"5627dd98e6be3c21b8a8e92344183641"})").status, 200);
    EXPECT_EQ(compact(invoke("cancel_microsoft_login").body), "null");

    // The accounts file was written where the player's data lives.
    auto accounts_file = home() / ".local/share/CorvLauncher/accounts.json";
    EXPECT_NE(corv::test::read_file(accounts_file).find("\"Steve\""), std::string::npos);

    Reply removed = invoke("remove_account", R"({"uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"})");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(compact(invoke("get_accounts").body), R"({"active":null,"accounts":[]})");
}

// The test build of the real program runs on the modes file it is given,
// read before the window opens.
TEST_F(LauncherWindows, TheLauncherTakesItsModesFromTheGivenFile) {
    const std::string modes = (corv::test::test_data() / "modes/one-mode.json").string();
    fs::path endpoints = *dir / "endpoints.json";
    corv::test::write_file(endpoints, R"({"networkApi": "http://127.0.0.1:9"})");
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    wait_for_script("return document.readyState === 'complete' && location.href;");

    Reply listed = invoke("get_modes");
    EXPECT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body.as_array().size(), 1u);
    EXPECT_EQ(compact(*listed.body.as_array()[0].find("id")), R"("essai")");
}

// Screenshots of the real window, kept with the build as test artifacts (looked
// at, not compared).
const fs::path kScreenshots = corv::test::binary_dir() / "screenshots" / "window";

void save_screenshot(WebDriver& driver, const std::string& name) {
    std::error_code ec;
    fs::create_directories(kScreenshots, ec);
    // A frame for the last animation to settle: pictures can lag the DOM.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string png = driver.screenshot();
    EXPECT_FALSE(png.empty()) << name;
    corv::test::write_file(kScreenshots / (name + ".png"), png);
}

// A script that clicks the button whose text is `text` and says whether there was one.
std::string click_button(const std::string& text, const std::string& scope = "document") {
    return "const b = [..." + scope + ".querySelectorAll('button')].find((e) => e.textContent.trim() === " +
           compact(Value(text)) + " && !e.disabled); if (b) b.click(); return !!b;";
}

std::string text_shown(const std::string& text) {
    return "return document.body.innerText.includes(" + compact(Value(text)) + ");";
}

// Declared after the account tests: it expects no account at its start.
TEST_F(LauncherWindows, TheMainWindowAddsAnAccountAndShowsItsModesAndSettings) {
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher).empty()) << corv::test::read_file(*dir / "session.log");
    const std::string main_window = driver->handles().at(0);
    // Without an account, the sign-in dialog asks for one.
    ASSERT_EQ(compact(wait_for_script(text_shown("Connecte-toi pour jouer sur les serveurs Corvath Studios."))), "true");
    save_screenshot(*driver, "main-no-account");
    EXPECT_EQ(compact(driver->execute(click_button("Jouer hors ligne"))), "true");
    EXPECT_EQ(compact(wait_for_script("return !!document.querySelector(\"input[placeholder='Pseudo']\");")), "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_TRUE(driver->type_into("input[placeholder='Pseudo']", "Alex_2"));
    EXPECT_EQ(compact(wait_for_script("const b = [...document.querySelectorAll('button')].find((e) => "
                                      "e.textContent.trim() === 'Continuer'); return !!b && !b.disabled;")),
              "true");
    EXPECT_EQ(compact(driver->execute(click_button("Continuer"))), "true");
    EXPECT_EQ(compact(wait_for_script("return document.querySelector('[role=dialog]') === null && "
                                      "document.querySelector('header').innerText.includes('Alex_2');")),
              "true");
    EXPECT_NE(compact(invoke("get_accounts").body).find("\"Alex_2\""), std::string::npos);

    // The built-in modes fill the rail; without the network every open mode reads offline.
    EXPECT_EQ(compact(wait_for_script("return document.querySelectorAll('nav [data-mode-id]').length;")), "7");
    EXPECT_EQ(compact(driver->execute(
                  "return [...document.querySelectorAll('nav [data-mode-id]')].every((b) => "
                  "/Hors ligne|Pas encore ouvert/.test(b.innerText));")),
              "true");
    save_screenshot(*driver, "main-signed-in");

    // The second mode, then its first install: nothing to take over on this machine, so the
    // first-install flow starts the game install at once, and shows how it ended.
    EXPECT_EQ(compact(driver->execute("const b = document.querySelectorAll('nav [data-mode-id]')[1]; b.click(); "
                                      "return b.getAttribute('aria-current') === 'true' || "
                                      "b.closest('li') !== null;")),
              "true");
    Value install = wait_for_script("const b = document.querySelector('[data-play-button]');"
                                    "return b && b.getAttribute('data-play-button');");
    if (install == Value("install")) {
        EXPECT_EQ(compact(driver->execute("document.querySelector('[data-play-button]').click(); return true;")), "true");
        EXPECT_EQ(compact(wait_for_script("return document.querySelector('[data-status-line] [role=alert]') !== null || "
                                          "document.querySelector('[data-play-button=busy]') !== null || "
                                          "/Pas cette fois\\.|C'est prêt\\./.test(document.body.innerText);")),
                  "true");
        save_screenshot(*driver, "main-install-answer");
        // Closes the flow's summary, or lets it run on behind the window.
        EXPECT_EQ(compact(driver->execute(
                      "const b = [...document.querySelectorAll('[role=dialog] button')].find((e) => "
                      "/^(Fermer|Continuer en arrière-plan)$/.test(e.innerText.trim())); if (b) b.click(); return true;")),
                  "true");
    }

    EXPECT_EQ(compact(driver->execute("const b = document.querySelector('header button[aria-label=\"Paramètres\"]');"
                                      "if (b) b.click(); return !!b;")),
              "true");
    EXPECT_EQ(compact(wait_for_script(text_shown("Mémoire automatique"))), "true");
    EXPECT_EQ(compact(wait_for_script("return /Corvath \\d/.test(document.body.innerText);")), "true");
    save_screenshot(*driver, "main-settings");
    EXPECT_EQ(compact(driver->execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                                      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")),
              "true");

    // The console window, opened by the backend, shows its empty page.
    Reply opened = invoke("open_console");
    EXPECT_EQ(opened.status, 200) << compact(opened.body);
    std::string console = handle_of("corv://localhost/console.html");
    ASSERT_FALSE(console.empty());
    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script(text_shown("En attente de la sortie du jeu…"))), "true");
    save_screenshot(*driver, "console");
    driver->switch_to(main_window);
}

// The network's content in the real window: a loopback fake of the network's
// API and of the Discord invite endpoint stands in for the outside services.
TEST_F(LauncherWindows, TheMainWindowShowsTheNetworksLiveCountsNewsAndEvents) {
    using corv::test::FakeServer;
    using corv::test::Reply;
    FakeServer network;
    network.on("GET", "/players", Reply::ok(R"({"success":true,"onlinePlayers":1234,"modes":[]})"));
    network.on("GET", "/api/v10/invites/corvath?with_counts=true", Reply::ok(R"({"approximate_presence_count":4321})"));
    network.on("GET", "/feed", Reply::ok(R"({"success":true,"events":[)"
                                         R"({"id":"e1","type":"SHOP_PURCHASE","at":"2026-12-14T20:00:00Z","player":{"name":"Steve"},"data":{"label":"Grade H\u00e9ros"}},)"
                                         R"({"id":"e2","type":"CLAN_CREATED","at":"2026-12-14T19:00:00Z","data":{"name":"Corbeaux"}},)"
                                         R"({"id":"e3","type":"VOTE","at":"2026-12-14T18:00:00Z","player":{"name":"Alex"},"data":{"service":"site"}}]})"));
    network.on("GET", "/news?tag=general&limit=20",
               Reply::ok(R"({"success":true,"updatedAt":"2026-12-14T20:00:00Z","news":[)"
                         R"({"id":"p1","category":"news","kind":"announcement","title":"Saison 4","excerpt":"Elle commence ce soir.",)"
                         R"("content":"La **saison 4** commence ce soir.","publishedAt":"2099-01-01T00:00:00Z","images":[]},)"
                         R"({"id":"p2","category":"changelog","kind":"update","title":"Patch 4.0.2","excerpt":"Corrections.",)"
                         R"("content":"- Les coffres ne disparaissent plus","publishedAt":"2024-03-01T00:00:00Z","images":[]}]})"));

    const std::string modes = (corv::test::test_data() / "modes/one-mode.json").string();
    fs::path endpoints = *dir / "endpoints-live.json";
    corv::test::write_file(endpoints, R"({"networkApi": ")" + network.url("") + R"(", "discordApi": ")" + network.url("") + "\"}");
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    wait_for_script("return document.readyState === 'complete' && location.href;");
    // An account, so that no sign-in dialog covers the window; the page then starts again with it.
    invoke("add_offline_account", R"({"username":"Steve"})");
    driver->execute("location.reload(); return true;");
    wait_for_script("return document.readyState === 'complete' && !!document.querySelector('nav [data-mode-id]');");

    const std::string digits = ".textContent.replace(/\\s/g, '')";
    EXPECT_EQ(compact(wait_for_script("const e = document.querySelector('nav [data-mode-id=\"essai\"] .sr-only');"
                                      "return e && e" + digits + ";")),
              R"("1234")");
    EXPECT_EQ(compact(wait_for_script("const e = document.querySelector('[title=\"Membres connect\u00e9s sur Discord\"] .sr-only');"
                                      "return e && e" + digits + ";")),
              R"("4321")");
    EXPECT_EQ(compact(wait_for_script("return document.querySelectorAll('[data-feed-ticker] li').length === 3;")), "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute("return document.querySelector('[data-feed-ticker] li').textContent;")),
              compact(Value("Steve a achet\u00e9 Grade H\u00e9ros")));
    EXPECT_EQ(compact(wait_for_script("return [...document.querySelectorAll('[data-news-id]')].map((e) => "
                                      "e.getAttribute('aria-label')).join(' | ');")),
              compact(Value("Nouveau : Annonce, Saison 4 | Mise \u00e0 jour, Patch 4.0.2")));
    save_screenshot(*driver, "main-live-counts");
    EXPECT_GE(network.count("/players"), 1u);
}

// The endpoints file that points the program at `servers`, the network's API at nothing.
fs::path write_play_endpoints(const corv::test::PlayServers& servers, const fs::path& file) {
    const auto e = servers.endpoints();
    corv::test::write_file(file, "{\"versionManifest\": \"" + e.game.version_manifest + "\", \"assetObjects\": \"" +
                                     e.game.asset_objects + "\", \"javaRuntimeIndex\": \"" + e.game.java_runtime_index +
                                     "\", \"modrinthApi\": \"" + e.modrinth_base + "\", \"fabricMeta\": \"" +
                                     e.fabric_meta_base + "\", \"networkApi\": \"http://127.0.0.1:9\"}");
    return file;
}

// A folder made for one test in the shared home, gone when the test ends.
struct RemovedAtEnd {
    fs::path path;
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The main flow in the real window against loopback fakes of every service an
// install reaches: a first install from scratch, a play of the fake game with

// The main flow in the real window against loopback fakes of every service an
// install reaches: a first install from scratch, a play of the fake game with
// its lines in the console window, a stop, a crash, then the settings.
TEST_F(LauncherWindows, TheMainWindowInstallsAModeAndPlaysTheGameInTheConsole) {
    corv::test::PlayServers servers("1.21.4");
    servers.publish();
    // The pack's mod waits for the test, so the install can be seen under way.
    auto mod = std::make_shared<corv::test::Gate>();
    auto held = corv::test::Reply::ok(servers.pack.files.at("mods/a.jar"));
    held.hold = mod;
    servers.server.on("GET", "/cdn/mods/a.jar", held);
    const fs::path endpoints = write_play_endpoints(servers, *dir / "endpoints-play.json");
    const std::string modes = (corv::test::test_data() / "modes/one-mode.json").string();

    // No account yet, and the settings of another launcher to take over, so the
    // first install asks before it starts.
    driver->end_session();
    const fs::path data = home() / ".local/share/CorvLauncher";
    fs::remove(data / "accounts.json");
    const fs::path other = home() / ".minecraft";
    corv::test::write_file(other / "options.txt", "lang:fr_fr\n");
    const RemovedAtEnd cleanup{other};
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    const std::string main_window = driver->handles().at(0);

    sign_in_offline("Joueur_1");
    if (HasFatalFailure()) return;

    ASSERT_EQ(compact(wait_for_script("const b = document.querySelector('nav [data-mode-id=\"essai\"]');"
                                      "if (b) b.click(); return !!b;")),
              "true");
    ASSERT_EQ(compact(wait_for_script("const b = document.querySelector('[data-play-button=install]');"
                                      "if (b && !b.disabled) { b.click(); return true; } return false;")),
              "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Tes affaires sont là."))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute(
                  "const b = [...document.querySelectorAll('[role=dialog] button')].find((e) => "
                  "e.textContent.trim() === 'Partir de zéro'); if (b) b.click(); return !!b;")),
              "true");
    ASSERT_EQ(compact(wait_for_script("return document.querySelector('[data-task=game][data-state=running]') !== null;")),
              "true");
    EXPECT_EQ(compact(driver->execute("return [...document.querySelectorAll('[data-task]')].map((e) => e.dataset.task);")),
              R"(["game"])")
        << "from scratch takes nothing over";
    save_screenshot(*driver, "install-flow-downloading");
    // Behind the flow, the main window shows the install as it goes.
    EXPECT_EQ(compact(driver->execute(click_button("Continuer en arrière-plan"))), "true");
    EXPECT_EQ(compact(wait_for_script("return document.querySelector('[role=dialog]') === null && "
                                      "/Installation · \\d+ %/.test(document.body.innerText);")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "main-installing");
    mod->open();
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-play-button=play]:not([disabled])');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(corv::test::read_file(corv::instance_dir(data, "essai") / "mods" / "a.jar"), "pack mod");

    // The console is open before the play, so it shows the game from its first line.
    const fs::path instance = corv::instance_dir(data, "essai");
    corv::test::set_fake_game(instance, "lines=3\nsleep_ms=-1\n");
    Reply opened = invoke("open_console");
    ASSERT_EQ(opened.status, 200) << compact(opened.body);
    const std::string console = handle_of("corv://localhost/console.html");
    ASSERT_FALSE(console.empty());
    // Its page listens once it shows; lines printed before that are not its to show.
    driver->switch_to(console);
    ASSERT_EQ(compact(wait_for_script(text_shown("En attente de la sortie du jeu…"))), "true");
    driver->switch_to(main_window);
    EXPECT_EQ(compact(driver->execute("document.querySelector('[data-play-button=play]').click(); return true;")), "true");
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-play-button=stop]');")), "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "main-running");

    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script("const t = document.querySelector('[data-console-body]').innerText;"
                                      "return t.includes('fake game started') && t.includes('arg: --server\\narg: 127.0.0.1') && "
                                      "t.includes('line 3');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute("return document.querySelector('[data-console-state]').innerText;")),
              compact(Value("En jeu")));
    save_screenshot(*driver, "console-game-lines");

    driver->switch_to(main_window);
    EXPECT_EQ(compact(driver->execute("document.querySelector('[data-play-button=stop]').click(); return true;")), "true");
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-play-button=play]:not([disabled])');")),
              "true");
    EXPECT_EQ(compact(driver->execute("return document.querySelector('[data-status-line] [role=alert]') === null;")),
              "true")
        << "a stop is no error";
    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script("return document.querySelector('[data-console-state]').innerText === 'Arrêté';")),
              "true");

    // A game that fails on its own leaves its error on the main window.
    corv::test::set_fake_game(instance, "throw=plus de blocs\n");
    driver->switch_to(main_window);
    EXPECT_EQ(compact(wait_for_script("const b = document.querySelector('[data-play-button=play]');"
                                      "if (b && !b.disabled) { b.click(); return true; } return false;")),
              "true");
    EXPECT_EQ(compact(wait_for_script("const a = document.querySelector('[data-status-line] [role=alert]');"
                                      "return a && a.innerText;")),
              compact(Value("Le jeu s'est fermé tout seul.\nIllegalStateException: plus de blocs\nOuvrir la console")));
    save_screenshot(*driver, "main-game-crashed");
    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script(text_shown("IllegalStateException: plus de blocs"))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "console-game-crashed");

    driver->switch_to(main_window);
    EXPECT_EQ(compact(driver->execute("const b = document.querySelector('header button[aria-label=\"Paramètres\"]');"
                                      "if (b) b.click(); return !!b;")),
              "true");
    EXPECT_EQ(compact(wait_for_script(text_shown("Mémoire automatique"))), "true");
    save_screenshot(*driver, "main-settings-after-play");
}

// A first install that takes over another launcher's options and one of its
// resource packs, then a mod of the player's own found on Modrinth and
// installed from the mode's mods dialog.
TEST_F(LauncherWindows, TheMainWindowTakesOverAnotherLaunchersSettingsThenAddsAMod) {
    corv::test::PlayServers servers("1.21.4");
    servers.publish();
    const corv::test::ModMirror lamp{"LampProj", "lampe", "Lampe torche", "lampe-1", "lampe-1.0.jar", "lamp mod"};
    corv::test::publish_mod(servers.server, "1.21.4", lamp);
    const std::string search = "/v2/search?query={}&facets=%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Afabric%22%5D"
                               "%2C%5B%22versions%3A1.21.4%22%5D%5D&index={}&offset=0&limit=24";
    auto search_target = [&](const std::string& query, const std::string& index) {
        std::string t = search;
        t.replace(t.find("{}"), 2, query);
        t.replace(t.find("{}"), 2, index);
        return t;
    };
    servers.server.on("GET", search_target("", "downloads"),
                      corv::test::Reply::ok(R"({"hits":[],"total_hits":0,"offset":0})"));
    servers.server.on("GET", search_target("lampe", "relevance"),
                      corv::test::Reply::ok(R"({"hits":[{"project_id":"LampProj","slug":"lampe","title":"Lampe torche",)"
                                            R"("description":"Éclaire les grottes.","downloads":4200,"author":"Corvath"}],)"
                                            R"("total_hits":1,"offset":0})"));
    const fs::path endpoints = write_play_endpoints(servers, *dir / "endpoints-mods.json");
    const std::string modes = (corv::test::test_data() / "modes/one-mode.json").string();

    // A machine where another launcher left its settings and a resource pack,
    // and no mode installed yet.
    driver->end_session();
    const fs::path data = home() / ".local/share/CorvLauncher";
    fs::remove(data / "accounts.json");
    fs::remove_all(data / "instances");
    const fs::path other = home() / ".minecraft";
    corv::test::write_file(other / "options.txt", "lang:fr_fr\nfov:0.25\nresourcePacks:[\"vanilla\",\"file/Corbeau.zip\"]\n");
    fs::create_directories(other / "resourcepacks");
    corv::test::write_zip(other / "resourcepacks" / "Corbeau.zip",
                          {{"pack.mcmeta", R"({"pack":{"pack_format":46,"description":"Corbeau"}})"},
                           {"assets/minecraft/lang/fr_fr.json", "{}"}});
    const RemovedAtEnd cleanup{other};
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    sign_in_offline("Joueur_2");
    if (HasFatalFailure()) return;

    ASSERT_EQ(compact(wait_for_script("const b = document.querySelector('[data-play-button=install]');"
                                      "if (b && !b.disabled) { b.click(); return true; } return false;")),
              "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Tes affaires sont là."))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(wait_for_script("return [...document.querySelectorAll('[data-kind]')].map((e) => "
                                      "e.dataset.kind + ' ' + e.querySelector('.display').innerText).join(', ');")),
              compact(Value("options 1, resource 1, shader –, mods –")));
    // Chosen kind by kind: the options file, then the pack, which comes checked.
    const std::string flow = "document.querySelector('[role=dialog]')";
    EXPECT_EQ(compact(driver->execute(click_button("Choisir", flow))), "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Touches, son, langue, graphismes."))), "true");
    save_screenshot(*driver, "mods-flow-choose-options");
    EXPECT_EQ(compact(driver->execute(click_button("Continuer", flow))), "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Corbeau"))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "mods-flow-choose-resource-pack");
    EXPECT_EQ(compact(driver->execute(click_button("Installer", flow))), "true");
    ASSERT_EQ(compact(wait_for_script("return document.querySelector('[data-summary]') !== null || "
                                      "document.querySelector('[role=dialog] [role=alert]') !== null;")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute("return [...document.querySelectorAll('[data-task]')].length === 0 && "
                                      "document.body.innerText.includes(\"C'est prêt.\");")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "mods-flow-done");

    // What was taken over is in the instance: the settings, the pack and the line that turns it on.
    const fs::path instance = corv::instance_dir(data, "essai");
    const std::string options = corv::test::read_file(instance / "options.txt");
    EXPECT_NE(options.find("lang:fr_fr\n"), std::string::npos) << options;
    EXPECT_NE(options.find("fov:0.25\n"), std::string::npos) << options;
    EXPECT_NE(options.find("resourcePacks:[\"vanilla\",\"file/Corbeau.zip\"]"), std::string::npos) << options;
    EXPECT_EQ(corv::test::read_file(instance / "resourcepacks" / "Corbeau.zip"),
              corv::test::read_file(other / "resourcepacks" / "Corbeau.zip"));

    // The mods dialog, from the mode's page once the flow is closed.
    EXPECT_EQ(compact(driver->execute(click_button("Fermer", flow))), "true");
    ASSERT_EQ(compact(wait_for_script(click_button("Mods"))), "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Mods · Essai"))), "true");
    const std::string field = "input[aria-label=\"Chercher un mod pour 1.21.4\"]";
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('" + field + "');")), "true");
    EXPECT_TRUE(driver->type_into(field, "lampe"));
    auto searches = [&] {
        std::string seen;
        for (const auto& r : servers.server.requests())
            if (r.target.starts_with("/v2/search")) seen += "\n  " + r.target;
        return seen;
    };
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-project=LampProj]');")), "true")
        << compact(driver->execute("return document.body.innerText;")) << "\nthe search field holds "
        << compact(driver->execute("const i = document.querySelector('" + field + "'); return i ? i.value : null;"))
        << "\nthe searches that reached the server:" << searches();
    EXPECT_EQ(compact(driver->execute(click_button("Installer", "document.querySelector('[data-project=LampProj]')"))), "true");
    ASSERT_EQ(compact(wait_for_script("const c = document.querySelector('[data-project=LampProj]');"
                                      "return !!c && c.innerText.includes('Installé');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute(
                  "const b = [...document.querySelectorAll('[role=tab]')].find((e) => e.innerText.includes('Mes mods'));"
                  "if (b) b.click(); return !!b;")),
              "true");
    ASSERT_EQ(compact(wait_for_script("const r = document.querySelector('[data-mod=LampProj]');"
                                      "return !!r && r.innerText.includes('Lampe torche');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "mods-dialog-my-mods-lamp");

    const std::string listed = corv::test::read_file(corv::player_mods_path(data, "essai"));
    EXPECT_NE(listed.find("\"LampProj\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"lampe-1\""), std::string::npos) << listed;
    EXPECT_EQ(corv::test::read_file(instance / "mods" / "lampe-1.0.jar"), "lamp mod");
}

}  // namespace
