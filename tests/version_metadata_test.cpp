// Reading the game's version metadata: the fixture version document, the
// manifest and asset index, and the reader's refusals with their exact texts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/install/version.hpp"
#include "core/json/json.hpp"

#include "tests/support/build_paths.hpp"

namespace {

using namespace corv::install;
using corv::DownloadInfo;

// A file that can't be opened isn't reported here: the result is simply an empty text, which then
// fails the caller's ASSERT_TRUE on the read. Binary mode keeps the bytes as stored, without
// newline translation. The slash that ends "install/" stays in the path string, so `name` can be
// appended directly.
std::string fixture(const std::string& name) {
    std::ifstream in((corv::test::test_data() / "install/").string() + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The reader's message for `text` read as T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
    auto read = corv::json::from_text<T>(text);
    if (read) return "";
    EXPECT_EQ(read.error().code(), "invalid_data");
    return read.error().message();
}

// A version document with every required field, `extra` spliced in first
// (a key given there replaces nothing: it is a second occurrence).
std::string version_doc(std::string_view extra = "", std::string_view arguments = R"({"game":[],"jvm":[]})",
                        std::string_view libraries = "[]") {
    return std::string("{") + std::string(extra) + R"("id":"1.0","type":"release","mainClass":"a.Main",)" +
           R"("arguments":)" + std::string(arguments) + "," +
           R"("assetIndex":{"id":"5","sha1":"ab","size":1,"totalSize":2,"url":"https://x/5.json"},)" +
           R"("assets":"5","downloads":{"client":{"sha1":"cd","size":3,"url":"https://x/c.jar"}},)" +
           R"("javaVersion":{"component":"delta","majorVersion":21},"libraries":)" + std::string(libraries) + "}";
}

TEST(VersionMetadata, TheFixtureVersionReadsAsPublished) {
    auto read = corv::json::from_text<VersionJson>(fixture("version.json"));
    // The message is only evaluated when the assertion fails, so error() isn't called on a
    // successful read.
    ASSERT_TRUE(read) << read.error().message();
    const VersionJson& v = *read;
    EXPECT_EQ(v.id, "1.21.1");
    EXPECT_EQ(v.mainClass, "net.minecraft.client.main.Main");
    EXPECT_EQ(v.javaVersion.component, "java-runtime-delta");
    EXPECT_EQ(v.javaVersion.majorVersion, 21u);
    EXPECT_EQ(v.assetIndex.totalSize, 799252591u);
    EXPECT_EQ(v.downloads.client.size, 26836906u);

    // Fatal, because the indexing below reaches entry 7 and must not run on a shorter list.
    ASSERT_EQ(v.arguments.game.size(), 9u);
    EXPECT_EQ(*v.arguments.game[0].plain(), "--username");
    // An entry is either a plain string or a conditional object, and conditional() yields a
    // pointer that has to be checked before use. The `${...}` placeholders come through
    // unexpanded.
    const auto* resolution = v.arguments.game[7].conditional();
    ASSERT_NE(resolution, nullptr);
    // The outer parentheses keep the commas in the braces from being taken as macro argument
    // separators; the one-element list for `demo` needs none.
    EXPECT_EQ(resolution->value,
              (std::vector<std::string>{"--width", "${resolution_width}", "--height", "${resolution_height}"}));
    const auto* demo = v.arguments.game[6].conditional();
    ASSERT_NE(demo, nullptr);
    EXPECT_EQ(demo->value, std::vector<std::string>{"--demo"});
    ASSERT_TRUE(demo->rules[0].features);
    EXPECT_EQ(demo->rules[0].features->at("is_demo_user"), true);
    const auto& windows = v.arguments.jvm[1].conditional()->rules[0];
    // The value is the pattern text `^10\.` itself, with the JSON escape resolved and nothing
    // matched against it.
    EXPECT_EQ(windows.os->version, "^10\\.");

    ASSERT_EQ(v.libraries.size(), 9u);
    EXPECT_TRUE(v.libraries[0].rules.empty());
    // Texts are kept as given, the upper-case digest included.
    EXPECT_EQ(v.libraries[1].downloads->artifact->sha1, "29589B5F87ED335A6C7E7EE6A5775F81F97ECB84");
    EXPECT_EQ(v.libraries[5].rules[1].action, RuleAction::Disallow);
    // Only classifiers: downloads without an artifact. No downloads at all: none.
    ASSERT_TRUE(v.libraries[6].downloads);
    EXPECT_FALSE(v.libraries[6].downloads->artifact);
    EXPECT_FALSE(v.libraries[7].downloads);

    // Both levels are optional, so the outer one is tested before it is dereferenced.
    ASSERT_TRUE(v.logging && v.logging->client);
    EXPECT_EQ(v.logging->client->argument, "-Dlog4j.configurationFile=${path}");
    EXPECT_EQ(v.logging->client->file.id, "client-1.12.xml");
}

TEST(VersionMetadata, AbsentPartsReadAsAbsent) {
    auto plain = corv::json::from_text<VersionJson>(version_doc());
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_FALSE(plain->logging);
    // An explicit null counts the same as a missing key for an optional field.
    auto null_logging = corv::json::from_text<VersionJson>(version_doc(R"("logging":null,)"));
    ASSERT_TRUE(null_logging);
    EXPECT_FALSE(null_logging->logging);

    // An action may also be written as an object with the variant name as its single key and null
    // as its value. The refusal test covers the other shapes: a payload of 1, no key, and two
    // keys.
    auto rule = corv::json::from_text<Rule>(R"({"action":{"allow":null},"os":null})");
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_EQ(rule->action, RuleAction::Allow);
    EXPECT_FALSE(rule->os);
    EXPECT_FALSE(rule->features);

    // Inside `features` the names are map keys, so a repeat is accepted and the last value, false,
    // stays. A repeated record field such as `id` or `rules` is refused instead.
    auto repeated = corv::json::from_text<Argument>(
        R"({"rules":[{"action":"allow","features":{"is_demo_user":true,"is_demo_user":false}}],"value":"--a"})");
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_EQ(repeated->conditional()->rules[0].features->at("is_demo_user"), false);

    // 4294967295 is 2^32 - 1, the top of the u32 range; one more is refused at the end of the
    // refusal test.
    auto largest = corv::json::from_text<JavaVersion>(R"({"component":"c","majorVersion":4294967295})");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->majorVersion, 4294967295u);

    // Positional forms: trailing optional and defaulted fields may be left off.
    auto library = corv::json::from_text<Library>(R"(["a:b:1"])");
    ASSERT_TRUE(library) << library.error().message();
    EXPECT_FALSE(library->downloads);
    EXPECT_TRUE(library->rules.empty());
    // An empty array is enough because Logging has no required field, while VersionDownloads
    // refuses the same text for lack of its one element.
    EXPECT_TRUE(corv::json::from_text<Logging>("[]"));
}

TEST(VersionMetadata, ManifestAndAssetIndexKeepTheirFieldsOnly) {
    // The text carries keys that no expectation looks at, such as `complianceLevel` here and
    // `map_to_resources` in the index; the read must still succeed with them present.
    auto manifest = corv::json::from_text<VersionManifest>(
        R"({"latest":{"release":"1.21.1","snapshot":"24w33a"},"versions":[)"
        R"({"id":"1.21.1","type":"release","url":"https://x/1.21.1.json","time":"t","sha1":"ab",)"
        R"("releaseTime":"2024-08-08T12:24:45+00:00","complianceLevel":1}]})");
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->latest.snapshot, "24w33a");
    ASSERT_EQ(manifest->versions.size(), 1u);
    // The timestamp stays a string, offset included, and isn't converted to a time.
    EXPECT_EQ(manifest->versions[0].releaseTime, "2024-08-08T12:24:45+00:00");

