// The accounts file: what reads, what is set aside, what is written back, the
// changing operations and the offline name rule and UUID.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/accounts.hpp"
#include "core/json/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace corv::accounts;
using corv::AccountKind;
using corv::Uuid;
using corv::test::read_file;
using corv::test::TempDir;
using corv::test::write_file;

namespace {

// The parse result is dereferenced unchecked, so pass only text that is a valid UUID.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Both constants are in canonical form, lower-case with hyphens, because tests compare them with
// written files and messages. The tests on UUID forms and on unreadable files spell variants of kA
// out by hand, so a new value here has to be carried over there.
const char* const kA = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kB = "6a2f41a3-c54c-4ce8-92d2-0324e1c32e22";

// A failed open is recorded as a test failure, and the caller still gets an empty store on the
// same path, so the test can run on without dereferencing an error.
AccountStore open_ok(const fs::path& path) {
    auto store = accounts_open(path);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? *store : AccountStore{path, {}};
}

// Expected values from the game's own derivation, made with the JDK:
//   java OfflineUuid.java <names...>   where OfflineUuid.main prints, per name,
//   UUID.nameUUIDFromBytes(("OfflinePlayer:" + name).getBytes(StandardCharsets.UTF_8))
TEST(OfflineAccounts, OfflineUuidMatchesJavasNameUuidFromBytes) {
    // Case counts, as "Steve" and "steve" show. The derivation does not apply the name rule:
    // "Émile" gets a UUID although check_offline_username refuses non-ASCII letters. Every
    // expected value has 3 as the first digit of its third group, the version of a name-based MD5
    // UUID.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"Steve", "5627dd98-e6be-3c21-b8a8-e92344183641"},
        {"steve", "53909932-f794-33c0-9329-948045a4c1ce"},
        {"Notch", "b50ad385-829d-3141-a216-7e7d7539ba7f"},
        {"jeb_", "a762f560-4fce-3236-812a-b80efff0b62b"},
        {"Alex_2024", "df5afe04-f9af-3c8c-b0cc-c05110b7319a"},
        {"abc", "3d5cec06-bd15-31fa-982f-5dac8c06f1c7"},
        {"ABCDEFGHIJKLMNOP", "2b74a1cc-0832-35db-8638-abf7e029466d"},
        {"Zyx_09_ab", "317c3caa-2aad-3668-8b98-b775e4ebf471"},
        {"\xC3\x89mile", "435d3359-e304-3cf7-8701-63e4f628a4f8"},  // "Émile": the UTF-8 bytes are hashed
        {"", "fc5bc365-aedf-30a8-8b89-04e462e29bde"},
    };
    for (const auto& [name, expected] : table) EXPECT_EQ(offline_uuid(name).to_string(), expected) << name;
}

TEST(OfflineAccounts, NameRule) {
    // The lengths sit on both sides of each limit: 2 and 3, 16 and 17. The other refused names
    // show one bad character at a time; "Émil" is 4 letters or 5 bytes, in range either way, so
    // only its first letter can refuse it. The trailing newline catches a pattern match that stops
    // before a final line end.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ab", false},
        {"abc", true},
        {"ABCDEFGHIJKLMNOP", true},    // 16
        {"ABCDEFGHIJKLMNOPQ", false},  // 17
        {"a_9", true},
        {"has space", false},
        {" abc", false},
        {"abc-d", false},
        {"abc.d", false},
        {"\xC3\x89mil", false},  // non-ASCII letter
        {"abc\n", false},
        {"", false},
    };
    for (const auto& [name, ok] : cases) {
        auto st = check_offline_username(name);
        EXPECT_EQ(st.ok(), ok) << name;
        // The check above does not stop the loop, so error() is read only when there is one, even
        // if a name is wrongly accepted.
        if (!st.ok()) {
            EXPECT_EQ(st.error().code(), "account");
            EXPECT_EQ(st.error().message(), "account error: username must be 3-16 characters: letters, digits or _");
        }
    }
}

TEST(AccountsFile, MissingFileIsAnEmptyStoreAndNothingIsWritten) {
    TempDir dir;
    auto store = open_ok(dir / "accounts.json");
    EXPECT_TRUE(store.file.accounts.empty());
    EXPECT_FALSE(store.file.active);
    // Opening alone must not create the file; the first change does.
    EXPECT_FALSE(fs::exists(dir / "accounts.json"));
}

