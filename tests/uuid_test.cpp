/*
 * Checks how `Uuid` is read from text, written back, compared and used in JSON. Most checks go
 * through the text form: differing spellings are parsed and must come out of `to_string` or
 * `to_compact` as one canonical spelling. Near misses must give no value, or an error when read
 * through JSON.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/accounts/uuid.hpp"
#include "core/json/json.hpp"

using corv::Uuid;

namespace {

// Must stay both parseable and in the exact form `to_string` writes: the JSON test dereferences
// its parse unchecked, and the first test compares output with it.
constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryStandardTextForm) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e55044-10B1-426f-9247-Bb680e5fe0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const char* text : forms) {
        auto u = Uuid::parse(text);
        ASSERT_TRUE(u.has_value()) << text;
        EXPECT_EQ(u->to_string(), kCanonical) << text;
    }
}

// Length alone must not decide: the row with misplaced hyphens and the one padded with four spaces
// both have the 36 characters of the hyphenated form.
TEST(Uuid, RefusesNearMisses) {
    const char* bad[] = {
        "",
        "67e55044-10b1-426f-9247-bb680e5fe0c",    // a digit short
        "67e55044-10b1-426f-9247-bb680e5fe0c80",  // a digit long
        "67e55044-10b1-426f-9247-bb680e5fe0cg",   // not hex
        "67e5504410b1-426f-9247-bb680e5fe0c8-",   // hyphens misplaced
        "67e55044+10b1-426f-9247-bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8",
        "{67e5504410b1426f9247bb680e5fe0c8}",  // braces only around the hyphenated form
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "urn:uid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        " 67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0c8    ",
    };
    for (const char* text : bad) EXPECT_FALSE(Uuid::parse(text).has_value()) << '"' << text << '"';
}

TEST(Uuid, WritesLowerCaseHyphenatedAndOrdersByBytes) {
    Uuid nil;
    // A default-made value is all zero bytes, with no call needed to clear it.
    EXPECT_TRUE(nil.is_nil());
    EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
    Uuid max;
    max.bytes.fill(0xff);
    EXPECT_EQ(max.to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
    EXPECT_FALSE(max.is_nil());
    EXPECT_LT(nil, max);
    // Equality is of the bytes, so letter case and hyphens in the source text play no part.
    EXPECT_EQ(*Uuid::parse("A0000000000000000000000000000000"), *Uuid::parse("a0000000-0000-0000-0000-000000000000"));
}

TEST(Uuid, JsonValuesAndMapKeys) {
    const Uuid u = *Uuid::parse(kCanonical);
    EXPECT_EQ(corv::json::to_compact(u), "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"");
    auto read = corv::json::from_text<Uuid>("\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, u);

    auto bad = corv::json::from_text<Uuid>("\"nope\"");
    ASSERT_FALSE(bad.ok());
    // Column 6 is the closing quote: "nope" with both its quotes is six characters long.
    EXPECT_EQ(bad.error().message(),
              "invalid data: invalid value: string \"nope\", expected a formatted UUID string at line 1 column 6");
    EXPECT_FALSE(corv::json::from_text<Uuid>("5").ok());

    // Keys are accepted in any readable form but written canonically, in byte order: the key
    // ending in 1 is given second and comes out first.
    auto map = corv::json::from_text<std::map<Uuid, int>>(
        R"({"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8": 1, "00000000000000000000000000000001": 2})");
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(corv::json::to_compact(*map),
              R"({"00000000-0000-0000-0000-000000000001":2,"67e55044-10b1-426f-9247-bb680e5fe0c8":1})");
    // The upper-case key is found through `u`, read from lower-case text, so hashing must agree
    // with equality.
    auto hashed = corv::json::from_text<std::unordered_map<Uuid, int>>(R"({"67E55044-10B1-426F-9247-BB680E5FE0C8": 3})");
    ASSERT_TRUE(hashed.ok());
    EXPECT_EQ(hashed->at(u), 3);
    using Map = std::map<Uuid, int>;
    // One unreadable key refuses the whole map. The alias is needed because the macro would split
    // its argument at the comma in the template's brackets.
    EXPECT_FALSE(corv::json::from_text<Map>(R"({"not a uuid": 1})").ok());
}

}  // namespace
