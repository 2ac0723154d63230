// The Fabric loader profile: reading it, its saved form, the saved copy as
// the launcher finds it again, and its merge into a game version's launch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/install/fabric.hpp"
#include "core/paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::install {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Holds keys the saved form drops (releaseTime, type, md5) and a second library without sha1 and
// size. The spaces inside the jvm argument belong to its value and must survive reading and
// writing.
constexpr std::string_view kProfile = R"({"id":"fabric-loader-0.16.5-1.21.1","inheritsFrom":"1.21.1",
  "releaseTime":"2024","type":"release","mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",
  "arguments":{"game":[],"jvm":["-DFabricMcEmu= net.minecraft.client.main.Main "]},
  "libraries":[{"name":"org.ow2.asm:asm:9.7","url":"https://maven.fabricmc.net/","md5":"x","sha1":"aa","size":12},
               {"name":"net.fabricmc:intermediary:1.21.1","url":"https://maven.fabricmc.net/"}]})";

TEST(FabricProfileTest, ReadsAndWritesItsSavedForm) {
    auto profile = json::from_text<FabricProfile>(kProfile);
    ASSERT_TRUE(profile) << profile.error().message();
    // The saved text has sorted keys and an indent of two spaces, and writes an absent sha1 or
    // size as null instead of leaving the key out. Changing any of this changes the files written
    // to disk.
    EXPECT_EQ(fabric_profile_text(*profile), R"({
  "arguments": {
    "game": [],
    "jvm": [
      "-DFabricMcEmu= net.minecraft.client.main.Main "
    ]
  },
  "id": "fabric-loader-0.16.5-1.21.1",
  "inheritsFrom": "1.21.1",
  "libraries": [
    {
      "name": "org.ow2.asm:asm:9.7",
      "sha1": "aa",
      "size": 12,
      "url": "https://maven.fabricmc.net/"
    },
    {
      "name": "net.fabricmc:intermediary:1.21.1",
      "sha1": null,
      "size": null,
      "url": "https://maven.fabricmc.net/"
    }
  ],
  "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient"
})");
    // Reads the written text back: the nulls must turn into absent values again, so that a second
    // write gives the same text as the first.
    auto again = json::from_text<FabricProfile>(fabric_profile_text(*profile));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->libraries[1].sha1);
    EXPECT_EQ(fabric_profile_text(*again), fabric_profile_text(*profile));

    struct Case {
        const char* what;
        std::string text;
        std::string part;  // empty: reads
    };
    // A profile may also be an array, with its fields in the order id, inheritsFrom, mainClass,
    // arguments, libraries. The positional row fills all five; the last row adds a sixth element
    // and is refused. The bare row shows that arguments and libraries may be missing, while a
    // repeated key is an error and does not overwrite the first.
    const std::vector<Case> cases = {
        {"bare", R"({"id":"i","inheritsFrom":"m","mainClass":"c"})", ""},
        {"positional", R"(["i","m","c",{"game":["g"]},[]])", ""},
        {"no id", R"({"inheritsFrom":"m","mainClass":"c"})", "missing field `id`"},
        {"no main class", R"({"id":"i","inheritsFrom":"m"})", "missing field `mainClass`"},
        {"key twice", R"({"id":"i","id":"i","inheritsFrom":"m","mainClass":"c"})", "duplicate field `id`"},
        {"argument not a text", R"({"id":"i","inheritsFrom":"m","mainClass":"c","arguments":{"jvm":[1]}})",
         "invalid type"},
        {"library without url", R"({"id":"i","inheritsFrom":"m","mainClass":"c","libraries":[{"name":"a:b:1"}]})",
         "missing field `url`"},
        {"size as text", R"({"id":"i","inheritsFrom":"m","mainClass":"c","libraries":[{"name":"a:b:1","url":"u","size":"1"}]})",
         "invalid type"},
        {"positional too long", R"(["i","m","c",{},[],1])", "struct FabricProfile with 5 elements"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<FabricProfile>(c.text);
        if (c.part.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.what;
            // Looks for a part only, since the full message wraps the reason in a prefix and a
            // position.
            EXPECT_NE(r.error().message().find(c.part), std::string::npos) << c.what << ": " << r.error().message();
        }
    }
}