TEST(AccountsFile, AddingOfflineAccountsAndTheWrittenForm) {
    TempDir dir;
    auto store = open_ok(dir / "accounts.json");

    auto first = accounts_add_offline(store, "Steve");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (Account{AccountKind::Offline, "Steve", offline_uuid("Steve")}));
    // Adding a listed name again succeeds and returns the existing account. Three successful adds
    // therefore leave two accounts, "Steve" and "steve", which differ because their UUIDs do.
    auto again = accounts_add_offline(store, "Steve");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    ASSERT_TRUE(accounts_add_offline(store, "steve").ok());

    ASSERT_EQ(store.file.accounts.size(), 2u);
    EXPECT_EQ(store.file.active, offline_uuid("Steve"));  // the first one stays active

    // The whole text is compared, which fixes the key order, the two-space indent and the absence
    // of a final newline.
    EXPECT_EQ(read_file(dir / "accounts.json"),
              "{\n"
              "  \"active\": \"5627dd98-e6be-3c21-b8a8-e92344183641\",\n"
              "  \"accounts\": [\n"
              "    {\n"
              "      \"kind\": \"offline\",\n"
              "      \"username\": \"Steve\",\n"
              "      \"uuid\": \"5627dd98-e6be-3c21-b8a8-e92344183641\"\n"
              "    },\n"
              "    {\n"
              "      \"kind\": \"offline\",\n"
              "      \"username\": \"steve\",\n"
              "      \"uuid\": \"53909932-f794-33c0-9329-948045a4c1ce\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // Reading the file back must give exactly what the store holds in memory, the active account
    // included.
    EXPECT_EQ(open_ok(dir / "accounts.json").file, store.file);

    // A refused name changes nothing and writes nothing.
    fs::remove(dir / "accounts.json");
    // The name has a valid length and fails on its space. As the file was deleted just before, any
    // write, even of unchanged content, would show as the file existing again.
    EXPECT_FALSE(accounts_add_offline(store, "no way").ok());
    EXPECT_EQ(store.file.accounts.size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "accounts.json"));
}

TEST(AccountsFile, EveryUuidFormReadsAndIsWrittenBackCanonical) {
    const std::vector<std::string> forms = {
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
        "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
        "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "{0f1e2d3c-4b5a-6978-8796-A5B4C3D2E1F0}",
        "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
    };
    for (const auto& form : forms) {
        TempDir dir;
        const fs::path path = dir / "accounts.json";
        // The same spelling goes into both places that hold a UUID, the active field and the
        // account, so both readers are tried with each form.
        write_file(path, R"({"active": ")" + form + R"(", "accounts": [{"kind": "microsoft", "username": "Alex", "uuid": ")" +
                             form + R"("}]})");
        auto store = open_ok(path);
        ASSERT_EQ(store.file.accounts.size(), 1u) << form;
        EXPECT_EQ(store.file.accounts[0].uuid, uuid(kA)) << form;
        EXPECT_EQ(store.file.active, uuid(kA)) << form;
        // No changing operation runs here, so the store is saved explicitly to see how the UUID is
        // written.
        ASSERT_TRUE(accounts_save(store).ok());
        EXPECT_NE(read_file(path).find(std::string("\"uuid\": \"") + kA + "\""), std::string::npos) << form;
        EXPECT_FALSE(fs::exists(dir / "accounts.json.broken")) << form;
    }
}

TEST(AccountsFile, AcceptedShapes) {
    struct Case {
        const char* what;
        std::string text;
        AccountsFile expected;
    };
    const Account alex{AccountKind::Microsoft, "Alex", uuid(kA)};
    const Account bob{AccountKind::Offline, "Bob", uuid(kB)};
    // In the array forms the position stands for the key: active then accounts, and within an
    // account kind, username, uuid. So [null, [["microsoft", "Alex", kA]]] reads as no active
    // account and Alex alone. When active is missing it stays empty; the first account is not
    // picked in its place. Unknown keys are skipped at both levels, "future" in the file and
    // "skin" in an account.
    const std::vector<Case> cases = {
        {"array forms", R"([null, [["microsoft", "Alex", ")" + std::string(kA) + R"("]]])", {std::nullopt, {alex}}},
        {"missing active", R"({"accounts": [{"kind": "offline", "username": "Bob", "uuid": ")" + std::string(kB) + R"("}]})",
         {std::nullopt, {bob}}},
        {"one-key kind form",
         R"({"active": null, "accounts": [{"kind": {"microsoft": null}, "username": "Alex", "uuid": ")" + std::string(kA) +
             R"("}]})",
         {std::nullopt, {alex}}},
        {"unknown keys ignored",
         R"({"future": {"x": [1]}, "active": ")" + std::string(kB) +
             R"(", "accounts": [{"skin": "x", "kind": "offline", "username": "Bob", "uuid": ")" + std::string(kB) + R"("}]})",
         {uuid(kB), {bob}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "accounts.json", c.text);
        auto store = open_ok(dir / "accounts.json");
        EXPECT_EQ(store.file, c.expected) << c.what;
        EXPECT_FALSE(fs::exists(dir / "accounts.json.broken")) << c.what;
    }
}

