// The answers and payloads the backend sends over the bridge, each compared
// with the exact text the front-end has been reading: a change of how one is
// written (a table instead of a writer by hand) must not change a byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_error.hpp"
#include "app/commands/events.hpp"
#include "app/config/shell_commands.hpp"
#include "app/update/update_payloads.hpp"
#include "core/accounts/microsoft_device_code.hpp"
#include "core/accounts/microsoft_login.hpp"
#include "core/accounts/uuid.hpp"
#include "core/instance/record.hpp"
#include "core/json/json.hpp"
#include "core/mods/api/browse.hpp"
#include "core/mods/plan.hpp"
#include "core/modes/mode.hpp"
#include "core/packs/pack_sources.hpp"
#include "core/server/feed.hpp"
#include "core/server/profile.hpp"
#include "core/system/system.hpp"

namespace {

using namespace corv;

// Builds values of the backend's types, writes each as JSON and compares the whole text, so the
// order of keys, the choice between null and a key left out, and the form of numbers all count.
// Payloads go through json::to_compact or bridge_text, command answers through CommandResult or a
// shell command's answer. The updater's events and the shell commands are also tested in the other
// direction, from text to typed values and to the wording of refusals. The tests share no state
// beyond this constant and the mode_with helper.
const Uuid kUuid = *Uuid::parse("069a79f4-44e9-4726-a5be-fca90e38aaf5");

// Each event type gets its own short kind, and the members of its data are lifted to the top level
// of the item. The player object becomes two plain keys: Bo has no uuid and gets null there, and
// an event without a player gets null for both. The item id "minecraft:diamond_sword" comes out as
// "diamond sword", without its namespace and underscore.
TEST(BridgePayloads, EventsFeed) {
    auto response = json::from_text<server::FeedResponse>(R"({"success":true,"events":[
        {"id":"1","type":"PLAYER_FIRST_JOIN","at":"t1","player":{"name":"Ana","uuid":"u1"},"data":{"memberNumber":12}},
        {"id":"2","type":"SHOP_PURCHASE","at":"t2","player":{"name":"Bo"},"data":{"label":"VIP"}},
        {"id":"3","type":"VOTE","at":"t3","data":{"service":"site"}},
        {"id":"4","type":"CLAN_CREATED","at":"t4","data":{"name":"Loups"}},
        {"id":"5","type":"SMP_COINFLIP","at":"t5","data":{"pot":300,"loser":"Cy"}},
        {"id":"6","type":"SMP_AUCTION_SOLD","at":"t6","data":{"price":9,"item":"minecraft:diamond_sword","count":2,"buyer":"Di"}}
    ]})");
    // The parsed response is dereferenced and moved from just below, so a failed parse has to end
    // the test here.
    ASSERT_TRUE(response);
    EXPECT_EQ(json::to_compact(server::feed_items(std::move(*response))),
              R"([{"id":"1","at":"t1","player":"Ana","uuid":"u1","kind":"firstJoin","memberNumber":12},)"
              R"({"id":"2","at":"t2","player":"Bo","uuid":null,"kind":"shopPurchase","label":"VIP"},)"
              R"({"id":"3","at":"t3","player":null,"uuid":null,"kind":"vote","service":"site"},)"
              R"({"id":"4","at":"t4","player":null,"uuid":null,"kind":"clanCreated","name":"Loups"},)"
              R"({"id":"5","at":"t5","player":null,"uuid":null,"kind":"coinflip","pot":300,"loser":"Cy"},)"
              R"({"id":"6","at":"t6","player":null,"uuid":null,"kind":"auctionSold","price":9,"item":"diamond sword","count":2,"buyer":"Di"}])");
}

// A mode that differs between calls only in its backdrop, so the three expected objects can differ
// only there. The accounts, the recommended memory, the availability and the logo's height are not
// set here: their values in the expected text are defaults.
modes::GameMode mode_with(modes::Backdrop backdrop) {
    modes::GameMode m;
    m.id = "survie";
    m.name = "Survie";
    m.tagline = "Le classique";
    m.minecraft = "1.21.4";
    m.server = {"play.corvath.net", 25565};
    m.accent = "#e8752a";
    // playersKey, newsTag and clientMod are filled although the expected text holds none of them:
    // the list for the front-end must leave them out even when they have a value.
    m.playersKey = "smp";
    m.newsTag = "survie";
    m.clientMod = modes::ClientMod{"https://x/v1/mods/a.jar", "ab", 3};
    m.art.icon = "https://x/icon.png";
    m.art.logo = "https://x/logo.png";
    m.art.backdrop = std::move(backdrop);
    m.art.tint = {"#120a10", "#e8752a"};
    m.art.trailer = "https://x/t.mp4";
    return m;
}

