// The encrypted token store against a real gnome-keyring-daemon on a private
// session bus (one per test), with the file format checked by PyNaCl.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/secrets.hpp"
#include "core/json/json.hpp"
#include "tests/support/keyring_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using corv::CoreError;
using corv::Uuid;
using corv::accounts::MicrosoftTokens;
using corv::accounts::SecretsMap;
using corv::accounts::SecretStore;
using corv::test::KeyringFixture;
using corv::test::KeyringMode;

namespace {

// Drives the token store end to end: a data key in the desktop keyring seals a map from account id
// to tokens, which is kept in secrets.bin. A test sets up a private keyring session, opens a store
// on its data folder, and then judges the result from outside through the keyring entry, the file
// decrypted in Python, the folder listing and the log. Opening a store succeeds even when the
// keyring is unusable; the key and the file come into play at the first operation. Tests therefore
// call get or set before checking for side effects, and open a second store to see what really
// reached the disk.
const std::string kService = "CorvLauncher";
const std::string kUser = "wzgcrha-xpx";

// Log lines written while the capture lives ("target: message field=value").
class LogCapture {
public:
    // The sink keeps a reference to out_, so out_ has to be declared before sink_: it is then
    // built first and destroyed last.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        // Message text alone, without time or level, so that tests can compare whole messages and
        // even expect an empty log.
        sink_->set_pattern("%v");
        // Hooks into the process-wide default logger. spdlog does not lock this vector, so a
        // capture should begin and end while no other thread is logging.
        spdlog::default_logger_raw()->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger_raw()->sinks();
        // Removes this sink by identity and leaves the others in place. Without it the logger
        // would go on writing to a destroyed stream.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const { return out_.str(); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    void clear() { out_.str({}); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Dereferences the parse result unchecked, so it is meant for valid literals such as the constants
// below.
Uuid uuid(const char* text) { return *Uuid::parse(text); }
// The tests also write these ids in other forms (braces, upper case, no dashes, a urn:uuid:
// prefix), and all of them have to lead to the same entry.
const Uuid kA = uuid("6a2f41a3-c54c-fce8-32d2-0324e1c32e22");
const Uuid kB = uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const Uuid kC = uuid("11111111-2222-3333-4444-555555555555");

// The tag makes each value recognisable: tokens("a") gives refresh-a and access-a, so a mixed-up
// entry or a token in the log can be searched for.
MicrosoftTokens tokens(const std::string& tag, std::uint64_t expiry = 1700000000000) {
    return {"refresh-" + tag, "access-" + tag, expiry};
}

std::shared_ptr<SecretStore> open_store(const fs::path& dir) {
    auto store = corv::accounts::open_secret_store(dir);
    EXPECT_TRUE(store.ok());
    return *store;
}

// A failed get comes back as nullopt, the same as a missing entry, but EXPECT_TRUE has marked the
// test as failed by then. ASSERT_TRUE is not possible here because it needs a function returning
// void.
std::optional<MicrosoftTokens> must_get(SecretStore& store, const Uuid& id) {
    auto got = store.get(id);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : std::nullopt;
}

// On failure ASSERT_TRUE leaves this helper, not the calling test, which carries on with its next
// line.
void must_set(SecretStore& store, const Uuid& id, const MicrosoftTokens& t) {
    auto st = store.set(id, t);
    ASSERT_TRUE(st.ok()) << st.error().message();
}

// The loop variable has to be unsigned: with a signed char a byte such as 0xC8 would be negative
// and index outside the digits. Here it gives 12 and 8, so "c8".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// A data key with a zero byte and high bytes in it, stored by secret-tool.
std::string known_key() {
    // Built with an explicit length, so zero bytes count as content.
    std::string key(32, '\0');
    // Gives 200, 237, then 274 & 255 = 18, and so on: a fixed pattern that is the same in each
    // test and includes bytes that are not valid text.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>((i * 37 + 200) & 0xff);
    // A key handled as a C string anywhere on the way would be cut to five bytes here.
    key[5] = '\0';
    return key;
}

// PyNaCl as an implementation independent of the launcher's: decrypts
// secrets.bin (argv[1]) with the key in hex (argv[2]), or with the key that
// secret-tool reads from the keyring when none is given.
constexpr const char* kPyOpen = R"(
import subprocess, sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as decrypt
if len(sys.argv) > 2:
    key = bytes.fromhex(sys.argv[2])
else:
    key = subprocess.run(["secret-tool", "lookup", "service", "CorvLauncher", "username", "wzgcrha-xpx"],
                         capture_output=True, check=True).stdout
if len(key) != 32:
    sys.exit("key of %d bytes" % len(key))
data = open(sys.argv[1], "rb").read()
if data[:8] != b"CORVSEC1":
    sys.exit("bad magic")
sys.stdout.buffer.write(decrypt(data[32:], data[:8], data[8:32], key))
)";

// Seals `plaintext` as the launcher would, with the key in hex, into argv[1].
constexpr const char* kPySeal = R"(
import os, sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as encrypt
key = bytes.fromhex(sys.argv[2])
nonce = os.urandom(24)
plain = sys.stdin.buffer.read()
open(sys.argv[1], "wb").write(b"CORVSEC1" + nonce + encrypt(plain, b"CORVSEC1", nonce, key))
)";