TEST(AccountsFile, UnreadableFilesAreSetAsideAndTheStoreStartsEmpty) {
    const std::string a = kA;
    // Each text breaks one rule, and one bad account is enough to set the whole file aside. A
    // repeated key is refused even when both values agree, as with active given twice as null. The
    // accounts key is required although active is not, array forms need all their elements, and
    // braces around a UUID are accepted only with its hyphens.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"accounts\": ["},
        {"kind with a capital", R"({"accounts": [{"kind": "Microsoft", "username": "A", "uuid": ")" + a + R"("}]})"},
        {"duplicate account key",
         R"({"accounts": [{"kind": "offline", "username": "A", "username": "B", "uuid": ")" + a + R"("}]})"},
        {"duplicate file key", R"({"active": null, "active": null, "accounts": []})"},
        {"missing accounts", R"({"active": null})"},
        {"missing uuid", R"({"accounts": [{"kind": "offline", "username": "A"}]})"},
        {"uuid of 31 digits", R"({"accounts": [{"kind": "offline", "username": "A", "uuid": "0f1e2d3c4b5a69788796a5b4c3d2e1f"}]})"},
        {"uuid with misplaced hyphens",
         R"({"accounts": [{"kind": "offline", "username": "A", "uuid": "0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0"}]})"},
        {"uuid in braces without hyphens",
         R"({"accounts": [{"kind": "offline", "username": "A", "uuid": "{0f1e2d3c4b5a69788796a5b4c3d2e1f0}"}]})"},
        {"too short an account array", R"({"accounts": [["offline", "A"]]})"},
        {"too short a file array", R"([null])"},
        {"one-key kind with a value", R"({"accounts": [{"kind": {"offline": 1}, "username": "A", "uuid": ")" + a + R"("}]})"},
    };
    for (const auto& [what, text] : cases) {
        TempDir dir;
        // Made anew for each case and before the file is opened, so the warning checked below
        // belongs to this case.
        corv::test::LogCapture logs;
        const fs::path path = dir / "accounts.json";
        write_file(path, text);
        auto store = open_ok(path);
        EXPECT_TRUE(store.file.accounts.empty()) << what;
        EXPECT_FALSE(store.file.active) << what;
        EXPECT_FALSE(fs::exists(path)) << what;
        // The content must survive byte for byte under the new name, since the next change writes
        // a new file at the old path.
        EXPECT_EQ(read_file(dir / "accounts.json.broken"), text) << what;
        EXPECT_FALSE(logs.warnings().empty()) << what;

        // The next change writes a fresh file.
        ASSERT_TRUE(accounts_add_offline(store, "Fresh").ok()) << what;
        EXPECT_EQ(open_ok(path).file.accounts.size(), 1u) << what;
    }
}

TEST(AccountsFile, ExpectationTextOfABadUuid) {
    corv::accounts::Account account;
    // Kind and username are valid, so only the UUID can cause the error. read_text returns an
    // error or nothing, hence the check for a value.
    auto err = corv::json::read_text(R"({"kind": "offline", "username": "A", "uuid": "nope"})", account);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->message.find("expected a formatted UUID string"), std::string::npos) << err->message;
}

TEST(AccountsFile, MicrosoftAccountsKeepTheirPlaceAndBecomeActive) {
    TempDir dir;
    auto store = open_ok(dir / "accounts.json");
    ASSERT_TRUE(accounts_add_offline(store, "Steve").ok());
    ASSERT_TRUE(accounts_put_microsoft(store, uuid(kA), "OldName").ok());
    ASSERT_TRUE(accounts_add_offline(store, "Bob_").ok());
    // Makes another account active first; otherwise the Microsoft account could still be active
    // from its first put, and the last check on active would prove nothing about the second.
    ASSERT_TRUE(accounts_set_active(store, offline_uuid("Bob_")).ok());

    auto put = accounts_put_microsoft(store, uuid(kA), "NewName");
    ASSERT_TRUE(put.ok());
    EXPECT_EQ(*put, (Account{AccountKind::Microsoft, "NewName", uuid(kA)}));
    ASSERT_EQ(store.file.accounts.size(), 3u);
    // Index 1 is where the account was first added, between Steve and Bob_. The new name replaces
    // the entry in place rather than moving it to the end.
    EXPECT_EQ(store.file.accounts[1], *put);
    EXPECT_EQ(store.file.active, uuid(kA));
    EXPECT_EQ(open_ok(dir / "accounts.json").file, store.file);
}