// The kind decides which keys a backdrop writes: an image has src and focus, an aurora has base
// and blobs, and neither shows the other's fields.
TEST(BridgePayloads, ModesWithTheirBackdrop) {
    using Kind = modes::Backdrop::Kind;
    // 1.25 has an exact binary form, so the float prints as 1.25 with no stray digits. A value
    // such as 1.1f would make the expected text depend on how floats are rounded.
    const modes::Backdrop image{.kind = Kind::Image, .src = "https://x/b.png", .focus = "20% 80%", .zoom = 1.25f};
    // With no focus given the text still says "50% 50%", while a zoom not given is left out
    // altogether.
    const modes::Backdrop plain_image{.kind = Kind::Image, .src = "https://x/c.png"};
    const modes::Backdrop aurora{.kind = Kind::Aurora, .base = "#000", .blobs = {"#111", "#222"}};
    EXPECT_EQ(json::to_compact(modes::FrontendModeList{{mode_with(image), mode_with(plain_image), mode_with(aurora)}}),
              R"([{"id":"survie","name":"Survie","tagline":"Le classique","minecraft":"1.21.4","server":{"host":"play.corvath.net","port":25565},"accounts":["microsoft","offline"],"accent":"#e8752a","recommendedRamMb":4096,"available":true,"art":{"icon":"https://x/icon.png","logo":"https://x/logo.png","logoHeight":0,"backdrop":{"kind":"image","src":"https://x/b.png","focus":"20% 80%","zoom":1.25},"tint":["#120a10","#e8752a"],"trailer":"https://x/t.mp4"}},)"
              R"({"id":"survie","name":"Survie","tagline":"Le classique","minecraft":"1.21.4","server":{"host":"play.corvath.net","port":25565},"accounts":["microsoft","offline"],"accent":"#e8752a","recommendedRamMb":4096,"available":true,"art":{"icon":"https://x/icon.png","logo":"https://x/logo.png","logoHeight":0,"backdrop":{"kind":"image","src":"https://x/c.png","focus":"50% 50%"},"tint":["#120a10","#e8752a"],"trailer":"https://x/t.mp4"}},)"
              R"({"id":"survie","name":"Survie","tagline":"Le classique","minecraft":"1.21.4","server":{"host":"play.corvath.net","port":25565},"accounts":["microsoft","offline"],"accent":"#e8752a","recommendedRamMb":4096,"available":true,"art":{"icon":"https://x/icon.png","logo":"https://x/logo.png","logoHeight":0,"backdrop":{"kind":"aurora","base":"#000","blobs":["#111","#222"]},"tint":["#120a10","#e8752a"],"trailer":"https://x/t.mp4"}}])");
}

// The state is written in every case, the installed version only when there is one: an absent
// version leaves its key out instead of writing null. A default InstallStatus means notInstalled.
TEST(BridgePayloads, InstallStatus) {
    EXPECT_EQ(json::to_compact(InstallStatus{}),
              R"({"state":"notInstalled"})");
    EXPECT_EQ(json::to_compact(InstallStatus{InstallStatus::State::UpdateAvailable, "1.20.1"}),
              R"({"state":"updateAvailable","installed":"1.20.1"})");
    EXPECT_EQ(json::to_compact(InstallStatus{InstallStatus::State::Ready, {}}),
              R"({"state":"ready"})");
}

TEST(BridgePayloads, InstallPlanAndItsBlockers) {
    mods::InstallPlan plan;
    // Only the names of the additions reach the reply. The versions, B's dependency on A and the
    // flags stay behind, so "adds" is a plain list of strings in the plan's order.
    plan.adds = {{"A", "v1", {}, true}, {"B", "v2", {"A"}, false}};
    // Only the MissingDependency row has a third value, and only its object gets a "dep" key; the
    // empty strings of the other rows are not written.
    plan.blockers = {{mods::BlockerKind::NoCompatibleVersion, "C", ""},
                     {mods::BlockerKind::AlreadyInPack, "D", ""},
                     {mods::BlockerKind::MissingDependency, "E", "F"},
                     {mods::BlockerKind::Unavailable, "G", ""}};
    plan.conflicts = {{"A", "H"}};
    // The reply says installable although the plan has four blockers and a conflict, so their
    // presence alone does not turn it off.
    EXPECT_EQ(json::to_compact(mods::install_plan_reply(plan)),
              R"({"adds":["A","B"],"blockers":[{"kind":"noCompatibleVersion","project":"C"},{"kind":"alreadyInPack","project":"D"},{"kind":"missingDependency","project":"E","dep":"F"},{"kind":"unavailable","project":"G"}],"conflicts":[{"project":"A","with":"H"}],"installable":true})");
}

// The state selects the one key that may follow it: account after success, error after error,
// nothing after cancelled.
TEST(BridgePayloads, SignInOutcome) {
    EXPECT_EQ(json::to_compact(accounts::LoginOutcome::success({AccountKind::Microsoft, "Alex", kUuid})),
              R"({"state":"success","account":{"kind":"microsoft","username":"Alex","uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5"}})");
    // The quotes inside the message must come out escaped, or the front-end could not parse the
    // answer. The message also gains the prefix "account error: " from the kind of the error,
    // which the code repeats as "account".
    EXPECT_EQ(json::to_compact(accounts::LoginOutcome::error(CoreError::account("refused \"x\""))),
              R"({"state":"error","error":{"code":"account","message":"account error: refused \"x\""}})");
    EXPECT_EQ(json::to_compact(accounts::LoginOutcome::cancelled()),
              R"({"state":"cancelled"})");
}

