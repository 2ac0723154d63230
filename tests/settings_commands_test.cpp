/*
 * Drives the settings, mode order, play time and purge commands by name with JSON arguments, and
 * compares the exact JSON they answer with the effects they leave behind. Those effects are the
 * settings in memory, config.json, the autostart entry, the data and shell folders, the job slot
 * and the exit code. Ordering and the autostart entry are also tested by direct calls, without a
 * command in between. The command tests build a fresh app fixture per test or table row, so one
 * case cannot see another's files. Refusals are checked twice: by the answer and by everything
 * that must still be in place afterwards.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <future>

#include "app/commands/mode_commands.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/desktop/autostart.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/instance/record.hpp"
#include "core/json/json.hpp"
#include "core/launcher/launcher.hpp"
#include "core/paths.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/held_mode.hpp"
#include "tests/support/jobs_app.hpp"
#include "tests/support/log_capture.hpp"

using corv::test::AppFixture;
using corv::test::Answer;
namespace fs = std::filesystem;

namespace {

// The settings are spliced in as finished JSON, giving {"settings":{...}}, the argument object
// set_settings takes.
std::string settings_args(const corv::Settings& s) { return R"({"settings":)" + corv::json::to_compact(s) + "}"; }

// ---- set_settings ----

TEST(SetSettings, SavesAndAnswersTheStoredSettings) {
    AppFixture f;
    corv::Settings next;
    next.memoryAuto = false;
    next.maxMemoryMb = 6144;
    next.discordPresence = false;
    next.launchAtLogin = true;
    // One call has to reach four places, checked in turn below: the settings in memory,
    // config.json, the presence and the autostart entry.
    Answer a = f.call("set_settings", settings_args(next));
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, corv::json::to_compact(next));
    EXPECT_EQ(f.state->settings.copy().settings, next);
    // Reads the file back from disk, so a save that only changed the copy in memory would fail
    // here.
    EXPECT_EQ(corv::load_settings(f.data / "config.json")->settings, next);
    EXPECT_FALSE(f.presence->current().enabled);
    EXPECT_TRUE(fs::exists(f.desktop.autostart_entry));

    // launchAtLogin off: the entry is gone by the time the answer arrives.
    next.launchAtLogin = false;
    a = f.call("set_settings", settings_args(next));
    ASSERT_TRUE(a.ok);
    EXPECT_FALSE(fs::exists(f.desktop.autostart_entry));
}

TEST(SetSettings, OutOfRangeMemoryIsRefusedAndTouchesNothing) {
    AppFixture f;
    corv::Settings next;
    // 512 lies below the lower bound of 1024. The two other fields ask for visible side effects,
    // so a request applied before its check would leave an autostart entry or a disabled presence.
    next.maxMemoryMb = 512;
    next.launchAtLogin = true;
    next.discordPresence = false;
    Answer a = f.call("set_settings", settings_args(next));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json,
              R"({"code":"invalid_data","message":"invalid data: maxMemoryMb must be between 1024 and 32768"})");
    EXPECT_FALSE(fs::exists(f.desktop.autostart_entry));
    // The fixture starts without a config file, so its absence shows that the refusal came before
    // any save.
    EXPECT_FALSE(fs::exists(f.data / "config.json"));
    EXPECT_EQ(f.state->settings.copy().settings, corv::Settings{});
    EXPECT_TRUE(f.presence->current().enabled);
}

TEST(SetSettings, AnUnwritableConfigFileAnswersIo) {
    AppFixture f;
    fs::create_directories(f.data / "config.json");  // a folder where the file goes
    corv::Settings next;
    next.closeToTray = false;
    Answer a = f.call("set_settings", settings_args(next));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find(R"("code":"io")"), std::string::npos) << a.json;
    // The save failed, so memory must keep the old value, true. Otherwise the running launcher and
    // the next start would disagree about the setting.
    EXPECT_TRUE(f.state->settings.copy().settings.closeToTray);
}

// ---- mode order ----

TEST(ModeOrder, OrderModes) {
    struct Case {
        std::vector<std::string> order;
        std::vector<std::string> expected;
    };
    // Known ids come first in the wanted order, then the modes not named, in their list order.
    // Unknown ids are skipped, matching is case-sensitive and a repeat counts once: beta, gamma,
    // beta gives beta, gamma and then the unnamed alpha.
    const Case cases[] = {
        {{}, {"alpha", "beta", "gamma"}},
        {{"gamma", "alpha"}, {"gamma", "alpha", "beta"}},
        {{"nope", "beta"}, {"beta", "alpha", "gamma"}},
        {{"Gamma", "gamma"}, {"gamma", "alpha", "beta"}},
        {{"beta", "gamma", "beta"}, {"beta", "gamma", "alpha"}},
        {{"gamma", "beta", "alpha", "delta"}, {"gamma", "beta", "alpha"}},
    };
    for (const auto& c : cases) {
        auto ordered = corv::app::order_modes(corv::test::test_modes(), c.order);
        std::vector<std::string> ids;
        for (const auto& m : ordered) ids.push_back(m.id);
        // Prints the wanted order on failure, as the rows have no names of their own.
        EXPECT_EQ(ids, c.expected) << ::testing::PrintToString(c.order);
    }
}

TEST(ModeOrder, SetModeOrderKeepsListedIdsAndGetModesFollowsIt) {
    AppFixture f;
    Answer a = f.call("set_mode_order", R"({"order":["gamma","nope","Alpha","alpha","gamma"]})");
    EXPECT_EQ(a.json, "null");
    // Storing drops ids that match no mode, here "nope" and "Alpha", but keeps the repeated
    // "gamma". The repeat does no harm, because ordering counts an id once.
    auto stored = std::vector<std::string>{"gamma", "alpha", "gamma"};
    EXPECT_EQ(f.state->settings.copy().settings.modeOrder, stored);
    EXPECT_EQ(corv::load_settings(f.data / "config.json")->settings.modeOrder, stored);

    auto modes = f.call("get_modes");
    auto parsed = corv::json::parse(modes.json);
    // std::get throws if the text did not parse, which fails the test. The list is a reference
    // into `parsed`, which therefore has to outlive it.
    auto& list = std::get<corv::json::Value>(parsed).as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].find("id")->as_string(), "gamma");
    EXPECT_EQ(list[1].find("id")->as_string(), "alpha");
    // beta is not in the stored order, so it follows the two that are.
    EXPECT_EQ(list[2].find("id")->as_string(), "beta");

    // An empty order is a valid request: it clears the stored one instead of being ignored.
    EXPECT_EQ(f.call("set_mode_order", R"({"order":[]})").json, "null");
    EXPECT_TRUE(f.state->settings.copy().settings.modeOrder.empty());
    EXPECT_FALSE(fs::exists(f.desktop.autostart_entry));  // the autostart entry is not touched
}

// ---- play time ----

TEST(Playtime, ReadsTheInstanceRecord) {
    AppFixture f;
    // The id is pasted in without escaping, so this helper suits only ids free of quotes and
    // backslashes.
    auto ask = [&](const std::string& id) { return f.call("get_playtime", R"({"modeId":")" + id + "\"}"); };
    EXPECT_EQ(ask("alpha").json, "0");  // never played
    EXPECT_EQ(ask("unlisted-mode").json, "0");  // not looked up in the list

    corv::test::write_file(corv::instance_record_path(f.data, "alpha"),
                           R"({"minecraft":"1.21.1","installedAtMs":5,"playtimeMs":3600000})");
    EXPECT_EQ(ask("alpha").json, "3600000");
    // A record without playtimeMs is still valid and counts as zero.
    corv::test::write_file(corv::instance_record_path(f.data, "beta"), R"({"minecraft":"1.21.1","installedAtMs":5})");
    EXPECT_EQ(ask("beta").json, "0");

    // A negative installedAtMs makes the whole record corrupt. The answer is 0, the same as for a
    // mode never played, so only the log line tells the two apart.
    corv::test::write_file(corv::instance_record_path(f.data, "gamma"), R"({"minecraft":"1.21.1","installedAtMs":-5})");
    corv::test::LogCapture logs;
    EXPECT_EQ(ask("gamma").json, "0");
    EXPECT_EQ(logs.matching("instance record is corrupt, treating the mode as not installed").size(), 1u);
}

TEST(Playtime, IdsThatAreNotModeIdsNeverReachTheDisk) {
    AppFixture f;
    // A record planted outside the instances folder must stay unread.
    corv::test::write_file(f.data / "instance.json", R"({"minecraft":"x","installedAtMs":1,"playtimeMs":7})");
    // These break the form of an id, which is a different matter from being absent from the list:
    // "unlisted-mode" above is answered with 0. Among them are parent steps, an absolute path, a
    // capital, the empty string, a leading dash, a backslash and a dot.
    for (const char* id : {"..", "../", "../..", "alpha/../..", "/etc", "Alpha", "", "-alpha", "a\\b", "a.b"}) {
        // Built as a JSON value so that the backslash in "a\\b" is escaped properly in the
        // request.
        corv::json::Value args = corv::json::Value::object();
        args.set("modeId", id);
        Answer a = f.call("get_playtime", corv::json::to_compact(args));
        // The expected text goes through the launcher's own error formatting, so an id with a
        // backslash is escaped the same way on both sides.
        auto expected = corv::app::command_error_json({"unknown_mode", std::string("unknown mode ") + id});
        EXPECT_EQ(a.json, expected) << id;
    }
}

// ---- the autostart entry ----

TEST(Autostart, EntryTextQuotesTheProgramPath) {
    struct Case {
        const char* exe;
        const char* exec_line;  // nullptr: refused
    };
    // The path is escaped twice: once for the quoted argument, where a backslash goes before $, `,
    // " and \, and once for the entry's string value, which doubles each backslash. So $ becomes
    // \\$ and a single backslash becomes four. A percent sign is doubled because a single one
    // starts a field code. Relative paths, line breaks and bytes that are not UTF-8 are refused.
    const Case cases[] = {
        {"/opt/corvath/corv-launcher", R"(Exec="/opt/corvath/corv-launcher" --minimized)"},
        {"/home/me/My Apps/corv", R"(Exec="/home/me/My Apps/corv" --minimized)"},
        {"/home/me/$HOME/`x`/\"q\"", R"(Exec="/home/me/\\$HOME/\\`x\\`/\\"q\\"" --minimized)"},
        {"/home/me/back\\slash", R"(Exec="/home/me/back\\\\slash" --minimized)"},
        {"/home/me/100%/corv", R"(Exec="/home/me/100%%/corv" --minimized)"},
        {"/home/me/été/corv", R"(Exec="/home/me/été/corv" --minimized)"},
        {"relative/corv", nullptr},
        {"/home/me/new\nline", nullptr},
        {"/home/me/\xff\xfe", nullptr},
    };
    for (const auto& c : cases) {
        auto text = corv::app::autostart_entry_text(c.exe);
        if (!c.exec_line) {
            EXPECT_FALSE(text.has_value()) << c.exe;
            continue;
        }
        ASSERT_TRUE(text.has_value()) << c.exe;
        // rfind with position 0 can match only at the start, so this is a "starts with" check.
        EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
        // The line breaks on both sides make this match the whole Exec line, so nothing extra
        // before or after it can slip through.
        EXPECT_NE(text->find(std::string("\n") + c.exec_line + "\n"), std::string::npos) << *text;
        EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
    }
}

TEST(Autostart, FollowsTheWantedValue) {
    corv::test::TempDir dir;
    corv::app::DesktopEnv env;
    env.autostart_entry = dir / "autostart" / "com.corvath.launcher.desktop";
    env.executable = "/opt/corvath/corv-launcher";
    corv::test::LogCapture logs;

    const auto owner = corv::NamesFor::outside(corv::test::make_data_folder(dir / "data"));
    corv::app::sync_launch_at_login(env, false, owner);  // nothing to remove
    EXPECT_FALSE(fs::exists(env.autostart_entry));

    // The autostart folder does not exist yet, so switching on has to create it as well as the
    // entry.
    corv::app::sync_launch_at_login(env, true, owner);
    EXPECT_EQ(corv::test::read_file(env.autostart_entry), *corv::app::autostart_entry_text(env.executable));
    auto written = fs::last_write_time(env.autostart_entry);
    corv::test::write_file(dir / "marker", "");  // an inode-changing write elsewhere, then the same wish
    corv::app::sync_launch_at_login(env, true, owner);
    // An unchanged write time shows that an entry which is already right is left alone, not
    // written again with the same text.
    EXPECT_EQ(fs::last_write_time(env.autostart_entry), written);

    // A launcher that moved: the entry is brought up to date.
    env.executable = "/usr/local/bin/corv-launcher";
    corv::app::sync_launch_at_login(env, true, owner);
    EXPECT_EQ(corv::test::read_file(env.autostart_entry), *corv::app::autostart_entry_text(env.executable));

    corv::app::sync_launch_at_login(env, false, owner);
    EXPECT_FALSE(fs::exists(env.autostart_entry));
    EXPECT_TRUE(logs.warnings().empty());
}

// The autostart folder is every program's: a start takes the temporaries of
// the launcher's entry that a killed write left, named for its data folder,
// and nothing else there; without a data folder to name, nothing.
TEST(Autostart, AStartTakesWhatAKilledWriteOfTheEntryLeft) {
    corv::test::TempDir dir;
    corv::app::DesktopEnv env;
    env.autostart_entry = dir / "autostart" / "com.corvath.launcher.desktop";
    env.executable = "/opt/corvath/corv-launcher";
    const auto owner = corv::NamesFor::outside(corv::test::make_data_folder(dir / "data"));
    const auto another = corv::NamesFor::outside(corv::test::make_data_folder(dir / "another-data"));
    // The leftovers differ from this one in a single respect each: another program's entry,
    // another data folder, or no owner in the name. Each survivor below therefore tests one
    // condition of the cleanup.
    const fs::path killed = corv::temporary_path_for(env.autostart_entry, owner);
    const fs::path theirs = corv::temporary_path_for(dir / "autostart" / "other-program.desktop", owner);
    const fs::path anothers = corv::temporary_path_for(env.autostart_entry, another);
    const fs::path unmarked = corv::temporary_path_for(env.autostart_entry);  // a release before identities
    for (const auto& p : {killed, theirs, anothers, unmarked}) corv::test::write_file(p, "[Desktop Entry]\n");
    // Has the same entry and owner as `killed`, so only being held sets it apart. The object must
    // live until the last check, since it is what holds the file.
    auto live = corv::TempEntry::create(env.autostart_entry, 0666, owner);
    ASSERT_TRUE(live);

    // The call without an owner comes first, because the next one removes `killed` and would leave
    // nothing to observe. Both ask for launch at login to be off, so cleaning up does not depend
    // on writing an entry.
    corv::app::sync_launch_at_login(env, false, {});
    EXPECT_TRUE(fs::exists(killed)) << "no data folder named: nothing is ours";
    corv::app::sync_launch_at_login(env, false, owner);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_TRUE(fs::exists(anothers)) << "another data folder's launcher";
    EXPECT_TRUE(fs::exists(unmarked));
    EXPECT_TRUE(fs::exists(live->path())) << "held by its writer";
}

TEST(Autostart, AFailureIsLoggedAndNothingElse) {
    corv::test::TempDir dir;
    corv::app::DesktopEnv env;
    // With a plain file as its parent the entry cannot be created by any user, root included.
    corv::test::write_file(dir / "autostart", "a file where the folder goes");
    env.autostart_entry = dir / "autostart" / "com.corvath.launcher.desktop";
    env.executable = "/opt/corvath/corv-launcher";
    corv::test::LogCapture logs;
    corv::app::sync_launch_at_login(env, true, {});
    auto lines = logs.warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("corv_launcher_lib::desktop: cannot set launch at login to true: ", 0), 0u) << lines[0];
}

// ---- purge_data ----

void plant_data(const AppFixture& f) {
    // Puts something in each place the purge has to clear: the data folder, the shell folders and
    // the autostart entry. The refusal tests rely on the same files to show that nothing was
    // removed.
    corv::test::write_file(f.data / "config.json", "{}");
    corv::test::write_file(corv::instance_record_path(f.data, "alpha"), "{}");
    for (const auto& folder : f.desktop.shell_folders) corv::test::write_file(folder / "storage.db", "x");
    corv::app::sync_launch_at_login(f.desktop, true, {});
}

TEST(PurgeData, RefusedWhileTheSlotIsOccupied) {
    struct Case {
        bool running;
        const char* answer;
    };
    const Case cases[] = {
        {false, R"({"code":"busy","message":"alpha is installing"})"},
        {true, R"({"code":"already_running","message":"alpha is running"})"},
    };
    for (const auto& c : cases) {
        AppFixture f;
        plant_data(f);
        // Occupies the slot directly, without a real game or install. The purge must tell the two
        // states apart, as they answer with different codes.
        if (c.running)
            f.state->game.replace({corv::app::GameSlot::Running{"alpha", nullptr, nullptr}});
        else
            (void)corv::app::try_begin_job(f.state->game, "alpha");
        Answer a = f.call("purge_data");
        EXPECT_EQ(a.json, c.answer);
        EXPECT_TRUE(fs::exists(f.data / "config.json"));
        EXPECT_TRUE(fs::exists(f.desktop.autostart_entry));
        EXPECT_TRUE(fs::exists(f.desktop.shell_folders[2]));
        EXPECT_EQ(f.downloads_stopped(), false);  // a running install keeps its downloads
        // Waits the full 600 ms for an exit that must not come, since an exit could follow the
        // answer with a delay.
        EXPECT_FALSE(f.shell.exit_code(std::chrono::milliseconds(600)).has_value());
    }
}

TEST(PurgeData, RemovesEverythingAnswersThenExits) {
    AppFixture f;
    plant_data(f);
    Answer a = f.call("purge_data");
    EXPECT_EQ(a.json, "null");
    EXPECT_FALSE(fs::exists(f.data));
    EXPECT_FALSE(fs::exists(f.desktop.autostart_entry));
    for (const auto& folder : f.desktop.shell_folders) EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_EQ(f.downloads_stopped(), true);
    // Nothing can start writing into the folder while the launcher leaves.
    EXPECT_EQ(f.call("play", R"({"modeId":"alpha"})").json, R"({"code":"busy","message":"data purge is installing"})");
    // The answer was already received above, so the exit comes after it. The 30 seconds are only
    // an upper limit for slow machines.
    EXPECT_EQ(f.shell.exit_code(std::chrono::seconds(30)), 0);
}

// Work that holds a mode without the slot (a background update, an import)
// is let finish before the folder goes: nothing is written into a folder
// being removed. Meanwhile the slot is the purge's already.
TEST(PurgeData, WaitsForAModeHeldBesideTheSlot) {
    corv::test::OfflineJobsApp f;
    plant_data(f);
    auto lock = f.state->launcher.instance_lock("alpha");
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    // The purge blocks on the held mode, so it runs on a thread of its own while this one looks at
    // the state in between.
    auto answer = std::async(std::launch::async, [&] { return f.call("purge_data"); });
    // A waiter on the lock proves that the purge has got as far as waiting. Without this, the
    // checks below could pass merely because it had not started.
    ASSERT_TRUE(corv::test::eventually([&] { return lock->waiters() == 1; }));
    EXPECT_TRUE(fs::exists(f.data / "config.json"));
    EXPECT_EQ(f.call("play", R"({"modeId":"alpha"})").json, R"({"code":"busy","message":"data purge is installing"})");
    // Must come before answer.get(): the purge cannot finish while the lock is held, and the two
    // would wait for each other.
    held->unlock();
    EXPECT_EQ(answer.get().json, "null");
    EXPECT_FALSE(fs::exists(f.data));
    EXPECT_EQ(f.shell.exit_code(std::chrono::seconds(30)), 0);
}

// Another launcher process changing a mode or running its game: the purge
// does not wait for it, answers busy and removes nothing.
TEST(PurgeData, RefusedWhileAnotherProcessHoldsAMode) {
    struct Case {
        const char* what;
        // Chooses which of the mode's two lock files the other process holds, and with it the
        // expected message and cause.
        fs::path (*lock)(const fs::path&, std::string_view);
        const char* answer;
    };
    const Case cases[] = {
        {"a change", corv::mode_lock_path,
         R"({"code":"busy","message":"mode alpha is being changed by another Corvath process; try again when it is done","cause":"modeElsewhere"})"},
        {"a game", corv::game_lock_path,
         R"({"code":"busy","message":"the game of alpha runs in another Corvath process; close it first","cause":"gameElsewhere"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppFixture f;
        plant_data(f);
        corv::test::ModeHeldElsewhere elsewhere(c.lock(f.data, "alpha"));
        EXPECT_EQ(f.call("purge_data").json, c.answer);
        EXPECT_TRUE(fs::exists(f.data / "config.json"));
        EXPECT_TRUE(fs::exists(corv::instance_record_path(f.data, "alpha")));
        // The refused purge must neither take over nor delete the lock file it ran into.
        EXPECT_TRUE(corv::test::lock_held_elsewhere(elsewhere.lock_file())) << "still the other process's";
        // A refused purge has to leave the slot free, or later jobs would be answered with busy.
        EXPECT_TRUE(corv::app::slot_state(f.state->game).idle()) << "the launcher goes on";
        EXPECT_FALSE(f.shell.exit_code(std::chrono::milliseconds(600)).has_value());
    }
}

TEST(PurgeData, PathsLeftBehindAreAnsweredAndTheLauncherStays) {
    AppFixture f;
    plant_data(f);
    // A mount point cannot be removed; without the right to mount, a non-root
    // user can be stopped by a read-only folder.
    fs::path blocker = f.data / "shared";
    fs::create_directories(blocker);
    // Mounting needs privileges, so the result decides which way of blocking the removal is used.
    bool mounted = mount("tmpfs", blocker.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted) {
        // Root ignores folder permissions, so the read-only fallback would not stop the removal.
        if (geteuid() == 0) GTEST_SKIP() << "no way to block a removal here";
        corv::test::write_file(blocker / "file", "x");
        // Removing a file needs write permission on its folder. Without it `file` stays, and so do
        // `shared` and the data folder above it.
        fs::permissions(blocker, fs::perms::owner_read | fs::perms::owner_exec);
    }
    corv::test::LogCapture logs;
    Answer a = f.call("purge_data");
    // Unmounted before the first assertion, as a failing ASSERT returns at once and would leave
    // the mount behind.
    if (mounted) umount(blocker.c_str());

    auto parsed = corv::json::parse(a.json);
    auto* v = std::get_if<corv::json::Value>(&parsed);
    ASSERT_TRUE(v && v->is_object()) << a.json;
    EXPECT_EQ(v->find("code")->as_string(), "io");
    // The message has to name a path in the data folder, so the user can find what is left.
    EXPECT_NE(v->find("message")->as_string().find(f.data.string()), std::string::npos) << a.json;
    EXPECT_EQ(logs.matching("purge left ").size(), 1u);
    // One path that cannot be removed does not stop the rest: the autostart entry is still gone.
    EXPECT_FALSE(fs::exists(f.desktop.autostart_entry));
    EXPECT_FALSE(f.shell.exit_code(std::chrono::milliseconds(800)).has_value());
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
}

}  // namespace