TEST(AccountsFile, RemovingAndSelecting) {
    TempDir dir;
    const fs::path path = dir / "accounts.json";
    auto store = open_ok(path);
    ASSERT_TRUE(accounts_add_offline(store, "First").ok());
    ASSERT_TRUE(accounts_add_offline(store, "Second").ok());
    ASSERT_TRUE(accounts_add_offline(store, "Third").ok());

    // Selecting by an upper-case spelling of the UUID finds the account.
    const Uuid second = offline_uuid("Second");
    std::string upper = second.to_string();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_NE(upper, second.to_string()) << "the UUID needs a hex letter to spell it in upper case";
    auto parsed = Uuid::parse(upper);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(accounts_set_active(store, *parsed).ok());
    EXPECT_EQ(store.file.active, second);
    EXPECT_NE(read_file(path).find("\"active\": \"" + second.to_string() + "\""), std::string::npos)
        << "the selection is written lower-case";

    // An unknown account fails, changes nothing and writes nothing.
    fs::remove(path);
    auto unknown = accounts_set_active(store, uuid(kA));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), std::string("account error: unknown account ") + kA);
    EXPECT_EQ(store.file.active, second);
    EXPECT_FALSE(fs::exists(path));

    // Removing an unknown UUID is no error and still writes the file.
    ASSERT_TRUE(accounts_remove(store, uuid(kA)).ok());
    // The file was deleted above, so its existence shows that this removal wrote it.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(store.file.accounts.size(), 3u);

    // Removing the active account hands over to the first remaining one.
    ASSERT_TRUE(accounts_remove(store, second).ok());
    // The list was First, Second, Third; with Second gone, the first entry left is First.
    EXPECT_EQ(store.file.active, offline_uuid("First"));
    // Removing another account leaves the active one alone.
    ASSERT_TRUE(accounts_remove(store, offline_uuid("Third")).ok());
    EXPECT_EQ(store.file.active, offline_uuid("First"));
    ASSERT_TRUE(accounts_remove(store, offline_uuid("First")).ok());
    // With no account left to take over, active becomes empty and is written as null rather than
    // omitted.
    EXPECT_FALSE(store.file.active);
    EXPECT_EQ(read_file(path), "{\n  \"active\": null,\n  \"accounts\": []\n}");
}

TEST(AccountsFile, AFailedSaveKeepsTheChangeInMemory) {
    TempDir dir;
    const fs::path path = dir / "blocked" / "accounts.json";
    // A regular file named "blocked" stands where the parent folder would be, so nothing can be
    // created at the path below it.
    write_file(dir / "blocked", "a file where the folder should be");
    auto store = open_ok(dir / "elsewhere.json");
    // The store is opened on an ordinary path and redirected only afterwards, so that the save is
    // the step that meets the blocked path.
    store.path = path;
    auto added = accounts_add_offline(store, "Steve");
    // The error reports the failed write, not a refused account: the account is listed and active
    // in memory, so memory and disk differ until a save succeeds.
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(store.file.accounts.size(), 1u);
    EXPECT_EQ(store.file.active, offline_uuid("Steve"));
}

TEST(AccountsFile, FrontEndForms) {
    AccountsFile file{std::nullopt, {{AccountKind::Offline, "Bob", uuid(kB)}}};
    // The compact form keeps the key order of the file and drops the whitespace; an empty active
    // is sent as null, not left out.
    EXPECT_EQ(corv::json::to_compact(file),
              std::string(R"({"active":null,"accounts":[{"kind":"offline","username":"Bob","uuid":")") + kB + "\"}]}");
    file.active = uuid(kB);
    EXPECT_EQ(corv::json::to_compact(file), std::string(R"({"active":")") + kB +
                                       R"(","accounts":[{"kind":"offline","username":"Bob","uuid":")" + kB + "\"}]}");
    EXPECT_EQ(file.active_account(), file.accounts[0]);
}

TEST(AccountKinds, ReadFromAParsedValue) {
    // std::get throws if parsing failed, so each text must be valid JSON. The bad values below are
    // valid JSON that names no single known kind.
    auto parse = [](const char* text) { return std::get<corv::json::Value>(corv::json::parse(text)); };
    EXPECT_EQ(*read_account_kind(parse(R"("offline")")), AccountKind::Offline);
    EXPECT_EQ(*read_account_kind(parse(R"("microsoft")")), AccountKind::Microsoft);
    EXPECT_EQ(*read_account_kind(parse(R"({"microsoft": null})")), AccountKind::Microsoft);
    for (const char* bad : {R"("Microsoft")", R"({"microsoft": null, "offline": null})", R"({})", "1", "null",
                            R"({"xbox": null})"}) {
        auto kind = read_account_kind(parse(bad));
        // Stops the test if a bad value is accepted, before error() is read from a successful
        // result.
        ASSERT_FALSE(kind.ok()) << bad;
        EXPECT_EQ(kind.error().code(), "invalid_data") << bad;
    }
    // The display names are capitalised and not meant for reading back: "Microsoft" is among the
    // refused values above.
    EXPECT_EQ(account_kind_display(AccountKind::Offline), "Offline");
    EXPECT_EQ(account_kind_display(AccountKind::Microsoft), "Microsoft");
}

}  // namespace
