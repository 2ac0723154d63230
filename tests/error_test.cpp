/*
 * Pins the three texts a CoreError gives out: code() as a short category, message() as the
 * readable sentence and debug() as a structured form. Errors are built through the factory
 * functions, the errno helpers or a failed JSON read, then compared as exact strings, so even a
 * small change of wording shows up here. The code and the wording vary independently: two kinds of
 * error may share a code, and one kind may change its code with the value it carries.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/json/json.hpp"

using corv::CoreError;
using corv::IoError;

namespace {

TEST(CoreError, HttpStatusCodesFollowTheStatus) {
    struct Case {
        std::uint16_t status;
        std::string_view code;
    };
    const Case cases[] = {{404, "not_found"}, {429, "network"}, {400, "invalid_data"}, {403, "invalid_data"},
                          {499, "invalid_data"}, {399, "network"}, {500, "network"}, {503, "network"},
                          {200, "network"}};
    // 404 and 429 are picked out of the 4xx range; the other 4xx rows give invalid_data, and
    // statuses outside it give network, even 200. The pairs 399/400 and 499/500 pin both ends of
    // the range.
    for (const auto& c : cases) {
        auto e = CoreError::http_status("https://example.test/a", c.status);
        EXPECT_EQ(e.code(), c.code) << c.status;
    }
    EXPECT_EQ(CoreError::http_status("https://h.test/x", 404).message(), "HTTP 404 for https://h.test/x");
}

TEST(CoreError, MessagesCodesAndDiagnosticForms) {
    // Rows are filled by position and three of the fields are texts, so two swapped strings would
    // still compile.
    struct Case {
        CoreError error;
        std::string_view code;
        std::string message;
        std::string debug;
    };
    // The network and unreachable rows share a code and differ only in their texts. For busy, the
    // cause shows up in debug() alone, while message() is the given text unchanged.
    const Case cases[] = {
        {CoreError::network({7, "Couldn't connect to server"}), "network", "network error: Couldn't connect to server",
         R"(Network(NetError { code: 7, message: "Couldn't connect to server" }))"},
        {CoreError::unreachable("offline"), "network", "unreachable: offline", R"(Unreachable("offline"))"},
        {CoreError::integrity("/d/f.jar", "aa", "bb"), "integrity",
         "integrity check failed for /d/f.jar: expected aa, got bb",
         R"(Integrity { path: "/d/f.jar", expected: "aa", actual: "bb" })"},
        {CoreError::invalid_data("bad"), "invalid_data", "invalid data: bad", R"(InvalidData("bad"))"},
        {CoreError::unknown_version("1.99"), "unknown_version", "unknown Minecraft version: 1.99",
         R"(UnknownVersion("1.99"))"},
        {CoreError::java_unavailable("java-runtime-delta"), "java",
         "java runtime 'java-runtime-delta' is not available for this platform",
         R"(JavaUnavailable("java-runtime-delta"))"},
        {CoreError::account("x"), "account", "account error: x", R"(Account("x"))"},
        {CoreError::keyring("locked"), "keyring_unavailable", "keyring unavailable: locked", R"(Keyring("locked"))"},
        {CoreError::launch("l"), "launch", "launch error: l", R"(Launch("l"))"},
        {CoreError::mods("m"), "mods", "mods error: m", R"(Mods("m"))"},
        {CoreError::disk_full(1536, 200), "disk_full", "not enough disk space: 1536 MiB needed, 200 MiB free",
         "DiskFull { needed_mb: 1536, free_mb: 200 }"},
        {CoreError::antivirus("/j/java"), "antivirus", "blocked by antivirus: /j/java", R"(Antivirus { path: "/j/java" })"},
        {CoreError::cancelled(), "cancelled", "cancelled", "Cancelled"},
        {CoreError::busy(corv::BusyCause::ModeElsewhere, "mode m is being changed"), "busy", "mode m is being changed",
         R"(Busy { cause: ModeElsewhere, text: "mode m is being changed" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.debug;
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(CoreError, IoCodeDependsOnTheOsErrorNumber) {
    // ENOSPC changes only the code to disk_full; the message and debug form stay those of an io
    // error with its path.
    auto full = corv::io_error_at_errno("/data/config.json.part", ENOSPC);
    EXPECT_EQ(full.code(), "disk_full");
    EXPECT_EQ(full.message(), "io error at /data/config.json.part: No space left on device (os error 28)");
    EXPECT_EQ(full.debug(),
              R"(Io { path: "/data/config.json.part", source: Os { code: 28, kind: StorageFull, message: "No space left on device" } })");

    EXPECT_EQ(corv::io_error_at_errno("/x", EACCES).code(), "io");
    // A failure without an OS error number (a failed blocking task) is `io`.
    auto task = corv::io_error_at("", IoError::other("task panicked"));
    EXPECT_EQ(task.code(), "io");
    // An empty path is not left out of the message, hence "at :" with nothing between.
    EXPECT_EQ(task.message(), "io error at : task panicked");
}

TEST(CoreError, PathsWithInvalidUtf8UseTheReplacementCharacter) {
    // Each of the two invalid bytes becomes its own U+FFFD, written EF BF BD in UTF-8. The dot
    // also ends the \xfe escape; a hex digit right after it would be read as part of the escape.
    auto e = corv::io_error_at_errno(std::filesystem::path("/d/\xff\xfe.json"), ENOENT);
    EXPECT_EQ(e.message(), "io error at /d/\xEF\xBF\xBD\xEF\xBF\xBD.json: No such file or directory (os error 2)");
}

TEST(CoreError, TextThatIsNotJsonGivesInvalidDataWithPosition) {
    auto r = corv::json::from_text<corv::json::Value>("{\n  \"a\": nope}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "invalid_data");
    EXPECT_EQ(r.error().message(), "invalid data: expected ident at line 2 column 9");
}

}  // namespace