// Reads the layout on its own terms: bytes 0 to 7 are the magic, which is also the authenticated
// extra data, 8 to 31 the nonce, and the rest the ciphertext with its tag. Returns the plaintext;
// a wrong key or a changed byte makes the script exit with an error, which fails the test.
std::string py_open(const fs::path& file, const std::optional<std::string>& key = std::nullopt) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPyOpen, file.string()};
    // Passed as hex because a command-line argument cannot contain a zero byte.
    if (key) argv.push_back(hex(*key));
    auto r = corv::test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Overwrites the file in place. The plaintext goes in through standard input, so it needs no
// quoting and may be any text, including maps the store itself would not write.
void py_seal(const fs::path& file, const std::string& key, const std::string& plaintext) {
    auto r = corv::test::run_process({"/usr/bin/python3", "-c", kPySeal, file.string(), hex(key)}, plaintext);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Gives an empty map when the text does not parse, after marking the test as failed.
SecretsMap parse_map(const std::string& json) {
    auto map = corv::json::from_text<SecretsMap>(json);
    EXPECT_TRUE(map.ok()) << (map.ok() ? "" : map.error().message());
    return map.ok() ? *map : SecretsMap{};
}

// Sorted because directory iteration has no defined order. Hidden files are listed too, so a
// leftover temporary file shows up in comparisons.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Masks off the file type, so a regular file with st_mode 0100600 gives 0600.
unsigned mode_bits(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(SecretStore, TokensSurviveReopeningTheStoreAndRestartingTheKeyring) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const fs::path dir = session.data_root();

    auto store = open_store(dir);
    // The first use creates the data key but writes no file.
    EXPECT_EQ(must_get(*store, kA), std::nullopt);
    // Reading an absent account must not create secrets.bin, although the key is already in the
    // keyring.
    EXPECT_TRUE(folder_entries(dir).empty());
    auto key = session.lookup(kService, kUser);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);

    must_set(*store, kA, tokens("a"));
    must_set(*store, kB, tokens("b"));
    // Writes kA a second time with another expiry, so the checks below can tell replacing an entry
    // from keeping the first one.
    must_set(*store, kA, tokens("a2", 42));
    EXPECT_EQ(must_get(*store, kA), tokens("a2", 42));
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"secrets.bin"});  // no temporary file left
    EXPECT_EQ(mode_bits(dir / "secrets.bin"), 0600u);

    // A separate store object, so the values it returns have come from the file and not from the
    // memory of the first one.
    auto reopened = open_store(dir);
    EXPECT_EQ(must_get(*reopened, kA), tokens("a2", 42));
    EXPECT_EQ(must_get(*reopened, kB), tokens("b"));
    ASSERT_TRUE(reopened->remove(kA).ok());
    EXPECT_EQ(must_get(*reopened, kA), std::nullopt);

    // The key comes back from the keyring's own file after a daemon restart.
    session.restart_keyring(KeyringMode::unlocked);
    auto after_restart = open_store(dir);
    EXPECT_EQ(must_get(*after_restart, kA), std::nullopt);
    EXPECT_EQ(must_get(*after_restart, kB), tokens("b"));
    // The key must be the very same one; a new key after the restart would make the file
    // unreadable.
    EXPECT_EQ(session.lookup(kService, kUser), key);
}

