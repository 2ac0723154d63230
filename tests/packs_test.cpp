// Resource and shader packs of other launchers, in a home tree made here:
// what is listed (and what is not), and what an import copies and switches
// on, against planted links, FIFOs, odd names and folders not offered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/fs/temp_name.hpp"
#include "core/json/json.hpp"
#include "core/net/download.hpp"
#include "core/packs/pack_import.hpp"
#include "core/packs/pack_sources.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/home_env.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_mirror.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;
using test::HomeEnvironment;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::write_zip;

// The size of this text is part of the folder pack's expected size below, and its format 34 is the
// one the listing test passes as the game's own.
constexpr const char* kMcmeta = R"({"pack":{"pack_format":34,"description":"§6Nice pack"}})";

// Members initialise in declaration order: the paths build on `tmp`, `identity` needs `data`, and
// `env` points the home at `home`, so the launchers' folders are looked up in this tree. `mode` is
// the instance "alpha" that imports write to.
struct PacksTest : ::testing::Test {
    TempDir tmp;
    fs::path home = tmp / "home";
    fs::path data = tmp / "data";
    DataIdentity identity = test::make_data_folder(data);
    fs::path official = home / ".minecraft";
    fs::path prism = home / ".local/share/PrismLauncher/instances/Pack/.minecraft";
    fs::path mode = instance_dir(data, "alpha");
    HomeEnvironment env{home.string(), std::nullopt};

    void SetUp() override {
        const fs::path rp = official / "resourcepacks";
        fs::create_directories(rp);
        fs::create_directories(prism / "shaderpacks");
        write_zip(rp / "A.zip", {{"pack.mcmeta", kMcmeta}, {"pack.png", "PNG"}});
        // The upper-case extension must still count as a zip. The pack gives only a range of
        // formats, no single `pack_format`.
        write_zip(rp / "B.ZIP", {{"pack.mcmeta", R"({"pack":{"supported_formats":[30,40]}})"}});
        // Without a pack.mcmeta at its root this zip is no resource pack, so the listing leaves it
        // out.
        write_zip(rp / "NoMeta.zip", {{"assets/x", "x"}});
        write_file(rp / "Folder/pack.mcmeta", kMcmeta);
        write_file(rp / "Folder/assets/deep/file.txt", "deep");
        write_file(rp / "notes.txt", "not a pack");
        write_file(tmp / "outside/Far/pack.mcmeta", kMcmeta);
        write_file(tmp / "outside/secret", "secret");
        // A link whose target stays in the offered folder: not listed, yet an import that names it
        // copies the pack.
        fs::create_symlink(rp / "A.zip", rp / "Linked.zip");
        // This link leads out of the offered folder: it is neither listed nor importable, although
        // its target is a well-formed pack.
        fs::create_directory_symlink(tmp / "outside/Far", rp / "Far");
        fs::create_symlink(tmp / "outside/secret", rp / "Folder/assets/leak");
        // Opening a FIFO for reading blocks until a writer comes, so code that opened this entry
        // to size or copy it would hang the test.
        EXPECT_EQ(::mkfifo((rp / "Folder/assets/pipe").c_str(), 0600), 0);
        // Marks B.ZIP and Folder as switched on; "vanilla" has no `file/` prefix and names no pack
        // file. The order here, B.ZIP before Folder, is the reverse of the one the import test
        // asks for.
        write_file(official / "options.txt", "lang:fr_fr\nresourcePacks:[\"vanilla\",\"file/B.ZIP\",\"file/Folder\"]\n");
        // The same A.zip again (deduplicated), and shader packs.
        fs::create_directories(prism / "resourcepacks");
        fs::create_directories(tmp / "outside");
        fs::copy_file(rp / "A.zip", prism / "resourcepacks/A.zip");
        // The shaders folder may sit one level down, as here; in Deep.zip it sits two levels down,
        // which the listing does not accept.
        write_zip(prism / "shaderpacks/S.zip", {{"top/shaders/final.fsh", "x"}});
        write_zip(prism / "shaderpacks/Deep.zip", {{"a/b/shaders/final.fsh", "x"}});
        write_file(prism / "config/iris.properties", "shaderPack=S.zip\nenableShaders=true\n");
    }
};

