// The background refresh of the modes manifest against a loopback launcher
// site: which fetched manifests replace the modes in hand, what reaches the
// cache and the front-end, the art prefetch and prune that follow, one
// refresh at a time, and when the loop and a window show start one.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop/visibility.hpp"
#include "app/modes/refresh.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_name.hpp"
#include "core/modes/art.hpp"
#include "core/modes/manifest.hpp"
#include "core/modes/remote.hpp"
#include "core/modes/signature.hpp"
#include "core/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manifest_signer.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/modes_app.hpp"

namespace {

using Signer = corv::test::ManifestSigner;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corv::app::Instant;
using corv::app::RefreshClock;
using corv::modes::ModesState;
using corv::test::FakeServer;
using corv::test::LogCapture;
using corv::test::ModesApp;
using corv::test::Reply;


// One mode entry; its icon is art/<id>-icon.png and its backdrop art/<id>-back.jpg.
std::string entry(std::string_view id, std::string_view tagline = "T", bool available = true) {
    // Doubled braces are literal JSON braces, and {0} is used for the id and both picture names.
    // So entry("alpha") has the icon art/alpha-icon.png and the backdrop art/alpha-back.jpg,
    // relative paths that need a manifest address to become URLs.
    return fmt::format(
        R"({{"id":"{0}","name":"N","tagline":"{1}","minecraft":"1.21.4","available":{2},)"
        R"("server":{{"host":"h.example.net","port":25565}},"accent":"#000000",)"
        R"("art":{{"icon":"art/{0}-icon.png","backdrop":{{"kind":"image","src":"art/{0}-back.jpg"}},)"
        R"("tint":["#0","#1"]}}}})",
        id, tagline, available ? "true" : "false");
}

// With no stamp the "published" field is left out altogether rather than written as 0. Entries are
// joined by a comma before every one but the first, so an empty list still gives valid JSON.
std::string manifest(std::optional<std::uint64_t> published, const std::vector<std::string>& entries) {
    std::string text = R"({"schema":1,)";
    if (published) text += fmt::format(R"("published":{},)", *published);
    text += R"("modes":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + "]}\n";
}

// The modes a manifest gives against the fixture's address.
std::vector<corv::modes::GameMode> modes_of(const ModesApp& f, const std::string& text) {
    // Parsed against the same address the state holds, so the result can be compared with == to
    // what a refresh stores. A bad fixture throws, since an empty list could pass for a real
    // outcome.
    auto parsed = corv::modes::parse_modes_manifest(text, f.state->modes.url());
    if (!parsed) throw std::runtime_error("test manifest: " + parsed.error().message());
    return std::move(parsed).value();
}

// Keeps the list order, so comparing two results also catches a reordering.
std::vector<std::string> ids(const std::vector<corv::modes::GameMode>& modes) {
    std::vector<std::string> out;
    for (const auto& m : modes) out.push_back(m.id);
    return out;
}

// A missing file gives nullopt, which stays distinct from a file that exists but is empty.
std::optional<std::string> file_if_any(const fs::path& p) {
    if (!fs::exists(p)) return std::nullopt;
    return corv::test::read_file(p);
}

constexpr std::string_view kChangedLine = "corv_launcher_lib::modes: modes manifest changed";
// Ends in ": " so that a test can append the error text and compare the complete line.
constexpr std::string_view kNotRefreshed = "corv_launcher_lib::modes: modes manifest not refreshed: ";