TEST(SecretStore, SecretsBinIsTheDocumentedByteFormat) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const std::string key = known_key();
    // Placed in the keyring before the store's first use, so the store adopts this key and the
    // test can decrypt with a key it knows.
    session.store(kService, kUser, key);
    const fs::path dir = session.data_root();
    const fs::path bin = dir / "secrets.bin";

    auto store = open_store(dir);
    // Chosen to strain the writer: a quote and a backslash need escaping, é is not ASCII, and 2^64
    // - 1 would be rounded if it passed through a double.
    must_set(*store, kA, {"r\"1", "a\\é", 18446744073709551615ull});
    const std::string first = corv::test::read_file(bin);
    const std::string plain = py_open(bin, key);
    EXPECT_EQ(plain,
              R"({"6a2f41a3-c54c-fce8-32d2-0324e1c32e22":{"refresh_token":"r\"1","mc_access_token":"a\\é",)"
              R"("mc_expires_at_ms":18446744073709551615}})");
    EXPECT_EQ(first.substr(0, 8), "CORVSEC1");
    // 8 bytes of magic and 24 of nonce, then a ciphertext exactly as long as the plaintext, then a
    // 16-byte tag.
    EXPECT_EQ(first.size(), 32 + plain.size() + 16);

    // The same map written again: a fresh nonce, so other bytes, same content.
    must_set(*store, kA, {"r\"1", "a\\é", 18446744073709551615ull});
    const std::string second = corv::test::read_file(bin);
    // Compares just the nonce. Repeating a nonce under the same key would break the protection
    // this cipher gives.
    EXPECT_NE(first.substr(8, 24), second.substr(8, 24));
    EXPECT_NE(first, second);
    EXPECT_EQ(py_open(bin, key), plain);

    // Removing an account that is not stored still seals the file afresh.
    ASSERT_TRUE(store->remove(kB).ok());
    // Other bytes show that the file was written again, and the next check that its content is the
    // same.
    EXPECT_NE(corv::test::read_file(bin), second);
    EXPECT_EQ(py_open(bin, key), plain);

    // A file sealed by another implementation reads back, keys in any UUID form.
    py_seal(bin, key,
            R"({"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}":["rb","ab",7],)"
            R"("urn:uuid:11111111-2222-3333-4444-555555555555":{"mc_expires_at_ms":9,"x":[1],"refresh_token":"rc","mc_access_token":"ac"}})");
    auto reopened = open_store(dir);
    // This record was an array, so its fields are taken by position: refresh token, access token,
    // expiry.
    EXPECT_EQ(must_get(*reopened, kB), (MicrosoftTokens{"rb", "ab", 7}));
    // Here the fields came in another order with an unknown "x" among them, which the reader has
    // to skip.
    EXPECT_EQ(must_get(*reopened, kC), (MicrosoftTokens{"rc", "ac", 9}));
    // The sealed file replaced the whole map, so the kA entry written earlier is gone.
    EXPECT_EQ(must_get(*reopened, kA), std::nullopt);
}

TEST(SecretStore, KeyCreatedByTheStoreIsTheOneInTheKeyring) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const fs::path dir = session.data_root();
    auto store = open_store(dir);
    // The store had to make its own key here. The check below passes no key to py_open, so the
    // script fetches it from the keyring, which proves that the stored key is the one used for
    // sealing.
    must_set(*store, kA, tokens("a"));
    // Decrypted with the key secret-tool reads from the keyring.
    EXPECT_EQ(parse_map(py_open(dir / "secrets.bin")), (SecretsMap{{kA, tokens("a")}}));
}