// "arguments", "libraries", "game" and "jvm" given as null read as left out;
// the keys that must be there are still needed, and a null list element is
// still no text.
TEST(FabricProfileTest, NullListsReadAsAbsent) {
    // Left without its closing brace on purpose: each tail adds its own keys and then closes the
    // object.
    const std::string head = R"({"id":"p","inheritsFrom":"1.21.1","mainClass":"M")";
    struct Case {
        std::string tail;
        bool readable;
        std::size_t jvm;
    } cases[] = {
        {"}", true, 0},
        {R"(,"arguments":null,"libraries":null})", true, 0},
        {R"(,"arguments":{"game":null,"jvm":null}})", true, 0},
        {R"(,"arguments":{"game":null,"jvm":["-Dx"]},"libraries":[]})", true, 1},
        {R"(,"arguments":{"jvm":[null]}})", false, 0},
        {R"(,"libraries":[null]})", false, 0},
    };
    // Null counts as absent only for the optional keys; a required one such as mainClass still
    // fails on it.
    EXPECT_FALSE(json::from_text<FabricProfile>(R"({"id":"p","inheritsFrom":"1.21.1","mainClass":null})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        auto profile = json::from_text<FabricProfile>(head + c.tail);
        ASSERT_EQ(profile.ok(), c.readable) << (profile ? "" : profile.error().message());
        // A row that was expected to fail has no profile to look into, so its jvm count is never
        // read.
        if (!profile) continue;
        EXPECT_TRUE(profile->arguments.game.empty());
        EXPECT_EQ(profile->arguments.jvm.size(), c.jvm);
        EXPECT_TRUE(profile->libraries.empty());
    }
}

TEST(FabricProfileTest, LoaderVersionsThatMayNameAFolder) {
    // The loader version becomes part of a folder and file name, so letters, digits, dots, plus,
    // minus and underscore pass.
    for (std::string_view ok : {"0.16.5", "0.16.5+build.1", "1_2-3"}) EXPECT_TRUE(check_loader_version(ok)) << ok;
    // Refused are the empty text, the two dot names, and samples with a slash, backslash, colon,
    // space or percent sign, which could change the path or be no plain name.
    for (std::string_view bad : {"", ".", "..", "0.16/../x", "0.16 5", "0.16\\x", "0.16:x", "0.16%2e"})
        EXPECT_FALSE(check_loader_version(bad)) << bad;
}

TEST(FabricProfileTest, TheSavedProfileAsFoundAgain) {
    TempDir tmp;
    auto data = tmp.path();
    test::LogCapture logs;
    // The folder and the file share one name, built as fabric-loader-, the loader version, a dash
    // and the game version. This is also the id inside kProfile.
    auto path = data / "shared" / "versions" / "fabric-loader-0.16.5-1.21.1" / "fabric-loader-0.16.5-1.21.1.json";
    // With nothing saved yet the result is empty and no warning is logged, unlike the corrupt
    // copies further down.
    EXPECT_FALSE(load_saved_fabric_profile(data, "1.21.1", "0.16.5"));
    EXPECT_TRUE(logs.warnings().empty());

    auto profile = json::from_text<FabricProfile>(kProfile);
    ASSERT_TRUE(profile);
    // Mind the order of arguments: saving takes the loader version before the game version,
    // loading takes the game version first.
    ASSERT_TRUE(save_fabric_profile(data, "0.16.5", "1.21.1", *profile));
    ASSERT_TRUE(fs::is_regular_file(path));
    auto loaded = load_saved_fabric_profile(data, "1.21.1", "0.16.5");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(fabric_profile_text(*loaded), fabric_profile_text(*profile));

    // Corrupt, or filed under another name: a warning, none, the file kept.
    for (std::string text : {std::string("{"), std::string(R"({"id":"other","inheritsFrom":"1.21.1","mainClass":"c"})")}) {
        // Drops the warnings of the round before, so the count of one below belongs to this text
        // alone.
        logs.clear();
        test::write_file(path, text);
        // The first text is broken JSON. The second reads well, but its id "other" does not match
        // the name it is filed under, so it is treated the same way.
        EXPECT_FALSE(load_saved_fabric_profile(data, "1.21.1", "0.16.5"));
        auto warnings = logs.warnings();
        ASSERT_EQ(warnings.size(), 1u) << text;
        EXPECT_NE(warnings[0].find("saved Fabric profile is corrupt, ignoring it"), std::string::npos);
        EXPECT_EQ(test::read_file(path), text);
    }
    // A loader version that is no plain name never becomes a path.
    EXPECT_FALSE(load_saved_fabric_profile(data, "1.21.1", "../../x"));
}

TEST(FabricProfileTest, MergeTable) {
    TempDir tmp;
    auto data = tmp.path();
    // Turns a relative path in Maven layout into the full path under the shared libraries folder,
    // the form in which classpath entries are compared.
    auto lib = [&](std::string rel) { return shared_libraries_dir(data) / rel; };
    VersionJson vanilla;
    vanilla.id = "1.21.1";
    vanilla.mainClass = "net.minecraft.client.main.Main";
    // One vanilla argument in each list is enough to show order: it must stay in front, and the
    // merged size must be one more than the profile's own count.
    vanilla.arguments.game = {Argument{std::string("--username")}};
    vanilla.arguments.jvm = {Argument{std::string("-Xss1M")}};
    const std::vector<fs::path> vanilla_classpath = {
        lib("org/ow2/asm/asm/9.6/asm-9.6.jar"),
        lib("org/ow2/asm/asm-tree/9.6/asm-tree-9.6.jar"),
        lib("com/mojang/brigadier/1.3.10/brigadier-1.3.10.jar"),
    };

    struct Case {
        const char* what;
        std::string profile;
        std::vector<fs::path> classpath;  // empty with `error`
        std::string error;
    };
    // In the second row asm 9.7 has the same group and artifact as the vanilla asm 9.6, so the old
    // jar goes. asm-tree is another artifact of that group and stays. The profile's jars come
    // first in their own order, then the remaining vanilla ones, and the fourth part of a
    // coordinate, natives, ends up as a suffix of the file name.
    const std::vector<Case> cases = {
        {"bare profile keeps the vanilla classpath", R"({"id":"fab","inheritsFrom":"1.21.1","mainClass":"Knot"})",
         vanilla_classpath, ""},
        {"a newer asm replaces the vanilla one, asm-tree stays",
         R"({"id":"fab","inheritsFrom":"1.21.1","mainClass":"Knot","arguments":{"jvm":["-Dfab"],"game":["--fab"]},
             "libraries":[{"name":"org.ow2.asm:asm:9.7","url":"u"},{"name":"net.fabricmc:loader:0.16.5:natives","url":"u"}]})",
         {lib("org/ow2/asm/asm/9.7/asm-9.7.jar"), lib("net/fabricmc/loader/0.16.5/loader-0.16.5-natives.jar"),
          lib("org/ow2/asm/asm-tree/9.6/asm-tree-9.6.jar"), lib("com/mojang/brigadier/1.3.10/brigadier-1.3.10.jar")},
         ""},
        {"a bad coordinate", R"({"id":"fab","inheritsFrom":"1.21.1","mainClass":"Knot","libraries":[{"name":"a:../..:1","url":"u"}]})",
         {}, "invalid maven coordinate: a:../..:1"},
        {"a coordinate without version", R"({"id":"fab","inheritsFrom":"1.21.1","mainClass":"Knot","libraries":[{"name":"a:b","url":"u"}]})",
         {}, "invalid maven coordinate: a:b"},
    };
    for (const auto& c : cases) {
        auto fabric = json::from_text<FabricProfile>(c.profile);
        ASSERT_TRUE(fabric) << c.what;
        // The merge changes the version and the classpath in place, so each row works on fresh
        // copies and the vanilla values stay usable for comparing.
        VersionJson version = vanilla;
        auto classpath = vanilla_classpath;
        auto merged = merge_fabric_into(version, classpath, *fabric, data);
        if (!c.error.empty()) {
            ASSERT_FALSE(merged) << c.what;
            // Compares text(), which holds the bare reason without the prefix that message() may
            // put before it.
            EXPECT_EQ(merged.error().text(), c.error);
            // A failed merge must leave both the classpath and the version id as they were, not
            // half changed.
            EXPECT_EQ(classpath, vanilla_classpath) << c.what;
            EXPECT_EQ(version.id, "1.21.1") << c.what;
            continue;
        }
        ASSERT_TRUE(merged) << c.what << ": " << merged.error().message();
        EXPECT_EQ(classpath, c.classpath) << c.what;
        EXPECT_EQ(version.id, "fab");
        EXPECT_EQ(version.mainClass, "Knot");
        // The profile's arguments come after every vanilla one.
        ASSERT_EQ(version.arguments.jvm.size(), 1 + fabric->arguments.jvm.size());
        EXPECT_EQ(*version.arguments.jvm.front().plain(), "-Xss1M");
        for (std::size_t i = 0; i < fabric->arguments.jvm.size(); ++i)
            EXPECT_EQ(*version.arguments.jvm[1 + i].plain(), fabric->arguments.jvm[i]);
        // For the game list only the size and the first entry are checked; the second row adds
        // --fab, giving two entries with --username still in front.
        ASSERT_EQ(version.arguments.game.size(), 1 + fabric->arguments.game.size());
        EXPECT_EQ(*version.arguments.game.front().plain(), "--username");
    }
}

}  // namespace
}  // namespace corv::install