TEST(ModesRefresh, WhichFetchedManifestsReplaceTheModesInHand) {
    // The app gets the key of signer only. What stranger signs is well formed and matches its
    // bytes, so the key is the single reason for a refusal.
    Signer signer, stranger;
    const std::string held7 = manifest(7, {entry("alpha"), entry("beta")});
    const std::string same7 = manifest(7, {entry("alpha"), entry("beta")});
    // Same modes, other bytes: a new stamp alone is no change of the list.
    const std::string same9 = manifest(9, {entry("alpha"), entry("beta")});
    // The ids stay alpha and beta here, so only a comparison of whole modes can notice the change.
    const std::string tagline7 = manifest(7, {entry("alpha", "other words"), entry("beta")});
    const std::string reordered7 = manifest(7, {entry("beta"), entry("alpha")});
    // Holds gamma, which is not in the held list, so taking it by mistake would show in the modes.
    const std::string older5 = manifest(5, {entry("gamma")});
    const std::string no_stamp = manifest(std::nullopt, {entry("gamma")});
    const std::string not_json = "this is not a manifest";

    enum class Sig { Good, Stranger, Status500 };
    struct Case {
        std::string name;
        std::string held;  // the modes in hand, with the stamp below
        // Set apart from the stamp inside the held text: the stamp-less row holds the text stamped
        // 7 but puts 0 in the state, the value that stands for the built-in list.
        std::uint64_t held_stamp;
        std::optional<std::string> served;  // none: the manifest is answered 404
        Sig sig;
        // Outcome: the error message (empty when accepted) and whether the list changed.
        std::function<std::string(const ModesApp&)> error;
        // Not the same as accepted: a manifest stamped 9 with the held modes is stored and cached,
        // yet sends no event and logs no change.
        bool changed;
    };
    auto accepted = [](const ModesApp&) { return std::string(); };
    std::vector<Case> cases = {
        {"newer stamp, other modes", held7, 7, manifest(8, {entry("gamma")}), Sig::Good, accepted, true},
        {"same stamp, same modes", held7, 7, same7, Sig::Good, accepted, false},
        {"newer stamp, same modes", held7, 7, same9, Sig::Good, accepted, false},
        {"same stamp, one tagline changed", held7, 7, tagline7, Sig::Good, accepted, true},
        {"same modes in another order", held7, 7, reordered7, Sig::Good, accepted, true},
        {"built-in modes in hand take a stamp-less manifest", held7, 0, no_stamp, Sig::Good, accepted, true},
        {"older stamp", held7, 7, older5, Sig::Good,
         [](const ModesApp&) {
             // The refusal names both stamps, the fetched 5 first and then the held 7.
             return corv::CoreError::invalid_data("modes manifest published at 5, older than the one in hand (7)")
                 .message();
         },
         false},
        {"signed by another key", held7, 7, manifest(8, {entry("gamma")}), Sig::Stranger,
         [&](const ModesApp&) {
             // The expected text comes from running the verifier on the same bytes and signature,
             // so this row checks that the refresh passes the error on unaltered.
             std::string m = manifest(8, {entry("gamma")});
             return corv::modes::verify_modes_signature(m, stranger.signature_file(m), signer.key()).error().message();
         },
         false},
        {"signed but unreadable", held7, 7, not_json, Sig::Good,
         [&](const ModesApp& f) {
             // The signature over these bytes is good, so the refresh gets past verification and
             // the error has to come from the parser.
             return corv::modes::parse_modes_manifest(not_json, f.state->modes.url()).error().message();
         },
         false},
        {"manifest answered 404", held7, 7, std::nullopt, Sig::Good,
         [](const ModesApp& f) { return corv::CoreError::http_status(f.manifest_url(), 404).message(); }, false},
        {"signature answered 500", held7, 7, manifest(8, {entry("gamma")}), Sig::Status500,
         [](const ModesApp& f) { return corv::CoreError::http_status(f.manifest_url() + ".sig", 500).message(); },
         false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own app, server and data folder, so no cache file, request count or
        // mark carries over from the row before.
        ModesApp f(signer.key(), {});
        const auto held_modes = modes_of(f, c.held);
        f.state->modes.replace(ModesState{held_modes, c.held_stamp});
        f.publish();
        const std::string sig_target = std::string(ModesApp::kManifestTarget) + ".sig";
        // A row that serves nothing registers neither address, and its expected error is the 404
        // for the manifest itself.
        if (c.served) {
            f.server.on("GET", std::string(ModesApp::kManifestTarget), Reply::ok(*c.served));
            if (c.sig == Sig::Status500)
                f.server.on("GET", sig_target, Reply::status_code(500));
            else
                f.server.on("GET", sig_target,
                            Reply::ok(c.sig == Sig::Good ? signer.signature_file(*c.served) : stranger.signature_file(*c.served)));
        }

        LogCapture logs;
        // Blocks until the whole refresh is over, so the checks below need no waiting.
        f.runtime.block_on(corv::app::refresh_modes(f.app));

        // Worked out only now because some messages contain the address of this row's own app.
        const std::string error = c.error(f);
        const auto cache = corv::modes_cache_path(f.data);
        const auto sig_cache = corv::modes::signature_path(cache);
        // Modes and stamp are taken in one read, so they belong to the same state.
        auto state = f.state->modes.read_modes();
        if (error.empty()) {
            // The ids are compared first because a mismatch there prints short; the next check
            // covers every other field.
            EXPECT_EQ(ids(state.modes), ids(modes_of(f, *c.served)));
            EXPECT_EQ(state.modes, modes_of(f, *c.served));
            // The stamp moves even when the list does not: with the held modes served again under
            // stamp 9, the state goes from 7 to 9. Later manifests are then measured against 9.
            EXPECT_EQ(state.published, corv::modes::read_published(*c.served));
            EXPECT_EQ(file_if_any(cache), c.served) << "the manifest is cached byte for byte";
            EXPECT_EQ(file_if_any(sig_cache), signer.signature_file(*c.served));
            EXPECT_TRUE(logs.matching(kNotRefreshed).empty());
        } else {
            EXPECT_EQ(state.modes, held_modes) << "the modes in hand stay";
            EXPECT_EQ(state.published, c.held_stamp);
            EXPECT_FALSE(fs::exists(cache)) << "nothing is written";
            EXPECT_FALSE(fs::exists(sig_cache)) << "nothing is written";
            // Compares the full list of matching lines, so a second warning or any extra wording
            // fails as well.
            EXPECT_EQ(logs.matching(kNotRefreshed), std::vector<std::string>{std::string(kNotRefreshed) + error});
        }
        auto events = f.shell.events_named("corv://modes-changed");
        // Must stop the test on a mismatch, as events[0] is read next and would not exist in an
        // empty list.
        ASSERT_EQ(events.size(), c.changed ? 1u : 0u);
        if (c.changed) {
            EXPECT_EQ(events[0].payload, "null");
        }
        EXPECT_EQ(logs.matching(kChangedLine).size(), c.changed ? 1u : 0u);
        // Also holds for the older and the unreadable manifest: the signature is requested before
        // either is turned down for its content.
        EXPECT_EQ(f.server.count(sig_target), c.served ? 1u : 0u) << "the signature only after a manifest";
        EXPECT_TRUE(f.state->last_modes_refresh.copy().has_value()) << "every refresh that ran is marked";
        // The running flag has to be cleared after a failure too, or every later refresh would be
        // skipped.
        EXPECT_FALSE(f.state->modes_refreshing.load());
    }
}

// A manifest that passes every check is still not adopted when it can't be cached, so the modes in
// memory never run ahead of those on disk.
TEST(ModesRefresh, CacheWriteFailureKeepsTheModesInHand) {
    Signer signer;
    ModesApp f(signer.key(), {});
    const std::string held = manifest(7, {entry("alpha")});
    f.state->modes.replace(ModesState{modes_of(f, held), 7});
    f.publish();
    const std::string fetched = manifest(8, {entry("gamma")});
    f.server.on("GET", std::string(ModesApp::kManifestTarget), Reply::ok(fetched));
    // Both replies are good, which leaves the disk as the only thing that can fail.
    f.server.on("GET", std::string(ModesApp::kManifestTarget) + ".sig", Reply::ok(signer.signature_file(fetched)));
    // A folder where the manifest should go: the signature is written, the manifest is not.
    fs::create_directories(corv::modes_cache_path(f.data) / "in-the-way");

    LogCapture logs;
    f.runtime.block_on(corv::app::refresh_modes(f.app));
    // gamma was fetched and verified, yet alpha and its stamp 7 remain, and the front-end hears
    // nothing.
    EXPECT_EQ(ids(f.state->list_modes()), std::vector<std::string>{"alpha"});
    EXPECT_EQ(f.state->modes.published(), 7u);
    EXPECT_EQ(logs.matching(kNotRefreshed).size(), 1u);
    EXPECT_TRUE(f.shell.events_named("corv://modes-changed").empty());
    // The new signature is left beside no matching manifest: the next start
    // refuses the pair and runs on the built-in copy until a refresh succeeds.
    EXPECT_EQ(file_if_any(corv::modes::signature_path(corv::modes_cache_path(f.data))), signer.signature_file(fetched));
}

// Files of the art folder named after what a URL caches to.
fs::path art_file(const ModesApp& f, const std::string& url) {
    // Asks the same function that maps URLs to cache files, so the tests don't repeat its naming
    // rule.
    auto entry = corv::modes::art_cache_entry(f.state->art, url);
    if (!entry) throw std::runtime_error(entry.error().message());
    return entry->path;
}

TEST(ModesRefresh, ArtIsFetchedForEveryModeAndPrunedOnlyAfterASuccess) {
    Signer signer;
    // Both runs start from the same files and differ only in whether the manifest can be fetched,
    // so any difference in what is left comes from that.
    for (bool success : {true, false}) {
        SCOPED_TRACE(success ? "successful refresh" : "failed refresh");
        ModesApp f(signer.key(), {});
        const std::string held = manifest(7, {entry("alpha"), entry("beta")});
        f.state->modes.replace(ModesState{modes_of(f, held), 7});
        f.publish();
        // The new list keeps alpha, drops beta and adds gamma, which is closed
        // but whose art still counts.
        const std::string fetched = manifest(8, {entry("alpha"), entry("gamma", "T", false)});
        // Without these two replies the manifest request fails and the held list of alpha and beta
        // stays in force.
        if (success) {
            f.server.on("GET", std::string(ModesApp::kManifestTarget), Reply::ok(fetched));
            f.server.on("GET", std::string(ModesApp::kManifestTarget) + ".sig", Reply::ok(signer.signature_file(fetched)));
        }
        // Served in both runs, so if gamma's art is not requested after a failure, that is the
        // refresh's choice and not a gap in the server. Beta's pictures are not served in either
        // run.
        for (std::string name : {"alpha-icon.png", "alpha-back.jpg", "gamma-icon.png", "gamma-back.jpg"})
            f.server.on("GET", "/v1/art/" + name, Reply::ok("picture " + name));

        // Already cached: alpha's icon and everything of beta; then litter.
        const fs::path alpha_icon = art_file(f, f.art_url("alpha-icon.png"));
        const fs::path beta_icon = art_file(f, f.art_url("beta-icon.png"));
        const fs::path beta_back = art_file(f, f.art_url("beta-back.jpg"));
        // Has the shape of a temporary for beta's icon, with the id that belongs to this folder,
        // but no writer holds it. That sets it apart from the entry created below, which is held.
        const fs::path stale_part = fs::path(beta_icon.string() + "." + corv::name_id_in(beta_icon.parent_path()) + ".part");
        const fs::path stray = f.art_dir() / "stray.png";
        const fs::path folder = f.art_dir() / "folder";
        // The content begins with "cached" while the server sends "picture", so reading a file
        // later tells whether it was kept or downloaded.
        for (const auto& p : {alpha_icon, beta_icon, beta_back, stale_part, stray})
            corv::test::write_file(p, "cached " + p.filename().string());
        fs::create_directories(folder);
        // One being written meanwhile, held by its writer.
        auto writing = corv::TempEntry::create(f.art_dir() / "alpha-back.jpg");
        // The entry stays in scope until the end of this pass, so its writer still holds it while
        // the prune runs.
        ASSERT_TRUE(writing);

        LogCapture logs;
        f.runtime.block_on(corv::app::refresh_modes(f.app));

        EXPECT_EQ(f.server.count("/v1/art/alpha-icon.png"), 0u) << "a cached picture is not fetched again";
        EXPECT_EQ(corv::test::read_file(alpha_icon), "cached " + alpha_icon.filename().string());
        // Fetched in both runs, since alpha is in the held list and in the new one. The unfinished
        // temporary for the same picture does not get in the way.
        EXPECT_EQ(corv::test::read_file(art_file(f, f.art_url("alpha-back.jpg"))), "picture alpha-back.jpg");
        EXPECT_TRUE(fs::exists(writing->path())) << "a temporary being written survives every prune";
        EXPECT_TRUE(fs::is_directory(folder)) << "folders are never touched";
        if (success) {
            // gamma was listed with available set to false, so its pictures arriving shows that
            // closed modes are prefetched too.
            EXPECT_EQ(corv::test::read_file(art_file(f, f.art_url("gamma-icon.png"))), "picture gamma-icon.png");
            EXPECT_EQ(corv::test::read_file(art_file(f, f.art_url("gamma-back.jpg"))), "picture gamma-back.jpg");
            EXPECT_FALSE(fs::exists(beta_icon)) << "art of a mode that left the list is pruned";
            EXPECT_FALSE(fs::exists(beta_back));
            EXPECT_FALSE(fs::exists(stray));
            EXPECT_FALSE(fs::exists(stale_part)) << "one a killed write left is swept";
            EXPECT_TRUE(logs.matching("mode art not cached").empty());
        } else {
            // The held list is prefetched: beta's art is cached already, and
            // nothing is pruned after a failed update.
            EXPECT_TRUE(fs::exists(beta_icon));
            EXPECT_TRUE(fs::exists(beta_back));
            EXPECT_TRUE(fs::exists(stray));
            EXPECT_TRUE(fs::exists(stale_part));
            // The failed run works from the held list, which has no gamma.
            EXPECT_EQ(f.server.count("/v1/art/gamma-icon.png"), 0u);
            // Beta's pictures have no reply on the server, so an attempt to fetch them would have
            // logged a line here. Silence shows that the cached files were enough.
            EXPECT_TRUE(logs.matching("mode art not cached").empty());
        }
    }
}

// One failed download must not end the round: the manifest fails first, then each of the four
// pictures is still tried on its own.
TEST(ModesRefresh, OfflineRefreshStillTriesEveryPictureAndMarks) {
    Signer signer;
    ModesApp f(signer.key(), {});
    f.state->modes.replace(ModesState{modes_of(f, manifest(7, {entry("alpha"), entry("beta")})), 7});
    f.publish();
    // A connection that breaks off: a network failure for everything.
    Reply broken = Reply::ok(std::string(64, 'x'));
    // The reply holds 64 bytes but is cut at 0, so the client meets a broken connection and not an
    // HTTP status.
    broken.cut_after = 0;
    f.server.on("GET", std::string(ModesApp::kManifestTarget), broken);
    for (std::string name : {"alpha-icon.png", "alpha-back.jpg", "beta-icon.png", "beta-back.jpg"})
        f.server.on("GET", "/v1/art/" + name, broken);

    LogCapture logs;
    f.runtime.block_on(corv::app::refresh_modes(f.app));
    ASSERT_EQ(logs.matching(kNotRefreshed).size(), 1u);
    auto art_lines = logs.matching("corv_core::modes::art: mode art not cached");
    // Two modes with two pictures each make four lines. The size must hold before the entries are
    // indexed below.
    ASSERT_EQ(art_lines.size(), 4u);
    // The pictures are tried in list order with the icon before the backdrop, so the first line is
    // alpha's icon and the last is beta's backdrop.
    EXPECT_NE(art_lines[0].find("url=" + f.art_url("alpha-icon.png")), std::string::npos) << art_lines[0];
    EXPECT_NE(art_lines[3].find("url=" + f.art_url("beta-back.jpg")), std::string::npos) << art_lines[3];
    EXPECT_EQ(ids(f.state->list_modes()), (std::vector<std::string>{"alpha", "beta"}));
    // A refresh in which everything failed still counts as run, so the next one falls due after
    // the usual interval and not at once.
    EXPECT_TRUE(f.state->last_modes_refresh.copy().has_value());
}

TEST(ModesRefresh, OnlyOneRefreshRunsAtATime) {
    Signer signer;
    ModesApp f(signer.key(), {});
    f.state->modes.replace(ModesState{modes_of(f, manifest(7, {entry("alpha")})), 7});
    f.publish();
    // Shared between the test and the reply handed to the server: the reply is held back until the
    // test opens the gate.
    auto gate = std::make_shared<corv::test::Gate>();
    Reply held = Reply::status_code(404);
    held.hold = gate;
    f.server.on("GET", std::string(ModesApp::kManifestTarget), held);

    // Spawned in the background because blocking on it would never return: the gate is opened
    // further down by this same thread.
    f.app->spawn(corv::app::refresh_modes(f.app), "first refresh");
    // Once the request has arrived, the first refresh is certain to be under way, so the second
    // call below can't win the race.
    ASSERT_TRUE(f.server.wait_for_requests(1));
    // The second finds the first running and does nothing at all.
    f.runtime.block_on(corv::app::refresh_modes(f.app));
    // The flag belongs to the first refresh, and the one that was skipped must not clear it on its
    // way out.
    EXPECT_TRUE(f.state->modes_refreshing.load());
    EXPECT_FALSE(f.state->last_modes_refresh.copy().has_value()) << "the skipped refresh does not mark";
    EXPECT_EQ(f.server.count(ModesApp::kManifestTarget), 1u);

    gate->open();
    // The mark and the flag are two separate writes, so each is waited for in turn instead of
    // assuming that both show at once.
    ASSERT_TRUE(ModesApp::eventually([&] { return f.state->last_modes_refresh.copy().has_value(); }));
    ASSERT_TRUE(ModesApp::eventually([&] { return !f.state->modes_refreshing.load(); }));
    EXPECT_EQ(f.server.count(ModesApp::kManifestTarget), 1u);
}

// Covers the bare rule without an app: no earlier refresh means due, otherwise the whole seconds
// elapsed must reach 900.
TEST(ModesRefresh, RefreshIsDueAfterNineHundredWholeSeconds) {
    const Instant t0 = Instant{} + 5000s;
    struct Case {
        std::optional<Instant> last;
        Instant now;
        bool due;
    };
    // The row at 899 s and 999 ms pins the truncation: it counts as 899 whole seconds and is not
    // due, while one millisecond more makes 900 and is.
    std::vector<Case> cases = {
        {std::nullopt, t0, true},
        {t0, t0, false},
        {t0, t0 + 899s, false},
        {t0, t0 + 899s + 999ms, false},
        {t0, t0 + 900s, true},
        {t0, t0 + 3600s, true},
    };
    for (const auto& c : cases) {
        // Shows the elapsed clock ticks for a failing row, or -1 when there was no earlier
        // refresh.
        SCOPED_TRACE(c.last ? (c.now - *c.last).count() : -1);
        EXPECT_EQ(corv::modes::modes_refresh_due(c.last, c.now), c.due);
    }
}

TEST(ModesRefresh, WindowShowStartsARefreshOnlyWhenStale) {
    Signer signer;
    ModesApp f(signer.key(), {});
    f.state->modes.replace(ModesState{modes_of(f, manifest(7, {entry("alpha")})), 7});
    f.server.on("GET", std::string(ModesApp::kManifestTarget), Reply::status_code(404));

    // The time is an atomic tick count because the test moves it while a background refresh may
    // read it. Shared ownership keeps it alive in every copy of the clock, including the one given
    // to the show hook.
    auto now = std::make_shared<std::atomic<Instant::rep>>((Instant{} + 10000s).time_since_epoch().count());
    RefreshClock clock;
    clock.now = [now] { return Instant(Instant::duration(now->load())); };
    auto set_now = [&](Instant t) { now->store(t.time_since_epoch().count()); };
    // Waits for the exact instant, which also proves that the mark is taken from the injected
    // clock and not from the real one.
    auto marked_at = [&](Instant t) {
        return ModesApp::eventually([&] { return f.state->last_modes_refresh.copy() == std::optional<Instant>(t); });
    };

    EXPECT_FALSE(corv::app::refresh_modes_if_stale(f.app, clock)) << "nothing before the state is managed";
    f.publish();

    const Instant t0 = Instant{} + 10000s;
    // True means only that a refresh was started. It runs in the background, so its result has to
    // be waited for.
    ASSERT_TRUE(corv::app::refresh_modes_if_stale(f.app, clock)) << "no refresh has ended yet";
    ASSERT_TRUE(marked_at(t0));

    // One second short of the interval, so nothing is started and the mark stays at t0.
    set_now(t0 + 899s);
    EXPECT_FALSE(corv::app::refresh_modes_if_stale(f.app, clock));
    EXPECT_EQ(f.state->last_modes_refresh.copy(), std::optional<Instant>(t0)) << "the check never marks";

    set_now(t0 + 900s);
    ASSERT_TRUE(corv::app::refresh_modes_if_stale(f.app, clock));
    ASSERT_TRUE(marked_at(t0 + 900s));
    // A flag still set would make the next refresh skip itself, so the test waits for it to clear
    // before going on.
    ASSERT_TRUE(ModesApp::eventually([&] { return !f.state->modes_refreshing.load(); }));
    // One request for the start at t0 and one at t0 + 900 s; the check at 899 s sent none.
    EXPECT_EQ(f.server.count(ModesApp::kManifestTarget), 2u);

    // Through the window: showing the main window offers the same check.
    corv::app::install_modes_show_hook(f.app, clock);
    f.shell.add_window("main", false);
    // Counted from the last mark at t0 + 900 s, this is 899 s and too early, while the show at t0
    // + 1800 s is exactly 900 s later and due.
    set_now(t0 + 1799s);
    f.shell.run_on_main([&] { corv::app::show_main_window(*f.app); });
    set_now(t0 + 1800s);
    f.shell.run_on_main([&] { corv::app::show_main_window(*f.app); });
    ASSERT_TRUE(marked_at(t0 + 1800s));
    ASSERT_TRUE(ModesApp::eventually([&] { return !f.state->modes_refreshing.load(); }));
    // Only one request more than before, although the window was shown twice.
    EXPECT_EQ(f.server.count(ModesApp::kManifestTarget), 3u);
}

TEST(ModesRefresh, LoopRefreshesAtOnceThenEveryNineHundredSeconds) {
    Signer signer;
    // Declared before the app so that it is destroyed after it: the clock functions below hold a
    // reference to it, and the loop may call them for as long as the app lives.
    corv::test::ManualClock manual(false);
    ModesApp f(signer.key(), {});
    f.state->modes.replace(ModesState{modes_of(f, manifest(7, {entry("alpha")})), 7});
    f.server.on("GET", std::string(ModesApp::kManifestTarget), Reply::status_code(404));
    f.publish();
    RefreshClock clock;
    // Reading the time and sleeping both go through the manual clock, so the loop moves only when
    // the test advances it.
    clock.now = [&manual] { return manual.monotonic(); };
    clock.sleep = [&manual](std::chrono::milliseconds d) { return manual.sleep(d); };

    corv::app::spawn_modes_task(f.app, clock);
    // The loop sleeps only after a refresh has ended, so a sleeper means the first round is
    // complete and its results can be read without waiting.
    ASSERT_TRUE(manual.wait_for_sleepers(1));
    EXPECT_EQ(f.server.count(ModesApp::kManifestTarget), 1u) << "the first refresh runs at once";
    // Manual time starts at the clock's zero, and a mark of zero is still a mark, distinct from
    // having none.
    EXPECT_EQ(f.state->last_modes_refresh.copy(), std::optional<Instant>(Instant{}));
    // Exactly one sleep of 900 s, which is 900000 ms, has been asked for so far.
    EXPECT_EQ(manual.sleeps(), std::vector<std::chrono::milliseconds>{900s});

    manual.advance(900s);
    // The record of sleeps reaches two only when the second refresh is over and the loop has gone
    // back to waiting.
    ASSERT_TRUE(ModesApp::eventually([&] { return manual.sleeps().size() == 2; }));
    EXPECT_EQ(f.server.count(ModesApp::kManifestTarget), 2u);
    EXPECT_EQ(f.state->last_modes_refresh.copy(), std::optional<Instant>(Instant{} + 900s));

    // The loop ends with the application.
    f.app.reset();
    // Wakes whatever was still asleep. With the application gone the loop must not start another
    // wait, so no sleeper is left.
    manual.advance(900s);
    EXPECT_EQ(manual.sleepers(), 0u);
}

}  // namespace
