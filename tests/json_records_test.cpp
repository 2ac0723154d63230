// Record reading and writing under the launcher's JSON rules.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.hpp"
#include "core/json/json.hpp"
#include "core/json/shape.hpp"
#include "core/json/tagged.hpp"
#include "core/launch/running.hpp"

namespace {

// Checks the JSON layer from both sides: text read into records and records written back as exact
// bytes. Small structs are bound to JSON by template specialisations that pair each key with a
// member pointer, and those tables drive reading, writing and the shape listing alike. Failures
// are compared by their full message, position included, where the input is text. The launcher's
// own settings and running-game records are then used to check the array form and the pretty form.
enum class AcctKind { Offline, Microsoft };

// Has one member for each kind of field the reader tells apart: required, optional, narrow
// integers, map, enum, enum list and free JSON. The member types decide the error wording, so
// `level` gives "expected u8" and `offset` "expected i32".
struct Entry {
    std::string id;
    std::optional<std::string> note;
    std::uint8_t level = 0;
    std::int32_t offset = 0;
    std::map<std::string, std::uint64_t> counts;
    AcctKind kind = AcctKind::Offline;
    std::vector<AcctKind> accepts;
    // Holds whatever JSON the member had. Left untouched it is null, which is why a written Entry
    // ends in `"extra":null`.
    corv::json::Value extra;
};

struct Omit {
    std::optional<std::string> gone;
    std::string kept;
};

// A tagged record with fields before the tag, shared by every case, and after.
enum class Shape { Dot, Box };
// The fields of both cases lie side by side in one flat struct, so a Dot can still hold a width.
// Only `shape` decides which of them count when the record is read or written.
struct Drawn {
    std::string id;
    Shape shape = Shape::Dot;
    std::uint32_t width = 0;  // Box
    std::uint32_t height = 0;  // Box
    std::optional<std::string> label;  // Box, left out when none
    bool hidden = false;
};

}  // namespace

template <>
struct corv::json::EnumTags<Shape> {
    // The order here is the order in which an unknown tag's error lists the choices: "expected
    // `dot` or `box`". Matching is exact, so `Box` is refused.
    static constexpr std::array tags = {std::pair{std::string_view("dot"), Shape::Dot},
                                        std::pair{std::string_view("box"), Shape::Box}};
};
template <>
struct corv::json::Tagged<Drawn> {
    // Shows up in errors, as in "expected internally tagged enum Drawn", and is the key of the
    // record in the shape listing.
    static constexpr std::string_view name = "Drawn";
    static constexpr std::string_view tag_key = "shape";
    static constexpr auto tag = &Drawn::shape;
    static constexpr auto head = std::make_tuple(required("id", &Drawn::id));
    // Fields given after a tag are required, read and written only for that tag. Box asks for
    // width and height, while Dot adds nothing to the shared head and tail.
    static constexpr auto cases = std::make_tuple(
        tagged_case(Shape::Dot),
        tagged_case(Shape::Box, required("width", &Drawn::width), required("height", &Drawn::height),
                    optional_omit("label", &Drawn::label)));
    static constexpr auto tail = std::make_tuple(defaulted("hidden", &Drawn::hidden));
};

template <>
struct corv::json::EnumTags<AcctKind> {
    static constexpr std::array tags = {std::pair{std::string_view("offline"), AcctKind::Offline},
                                        std::pair{std::string_view("microsoft"), AcctKind::Microsoft}};
};
template <>
struct corv::json::Record<Entry> {
    static constexpr std::string_view name = "Entry";
    // The tuple order is a contract: it sets the order of the written members and the position of
    // each field in the array form. Its eight entries are the "8 elements" of the length errors,
    // so adding a field changes those texts.
    static constexpr auto fields = std::make_tuple(
        required("id", &Entry::id), optional("note", &Entry::note), defaulted("level", &Entry::level),
        defaulted("offset", &Entry::offset), defaulted("counts", &Entry::counts), defaulted("kind", &Entry::kind),
        defaulted<LenientEnumList<AcctKind>>("accepts", &Entry::accepts), defaulted("extra", &Entry::extra));
};
template <>
struct corv::json::Record<Omit> {
    static constexpr std::string_view name = "Omit";
    // With `optional_omit` an empty value leaves the key out altogether, whereas `optional`, as on
    // Entry's `note`, writes the key with null.
    static constexpr auto fields =
        std::make_tuple(optional_omit("gone", &Omit::gone), required("kept", &Omit::kept));
};