TEST(SecretStore, UnreadableSecretsBinIsKeptAsideAndReplaced) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const std::string key = known_key();
    session.store(kService, kUser, key);
    const fs::path dir = session.data_root();
    const fs::path bin = dir / "secrets.bin";

    {
        auto store = open_store(dir);
        must_set(*store, kA, tokens("a"));
    }
    const std::string good = corv::test::read_file(bin);
    // Changes one bit of a valid file. Index 3 lies in the magic, 8 is the first nonce byte, 32
    // the first ciphertext byte, and size - 1 the last byte of the tag.
    auto flipped = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // Gives a file that decrypts correctly but holds the wrong content, so the failure comes from
    // the JSON reader and not from the cipher. It overwrites secrets.bin on the way, which does no
    // harm because each case writes that file again.
    auto sealed = [&](const std::string& plaintext) {
        py_seal(bin, key, plaintext);
        return corv::test::read_file(bin);
    };

    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    // The expected reasons follow the order of the checks. 5 bytes are too few for the 8-byte
    // magic, 8 + 12 = 20 too few for the nonce, and 8 + 24 = 32 are a full header with no tag
    // behind it, so authentication fails.
    const std::vector<Case> cases = {
        {"5 bytes", "CORVS", "account error: secrets: truncated header"},
        {"20 bytes with the magic", "CORVSEC1" + std::string(12, 'n'), "account error: secrets: truncated nonce"},
        {"magic and nonce only", "CORVSEC1" + std::string(24, 'n'), "account error: secrets: authentication failed"},
        {"magic changed", flipped(3), "account error: secrets: unknown format"},
        {"nonce changed", flipped(8), "account error: secrets: authentication failed"},
        {"ciphertext changed", flipped(32), "account error: secrets: authentication failed"},
        {"tag changed", flipped(good.size() - 1), "account error: secrets: authentication failed"},
        {"not a map", sealed("[1,2]"), "invalid data: invalid type: sequence, expected a map"},
        {"bad UUID key", sealed(R"({"not-a-uuid":["r","a",1]})"), "invalid data: invalid value: string"},
    };
    LogCapture log;
    // Grows over the whole loop, and the folder is not emptied between cases. The expected names
    // therefore run .broken, .broken.2, .broken.3: with one earlier copy, size() + 1 is 2.
    std::vector<std::pair<fs::path, std::string>> copies;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corv::test::write_file(bin, c.bytes);
        ::chmod(bin.c_str(), 0644);
        // Drops the messages of the previous case, which could otherwise satisfy this one's
        // checks.
        log.clear();
        auto store = open_store(dir);
        EXPECT_EQ(must_get(*store, kA), std::nullopt);
        // Each unreadable file is kept under the next free name, owner-only.
        const fs::path copy = copies.empty() ? dir / "secrets.bin.broken"
                                             : dir / ("secrets.bin.broken." + std::to_string(copies.size() + 1));
        copies.emplace_back(copy, c.bytes);
        EXPECT_TRUE(log.contains("corv_core::accounts::secrets: ignoring unreadable secrets file " + bin.string() +
                                 ": " + c.reason))
            << log.text();
        EXPECT_TRUE(log.contains("; moved to " + copy.string())) << log.text();
        // The file was set to 0644 above, so 0600 here shows that the store tightened the mode and
        // did not just keep it.
        EXPECT_EQ(mode_bits(copy), 0600u);
        // The store must remain usable after setting the bad file aside: this write creates a new
        // secrets.bin with kB alone.
        must_set(*store, kB, tokens("b"));
        EXPECT_EQ(parse_map(py_open(bin, key)), (SecretsMap{{kB, tokens("b")}}));
    }
    // Checked after the last case, so a copy overwritten by a later one would be noticed.
    for (const auto& [copy, bytes] : copies) EXPECT_EQ(corv::test::read_file(copy), bytes) << copy;

    // A token value that breaks the map's shape is not quoted in the warning.
    corv::test::write_file(bin, sealed(R"({"6a2f41a3-c54c-fce8-32d2-0324e1c32e22":)"
                                       R"({"refresh_token":"r","mc_access_token":"a","mc_expires_at_ms":"TOKEN-XYZ"}})"));
    log.clear();
    EXPECT_EQ(must_get(*open_store(dir), kA), std::nullopt);
    EXPECT_TRUE(log.contains("ignoring unreadable secrets file")) << log.text();
    // A JSON reader's error may quote the value it stumbled on, and here that value plays the part
    // of a token.
    EXPECT_FALSE(log.contains("TOKEN-XYZ")) << log.text();
}

TEST(SecretStore, KeyringSecretOfAnotherLengthIsReplaced) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const fs::path dir = session.data_root();
    session.store(kService, kUser, known_key());
    // Leaves a file sealed with the 32-byte key, which the replacement key made further down
    // cannot open.
    must_set(*open_store(dir), kA, tokens("a"));

    // 16 bytes cannot serve as a key for this cipher, so the store has to treat the entry as
    // unusable and put a new one in its place.
    session.store(kService, kUser, std::string(16, 'k'));
    LogCapture log;
    auto store = open_store(dir);
    EXPECT_EQ(must_get(*store, kA), std::nullopt);
    // The warning is about the file: it was sealed with the earlier key, so it fails
    // authentication under the new one.
    EXPECT_TRUE(log.contains("secrets: authentication failed")) << log.text();
    auto key = session.lookup(kService, kUser);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
    EXPECT_NE(*key, known_key());
    must_set(*store, kB, tokens("b"));
    // Only kB is there. The old entry could not be read, and new writes use the key that is now in
    // the keyring.
    EXPECT_EQ(parse_map(py_open(dir / "secrets.bin", *key)), (SecretsMap{{kB, tokens("b")}}));
}