// Flattens each entry to "source:name", with a trailing "*" when it is switched on, so one
// comparison covers origin, order and state.
std::vector<std::string> names_of(const std::vector<PackEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.source + ":" + e.name + (e.enabled ? "*" : ""));
    return out;
}

TEST_F(PacksTest, ListsPacksOncePerNameAndSizeSwitchedOnFirst) {
    // Same name as the offered A.zip but other bytes: `already` must come out true all the same,
    // so it does not depend on equal content.
    write_file(mode / "resourcepacks/A.zip", "mine");
    auto resource = list_pack_sources(PackKind::Resource, user_base_dirs(), data, {}, "alpha", FormatVersion{34, 0});
    // A.zip appears once, under the first launcher, although Prism Launcher holds an identical
    // copy. It comes last because it is the only one of the three not switched on.
    EXPECT_EQ(names_of(resource), (std::vector<std::string>{"Minecraft:B.ZIP*", "Minecraft:Folder*", "Minecraft:A.zip"}));
    const auto& a = resource[2];
    EXPECT_EQ(a.description, "Nice pack");
    // "UE5H" is base64 for the three bytes "PNG" written as pack.png: the icon is passed on as it
    // is, without being decoded as an image.
    EXPECT_EQ(a.icon, "data:image/png;base64,UE5H");
    EXPECT_EQ(a.format, 34u);
    EXPECT_EQ(a.compat, PackCompat::Compatible);
    EXPECT_TRUE(a.already);
    // B.ZIP is judged by its range: 30 <= 34 <= 40.
    EXPECT_EQ(resource[0].compat, PackCompat::Compatible);
    // Links count by their own size, the FIFO by nothing.
    EXPECT_EQ(resource[1].sizeBytes, std::string(kMcmeta).size() + 4 + (tmp / "outside/secret").string().size());
    EXPECT_NE(corv::json::to_compact(resource).find(R"("kind":"resource","source":"Minecraft","profile":null,"name":"B.ZIP")"),
              std::string::npos);

    auto shader = list_pack_sources(PackKind::Shader, user_base_dirs(), data, {}, "alpha", std::nullopt);
    EXPECT_EQ(names_of(shader), (std::vector<std::string>{"Prism Launcher:S.zip*"}));
}