namespace {

using corv::json::read_text;

// Returns an empty string when the text reads, so a comparison with "" tells acceptance from
// refusal. A fresh Entry for each call keeps values of an earlier read out of the result.
std::string read_error(std::string_view text) {
    Entry e;
    auto err = read_text(text, e);
    return err ? err->text() : "";
}

TEST(JsonRecords, ReaderErrorsCarryTheirTexts) {
    struct Case {
        std::string_view text;
        std::string error;
    };
    // Columns count from 1 and name the last character taken. In `{"id":"a","level":256}` the
    // number fills columns 19 to 21, so the error says 21. A missing field is only known at the
    // closing brace, which for `{"note":"x"}` is column 12.
    const Case cases[] = {
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
        {R"({"note":"x"})", "missing field `id` at line 1 column 12"},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"a","level":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
        {R"({"id":"a","level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
        {R"({"id":"a","counts":{"k":-7}})", "invalid value: integer `-7`, expected u64 at line 1 column 26"},
        {R"({"id":"a","level":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 21"},
        {R"({"id":"a","offset":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 30"},
        {R"({"id":"a","kind":"Microsoft"})",
         "unknown variant `Microsoft`, expected `offline` or `microsoft` at line 1 column 28"},
        {R"({"id":"a","kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 18"},
        {R"({"id":"a","level":null})", "invalid type: null, expected u8 at line 1 column 22"},
        {R"("text")", "invalid type: string \"text\", expected struct Entry at line 1 column 6"},
        {R"({"id":"a"} {})", "trailing characters at line 1 column 12"},
        {R"({"id":"a","accepts":null})", "invalid type: null, expected a sequence at line 1 column 24"},
        {R"({"id":"a","counts":{"x":true}})", "invalid type: boolean `true`, expected u64 at line 1 column 28"},
        {R"(["a",null,1,2,{},"offline",[],null,9])", "invalid length 9, expected struct Entry with 8 elements at line 1 column 35"},
        {R"([])", "invalid length 0, expected struct Entry with 8 elements at line 1 column 2"},
        {"{\n  \"id\": \"a\",\n  \"x\": [1, }\n}", "expected value at line 3 column 12"},
        {R"({"id":"a","zz":"\ud800"})", "unexpected end of hex escape at line 1 column 22"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonRecords, ObjectFormRules) {
    Entry e;
    // Unknown members are skipped; a key in another case does not match.
    ASSERT_FALSE(read_text(R"({"id":"a","ID":"b","future":{"deep":[1,2,{"x":null}]}})", e));
    EXPECT_EQ(e.id, "a");
    // `Id` is skipped as an unknown member, so the required `id` is still missing when the brace
    // at column 10 closes the object.
    EXPECT_EQ(read_error(R"({"Id":"a"})"), "missing field `id` at line 1 column 10");
    // An unknown member must still be valid JSON.
    EXPECT_NE(read_error(R"({"id":"a","future":[1,]})"), "");
    // An optional field written as null and the same field left out give the same record.
    Entry a, b;
    ASSERT_FALSE(read_text(R"({"id":"a","note":null})", a));
    ASSERT_FALSE(read_text(R"({"id":"a"})", b));
    EXPECT_FALSE(a.note.has_value());
    EXPECT_FALSE(b.note.has_value());
    // A map that repeats a key keeps the later value.
    ASSERT_FALSE(read_text(R"({"id":"a","counts":{"k":1,"j":5,"k":2}})", e));
    // Map keys are data, so a repeat is allowed here, while a repeated record field such as `id`
    // is refused as a duplicate.
    EXPECT_EQ(e.counts.at("k"), 2u);
    EXPECT_EQ(e.counts.size(), 2u);
    // Width boundaries.
    ASSERT_FALSE(read_text(R"({"id":"a","level":255,"offset":-2147483648})", e));
    // 255 is the last value a u8 takes; the error table holds 256, the first one refused. The i32
    // limit is paired in the same way, with -2147483649 refused.
    EXPECT_EQ(e.level, 255);
    EXPECT_EQ(e.offset, INT32_MIN);
}

TEST(JsonRecords, LenientKindListSkipsWhatItDoesNotKnow) {
    Entry e;
    // Of six items two survive. `Microsoft` fails on its case, 3 is no string, `bedrock` is
    // unknown, and `["offline"]` is dropped as a whole, so its inner name does not count.
    ASSERT_FALSE(read_text(R"({"id":"a","accepts":["microsoft","Microsoft",3,["offline"],"offline","bedrock"]})", e));
    EXPECT_EQ(e.accepts, (std::vector<AcctKind>{AcctKind::Microsoft, AcctKind::Offline}));
    // The leniency covers the items only: the value itself must still be an array. The single
    // `kind` field is strict and reports an unknown name.
    EXPECT_NE(read_error(R"({"id":"a","accepts":"offline"})"), "");
}

TEST(JsonRecords, ArrayFormFillsTrailingDefaults) {
    corv::Settings s;
    // The one element goes to the first field, `memoryAuto`, and the fields after it take their
    // defaults because the array ends early.
    ASSERT_FALSE(read_text("[false]", s));
    EXPECT_FALSE(s.memoryAuto);
    EXPECT_EQ(s.maxMemoryMb, 4096u);
    EXPECT_TRUE(s.discordPresence);
    corv::RunningGame g;
    // Two elements are too few here, since a missing element without a default makes the whole
    // array invalid rather than leaving a field unset.
    auto err = read_text(R"(["m", 12])", g);
    ASSERT_TRUE(err);
    // Compares `message`, which has no position, unlike `text()`, which adds the line and column.
    EXPECT_EQ(err->message, "invalid length 2, expected struct RunningGame with 4 elements");
    ASSERT_FALSE(read_text(R"(["m", 12, 99, 1000])", g));
    EXPECT_EQ(g.processStart, 99u);
}

TEST(JsonRecords, DepthLimitIs128) {
    // Builds balanced empty arrays: a depth of 3 gives `[[[]]]`.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    corv::json::Value v;
    EXPECT_FALSE(read_text(nested(128), v));
    auto err = read_text(nested(129), v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "recursion limit exceeded");
    // Skipped values count too.
    Entry e;
    // The enclosing object takes one level itself, so 128 arrays inside it make 129 and are
    // refused, while 127 make exactly 128 and pass.
    EXPECT_TRUE(read_text(R"({"id":"a","deep":)" + nested(128) + "}", e));
    EXPECT_FALSE(read_text(R"({"id":"a","deep":)" + nested(127) + "}", e));
}

TEST(JsonRecords, ReadingFromAValueMatchesReadingText) {
    auto parsed = corv::json::parse(R"({"id":"a","level":7,"kind":"microsoft","extra":{"k":[1.50,"x"]}})");
    // A reference into `parsed`, so the later `set` changes this same value before it is read a
    // second time.
    auto& v = std::get<corv::json::Value>(parsed);
    Entry e;
    ASSERT_FALSE(corv::json::read_value(v, e));
    EXPECT_EQ(e.level, 7);
    EXPECT_EQ(e.kind, AcctKind::Microsoft);
    // A value kept unchanged keeps its number text.
    EXPECT_EQ(corv::json::to_compact(e.extra), R"({"k":[1.50,"x"]})");
    // Replaces the 7 read above with a number that does not fit a u8, which makes the second read
    // fail on a range check.
    v.set("level", corv::json::Value(std::int64_t{-3}));
    auto err = corv::json::read_value(v, e);
    ASSERT_TRUE(err);
    // A value in memory has no line or column, so even `text()` ends after the expected type. The
    // same fault read from text would add its position.
    EXPECT_EQ(err->text(), "invalid value: integer `-3`, expected u8");
}

TEST(JsonRecords, WritersKeepDeclaredOrder) {
    Entry e;
    e.id = "x\"\n\x01é";
    // Filled with `b` first, yet the output has `a` first, because the map orders its keys. Record
    // members, in contrast, follow their tuple.
    e.counts = {{"b", 2}, {"a", 1}};
    e.accepts = {AcctKind::Offline};
    EXPECT_EQ(corv::json::to_compact(e),
              R"({"id":"x\"\n\u0001é","note":null,"level":0,"offset":0,"counts":{"a":1,"b":2},"kind":"offline","accepts":["offline"],"extra":null})");
    Omit o;
    o.kept = "k";
    EXPECT_EQ(corv::json::to_compact(o), R"({"kept":"k"})");
    o.gone = "g";
    EXPECT_EQ(corv::json::to_compact(o), R"({"gone":"g","kept":"k"})");
}

// Text that is not UTF-8: the compact form (commands, events, requests) puts
// U+FFFD for each ill-formed part, keys included, and so always gives a
// document the reader takes; the pretty form of the launcher's own files
// keeps every byte, so a name is never silently turned into another, and the
// reader refuses it as before.
TEST(JsonRecords, TextThatIsNotUtf8) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // The number of U+FFFD depends on how far a sequence was well-formed. E2 82 before `z` is a
    // proper start cut short and gives one, while ED A0 80 can never begin a character and gives
    // one for each of its three bytes.
    struct Case {
        const char* what;
        std::string text;
        std::string read_back;  // from the compact form
    } cases[] = {
        {"well-formed, beyond ASCII", "r\xC3\xA9glages \xE8\xA8\xAD\xE5\xAE\x9A \xF0\x9F\x98\x80",
         "r\xC3\xA9glages \xE8\xA8\xAD\xE5\xAE\x9A \xF0\x9F\x98\x80"},
        {"bytes that start nothing", "mods/\xFF\xFE.jar", "mods/" + r + r + ".jar"},
        {"a sequence cut short, then text", "a\xE2\x82z", "a" + r + "z"},
        {"a sequence cut at the end", "a\xF0\x9F\x98", "a" + r},
        {"an overlong form", "\xC0\xAF", r + r},
        {"a surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"with escapes around it", "\"\xFF\n", "\"" + r + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string back;
        EXPECT_FALSE(corv::json::read_text(corv::json::to_compact(c.text), back)) << "the compact form always reads back";
        EXPECT_EQ(back, c.read_back);
        // The same text used as a map key must be repaired in the same way, since a reader refuses
        // ill-formed keys as well.
        std::map<std::string, int> keyed;
        EXPECT_FALSE(corv::json::read_text(corv::json::to_compact(std::map<std::string, int>{{c.text, 1}}), keyed));
        EXPECT_EQ(keyed, (std::map<std::string, int>{{c.read_back, 1}}));
    }
    EXPECT_EQ(corv::json::to_compact(std::string("\"\xFF\n")), "\"\\\"" + r + "\\n\"");

    const std::string pretty = corv::json::to_pretty(std::string("mods/\xFF.jar"));
    EXPECT_EQ(pretty, "\"mods/\xFF.jar\"");
    std::string back;
    // A true result is an error here. Writing in the pretty form succeeds, and the refusal comes
    // only when the text is read.
    EXPECT_TRUE(corv::json::read_text(pretty, back)) << "refused, as any text that is not UTF-8";
}

TEST(JsonRecords, PrettyFormGoldenBytes) {
    corv::Settings s;
    // The entry for `m` is made before the one for `a`, but the expected text lists `a` first, so
    // the order of insertion must not reach the file.
    s.perMode["m"].maxMemoryMb = 6144;
    // An entry without a limit of its own is still written, with null for the limit.
    s.perMode["a"] = {};
    // Two spaces for each level, an empty list kept as `[]` on its line, and no newline after the
    // last brace. A change to any of these alters the bytes of saved files.
    const char* expected =
        "{\n"
        "  \"memoryAuto\": true,\n"
        "  \"maxMemoryMb\": 4096,\n"
        "  \"perMode\": {\n"
        "    \"a\": {\n"
        "      \"maxMemoryMb\": null\n"
        "    },\n"
        "    \"m\": {\n"
        "      \"maxMemoryMb\": 6144\n"
        "    }\n"
        "  },\n"
        "  \"modeOrder\": [],\n"
        "  \"launchAtLogin\": true,\n"
        "  \"closeToTray\": true,\n"
        "  \"discordPresence\": true\n"
        "}";
    EXPECT_EQ(corv::json::to_pretty(s), expected);
    s.modeOrder = {"b", "a"};
    EXPECT_NE(corv::json::to_pretty(s).find("\"modeOrder\": [\n    \"b\",\n    \"a\"\n  ],"), std::string::npos);
    EXPECT_EQ(corv::json::to_pretty(corv::json::Value::object()), "{}");
}

}  // namespace

namespace {

TEST(JsonRecords, TaggedRecordWritesTheCaseOfItsTag) {
    Drawn box{"b", Shape::Box, 3, 4, "x", true};
    EXPECT_EQ(corv::json::to_compact(box), R"({"id":"b","shape":"box","width":3,"height":4,"label":"x","hidden":true})");
    // The other case's fields are left out, whatever they hold.
    Drawn dot{"d", Shape::Dot, 3, 4, "x", false};
    EXPECT_EQ(corv::json::to_compact(dot), R"({"id":"d","shape":"dot","hidden":false})");
    auto back = corv::json::from_text<Drawn>(corv::json::to_compact(box));
    ASSERT_TRUE(back);
    // Drawn has no comparison operator, so the two records are compared through their written
    // text.
    EXPECT_EQ(corv::json::to_compact(*back), corv::json::to_compact(box));
}

TEST(JsonRecords, TaggedRecordReading) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: reads
    };
    // The tag may come before the shared fields, and a field of the other case is skipped whatever
    // its type, as the string `width` of a dot shows. An array is refused outright, at column 0,
    // although plain records accept that form.
    const Case cases[] = {
        {R"({"shape":"box","id":"a","width":1,"height":2})", ""},
        {R"({"id":"a","shape":"dot","width":"not read"})", ""},
        {R"({"id":"a","shape":"box","width":1})", "missing field `height` at line 1 column 34"},
        {R"({"id":"a"})", "missing field `shape` at line 1 column 10"},
        {R"({"id":"a","shape":2})", "invalid type: integer `2`, expected variant identifier at line 1 column 20"},
        {R"({"id":"a","shape":"Box"})", "unknown variant `Box`, expected `dot` or `box` at line 1 column 24"},
        {R"({"shape":"dot"})", "missing field `id` at line 1 column 15"},
        {R"(["a","dot"])", "invalid type: sequence, expected internally tagged enum Drawn at line 1 column 0"},
    };
    for (const Case& c : cases) {
        Drawn out;
        auto err = corv::json::read_text(c.text, out);
        EXPECT_EQ(err ? err->text() : "", c.error) << c.text;
    }
    // The table looks at errors only, so one accepted text is read again to check that the values
    // arrive in their members.
    Drawn out;
    ASSERT_FALSE(corv::json::read_text(R"({"shape":"box","id":"a","width":1,"height":2})", out));
    EXPECT_EQ(out.shape, Shape::Box);
    EXPECT_EQ(out.height, 2u);
}

TEST(JsonRecords, TaggedRecordShapeListsEachCaseWithItsFields) {
    corv::json::Shapes shapes;
    corv::json::Writer w;
    // Writes just a reference by name into `w` and records the full description in `shapes`, from
    // which `write_records` prints it afterwards.
    corv::json::describe<Drawn>(shapes, w);
    EXPECT_EQ(w.str(), R"({"type":"record","name":"Drawn"})");
    corv::json::Writer records;
    shapes.write_records(records);
    // The head and tail fields are repeated inside each case, so these two pieces appear twice in
    // the expected text.
    const std::string id = R"({"key":"id","shape":{"type":"string"},"optional":false})";
    const std::string hidden = R"({"key":"hidden","shape":{"type":"boolean"},"optional":false})";
    // Only `label` is marked optional. `hidden` has a default for reading but is written every
    // time, so it is listed as not optional.
    EXPECT_EQ(records.str(),
              R"({"Drawn":{"tag":"shape","cases":[{"tag":"dot","fields":[)" + id + "," + hidden +
                  R"(]},{"tag":"box","fields":[)" + id +
                  R"(,{"key":"width","shape":{"type":"number"},"optional":false},)"
                  R"({"key":"height","shape":{"type":"number"},"optional":false},)"
                  R"({"key":"label","shape":{"type":"string"},"optional":true},)" +
                  hidden + "]}]}}");
}

}  // namespace
