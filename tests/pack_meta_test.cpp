// Reading what packs declare and what the game's client jar states, and the
// verdict of comparing them.
#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "core/packs/pack_meta.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;
using Range = std::pair<FormatVersion, FormatVersion>;

// A root object with a "pack" member yields metadata even when nothing in it is readable, as with
// {"pack":3}; a missing member, another root or broken JSON yields none. min_format decides first:
// alone it leaves the upper end open at 0xFFFFFFFF, and when unreadable it gives no range instead
// of falling back to supported_formats. max_format without min_format is ignored, so 7 with a max
// of 9 stays 7 to 7. For pack_format, negative and fractional numbers are dropped, while
// 4294967330 wraps to 34 in 32 bits.
TEST(PackMetaTest, ReadsFormatsAndRanges) {
    struct Case {
        const char* text;
        bool present;
        std::optional<std::uint32_t> pack_format;
        std::optional<Range> supported;
    } cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"pack\":{\"pack_format\":34}}", true, 34, std::nullopt},
        {R"({"pack":{"min_format":[65,2]}})", true, std::nullopt, Range{{65, 2}, {0xFFFFFFFFu, 0}}},
        {R"({"pack":{"min_format":{"major":65},"max_format":70}})", true, std::nullopt, Range{{65, 0}, {70, 0}}},
        {R"({"pack":{"min_format":"x","supported_formats":[10,20]}})", true, std::nullopt, std::nullopt},
        {R"({"pack":{"supported_formats":{"min_inclusive":18}}})", true, std::nullopt, Range{{18, 0}, {18, 0}}},
        {R"({"pack":{"supported_formats":[18]}})", true, std::nullopt, Range{{18, 0}, {18, 0}}},
        {R"({"pack":{"supported_formats":7,"max_format":9}})", true, std::nullopt, Range{{7, 0}, {7, 0}}},
        {R"({"pack":{"pack_format":-1}})", true, std::nullopt, std::nullopt},
        {R"({"pack":{"pack_format":34.0}})", true, std::nullopt, std::nullopt},
        {R"({"pack":{"pack_format":4294967330}})", true, 34, std::nullopt},  // 2^32 + 34
        {R"({"pack":3})", true, std::nullopt, std::nullopt},
        {R"({"other":{}})", false, std::nullopt, std::nullopt},
        {R"([1])", false, std::nullopt, std::nullopt},
        {R"({"pack":)", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto meta = parse_pack_mcmeta(c.text);
        ASSERT_EQ(meta.has_value(), c.present);
        // Rows that expect no metadata end here, as there is nothing to look into.
        if (!meta) continue;
        EXPECT_EQ(meta->pack_format, c.pack_format);
        EXPECT_EQ(meta->supported, c.supported);
    }
}

