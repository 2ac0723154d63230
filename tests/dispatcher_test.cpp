/*
 * Checks how commands sent by name with JSON text are looked up, read, run and answered, and which
 * events and presence changes the application code emits. Most tests build an AppFixture, set its
 * state by hand where needed, send a command through call() and compare the Answer: whether the
 * name was taken, the exact JSON, and when and on which side it was given. Others skip the
 * dispatcher and exercise argument reading, error conversion, slot checks, job guards or event
 * text directly. Two forms of failure run through it: bad arguments answer a plain JSON string,
 * while a command that fails answers an object with a code and a message. Expected texts are
 * compared byte for byte in most places, so key order and wording count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>

#include "app/commands/args.hpp"
#include "app/commands/checks.hpp"
#include "app/commands/command_error.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/events.hpp"
#include "core/accounts/accounts.hpp"
#include "core/instance/record.hpp"
#include "core/json/json.hpp"
#include "core/json/shape.hpp"
#include "core/version.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

using corv::app::CommandError;
using corv::app::GameState;
using corv::app::Way;
using corv::test::AppFixture;
using corv::test::Answer;

namespace {

// Goes through the real JSON writer, so an expected text with quotes in it is escaped the same way
// as the answer it is compared with.
std::string json_string(const std::string& text) {
    corv::json::Writer w;
    w.string(text);
    return w.take();
}

// Uses the same serializer as the command layer, so a comparison with this proves the code and
// message but not the layout. The layout itself is pinned by the literals in the CommandErrors
// test.
std::string error_json(const std::string& code, const std::string& message) {
    return corv::app::command_error_json(CommandError{code, message});
}

// The parse result is dereferenced unchecked, so uuid must be a well-formed literal.
corv::accounts::Account account(corv::AccountKind kind, const std::string& name, const char* uuid) {
    return corv::accounts::Account{kind, name, *corv::Uuid::parse(uuid)};
}

// This is also the uuid add_offline_account answers for the name Steve, so the two must change
// together.
constexpr const char* kUuidA = "5627dd98-e6be-3c21-b8a8-e92344183641";
constexpr const char* kUuidB = "53909932-f794-33c0-9329-948045a4c1ce";

// ---- the command table ----

// Whether the table holds the commands the front-end calls is checked from the
// front-end's side, against the contract the build writes from this table.
TEST(CommandTable, EveryCommandIsAnsweredOnceTheWayItIsListed) {
    auto table = corv::app::command_table();
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(table.empty());
    std::set<std::string_view> names;
    for (const auto& info : table) {
        SCOPED_TRACE(std::string(info.name));
        EXPECT_TRUE(names.insert(info.name).second) << "listed twice";
        // Looks the name up again from outside the table, so the way the dispatcher finds must
        // agree with the way in the row.
        EXPECT_EQ(corv::app::command_way(info.name), info.way);
        // Without arguments: refused or answered, never left pending (the fixture
        // fails a call answered twice or not at all, or with an unlisted code).
        AppFixture f;
        // The fixture is new for each command, so what one command changes cannot alter the answer
        // of the next.
        Answer a = f.call(std::string(info.name));
        ASSERT_TRUE(a.taken);
        // An inline command has to pass both checks. For the other ways only the runtime side is
        // asserted, and whether the answer came before call() returned is left open.
        if (info.way == Way::Inline) {
            EXPECT_TRUE(a.before_return);
            EXPECT_FALSE(a.on_runtime);
        } else {
            EXPECT_TRUE(a.on_runtime);
        }
    }
}

// A name that differs by case, a space or a trailing newline is not taken at all, which is
// different from being taken and answered with an error.
TEST(Dispatcher, NamesAreMatchedExactly) {
    AppFixture f;
    for (const char* name : {"Play", "play ", " play", "PLAY", "get_Settings", "", "get_settings\n", "quit"}) {
        // The arguments would suit play, so for its misspellings the name is the one thing left to
        // object to.
        Answer a = f.call(name, R"({"modeId":"alpha"})");
        EXPECT_FALSE(a.taken) << '"' << name << '"';
    }
    // The control: the same fixture does take an exact name, so the results above are not those of
    // a dispatcher that takes nothing.
    EXPECT_TRUE(f.call("get_settings").taken);
}

// ---- arguments ----

TEST(Dispatcher, MissingOrMistypedArgumentsAreRefusedByTheBridge) {
    struct Case {
        const char* command;
        const char* args;
        std::string refusal;  // the text of the JSON string
    };
    // An absent key, a key in another case and text that is not JSON give the same "missing
    // required key" refusal. A value of the wrong type is an "invalid type", while -1 for a u32 is
    // the right type out of range and so an "invalid value". A fault inside a record is reported
    // against the outer key: maxMemoryMb as a string is refused under `settings`.
    const Case cases[] = {
        {"play", "{}", "invalid args `modeId` for command `play`: command play missing required key modeId"},
        {"play", R"({"modeid":"alpha"})", "invalid args `modeId` for command `play`: command play missing required key modeId"},
        {"play", R"({"modeId":5})", "invalid args `modeId` for command `play`: invalid type: integer `5`, expected a string"},
        {"play", R"({"modeId":null})", "invalid args `modeId` for command `play`: invalid type: null, expected a string"},
        {"play", "not json", "invalid args `modeId` for command `play`: command play missing required key modeId"},
        {"open_web", R"({"url":"https://corvath.net","label":"x"})",
         "invalid args `title` for command `open_web`: command open_web missing required key title"},
        {"mods_set_enabled", R"({"modeId":"alpha","project":"p","enabled":"yes"})",
         "invalid args `enabled` for command `mods_set_enabled`: invalid type: string \"yes\", expected a boolean"},
        {"mods_search", R"({"modeId":"alpha","query":"q","sort":"s","offset":-1})",
         "invalid args `offset` for command `mods_search`: invalid value: integer `-1`, expected u32"},
        // An optional key may be left out or null, not be of another type.
        {"mods_search", R"({"modeId":"alpha","query":"q","category":5,"sort":"s","offset":0})",
         "invalid args `category` for command `mods_search`: invalid type: integer `5`, expected a string"},
        {"packs_sources", R"({"modeId":"alpha","kind":"Resource"})",
         "invalid args `kind` for command `packs_sources`: unknown variant `Resource`, expected `resource` or `shader`"},
        {"set_mode_order", R"({"order":"alpha"})",
         "invalid args `order` for command `set_mode_order`: invalid type: string \"alpha\", expected a sequence"},
        {"get_corvath_account", R"({"uuid":"not-a-uuid"})",
         "invalid args `uuid` for command `get_corvath_account`: invalid value: string \"not-a-uuid\", expected a formatted UUID string"},
        {"set_settings", R"({"settings":{"maxMemoryMb":"4096"}})",
         "invalid args `settings` for command `set_settings`: invalid type: string \"4096\", expected u32"},
    };
    // One fixture serves all the rows, so the idle check after the loop covers each refused play
    // at once.
    AppFixture f;
    for (const auto& c : cases) {
        Answer a = f.call(c.command, c.args);
        ASSERT_TRUE(a.taken) << c.command;
        EXPECT_FALSE(a.ok) << c.command << " " << c.args;
        // The whole answer is one JSON string, so the quotes around \"yes\" in a refusal arrive
        // escaped; json_string escapes the expected text alike.
        EXPECT_EQ(a.json, json_string(c.refusal)) << c.command << " " << c.args;
    }
    // A refused play changed nothing.
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
}

// The keys are read in the order declared, each with its declared codec, and
// the command receives their values; the first refusal in that order is the
// answer.
TEST(Args, ReadInTheOrderDeclared) {
    using corv::app::arg;
    using corv::app::Args;
    // The position in this list sets both the order of reading and the index for std::get below: 0
    // is modeId, 1 is category, 2 is uuid.
    constexpr auto declared = corv::app::arg_list(arg<std::string>("modeId"), arg<std::optional<std::string>>("category"),
                                                  arg<corv::Uuid, corv::json::AccountUuidCodec>("uuid"));
    // Written in capitals, yet it must come out equal to kUuidA: the comparison is of parsed
    // values, not of text.
    const std::string uuid = "5627DD98-E6BE-3C21-B8A8-E92344183641";
    auto read = Args("mods_search", R"({"modeId":"alpha","category":"tech","uuid":")" + uuid + "\"}").read(declared);
    // Stops the test here on a refusal, since the lines below dereference the result.
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<0>(*read), "alpha");
    EXPECT_EQ(std::get<1>(*read), "tech");
    EXPECT_EQ(std::get<2>(*read), *corv::Uuid::parse(kUuidA));

    struct Case {
        const char* args;
        const char* refusal;
    };
    // Each row but the last is wrong in more than one key, to show which refusal wins. In the
    // first, modeId is missing while category and uuid are bad too, and modeId is named. In the
    // second, category 5 comes before uuid x. In the third, null is a valid optional category, so
    // reading goes on to uuid.
    const Case refused[] = {
        {R"({"category":5,"uuid":"x"})", "invalid args `modeId` for command `mods_search`: command mods_search missing "
                                         "required key modeId"},
        {R"({"modeId":"alpha","category":5,"uuid":"x"})",
         "invalid args `category` for command `mods_search`: invalid type: integer `5`, expected a string"},
        {R"({"modeId":"alpha","category":null,"uuid":"x"})",
         "invalid args `uuid` for command `mods_search`: invalid value: string \"x\", expected a formatted UUID string"},
    };
    for (const auto& c : refused) {
        auto r = Args("mods_search", c.args).read(declared);
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().text, c.refusal) << c.args;
    }
}

// A value the key's declared shape accepts; an empty object for a record,
// whose fields all have defaults where a command takes one.
corv::json::Value sample_of(const corv::json::Value& shape) {
    using corv::json::Value;
    // Dereferenced unchecked: a shape has to carry a "type", and an enum shape a non-empty "tags"
    // list.
    const std::string& type = shape.find("type")->as_string();
    // A sample must pass the codec of its key. If the sample of a key declared earlier were
    // refused, that refusal would be the answer instead of the one for the key left out.
    if (type == "string") return Value(std::string("alpha"));
    if (type == "number") return Value::number_from_text("0");
    if (type == "boolean") return Value(false);
    // An arbitrary string would be refused as an unknown variant, so the first declared tag is
    // sent.
    if (type == "enum") return shape.find("tags")->as_array().front();
    if (type == "array") return Value(Value::Array{});
    if (type == "nullable") return Value();
    return Value::object();
}

// The keys the contract gives the front-end are those each command reads, with
// the codec it declares: with every other key sent, the one left out is the
// one refused.
TEST(Dispatcher, CommandsReadTheArgumentKeysTheyDeclare) {
    // One fixture is enough for the whole table: each call lacks a required key, so it should be
    // refused before the command does anything.
    AppFixture f;
    std::set<std::string> checked;
    for (const auto& info : corv::app::command_table()) {
        for (const auto& left_out : info.args) {
            // Leaving out an optional key is no error, so there is no refusal to expect.
            if (left_out.optional) continue;
            corv::json::Writer args;
            args.begin_object();
            for (const auto& a : info.args) {
                if (a.key == left_out.key) continue;
                corv::json::Shapes shapes;
                corv::json::Writer shape;
                // The shape comes out as JSON text, which is parsed back into a value for
                // sample_of. std::get throws if that text does not parse, which fails the test.
                a.shape(shapes, shape);
                args.key(a.key);
                args.value(sample_of(std::get<corv::json::Value>(corv::json::parse(shape.str()))));
            }
            args.end_object();
            const std::string name(info.name), key(left_out.key);
            Answer a = f.call(name, args.str());
            ASSERT_TRUE(a.taken) << name;
            EXPECT_EQ(a.json, json_string("invalid args `" + key + "` for command `" + name + "`: command " + name +
                                          " missing required key " + key))
                << args.str();
            // Remembers what was really exercised. Without the check after the loops, a table
            // whose commands declared no arguments would pass with nothing tested.
            checked.insert(name + "." + key);
        }
    }
    // Keys read last, after others of several types passed.
    for (const char* key : {"open_web.label", "packs_import.paths", "mods_search.offset", "mods_set_enabled.enabled"})
        EXPECT_TRUE(checked.contains(key)) << key;
}

TEST(Dispatcher, OptionalAndUnusedArgumentsAreAccepted) {
    AppFixture f;
    // The arguments pass: the search then fails for want of Modrinth, which
    // this fixture's core context cannot reach.
    for (const char* args : {R"({"modeId":"alpha","query":"q","sort":"s","offset":0})",
                             R"({"modeId":"alpha","query":"q","category":null,"sort":"s","offset":0})",
                             R"({"modeId":"alpha","query":"q","category":"tech","sort":"s","offset":3,"extra":[1]})"}) {
        Answer a = f.call("mods_search", args);
        EXPECT_FALSE(a.ok) << args;
        // An argument refusal is a bare string and starts with a quote, so an object with a code
        // shows that the command itself ran. The rest of the message is not compared.
        EXPECT_TRUE(a.json.starts_with(R"({"code":"network",)")) << a.json;
    }
    // A command that takes no arguments ignores a key sent to it, as mods_search ignores "extra"
    // above.
    Answer a = f.call("get_launcher_version", R"({"unused":true})");
    EXPECT_TRUE(a.ok);
}

// ---- the three ways of running ----

TEST(Dispatcher, InlineCommandsAnswerBeforeReturningOnTheMainThread) {
    AppFixture f;
    Answer a = f.call("get_launcher_version");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, json_string(std::string(corv::kLauncherVersion)));
    EXPECT_TRUE(a.before_return);
    EXPECT_FALSE(a.on_runtime);
}

// Covers both ways that are not inline. Only the side that answers is checked, not whether the
// command succeeded.
TEST(Dispatcher, RuntimeAndBlockingCommandsAnswerFromTheRuntime) {
    AppFixture f;
    for (const char* command : {"open_console", "get_feed"}) {
        Answer a = f.call(command);
        EXPECT_TRUE(a.on_runtime) << command;
    }
    // These two are given a modeId so that they get past argument reading and the answer comes
    // from the command.
    for (const char* command : {"get_playtime", "uninstall"}) {
        Answer a = f.call(command, R"({"modeId":"alpha"})");
        EXPECT_TRUE(a.on_runtime) << command;
    }
}

TEST(Dispatcher, AFailedBlockingBodyAnswersInternalWithItsText) {
    corv::Runtime runtime;
    // The exception is thrown on the blocking pool and must come back as a Failed result instead
    // of escaping from block_on. The lambda names its return type because a body that only throws
    // would be deduced as void.
    corv::app::CommandResult result = runtime.block_on(corv::app::on_blocking_pool(
        []() -> corv::app::Answer<int> { throw std::runtime_error("the disk caught fire"); }));
    ASSERT_EQ(result.kind(), corv::app::CommandResult::Kind::Failed);
    EXPECT_EQ(result.json(), error_json("internal", "the disk caught fire"));

    // The same path without an exception: the returned 42 becomes the JSON text 42.
    corv::app::CommandResult fine =
        runtime.block_on(corv::app::on_blocking_pool([] { return corv::app::Answer<int>(42); }));
    EXPECT_EQ(fine.json(), "42");
}

// Stopping when nothing runs is a success with the value null, not an error, and it leaves the
// slot idle.
TEST(Dispatcher, StopGameWithoutAGameAnswersNullAtOnce) {
    AppFixture f;
    Answer a = f.call("stop_game");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(corv::app::slot_state(f.state->game).idle());
}

TEST(Dispatcher, AccountCommandsAnswerThroughTheTable) {
    AppFixture f;
    // The uuid of an offline account is the same on each run for the same name, so the full answer
    // can be a literal.
    Answer added = f.call("add_offline_account", R"({"username":"Steve"})");
    EXPECT_EQ(added.json, R"({"kind":"offline","username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"})");
    // Uses the same fixture, so the account added above has to be in the store. Only the uuid is
    // searched for, which leaves the rest of the list open.
    Answer listed = f.call("get_accounts");
    EXPECT_NE(listed.json.find("5627dd98-e6be-3c21-b8a8-e92344183641"), std::string::npos) << listed.json;
    // The argument is a valid string, so it passes the bridge. The command itself refuses the
    // name, hence an object with the code "account" rather than a bare string.
    Answer bad = f.call("add_offline_account", R"({"username":"no spaces allowed"})");
    EXPECT_NE(bad.json.find(R"("code":"account")"), std::string::npos) << bad.json;
}

// ---- the command error convention ----

TEST(CommandErrors, WrittenAsCodeThenMessage) {
    // Literal texts fix the key order and the escaping, on which the expected answers built with
    // error_json elsewhere rely.
    EXPECT_EQ(error_json("busy", "alpha is installing"), R"({"code":"busy","message":"alpha is installing"})");
    EXPECT_EQ(error_json("internal", "a \"quoted\" text"), R"({"code":"internal","message":"a \"quoted\" text"})");

    // The core error's kind becomes the code, and the message keeps the core's full text with its
    // "invalid data: " prefix.
    auto e = corv::app::to_command_error(corv::CoreError::invalid_data("maxMemoryMb must be between 1024 and 32768"));
    EXPECT_EQ(e.code, "invalid_data");
    EXPECT_EQ(e.message, "invalid data: maxMemoryMb must be between 1024 and 32768");
    // A busy answer of the core carries its cause; the command layer's own has none.
    EXPECT_EQ(corv::app::command_error_json(corv::app::to_command_error(corv::CoreError::busy(
                  corv::BusyCause::RuntimeChanged, "the Java runtime r changed while the game was starting; play again"))),
              R"({"code":"busy","message":"the Java runtime r changed while the game was starting; play again",)"
              R"("cause":"runtimeChanged"})");

    using Kind = corv::app::SlotState::Kind;
    // The two ways a slot can be held give different codes: a job gives "busy" and a running game
    // "already_running", each naming the mode that holds it.
    EXPECT_EQ(corv::app::slot_error({Kind::Busy, "alpha"}), (CommandError{"busy", "alpha is installing"}));
    EXPECT_EQ(corv::app::slot_error({Kind::Running, "beta"}), (CommandError{"already_running", "beta is running"}));
}

// ---- play, install and repair checks ----

TEST(Play, ChecksInOrder) {
    using corv::AccountKind;
    struct Case {
        const char* name;
        const char* command;
        const char* mode;
        // A row sets at most one of these, because the setup for running replaces whatever the
        // slot held.
        std::optional<std::string> busy, running;  // what holds the slot
        std::vector<corv::accounts::Account> accounts;
        const char* active;  // nullptr: none
        std::string answer;
    };
    auto offline = account(AccountKind::Offline, "Steve", kUuidA);
    auto microsoft = account(AccountKind::Microsoft, "Alex", kUuidB);
    // The rows fix which check answers first. With gamma installing and the mode "nope", play
    // answers busy because it looks at the slot first, while repair answers unknown_mode. An
    // active uuid that matches no account in the list counts as no account: uuid A is active in
    // that row but only B is listed.
    const Case cases[] = {
        {"another mode installs", "play", "alpha", "gamma", {}, {offline}, kUuidA,
         error_json("busy", "gamma is installing")},
        {"a game runs", "play", "alpha", {}, "beta", {offline}, kUuidA, error_json("already_running", "beta is running")},
        {"the slot is checked before the mode", "play", "nope", "gamma", {}, {offline}, kUuidA,
         error_json("busy", "gamma is installing")},
        {"repair checks the mode first", "repair", "nope", "gamma", {}, {offline}, kUuidA,
         error_json("unknown_mode", "unknown mode nope")},
        {"unknown mode", "play", "nope", {}, {}, {offline}, kUuidA, error_json("unknown_mode", "unknown mode nope")},
        {"mode ids are case-sensitive", "play", "Alpha", {}, {}, {offline}, kUuidA,
         error_json("unknown_mode", "unknown mode Alpha")},
        {"no account", "play", "alpha", {}, {}, {}, nullptr, error_json("no_account", "add an account first")},
        {"none active", "play", "alpha", {}, {}, {offline}, nullptr, error_json("no_account", "add an account first")},
        {"active account removed from the list", "play", "alpha", {}, {}, {microsoft}, kUuidA,
         error_json("no_account", "add an account first")},
        {"kind not accepted", "play", "beta", {}, {}, {offline, microsoft}, kUuidA,
         error_json("account_not_accepted", "Beta does not accept this account type")},
        {"install of an unknown mode", "install", "nope", {}, {}, {}, nullptr,
         error_json("unknown_mode", "unknown mode nope")},
    };
    for (const auto& c : cases) {
        // A new fixture for each row, since both the slot and the account store are changed below.
        AppFixture f;
        if (c.busy) corv::app::try_begin_job(f.state->game, *c.busy);
        // The running game is written straight into the slot with null for its other members, so
        // no process has to be started.
        if (c.running) f.state->game.replace({corv::app::GameSlot::Running{*c.running, nullptr, nullptr}});
        f.state->accounts.with([&](corv::accounts::AccountStore& store) {
            store.file.accounts = c.accounts;
            if (c.active) store.file.active = corv::Uuid::parse(c.active);
        });
        // Taken after the setup and before the call, so the comparison below shows only what the
        // refused command did.
        auto before = corv::app::slot_state(f.state->game);
        Answer a = f.call(c.command, std::string(R"({"modeId":")") + c.mode + "\"}");
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.json, c.answer) << c.name;
        // A failed check leaves the slot as it was and announces nothing.
        EXPECT_EQ(corv::app::slot_state(f.state->game), before) << c.name;
        EXPECT_TRUE(f.shell.events_named(corv::app::events::GameStateChanged::name).empty()) << c.name;
    }
}

// Covers which state a job announces first. A missing or corrupt record means Installing, and so
// does a record of 1.21.1 whose client jar is gone. A record of 1.20.4 means Updating even without
// a jar, and a record that cannot be read is not treated as a missing one: it gives Updating.
TEST(Play, AnnouncedStateFollowsTheInstallRecord) {
    AppFixture f;
    auto mode = *f.state->find_mode("alpha");
    auto record = corv::instance_record_path(f.data, "alpha");
    auto jar = corv::shared_versions_dir(f.data) / "1.21.1" / "1.21.1.jar";
    struct Case {
        const char* name;
        std::optional<std::string> record;  // none: no file
        bool jar;
        bool unreadable;  // the mode's folder is a file: its record cannot be read
        GameState expected;
    };
    const Case cases[] = {
        {"never installed", std::nullopt, false, false, GameState::Installing},
        {"installed and up to date", R"({"minecraft":"1.21.1","installedAtMs":1})", true, false, GameState::Updating},
        {"client jar deleted", R"({"minecraft":"1.21.1","installedAtMs":1})", false, false, GameState::Installing},
        {"another version", R"({"minecraft":"1.20.4","installedAtMs":1})", false, false, GameState::Updating},
        {"corrupt record", "{\"minecraft\":", true, false, GameState::Installing},
        {"record cannot be read", std::nullopt, true, true, GameState::Updating},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so both folders are cleared first. This also removes the
        // plain file that an unreadable row puts in place of the mode's folder.
        std::filesystem::remove_all(corv::instance_dir(f.data, "alpha"));
        std::filesystem::remove_all(corv::shared_versions_dir(f.data));
        if (c.record) corv::test::write_file(record, *c.record);
        // With a file where the folder should be, opening the record below it fails with an error
        // other than "not found". Unlike taking away permissions, this also works when the tests
        // run as root.
        if (c.unreadable) corv::test::write_file(corv::instance_dir(f.data, "alpha"), "");
        if (c.jar) corv::test::write_file(jar, "jar");
        corv::test::LogCapture logs;
        EXPECT_EQ(corv::app::initial_job_state(*f.state, mode), c.expected) << c.name;
    }
}

// ---- the other inline commands ----

TEST(InlineCommands, ReadTheApplicationState) {
    AppFixture f;
    EXPECT_EQ(f.call("get_game").json, "null");
    f.state->game.replace({corv::app::GameSlot::Running{"gamma", nullptr, nullptr}});
    EXPECT_EQ(f.call("get_game").json, R"({"modeId":"gamma","state":"running","background":false})");

    f.state->accounts.with([](corv::accounts::AccountStore& store) {
        store.file.accounts = {account(corv::AccountKind::Offline, "Steve", kUuidA)};
        store.file.active = corv::Uuid::parse(kUuidA);
    });
    EXPECT_EQ(f.call("get_accounts").json,
              R"({"active":"5627dd98-e6be-3c21-b8a8-e92344183641","accounts":[{"kind":"offline","username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"}]})");

    // Nothing has changed the settings of this fixture, so the answer must equal the defaults.
    EXPECT_EQ(f.call("get_settings").json, corv::json::to_compact(corv::Settings{}));

    Answer budget = f.call("get_memory_budget");
    auto parsed = corv::json::parse(budget.json);
    // Points into parsed, which therefore has to stay a named variable. It is null if the answer
    // did not parse.
    auto* v = std::get_if<corv::json::Value>(&parsed);
    ASSERT_TRUE(v && v->is_object());
    // Guards the two indexed reads below, and fails if a key is added or removed.
    ASSERT_EQ(v->as_object().size(), 2u);
    EXPECT_EQ(v->as_object()[0].first, "totalMb");
    EXPECT_EQ(v->as_object()[1].first, "maxMb");
    EXPECT_EQ(v->find("maxMb")->as_u64(), f.state->memory.maxMb);

    Answer modes = f.call("get_modes");
    EXPECT_EQ(modes.json, corv::json::to_compact(corv::modes::FrontendModeList{corv::test::test_modes()}));
}

TEST(InlineCommands, CancelMicrosoftLoginSignalsTheSignInInProgress) {
    AppFixture f;
    EXPECT_EQ(f.call("cancel_microsoft_login").json, "null");  // nothing in progress: still null
    // The cancel token kept here is the one the command must signal; it starts out not cancelled.
    auto begun = f.state->login.begin_login();
    EXPECT_FALSE(begun.cancel.is_cancelled());
    Answer a = f.call("cancel_microsoft_login");
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(a.before_return);
    EXPECT_TRUE(begun.cancel.is_cancelled());
    // The sign-in stops counting as in progress as soon as it is cancelled, although begun is
    // still held here.
    EXPECT_FALSE(f.state->login.in_progress());
}

// ---- checks used by the mods commands ----

TEST(ModsChecks, GuardAndVersion) {
    AppFixture f;
    // A mods change begins beside a running game, and knows whether it is the
    // mode's own; a job in the slot refuses it with the player's message.
    auto mods_change = [&](const char* mode) {
        // Each result is a temporary that is gone by the end of its statement, so no guard from
        // one check is still held during the next.
        return corv::app::JobGuard::begin(f.state, corv::app::JobKind::ModsChange, mode);
    };
    EXPECT_EQ(mods_change("alpha")->own_game_runs(), false);
    f.state->game.replace({corv::app::GameSlot::Running{"alpha", nullptr, nullptr}});
    EXPECT_EQ(mods_change("alpha")->own_game_runs(), true);
    // The slot still holds alpha's game, so a change to beta begins but does not count the running
    // game as its own.
    EXPECT_EQ(mods_change("beta")->own_game_runs(), false);
    // The slot is made busy by hand, so begin fails here and its error is read instead of a guard.
    f.state->game.replace({corv::app::GameSlot::Busy{"gamma", std::nullopt}});
    EXPECT_EQ(corv::app::refusal_error(mods_change("alpha").error()), (CommandError{"busy", "gamma is installing"}));

    EXPECT_EQ(*corv::app::mode_minecraft_version(*f.state, "beta"), "1.21.1");
    // Here an unknown mode has the code "mods", where play and install answer "unknown_mode" with
    // the same message.
    EXPECT_EQ(corv::app::mode_minecraft_version(*f.state, "nope").error(), (CommandError{"mods", "unknown mode nope"}));
}

// ---- events ----

TEST(Events, GameStatePayloads) {
    using corv::app::GameStateEvent;
    auto game_state_json = [](const corv::app::events::GameStateChanged::Payload& p) { return corv::app::bridge_text(p); };
    EXPECT_EQ(game_state_json({"alpha", GameState::Stopped, false, {}, {}}),
              R"({"modeId":"alpha","state":"stopped","background":false})");
    // An exit code of 0 is written out, while an empty one leaves the key away: the value is
    // tested for presence, not for being nonzero.
    EXPECT_EQ(game_state_json({"alpha", GameState::Stopped, false, 0, {}}),
              R"({"modeId":"alpha","state":"stopped","background":false,"exitCode":0})");
    EXPECT_EQ(game_state_json({"alpha", GameState::Stopped, false, {}, CommandError{"game_crashed", "boom"}}),
              R"({"modeId":"alpha","state":"stopped","background":false,"error":{"code":"game_crashed","message":"boom"}})");
    // The background flag is written whether true or false, unlike the exit code and the error.
    EXPECT_EQ(game_state_json({"beta", GameState::Verifying, true, {}, {}}),
              R"({"modeId":"beta","state":"verifying","background":true})");
}

TEST(Events, GameLogPayloads) {
    auto game_log_json = [](const corv::app::events::GameLog::Payload& p) { return corv::app::bridge_text(p); };
    EXPECT_EQ(game_log_json({}), "[]");
    // One event carries several lines as an array, in the order given. The tab and the quotes
    // inside a line are escaped in the JSON text.
    EXPECT_EQ(game_log_json({{"stdout", "[main] Loading"}, {"stderr", "tab\there \"quoted\""}}),
              R"([{"stream":"stdout","line":"[main] Loading"},{"stream":"stderr","line":"tab\there \"quoted\""}])");
}

TEST(Events, ProgressPayloads) {
    using corv::ProgressEvent;
    auto progress_json = [](const ProgressEvent& e, bool background) {
        // The event's own fields and the background flag end up side by side in one object, not
        // nested.
        return corv::app::bridge_text(corv::app::events::Progress::Payload{e, background});
    };
    EXPECT_EQ(progress_json(ProgressEvent::finished(), false), R"({"kind":"finished","background":false})");
    EXPECT_EQ(progress_json(ProgressEvent::of_stage(corv::InstallStage::ResolvingVersion), true),
              R"({"kind":"stage","stage":"resolving_version","background":true})");
    // The arguments are done files, total files, done bytes and total bytes, so 12 and 4096 land
    // in the totals. Zero counts are still written.
    EXPECT_EQ(progress_json(ProgressEvent::files(0, 12, 0, 4096), false),
              R"({"kind":"files","done_files":0,"total_files":12,"done_bytes":0,"total_bytes":4096,"background":false})");

    AppFixture f;
    // The flag is given once, when the reporter is made, and the event reported through it carries
    // it.
    auto reporter = corv::app::progress_reporter(f.app, true);
    reporter.report(ProgressEvent::of_stage(corv::InstallStage::Java));
    auto events = f.shell.events_named(corv::app::events::Progress::name);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"kind":"stage","stage":"java","background":true})");
    EXPECT_EQ(events[0].target, corv::app::EventTarget::AppWindows);
}

TEST(Events, ForegroundStatesMovePresenceBackgroundOnesDoNot) {
    using corv::presence::GameActivity;
    AppFixture f;
    // Reads the presence afresh at each call, so every check sees the effect of the event sent
    // just before it.
    auto activity = [&] { return f.presence->current().activity; };
    auto alpha = corv::presence::ActivityMode{"alpha", "Alpha", "alpha.corvath.net"};

    corv::app::emit_game_state(*f.app, "alpha", GameState::Installing, {}, {});
    EXPECT_EQ(activity(), GameActivity::preparing(alpha));

    // The second mode's update runs in the background, so alpha stays the activity shown. The
    // event itself is still sent and counted below.
    corv::app::emit_game_state_background(*f.app, "beta", GameState::Updating, {});
    EXPECT_EQ(activity(), GameActivity::preparing(alpha));

    // The start time is set inside the call, so it can only be bounded from below by a clock read
    // beforehand.
    std::uint64_t before = corv::now_ms();
    corv::app::emit_game_state(*f.app, "alpha", GameState::Running, {}, {});
    // A named copy, because the pointer taken from it on the next line has to stay valid for the
    // checks that follow.
    auto current = activity();
    auto* playing = std::get_if<GameActivity::Playing>(&current.value);
    ASSERT_NE(playing, nullptr);
    EXPECT_EQ(playing->mode, alpha);
    EXPECT_GE(playing->sinceMs, before);

    // A stop returns the presence to the launcher also when it carries a crash error.
    corv::app::emit_game_state(*f.app, "alpha", GameState::Stopped, {}, CommandError{"game_crashed", "x"});
    EXPECT_EQ(activity(), GameActivity::in_launcher());

    // A mode that left the list: no game activity, the event still goes out.
    corv::app::emit_game_state(*f.app, "vanished", GameState::Running, {}, {});
    EXPECT_EQ(activity(), GameActivity::in_launcher());

    auto events = f.shell.events_named(corv::app::events::GameStateChanged::name);
    // One event for each of the five calls above, in order: index 1 is the background update of
    // beta and index 4 the mode that is not in the list.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].payload, R"({"modeId":"beta","state":"updating","background":true})");
    EXPECT_EQ(events[4].payload, R"({"modeId":"vanished","state":"running","background":false})");
    for (const auto& e : events) EXPECT_EQ(e.target, corv::app::EventTarget::AppWindows);
}

}  // namespace