TEST_F(PacksTest, AZipHoldsShadersWhenAShadersEntryCanBeOpened) {
    struct Case {
        const char* name;
        std::vector<test::ZipEntry> entries;
        bool listed;
    };
    // The name must be a whole path component in lower case, at the root or one folder down; a
    // bare directory entry is enough. An encrypted entry does not count, but the search goes on
    // past it to one that can be opened.
    const std::vector<Case> cases{
        {"Root.zip", {{"shaders/final.fsh", "x"}}, true},
        {"Dir.zip", {{"shaders/", ""}}, true},
        {"Upper.zip", {{"Shaders/final.fsh", "x"}}, false},
        {"Named.zip", {{"shaders.txt", "x"}, {"top/shaders.fsh", "x"}}, false},
        {"Locked.zip", {{.name = "shaders/final.fsh", .bytes = "x", .encrypted = true}}, false},
        {"LockedThenOpen.zip",
         {{.name = "shaders/a.fsh", .bytes = "x", .encrypted = true}, {"top/shaders/b.fsh", "x"}}, true},
    };
    // S.zip comes from SetUp and is the pack iris.properties names, so it alone carries the star.
    std::vector<std::string> expected{"Prism Launcher:S.zip*"};
    for (const auto& c : cases) {
        write_zip(prism / "shaderpacks" / c.name, c.entries);
        if (c.listed) expected.push_back(std::string("Prism Launcher:") + c.name);
    }
    auto shader = list_pack_sources(PackKind::Shader, user_base_dirs(), data, {}, "alpha", std::nullopt);
    auto listed = names_of(shader);
    // Both sides are sorted because this test checks which packs are listed, not their order.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST_F(PacksTest, ImportsOfferedPacksAndSwitchesOnWhatWasOn) {
    const fs::path rp = official / "resourcepacks";
    // A temporary name carrying the id of this destination folder, as an interrupted import of
    // Folder would leave it; the import must clear it away.
    const std::string stale = "Folder." + name_id_in(mode / "resourcepacks") + ".part";
    write_file(mode / "resourcepacks" / stale / "stale", "left by a crash");
    write_file(tmp / "outside/resourcepacks/X.zip", "x");
    write_zip(rp / "bad\nname.zip", {{"pack.mcmeta", kMcmeta}});
    write_zip(rp / "bad\xffname.zip", {{"pack.mcmeta", kMcmeta}});
    // One call mixes good and bad paths: each is judged by itself, and a refused one does not stop
    // those after it.
    const std::vector<fs::path> paths = {
        rp / "Folder",
        rp / "B.ZIP",
        rp / "B.ZIP",                            // again: kept
        rp / "Linked.zip",                       // a link to a pack inside: accepted
        rp / "Far",                              // a link to a folder outside
        tmp / "outside/resourcepacks/X.zip",     // a folder not offered
        prism / "shaderpacks/S.zip",             // the other kind
        rp / "bad\nname.zip",                    // a control character
        rp / "bad\xffname.zip",                  // not UTF-8
        rp / "Gone.zip",
    };
    auto done = import_packs(data, "alpha", PackKind::Resource, paths);
    ASSERT_TRUE(done) << done.error().message();
    // Each list follows the order of the request. The second B.ZIP is kept because the first has
    // just put it there, and Linked.zip is copied but not enabled since the source's options do
    // not name it. A missing file gives "io", a refused one "invalid_data".
    EXPECT_EQ(corv::json::to_compact(*done),
              R"({"copied":["Folder","B.ZIP","Linked.zip"],"kept":["B.ZIP"],"enabled":["Folder","B.ZIP"],"failed":[)"
              R"({"name":"Far","code":"invalid_data"},{"name":"X.zip","code":"invalid_data"},)"
              R"({"name":"S.zip","code":"invalid_data"},{"name":"bad\nname.zip","code":"invalid_data"},)"
              R"({"name":"bad�name.zip","code":"invalid_data"},{"name":"Gone.zip","code":"io"}]})");
    // The folder pack without its link and its FIFO, and no temporary left.
    EXPECT_EQ(read_file(mode / "resourcepacks/Folder/assets/deep/file.txt"), "deep");
    // `symlink_status` looks at the entry itself; a plain `exists` follows links and would report
    // a copied link with a missing target as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mode / "resourcepacks/Folder/assets/leak")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mode / "resourcepacks/Folder/assets/pipe")));
    EXPECT_EQ(test::part_files(mode / "resourcepacks"), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(mode / "resourcepacks" / stale));
    // Packs are switched on in the order of the request, Folder first, and the source's `lang`
    // line is not carried over.
    EXPECT_EQ(read_file(mode / "options.txt"), "resourcePacks:[\"vanilla\",\"file/Folder\",\"file/B.ZIP\"]\n");
}

TEST_F(PacksTest, NeverWritesThroughALinkInTheInstance) {
    const fs::path rp = official / "resourcepacks";
    fs::create_directories(mode / "resourcepacks");
    // The link dangles: a check that follows links would take the name for free, and a write would
    // then create planted.zip outside the instance. The import must count the link as an existing
    // A.zip.
    fs::create_symlink(tmp / "outside/planted.zip", mode / "resourcepacks/A.zip");
    auto done = import_packs(data, "alpha", PackKind::Resource, {rp / "A.zip"});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->kept, (std::vector<std::string>{"A.zip"}));
    EXPECT_FALSE(fs::exists(tmp / "outside/planted.zip"));

    // The kind folder itself a link: the whole call is refused.
    fs::create_directories(instance_dir(data, "beta"));
    fs::create_directory_symlink(tmp / "outside", instance_dir(data, "beta") / "resourcepacks");
    auto refused = import_packs(data, "beta", PackKind::Resource, {rp / "A.zip"});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(tmp / "outside/A.zip"));
}