// Text components are joined in document order, with "extra" after its parent's text, and a
// translate key stands for itself: "A", " B" and "x.y" make "A Bx.y". Numbers, booleans and nulls
// add nothing. A section sign goes together with the character after it, or alone at the end of
// the text. Runs of whitespace, including U+00A0 and U+3000, then shrink to one space and are
// trimmed at both ends.
TEST(PackMetaTest, FlattensAndCleansDescriptions) {
    struct Case {
        const char* description;
        const char* expected;
    } cases[] = {
        {R"("\u00a76Golden \u00a7lpack\n  again")", "Golden pack again"},
        {R"("ends here\u00a7")", "ends here"},
        {R"([{"text":"A","extra":[" B",{"translate":"x.y"}]},5])", "A Bx.y"},
        {R"({"translate":"k","extra":[true,null]})", "k"},
        {R"("  \t\u00a0spaced\u3000 out\r\n")", "spaced out"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(R"({"pack":{"description":)") + c.description + "}}";
        auto meta = parse_pack_mcmeta(text);
        ASSERT_TRUE(meta) << text;
        EXPECT_EQ(meta->description, c.expected) << text;
    }
}

// The verdict describes the pack as seen from the game: Newer when the game is below what the pack
// supports, Older when it is above.
TEST(PackMetaTest, ComparesWithTheGameFormat) {
    // The pack_format of 99 fits none of the games below, so the Compatible rows prove that a
    // range takes precedence over it.
    const PackMeta ranged{"", 99, Range{{65, 1}, {70, 0}}};
    // Without a range the single number is compared by major alone, which is why game 34.3 still
    // matches.
    const PackMeta lone{"", 34, std::nullopt};
    struct Case {
        std::optional<PackMeta> meta;
        std::optional<FormatVersion> game;
        PackCompat expected;
    } cases[] = {
        {ranged, FormatVersion{65, 0}, PackCompat::Newer},
        {ranged, FormatVersion{65, 1}, PackCompat::Compatible},
        {ranged, FormatVersion{70, 5}, PackCompat::Compatible},  // the upper bound by its major alone
        {ranged, FormatVersion{71, 0}, PackCompat::Older},
        {lone, FormatVersion{34, 3}, PackCompat::Compatible},
        {lone, FormatVersion{35, 0}, PackCompat::Older},
        {lone, FormatVersion{33, 0}, PackCompat::Newer},
        {PackMeta{}, FormatVersion{34, 0}, PackCompat::Unknown},
        {std::nullopt, FormatVersion{34, 0}, PackCompat::Unknown},
        {lone, std::nullopt, PackCompat::Unknown},
    };
    // A missing pack, a missing game format and a pack that declares neither number nor range all
    // end as Unknown, never as a mismatch.
    for (const auto& c : cases) EXPECT_EQ(pack_compat_text(compare_pack_format(c.meta, c.game)),
                                          pack_compat_text(c.expected));
}

// A readable jar that states no usable format is a success holding no value; errors are left for
// jars or JSON that can't be read. Inside pack_version, "resource" takes precedence over
// resource_major, and an unreadable "resource" does not fall back to it.
TEST(PackMetaTest, ReadsTheGameFormatFromAClientJarMadeHere) {
    test::TempDir tmp;
    struct Case {
        const char* what;
        std::vector<test::ZipEntry> entries;
        std::optional<FormatVersion> expected;
    } cases[] = {
        {"a number", {{"version.json", R"({"pack_version":34})"}}, FormatVersion{34, 0}},
        {"resource wins", {{"version.json", R"({"pack_version":{"resource":[69,0],"resource_major":12}})"}},
         FormatVersion{69, 0}},
        {"resource unreadable", {{"version.json", R"({"pack_version":{"resource":"x","resource_major":12}})"}},
         std::nullopt},
        {"major and minor", {{"version.json", R"({"pack_version":{"resource_major":64,"resource_minor":2}})"}},
         FormatVersion{64, 2}},
        {"no version.json", {{"a.class", "x"}}, std::nullopt},
        {"no pack_version", {{"version.json", R"({"id":"1.21"})"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path jar = tmp / (std::string(c.what) + ".jar");
        test::write_zip(jar, c.entries);
        auto format = read_game_pack_format(jar);
        // This checks only the outer result, so the rows expecting no format must pass it as well.
        ASSERT_TRUE(format) << c.what;
        EXPECT_EQ(*format, c.expected) << c.what;
    }
    test::write_file(tmp / "broken.jar", "not a zip");
    auto broken = read_game_pack_format(tmp / "broken.jar");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), "invalid_data");
    // Broken JSON is an error, unlike a jar with no version.json at all. A jar that does not exist
    // reports "io" instead, so callers can tell the two apart.
    test::write_zip(tmp / "bad-json.jar", {{"version.json", "{"}});
    EXPECT_EQ(read_game_pack_format(tmp / "bad-json.jar").error().code(), "invalid_data");
    EXPECT_EQ(read_game_pack_format(tmp / "missing.jar").error().code(), "io");

    // "version.json" is read up to 1 MiB and no further, whatever it declares.
    const std::string head = R"({"pack_version":34})";
    const std::size_t cap = std::size_t{1} << 20;
    // JSON allows trailing whitespace, so padding with spaces reaches exactly 1048576 bytes while
    // the text stays valid: 19 bytes of head and 1048557 spaces.
    test::write_zip(tmp / "at-cap.jar", {{"version.json", head + std::string(cap - head.size(), ' ')}});
    auto at_cap = read_game_pack_format(tmp / "at-cap.jar");
    ASSERT_TRUE(at_cap) << at_cap.error().message();
    EXPECT_EQ(*at_cap, (FormatVersion{34, 0}));
    // One byte more must be refused, not cut off. Cut at the cap, this text would still parse and
    // give 34, so the error message is what proves that the size was noticed.
    test::write_zip(tmp / "past-cap.jar", {{"version.json", head + std::string(cap + 1 - head.size(), ' ')}});
    auto past_cap = read_game_pack_format(tmp / "past-cap.jar");
    ASSERT_FALSE(past_cap);
    EXPECT_EQ(past_cap.error().message(),
              "invalid data: version.json in " + (tmp / "past-cap.jar").string() + " is larger than 1 MiB");
}

}  // namespace
}  // namespace corv::packs