TEST(SecretStore, LockedKeyringNeverReplacesTheDataKey) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const fs::path dir = session.data_root();
    const fs::path bin = dir / "secrets.bin";
    must_set(*open_store(dir), kA, tokens("a"));
    const auto key = session.lookup(kService, kUser);
    ASSERT_TRUE(key.has_value());
    // Kept to prove that the failing operations below leave the file unchanged to the byte.
    const std::string saved = corv::test::read_file(bin);

    session.restart_keyring(KeyringMode::locked);
    // Opening succeeds with the keyring locked; the error appears at the operations. The same
    // object is used again after the unlock.
    auto store = open_store(dir);
    // With secrets.bin present every operation fails and nothing is written.
    auto got = store->get(kA);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), "keyring_unavailable");
    auto set = store->set(kB, tokens("b"));
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().code(), "keyring_unavailable");
    EXPECT_FALSE(store->remove(kA).ok());
    EXPECT_EQ(corv::test::read_file(bin), saved);

    // Without secrets.bin the store falls back to memory, still without a new key.
    fs::rename(bin, dir / "aside");
    // Falling back to memory is acceptable here because there is no file whose tokens it would
    // hide.
    auto memory = open_store(dir);
    must_set(*memory, kB, tokens("b"));
    EXPECT_EQ(must_get(*memory, kB), tokens("b"));
    // Has to be checked before the rename below, which would silently replace a file written by
    // the memory store.
    EXPECT_FALSE(fs::exists(bin));
    fs::rename(dir / "aside", bin);

    // Unlocked again: the same key opens the same file, and the store that
    // failed to load loads now.
    session.restart_keyring(KeyringMode::unlocked);
    // Had either store made a new key while the keyring was locked, the saved file could no longer
    // be opened.
    EXPECT_EQ(session.lookup(kService, kUser), key);
    // This store failed earlier, so a failed load must not be remembered: the next operation tries
    // the keyring again.
    EXPECT_EQ(must_get(*store, kA), tokens("a"));
    EXPECT_EQ(corv::test::read_file(bin), saved);
}

TEST(SecretStore, WithoutUsableKeyringTokensLiveInMemoryOnly) {
    struct Case {
        std::string name;
        bool bus;
        bool daemon;  // started with no login collection
    };
    // Three ways to have no usable keyring, each getting one step further: no bus to connect to, a
    // bus where nobody offers the service, and a service with nowhere to store an item.
    const Case cases[] = {
        {"no session bus", false, false},
        {"no secret service on the bus", true, false},
        {"keyring without a collection", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyringFixture session;
        if (c.bus) session.start_bus();
        if (c.daemon) session.start_keyring(KeyringMode::locked);
        const fs::path dir = session.data_root();
        // Started before the store is opened, so the warning is captured whether it comes at
        // opening or at the first use.
        LogCapture log;

        auto store = open_store(dir);
        must_set(*store, kA, tokens("a"));
        must_set(*store, kB, tokens("b"));
        // Removing has to work on the memory store too, and it must leave kA in place.
        ASSERT_TRUE(store->remove(kB).ok());
        EXPECT_EQ(must_get(*store, kA), tokens("a"));
        EXPECT_EQ(must_get(*store, kB), std::nullopt);
        EXPECT_TRUE(folder_entries(dir).empty());
        EXPECT_TRUE(log.contains("corv_core::accounts::secrets: no usable keyring")) << log.text();
        // The warning carries the cause, while the next check makes sure that it does not carry a
        // token.
        EXPECT_TRUE(log.contains("error=")) << log.text();
        EXPECT_FALSE(log.contains("access-a")) << log.text();
        // A second store starts empty, which shows that the tokens were held by the first object
        // and not written somewhere.
        EXPECT_EQ(must_get(*open_store(dir), kA), std::nullopt);

        // A legacy file is read into memory and left in place for a later migration.
        const std::string legacy = R"({"6A2F41A3C54CFCE832D20324E1C32E22": ["rl", "al", 5]})";
        corv::test::write_file(dir / "secrets.json", legacy);
        auto with_legacy = open_store(dir);
        EXPECT_EQ(must_get(*with_legacy, kA), (MicrosoftTokens{"rl", "al", 5}));
        must_set(*with_legacy, kC, tokens("c"));
        // Writes go to memory alone. The legacy file keeps its exact bytes, so a later run with a
        // keyring can still migrate all of it.
        EXPECT_EQ(corv::test::read_file(dir / "secrets.json"), legacy);
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"secrets.json"});

        // Tokens that exist on disk are never hidden behind an empty memory store.
        corv::test::write_file(dir / "secrets.bin", "CORVSEC1" + std::string(40, 'x'));
        // With secrets.bin present the store must report the error, even though a readable
        // secrets.json lies next to it. An empty result would look like signed-out accounts.
        auto failing = open_store(dir);
        auto got = failing->get(kA);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().code(), "keyring_unavailable");
    }
}