TEST_F(PacksTest, ShaderPacksAndDeepFolders) {
    // The instance has shader settings of its own: the import replaces the pack and the switch in
    // place and leaves the unrelated line alone.
    write_file(mode / "config/iris.properties", "maxShadowRenderDistance=8\nshaderPack=Old.zip\nenableShaders=false\n");
    auto done = import_packs(data, "alpha", PackKind::Shader, {prism / "shaderpacks/S.zip", prism / "shaderpacks/Deep.zip"});
    ASSERT_TRUE(done);
    // Deep.zip is copied although the listing leaves it out; only S.zip is enabled, being the pack
    // the source had on.
    EXPECT_EQ(done->copied, (std::vector<std::string>{"S.zip", "Deep.zip"}));
    EXPECT_EQ(done->enabled, (std::vector<std::string>{"S.zip"}));
    EXPECT_EQ(read_file(mode / "config/iris.properties"), "maxShadowRenderDistance=8\nshaderPack=S.zip\nenableShaders=true\n");

    fs::path deep = official / "resourcepacks/Tower";
    fs::path inner = deep;
    // Puts the file 32 folders below Tower. The import must report the pack as failed and leave
    // neither a partial folder nor a temporary behind.
    for (int i = 0; i < 32; ++i) inner /= "d";
    write_file(inner / "f", "x");
    auto tower = import_packs(data, "alpha", PackKind::Resource, {deep});
    ASSERT_TRUE(tower);
    ASSERT_EQ(tower->failed.size(), 1u);
    EXPECT_EQ(tower->failed[0].code, "invalid_data");
    EXPECT_EQ(test::part_files(mode / "resourcepacks"), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(mode / "resourcepacks/Tower"));
}

// The game's own format, from a client jar built here and served by the
// loopback version mirror; with the manifest unreachable, from the document
// and jar kept aside for the version's switch; an unreachable manifest with
// nothing saved only leaves the packs unchecked.
TEST(GamePackFormatTest, ComesFromTheClientJarOrNotAtAll) {
    TempDir tmp;
    // What a folder keeps aside is read only where it is this data folder's.
    test::make_data_folder(tmp / "data");
    // The format is read from version.json inside the jar: major 64 and minor 2 become
    // `FormatVersion{64, 2}`.
    write_zip(tmp / "client.jar", {{"version.json", R"({"pack_version":{"resource_major":64,"resource_minor":2}})"}});
    test::VersionMirror mirror;
    mirror.client = test::blob(read_file(tmp / "client.jar"));
    test::FakeServer server;
    test::publish_version(server, mirror);
    Runtime rt;
    // Only the manifest address varies between calls; the data folder stays the same, so a later
    // call can find what an earlier one saved.
    auto context = [&](std::string manifest) {
        return install::InstallContext{GameEndpoints(std::move(manifest), server.url(test::kMirrorObjects),
                                                     server.url(test::kMirrorJavaIndex)),
                                       HostPlatform{}, *http_client(), tmp / "data", UrlPolicy{true}};
    };
    auto format = rt.block_on(game_pack_format(context(server.url(test::kMirrorManifest)), "1.21.1"));
    EXPECT_EQ(format, (FormatVersion{64, 2}));
    // The version is left to its install, which switches it in whole: the
    // jar waits for it where it was fetched.
    EXPECT_FALSE(fs::exists(client_jar_path(tmp / "data", "1.21.1")));
    std::vector<std::string> kept;
    // Looks inside the temporary folders beside the versions. Comparing the whole list proves that
    // exactly one jar was kept, with the bytes that were served.
    for (const auto& e : fs::directory_iterator(shared_versions_dir(tmp / "data")))
        if (is_temporary(e.path().filename().native())) kept.push_back(read_file(e.path() / "1.21.1.jar"));
    EXPECT_EQ(kept, std::vector<std::string>{mirror.client.bytes});

    // The server has no such page, so the answer can only come from what the first call kept.
    auto offline = rt.block_on(game_pack_format(context(server.url("/no-manifest.json")), "1.21.1"));
    EXPECT_EQ(offline, (FormatVersion{64, 2}));

    // Created after the first two calls, so the count below covers the last one alone.
    test::LogCapture logs;
    // Nothing was ever fetched for 1.20.6, so there is no saved copy to fall back on: the result
    // is empty and one message is logged.
    auto none = rt.block_on(game_pack_format(context(server.url("/no-manifest.json")), "1.20.6"));
    EXPECT_FALSE(none);
    EXPECT_EQ(logs.matching("client jar unavailable, packs unchecked").size(), 1u);
}

}  // namespace
}  // namespace corv::packs