// Only a member carries a profile; the other two states are written alone. Inside the profile an
// absent value is an explicit null, as for the rank's expiresAt and the clan never set here,
// unlike InstallStatus, which drops the key.
TEST(BridgePayloads, NetworkAccount) {
    server::CorvathProfile profile;
    profile.uuid = kUuid;
    profile.name = "Alex";
    profile.skarn = 5;
    // A negative balance must keep its sign, so the number cannot pass through an unsigned type on
    // its way to the text.
    profile.credits = -2;
    profile.rank = {3, "Légende", "#ff0", std::nullopt};
    profile.boost = {true, "2027-01-01"};
    profile.leveling = {4, 50, 100};
    EXPECT_EQ(json::to_compact(server::CorvathAccount::offline()),
              R"({"state":"offline"})");
    EXPECT_EQ(json::to_compact(server::CorvathAccount::not_member()),
              R"({"state":"notMember"})");
    EXPECT_EQ(json::to_compact(server::CorvathAccount::member(profile)),
              R"({"state":"member","profile":{"uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5","name":"Alex","skarn":5,"credits":-2,"rank":{"id":3,"name":"Légende","colorHtml":"#ff0","expiresAt":null},"boost":{"active":true,"until":"2027-01-01"},"leveling":{"level":4,"experience":50,"requiredExperience":100},"clan":null}})");
}

TEST(BridgePayloads, Progress) {
    auto progress_json = [](const ProgressEvent& e, bool background) {
        // The payload joins the event and the background flag into one flat object, with the flag
        // as its last key whatever the kind of event.
        return app::bridge_text(app::events::Progress::Payload{e, background});
    };
    EXPECT_EQ(progress_json(ProgressEvent::of_stage(InstallStage::ResolvingVersion), false),
              R"({"kind":"stage","stage":"resolving_version","background":false})");
    EXPECT_EQ(progress_json(ProgressEvent::of_stage(InstallStage::Launching), true),
              R"({"kind":"stage","stage":"launching","background":true})");
    // 4000000000 is past the largest signed 32-bit value, 2147483647, so a total narrowed to such
    // a type would come out wrong. These count keys are in snake case, unlike the camel case of
    // the other payloads.
    EXPECT_EQ(progress_json(ProgressEvent::files(1, 2, 300, 4000000000ULL), false),
              R"({"kind":"files","done_files":1,"total_files":2,"done_bytes":300,"total_bytes":4000000000,"background":false})");
    EXPECT_EQ(progress_json(ProgressEvent::finished(), true),
              R"({"kind":"finished","background":true})");
}

TEST(BridgePayloads, SignInPrompt) {
    accounts::DeviceCodePrompt prompt;
    prompt.user_code = "ABCD-EFGH";
    prompt.verification_uri = "https://microsoft.com/link";
    prompt.direct_uri = "https://microsoft.com/link?otc=ABCD-EFGH";
    // The device code and the polling interval are set but must not appear in the text: the
    // front-end gets what the player needs to sign in, and polling with the device code is left to
    // the backend.
    prompt.device_code = "secret";
    prompt.expires_in = 900;
    prompt.interval = 5;
    EXPECT_EQ(json::to_compact(prompt),
              R"({"userCode":"ABCD-EFGH","verificationUri":"https://microsoft.com/link","directUri":"https://microsoft.com/link?otc=ABCD-EFGH","expiresInSecs":900})");
}

// The first entry sets nearly every field, the second almost none, so that together they pin both
// the written values and the defaults: a resource pack with unknown compatibility, null for the
// profile, icon and format, and empty strings or zero elsewhere.
TEST(BridgePayloads, PackEntries) {
    packs::PackEntry full;
    full.kind = packs::PackKind::Shader;
    full.source = "Prism";
    full.profile = "1.21";
    full.name = "Complementary.zip";
    full.path = "/home/p/.local/share/PrismLauncher/instances/1.21/.minecraft/shaderpacks/Complementary.zip";
    full.sizeBytes = 1234;
    full.description = "Shaders";
    full.icon = "data:image/png;base64,AA==";
    full.format = 34;
    full.compat = packs::PackCompat::Older;
    full.enabled = true;
    // Milliseconds since the epoch need more than 32 bits, so this value would not survive a
    // narrower integer.
    full.modifiedMs = 1700000000000;
    packs::PackEntry bare;
    bare.name = "Faithful";
    bare.path = "/p/Faithful";
    bare.already = true;
    EXPECT_EQ(json::to_compact(std::vector<packs::PackEntry>{full, bare}),
              R"([{"kind":"shader","source":"Prism","profile":"1.21","name":"Complementary.zip","path":"/home/p/.local/share/PrismLauncher/instances/1.21/.minecraft/shaderpacks/Complementary.zip","sizeBytes":1234,"description":"Shaders","icon":"data:image/png;base64,AA==","format":34,"compat":"older","enabled":true,"already":false,"modifiedMs":1700000000000},)"
              R"({"kind":"resource","source":"","profile":null,"name":"Faithful","path":"/p/Faithful","sizeBytes":0,"description":"","icon":null,"format":null,"compat":"unknown","enabled":false,"already":true,"modifiedMs":0}])");
}

TEST(BridgePayloads, UpdatesMapKeepsTheListOrder) {
    // The names are given in reverse alphabetical order on purpose: a sorted map would write alpha
    // first and fail the comparison. The list of pairs becomes one object, and an empty list
    // becomes {} rather than [] or null.
    EXPECT_EQ(json::to_compact(mods::ModUpdates{{{"zeta", "V2"}, {"alpha", "V1"}}}),
              R"({"zeta":"V2","alpha":"V1"})");
    EXPECT_EQ(json::to_compact(mods::ModUpdates{}),
              R"({})");
}

// Answers as the dispatcher writes them from the type a command answers: a
// scalar, nothing, a value that may be absent, a record, a list written as
// one object, an error.
TEST(BridgePayloads, AnswersOfEachKind) {
    using app::Answer;
    // The last two fields are left empty, and the expected answer has no keys for them.
    const app::GameStateEvent running{"survie", app::GameState::Running, false, {}, {}};
    // Answers of different types all convert to CommandResult, which lets one table hold them and
    // read each through the same json call.
    struct Case {
        const char* kind;
        app::CommandResult reply;
        std::string json;
    };
    // An absent value and an answer with nothing in it both come out as null. An error replaces
    // the value whatever type the command declares, so a count's answer can hold a code and a
    // message, and core errors and command errors share that shape.
    const Case cases[] = {
        {"play time", Answer<std::uint64_t>(7200000), "7200000"},
        {"online count", Answer<std::uint32_t>(42), "42"},
        {"version text", Answer<std::string>("0.1.16"), R"("0.1.16")"},
        {"nothing", Answer<>(), "null"},
        {"no running game", Answer<std::optional<app::GameStateEvent>>(std::nullopt), "null"},
        {"the running game", Answer<std::optional<app::GameStateEvent>>(running),
         R"({"modeId":"survie","state":"running","background":false})"},
        {"memory budget", Answer<MemoryBudget>(MemoryBudget{16384, 12288}), R"({"totalMb":16384,"maxMb":12288})"},
        {"updates", Answer<mods::ModUpdates>(mods::ModUpdates{{{"zeta", "V2"}}}), R"({"zeta":"V2"})"},
        {"a core error", Answer<std::uint64_t>(CoreError::invalid_data("bad record")),
         R"({"code":"invalid_data","message":"invalid data: bad record"})"},
        {"a command error", Answer<>(CommandError{"unknown_mode", "unknown mode x"}),
         R"({"code":"unknown_mode","message":"unknown mode x"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.reply.json(), c.json) << c.kind;
}

// The shell's updater: a check's answer and the messages of a download's channel.
TEST(BridgePayloads, UpdaterDescriptorAndDownloadEvents) {
    json::Value raw = json::Value::object();
    raw.set("version", json::Value(std::string("0.2.0")));
    // The empty body is written as null, and the raw document is nested as an object, not as a
    // quoted string.
    EXPECT_EQ(json::to_compact(app::UpdateCheckAnswer(app::UpdateDescriptor{3, "0.1.16", "0.2.0", "2026-01-02", {}, raw})),
              R"({"rid":3,"currentVersion":"0.1.16","version":"0.2.0","date":"2026-01-02","body":null,"rawJson":{"version":"0.2.0"}})");
    // An answer without a descriptor is a bare null, not an object with empty fields.
    EXPECT_EQ(json::to_compact(app::UpdateCheckAnswer()), "null");

    // A start without a known length keeps its "data" object, empty, while the finished event has
    // no "data" key at all.
    const std::vector<std::pair<app::DownloadEvent, std::string>> events = {
        {app::DownloadStartedEvent{{1024}}, R"({"event":"Started","data":{"contentLength":1024}})"},
        {app::DownloadStartedEvent{}, R"({"event":"Started","data":{}})"},
        {app::DownloadProgressEvent{{262144}}, R"({"event":"Progress","data":{"chunkLength":262144}})"},
        {app::DownloadFinishedEvent{}, R"({"event":"Finished"})"},
    };
    for (const auto& [event, text] : events) {
        EXPECT_EQ(json::to_compact(event), text);
        // And read back as the same case.
        app::DownloadEvent read;
        // read_text gives back an error when it fails and nothing when it succeeds, hence the
        // assertion that it is false.
        ASSERT_FALSE(json::read_text(text, read)) << text;
        EXPECT_EQ(json::to_compact(read), text);
        // Comparing the index makes sure the "event" name picked the same alternative of the
        // variant, beyond both writing the same text.
        EXPECT_EQ(read.index(), event.index()) << text;
    }
    app::DownloadEvent unknown;
    // An unknown event name must be an error that quotes the name, not a silent fallback to one of
    // the known cases.
    auto refused = json::read_text(R"({"event":"Paused"})", unknown);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("unknown variant `Paused`"), std::string::npos) << refused->message;
}

// The shell's commands read the keys they declare, as the dispatcher's do, and
// answer with their declared type.
TEST(BridgePayloads, ShellCommandsReadTheirDeclaredKeys) {
    using namespace app::shell_commands;
    // A read that succeeds gives "(read)", so a row that expected a refusal fails with a clear
    // mismatch instead of reaching for an error that is not there.
    auto refusal = [](const auto& read) { return read ? std::string("(read)") : read.error().text; };

    // A command's read gives a tuple with one element per declared key. The options of this one
    // may be absent: "{}" is accepted and leaves the element empty.
    auto none = kDialogOpen.read("{}");
    ASSERT_TRUE(none);
    EXPECT_FALSE(std::get<0>(*none));
    auto picked = kDialogOpen.read(
        R"({"options":{"title":"T","defaultPath":"/home/p","filters":[{"name":"Options","extensions":["txt"]}],"directory":false}})");
    ASSERT_TRUE(picked) << picked.error().text;
    // This refers into picked, which must therefore outlive every check on options below.
    const app::OpenDialogOptions& options = *std::get<0>(*picked);
    EXPECT_EQ(options.title, "T");
    EXPECT_EQ(options.defaultPath, "/home/p");
    ASSERT_TRUE(options.filters);
    ASSERT_EQ(options.filters->size(), 1u);
    EXPECT_EQ(options.filters->front().name, "Options");
    EXPECT_EQ(options.filters->front().extensions, std::vector<std::string>{"txt"});
    EXPECT_EQ(options.directory, false);

    // The text after the channel prefix is the channel's id. This one is past the signed 32-bit
    // range, so it shows that the id is read as unsigned; install is kept for the send at the end
    // of the test.
    auto install = app::kUpdaterDownloadAndInstall.read(R"({"rid":7,"onEvent":"__CHANNEL__:4000000000"})");
    ASSERT_TRUE(install) << install.error().text;
    EXPECT_EQ(std::get<0>(*install), 7u);
    EXPECT_EQ(std::get<1>(*install).id, 4000000000u);

    struct Refused {
        std::string what, text;
    };
    // Every refusal names the argument and the command. A missing key adds the command's name a
    // second time, while a field missing deeper, such as a filter's name, is reported under the
    // argument that holds it. Values are not converted: the string "1" is no exit code, the number
    // 9 is no channel, and a string without the channel prefix is refused too.
    const Refused refused[] = {
        {refusal(kEventListen.read("{}")),
         "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
        {refusal(kDialogOpen.read(R"({"options":{"filters":[{"extensions":["txt"]}]}})")),
         "invalid args `options` for command `plugin:dialog|open`: missing field `name`"},
        {refusal(kProcessExit.read(R"({"code":"1"})")),
         "invalid args `code` for command `plugin:process|exit`: invalid type: string \"1\", expected i32"},
        {refusal(app::kUpdaterDownloadAndInstall.read(R"({"onEvent":"__CHANNEL__:1"})")),
         "invalid args `rid` for command `plugin:updater|download_and_install`: command "
         "plugin:updater|download_and_install missing required key rid"},
        {refusal(app::kUpdaterDownloadAndInstall.read(R"({"rid":1,"onEvent":"1"})")),
         "invalid args `onEvent` for command `plugin:updater|download_and_install`: `1` is not an event channel"},
        {refusal(app::kUpdaterDownloadAndInstall.read(R"({"rid":1,"onEvent":9})")),
         "invalid args `onEvent` for command `plugin:updater|download_and_install`: invalid type: integer `9`, "
         "expected a string"},
    };
    for (const Refused& r : refused) EXPECT_EQ(r.what, r.text);

    // Each command writes its answer from its own declared type: an absent path is null, a path is
    // a quoted string, a flag is a bare word, and a command with nothing to say takes nullptr and
    // writes null.
    EXPECT_EQ(kDialogOpen.answer(std::nullopt), "null");
    EXPECT_EQ(kDialogOpen.answer("/home/p/options.txt"), R"("/home/p/options.txt")");
    EXPECT_EQ(kWindowIsMaximized.answer(true), "true");
    EXPECT_EQ(kWindowMinimize.answer(nullptr), "null");

    // A channel sends the messages of its type to its own id.
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    // The channel does not deliver anything itself: it writes the event as text and hands it, with
    // its id, to the function it is given. The id read from the arguments must arrive there
    // unchanged, with one message for one send.
    std::get<1>(*install).send([&](std::uint32_t id, std::string text) { sent.emplace_back(id, std::move(text)); },
                              app::DownloadEvent{app::DownloadFinishedEvent{}});
    EXPECT_EQ(sent, (std::vector<std::pair<std::uint32_t, std::string>>{{4000000000u, R"({"event":"Finished"})"}}));
}

}  // namespace