TEST(SecretStore, LegacySecretsJsonIsMigratedIntoSecretsBin) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const std::string key = known_key();
    session.store(kService, kUser, key);
    const fs::path dir = session.data_root();
    {
        auto store = open_store(dir);
        // This older value for kA clashes with the legacy file below, so the test can tell which
        // side wins.
        must_set(*store, kA, tokens("old"));
        must_set(*store, kB, tokens("b"));
    }
    corv::test::write_file(dir / "secrets.json", R"({
  "{6A2F41A3-C54C-FCE8-32D2-0324E1C32E22}": {"refresh_token": "r-new", "mc_access_token": "a-new", "mc_expires_at_ms": 3},
  "11111111222233334444555555555555": {"refresh_token": "rc", "mc_access_token": "ac", "mc_expires_at_ms": 4}
})");
    auto store = open_store(dir);
    // The first operation carries out the migration. For an id found in both files the legacy
    // entry wins, so kA becomes r-new.
    EXPECT_EQ(must_get(*store, kA), (MicrosoftTokens{"r-new", "a-new", 3}));
    // Removed once its entries are in secrets.bin; if it stayed, a later start would bring old
    // tokens back over newer ones.
    EXPECT_FALSE(fs::exists(dir / "secrets.json"));
    EXPECT_EQ(parse_map(py_open(dir / "secrets.bin", key)),
              (SecretsMap{{kA, {"r-new", "a-new", 3}}, {kB, tokens("b")}, {kC, {"rc", "ac", 4}}}));

    // An unparsable legacy file is deleted; nothing is migrated and the operation succeeds.
    corv::test::write_file(dir / "secrets.json", "{");
    LogCapture log;
    auto next = open_store(dir);
    EXPECT_EQ(must_get(*next, kB), tokens("b"));
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"secrets.bin"});
    EXPECT_TRUE(log.contains("secrets.json does not parse; deleted it")) << log.text();
    // The three merged entries are still there: a broken legacy file must not disturb what is
    // already sealed.
    EXPECT_EQ(parse_map(py_open(dir / "secrets.bin", key)).size(), 3u);
}