    auto index = corv::json::from_text<AssetIndex>(
        R"({"objects":{"icons/icon_16x16.png":{"hash":"aa","size":1},"a/b":{"hash":"bb","size":2},)"
        R"("icons/icon_16x16.png":{"hash":"cc","size":3}},"map_to_resources":false})");
    ASSERT_TRUE(index) << index.error().message();
    // Three entries go in but only two distinct names, so the repeat replaces its earlier value
    // instead of adding an object.
    ASSERT_EQ(index->objects.size(), 2u);
    EXPECT_EQ(index->objects.at("icons/icon_16x16.png").hash, "cc");  // the later entry wins
}

TEST(VersionMetadata, RefusalsNameTheRecordAndTheFault) {
    // Shared by the three tables below. Columns count from 1, and a rejected value is reported at
    // its last character: in `{"action":"Allow"}` the string fills columns 11 to 17, so the
    // message says 17.
    struct Case {
        std::string text;
        std::string message;
    };
    // Held without a position, since the loop below strips the position from these messages before
    // comparing.
    const std::string unmatched = "invalid data: data did not match any variant of untagged enum Argument";
    // `jvm` comes before `game`, so the list under test starts at column 80. The malformed list
    // below relies on this: its stray 5 falls on column 135.
    auto with_game = [](std::string_view game) { return version_doc("", std::string(R"({"jvm":[],"game":)") + std::string(game) + "}"); };
    // A missing field is noticed only at the closing brace, hence column 306, the length of the
    // first text. The duplicate `id` is reported at column 17, the colon after the second key,
    // before its value is read. Faults inside an argument entry collapse into the `unmatched`
    // text, but broken syntax between entries, as in the case with the stray 5, keeps its own
    // message.
    const Case cases[] = {
        // The older format: one argument string instead of "arguments".
        {R"({"id":"1.0","type":"release","mainClass":"a.Main","minecraftArguments":"--username ${auth_player_name}",)"
         R"("assetIndex":{"id":"5","sha1":"ab","size":1,"totalSize":2,"url":"u"},"assets":"5",)"
         R"("downloads":{"client":{"sha1":"cd","size":3,"url":"u"}},"javaVersion":{"component":"c","majorVersion":8},)"
         R"("libraries":[]})",
         "invalid data: missing field `arguments` at line 1 column 306"},
        {version_doc(R"("id":"0.9",)"), "invalid data: duplicate field `id` at line 1 column 17"},
        {version_doc() + " x", "invalid data: trailing characters at line 1 column 321"},
        {with_game("[5]"), unmatched},
        {with_game(R"([{"value":"--demo"}])"), unmatched},
        {with_game(R"([{"rules":[],"value":["--a",5]}])"), unmatched},
        {with_game(R"([{"rules":[{"action":"Allow"}],"value":"--a"}])"), unmatched},
        {with_game(R"([[[],"--a"]])"), unmatched},  // conditional entries are objects only
        {with_game(R"([{"rules":[],"value":"--a","rules":[]}])"), unmatched},
        {with_game(R"([{"rules":[{"action":"allow","action":"allow"}],"value":"--a"}])"), unmatched},
        {with_game(R"([{"rules":[],"value":"--a"},{"rules":[],"value":"--b"} 5])"),
         "invalid data: expected `,` or `]` at line 1 column 135"},
        {R"("[1,2]")", "invalid data: invalid type: string \"[1,2]\", expected struct VersionJson at line 1 column 7"},
        {R"(["1.0","release"])", "invalid data: invalid length 2, expected struct VersionJson with 10 elements at line 1 column 17"},
    };
    for (const auto& c : cases) {
        // The reader adds where it stopped: after the entry that matched nothing.
        std::string message = read_error<VersionJson>(c.text);
        // Only cases that expect `unmatched` lose their position; all others are compared in full,
        // column included. An unmatched message with a different suffix is left alone and fails.
        if (c.message == unmatched && message.starts_with(unmatched + " at line 1 column ")) message = unmatched;
        EXPECT_EQ(message, c.message) << c.text;
    }

    // Read directly as a Rule, a bad action gets its precise reason. The same "Allow" inside a
    // game argument above yields just the `unmatched` text.
    const Case rules[] = {
        {R"({"action":"Allow"})", "invalid data: unknown variant `Allow`, expected `allow` or `disallow` at line 1 column 17"},
        {R"({"action":true})", "invalid data: invalid type: boolean `true`, expected `allow` or `disallow` at line 1 column 14"},
        {R"({"action":{"allow":1}})", "invalid data: invalid type: integer `1`, expected null after `allow` or `disallow` at line 1 column 20"},
        {R"({"action":{}})", "invalid data: invalid length 0, expected one of `allow` or `disallow` at line 1 column 12"},
        {R"({"action":{"allow":null,"disallow":null}})", "invalid data: invalid length 2, expected one of `allow` or `disallow` at line 1 column 35"},
        {R"({"os":{"name":"linux"}})", "invalid data: missing field `action` at line 1 column 23"},
        {R"({"action":"allow","features":{"is_demo_user":"yes"}})", "invalid data: invalid type: string \"yes\", expected a boolean at line 1 column 50"},
    };
    for (const auto& c : rules) EXPECT_EQ(read_error<Rule>(c.text), c.message) << c.text;

    // An integer outside the range is an invalid value, while a fraction or a quoted number is an
    // invalid type. 18446744073709551616 is 2^64, one past the largest u64, and the message must
    // repeat all its digits.
    const Case numbers[] = {
        {R"({"sha1":"a","size":-1,"url":"u"})", "invalid data: invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"sha1":"a","size":1.5,"url":"u"})", "invalid data: invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
        {R"({"sha1":"a","size":"1","url":"u"})", "invalid data: invalid type: string \"1\", expected u64 at line 1 column 22"},
        {R"({"sha1":"a","size":18446744073709551616,"url":"u"})", "invalid data: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 39"},
        {R"(["a",1,"u","extra"])", "invalid data: invalid length 4, expected struct DownloadInfo with 3 elements at line 1 column 11"},
    };
    for (const auto& c : numbers) EXPECT_EQ(read_error<DownloadInfo>(c.text), c.message) << c.text;

    EXPECT_EQ(read_error<JavaVersion>(R"({"component":"c","majorVersion":4294967296})"),
              "invalid data: invalid value: integer `4294967296`, expected u32 at line 1 column 42");
    EXPECT_EQ(read_error<VersionDownloads>("[]"),
              "invalid data: invalid length 0, expected struct VersionDownloads with 1 element at line 1 column 2");
    // Column 29 is the brace that closes the inner entry, so the fault is raised there and not at
    // the end of the document.
    EXPECT_EQ(read_error<AssetIndex>(R"({"objects":{"a":{"hash":"aa"}}})"),
              "invalid data: missing field `size` at line 1 column 29");
}

}  // namespace