// Tokens in a legacy file that does not parse reach neither the log nor any
// file left in the data folder, with a keyring to migrate into or without one.
TEST(SecretStore, TokensOfABrokenLegacyFileAreNeitherLoggedNorKept) {
    // Hides the helper function uuid() inside this test, since the text form is what the JSON
    // below needs.
    const std::string uuid = "6a2f41a3-c54c-fce8-32d2-0324e1c32e22";
    // The planted value sits in a different place each time: as an expiry that should be a number,
    // as a map key that is no UUID, in an array with a negative expiry, and in text that breaks
    // off before its end.
    const std::vector<std::string> forms = {
        // The reader's errors quote the offending value: here the token itself.
        R"({")" + uuid + R"(": {"refresh_token": "r", "mc_access_token": "a", "mc_expires_at_ms": "PLANTED-TOKEN"}})",
        R"({"PLANTED-TOKEN": {"refresh_token": "r", "mc_access_token": "a", "mc_expires_at_ms": 1}})",
        R"({")" + uuid + R"(": ["PLANTED-TOKEN", "a", -1]})",
        R"({")" + uuid + R"(": {"refresh_token": "PLANTED-TOKEN", "mc_access_token": "a")",
    };
    for (bool keyring : {true, false}) {
        for (const std::string& text : forms) {
            SCOPED_TRACE((keyring ? "keyring, " : "no keyring, ") + text);
            KeyringFixture session;
            if (keyring) session.start_keyring(KeyringMode::unlocked);
            const fs::path dir = session.data_root();
            corv::test::write_file(dir / "secrets.json", text);
            // The shared capture and not the local one above, because a token in a low-level debug
            // line counts as a leak too.
            corv::test::LogCapture log;  // every level, every target
            auto store = open_store(dir);
            EXPECT_EQ(must_get(*store, kA), std::nullopt);
            // Makes the store write its map, so the scan below also covers a freshly saved file.
            must_set(*store, kB, tokens("b"));

            for (const auto& line : log.all())
                EXPECT_EQ(line.text.find("PLANTED-TOKEN"), std::string::npos) << line.text;
            EXPECT_FALSE(log.matching("secrets.json does not parse; deleted it").empty());
            // Walks the whole session folder and not just the data folder, so a copy left
            // elsewhere in it would be found.
            for (const auto& e : fs::recursive_directory_iterator(session.root())) {
                // Sockets and directories cannot be read like files, and daemons.log is left out
                // of the scan.
                if (!e.is_regular_file() || e.path().filename() == "daemons.log") continue;
                EXPECT_EQ(corv::test::read_file(e.path()).find("PLANTED-TOKEN"), std::string::npos) << e.path();
            }
            // With a keyring the set above has created secrets.bin; without one it stayed in
            // memory. The broken secrets.json is gone in both cases.
            const std::vector<std::string> left = keyring ? std::vector<std::string>{"secrets.bin"}
                                                          : std::vector<std::string>{};
            EXPECT_EQ(folder_entries(dir), left);
        }
    }
}

// With no data key in the keyring a new one is made; the file the old key
// sealed is kept aside before anything is sealed with the new key, and opens
// with the old key still.
TEST(SecretStore, ANewDataKeyNeverWritesOverTheOldFile) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const fs::path dir = session.data_root();
    const fs::path bin = dir / "secrets.bin";
    const std::string old_key = known_key();
    session.store(kService, kUser, old_key);
    must_set(*open_store(dir), kA, tokens("a"));
    const std::string sealed_with_old = corv::test::read_file(bin);
    // Occupies the first backup name, so the store has to pick the next free one and leave this
    // file as it is.
    corv::test::write_file(dir / "secrets.bin.broken", "an earlier copy");

    // The keyring lost its entry (a new profile, a reset).
    ASSERT_EQ(corv::test::run_process({"secret-tool", "clear", "service", kService, "username", kUser}).exit_code, 0);
    auto store = open_store(dir);
    // The first operation is a write, with no get before it. The old file has to be moved aside on
    // this path too, before the new one takes its name.
    must_set(*store, kB, tokens("b"));
    const auto new_key = session.lookup(kService, kUser);
    ASSERT_TRUE(new_key.has_value());
    EXPECT_NE(*new_key, old_key);
    EXPECT_EQ(parse_map(py_open(bin, *new_key)), (SecretsMap{{kB, tokens("b")}}));
    EXPECT_EQ(corv::test::read_file(dir / "secrets.bin.broken"), "an earlier copy");
    // The same bytes as before, so the copy was moved as it stood and not sealed again.
    EXPECT_EQ(corv::test::read_file(dir / "secrets.bin.broken.2"), sealed_with_old);
    EXPECT_EQ(mode_bits(dir / "secrets.bin.broken.2"), 0600u);
    // Proves that the old tokens are still recoverable by whoever has the old key.
    EXPECT_EQ(parse_map(py_open(dir / "secrets.bin.broken.2", old_key)), (SecretsMap{{kA, tokens("a")}}));
}

TEST(SecretStore, ConcurrentWritersLoseNoEntry) {
    KeyringFixture session;
    session.start_keyring(KeyringMode::unlocked);
    const fs::path dir = session.data_root();
    auto store = open_store(dir);
    std::vector<Uuid> ids;
    for (int i = 0; i < 16; ++i) {
        Uuid u = kA;
        // The ids differ in their last byte alone, giving sixteen distinct keys from one base.
        u.bytes[15] = static_cast<std::uint8_t>(i);
        ids.push_back(u);
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads are starting; the
        // rest is shared by reference and outlives them thanks to the joins below.
        writers.emplace_back([&, t] {
            // Each thread takes its own quarter, thread 1 for instance writing 1, 5, 9 and 13. As
            // no id is written twice, a missing entry can only come from two updates of the shared
            // map overwriting each other.
            for (int i = t; i < 16; i += 4) EXPECT_TRUE(store->set(ids[i], tokens(std::to_string(i))).ok());
        });
    }
    for (auto& w : writers) w.join();
    // Reads through a new store, so an entry that was in memory but got lost from the file would
    // be missed here.
    auto reopened = open_store(dir);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(must_get(*reopened, ids[i]), tokens(std::to_string(i))) << i;
}

TEST(ForgetDataKey, RemovesTheEntryAndNeverFails) {
    {
        KeyringFixture session;
        session.start_keyring(KeyringMode::unlocked);
        LogCapture log;
        corv::accounts::forget_data_key();  // no entry yet: success, silently
        EXPECT_EQ(log.text(), "");

        // Saving a token is what creates the keyring entry that the next call has to remove.
        must_set(*open_store(session.data_root()), kA, tokens("a"));
        ASSERT_TRUE(session.lookup(kService, kUser).has_value());
        log.clear();
        corv::accounts::forget_data_key();
        EXPECT_EQ(session.lookup(kService, kUser), std::nullopt);
        EXPECT_EQ(log.text(), "");
        // A secret of another service or user is not touched.
        session.store(kService, "someone-else", "other");
        corv::accounts::forget_data_key();
        // The service is the same and only the user differs, so removal has to match on both.
        EXPECT_EQ(session.lookup(kService, "someone-else"), "other");
    }
    {
        // An entry in a locked keyring stays, with a warning.
        KeyringFixture session;
        session.start_keyring(KeyringMode::unlocked);
        session.store(kService, kUser, known_key());
        session.restart_keyring(KeyringMode::locked);
        LogCapture log;
        corv::accounts::forget_data_key();
        EXPECT_TRUE(log.contains("corv_core::accounts::secrets: keyring entry not removed error=")) << log.text();
        session.restart_keyring(KeyringMode::unlocked);
        // Looked up after unlocking, since a locked keyring does not give out its secrets; the
        // entry must have survived the failed removal.
        EXPECT_EQ(session.lookup(kService, kUser), known_key());
    }
    for (bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "no secret service" : "no session bus");
        KeyringFixture session;
        if (bus) session.start_bus();
        LogCapture log;
        corv::accounts::forget_data_key();
        // Having no keyring at all counts as a failed removal and is logged, unlike a missing
        // entry in a working keyring, which is silent.
        EXPECT_TRUE(log.contains("corv_core::accounts::secrets: keyring entry not removed error=")) << log.text();
    }
}

TEST(MicrosoftTokensJson, ReaderFollowsTheRecordRules) {
    struct Case {
        std::string text;
        // nullopt means that the reader must refuse the text.
        std::optional<MicrosoftTokens> expected;
    };
    // Objects may list their fields in any order and carry unknown ones, and an array of exactly
    // three values is read by position. A missing or repeated field, a short array and a negative
    // expiry are refused.
    const Case cases[] = {
        {R"({"refresh_token":"r","mc_access_token":"a","mc_expires_at_ms":5})", MicrosoftTokens{"r", "a", 5}},
        {R"({"mc_expires_at_ms":5,"extra":{"x":[]},"mc_access_token":"a","refresh_token":"r"})",
         MicrosoftTokens{"r", "a", 5}},
        {R"(["r","a",5])", MicrosoftTokens{"r", "a", 5}},
        {R"({"refresh_token":"r","mc_access_token":"a"})", std::nullopt},
        {R"({"refresh_token":"r","refresh_token":"r","mc_access_token":"a","mc_expires_at_ms":5})", std::nullopt},
        {R"(["r","a"])", std::nullopt},
        {R"({"refresh_token":"r","mc_access_token":"a","mc_expires_at_ms":-1})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = corv::json::from_text<MicrosoftTokens>(c.text);
        EXPECT_EQ(got.ok(), c.expected.has_value()) << c.text;
        // The result is compared only when both sides have a value; a disagreement has been
        // reported by the check above.
        if (got.ok() && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.text;
        }
    }
    // The writer has one fixed form, an object with the fields in this order and no spaces,
    // whichever form was read.
    EXPECT_EQ(corv::json::to_compact(MicrosoftTokens{"r", "a", 5}),
              R"({"refresh_token":"r","mc_access_token":"a","mc_expires_at_ms":5})");
}

}  // namespace
