// The self-update against a loopback feed and package server: the feed's
// forms, signatures made at test time in minisign's format (and one by the
// real minisign when it is installed), replacement of a real program file in
// a temporary install folder, and the restart of a real process into it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "app/update/updater_plugin.hpp"
#include "core/fs/identity_record.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "core/net/download.hpp"
#include "core/runtime/runtime.hpp"
#include "core/update/install.hpp"
#include "core/update/minisign.hpp"
#include "core/update/restart.hpp"
#include "core/update/semver.hpp"
#include "core/update/updater.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeServer;
using test::MinisignSigner;
using test::Reply;
using test::read_file;
using test::write_file;

// The trusted comment signed with the 0.2.0 packages. RefusedPackagesLeaveTheProgramUntouched
// shows that both its version and its platform are compared, so a package published under another
// version needs another comment.
constexpr std::string_view kComment020 = "version:0.2.0 platform:linux-x86_64";

// Compresses in a single call. Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer
// in place of its own format, and deflateBound gives a buffer large enough for one deflate with
// Z_FINISH to complete.
std::string gzip(std::string_view data) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    // zlib declares next_in without const but does not write through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A stand-in for the launcher: prints its version for --version, and
// otherwise notes its process id, version and arguments in runs.log.
std::string stand_in(std::string_view version) {
    // $0 is the path the script was started by, so runs.log lands beside the program. A start
    // without --version therefore also shows up in folder_listing.
    return fmt::format(
        "#!/bin/sh\n"
        "if [ \"$1\" = --version ]; then echo {0}; exit 0; fi\n"
        "echo \"$$ {0} $*\" >> \"$(dirname \"$0\")/runs.log\"\n",
        version);
}

// Fills in the feed as text, with doubled braces for fmt. The values are not escaped, so they must
// hold no quotes or backslashes. The linux-aarch64 entry comes first with a useless url and
// signature, so taking the first platform instead of the matching one would be noticed.
std::string feed(std::string_view version, std::string_view url, std::string_view signature) {
    return fmt::format(R"({{"version":"{}","notes":"Notes","pub_date":"2026-12-01T10:00:00Z",)"
                       R"("platforms":{{"linux-aarch64":{{"url":"x","signature":"y"}},)"
                       R"("linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                       version, url, signature);
}

// Sorted because directory_iterator gives the names in no fixed order, while the tests compare
// whole lists.
std::vector<std::string> folder_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own server, signing key and temporary install folder with version 0.1.16 in
// place. A test usually calls publish, then check and install, and then looks at the folder and at
// the recorded events.
class UpdaterTest : public ::testing::Test {
protected:
    // The modes are set explicitly because those of newly created files depend on the umask. The
    // program has to be executable for the restart and for the check of its mode after an update.
    UpdaterTest() {
        fs::create_directories(bin);
        ::chmod(bin.c_str(), 0755);
        write_file(program, stand_in("0.1.16"));
        ::chmod(program.c_str(), 0755);
    }

    // Returns a fresh copy on each call, so a test can change one setting without affecting the
    // next call.
    update::UpdaterSettings settings() const {
        update::UpdaterSettings s;
        s.endpoints = {server.url("/v1/latest.json")};
        s.key = update::decode_public_key(signer.public_key()).value();
        s.current = *update::parse_semver("0.1.16");
        s.program = program;
        // The test server speaks plain http, which the policy has to permit;
        // EndpointsAreTriedInOrderAndOnlyHttpsOutsideTests turns this off again.
        s.policy.loopback_http = true;
        s.install.version_check = 20s;
        // The temporaries' names come from the data folder's identity. An update can recognise
        // what a killed one left behind only when both ran with the same identity.
        s.names = NamesFor::outside(owner);
        return s;
    }

    // Serves the feed for `version` and a package with its signature.
    void publish(std::string_view version, const std::string& package, const std::string& signature) {
        // Loops call this again for the same two paths and count on the later reply taking the
        // place of the earlier one.
        server.on("GET", "/v1/latest.json", Reply::ok(feed(version, server.url("/pkg/Corvath.gz"), signature)));
        server.on("GET", "/pkg/Corvath.gz", Reply::ok(package));
    }

    // There are three outcomes to tell apart: an error, success with an empty optional when
    // nothing newer is offered, and success with a release. Callers test the result before the
    // optional inside it.
    Result<std::optional<update::Release>> check(update::UpdaterSettings s) {
        return rt.block_on(update::check_for_update(client, std::move(s)));
    }

    // Records the download events under mu, since the callback need not run on the test's thread.
    // Nothing clears the list, so a second install in the same test would add to it.
    Status install(const update::Release& release, update::UpdaterSettings s) {
        return rt.block_on(update::download_and_install(client, std::move(s), release, [this](const update::DownloadEvent& e) {
            std::lock_guard l(mu);
            events.push_back(e);
        }));
    }

    // The whole course: check, then download and install what it offers.
    Status check_and_install() {
        auto found = check(settings());
        if (!found) return std::move(found).error();
        // Marks the test as failed when nothing is offered. The error returned below keeps the
        // empty optional from being dereferenced, but a test that expects a refusal could not tell
        // it from one by the status alone.
        EXPECT_TRUE(found->has_value());
        if (!found->has_value()) return CoreError::invalid_data("nothing offered");
        return install(**found, settings());
    }

    // Comparing the whole listing also proves that no temporary, no Corvath.previous and no
    // runs.log was left.
    void expect_untouched() {
        EXPECT_EQ(read_file(program), stand_in("0.1.16"));
        EXPECT_EQ(folder_listing(bin), std::vector<std::string>{"Corvath"});
    }

    // Members are built in this order and destroyed in reverse: dir must come before the paths
    // made from it, data before owner, and rt outlives the client and the server.
    Runtime rt;
    HttpClient client = http_client().value().client;
    FakeServer server;
    MinisignSigner signer;
    test::TempDir dir{"corv-updater"};
    fs::path bin = dir / "bin";
    fs::path program = bin / "Corvath";
    // The launcher's data folder, which names the temporaries beside the program.
    fs::path data = dir / "data";
    DataIdentity owner = test::make_data_folder(data);
    std::mutex mu;
    std::vector<update::DownloadEvent> events;
};

TEST(SemVerTest, PrecedenceAndGrammar) {
    auto v = [](std::string_view t) { return update::parse_semver(t).value(); };
    // Each is below the next (the example chain of the semantic versioning rules).
    std::vector<std::string_view> chain{"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                                        "1.2.0", "1.10.0", "2.0.0"};
    // Comparing neighbours is enough, as precedence is transitive. Numeric parts compare as
    // numbers: beta.2 is below beta.11 and 1.2.0 below 1.10.0, where a comparison as text would
    // turn both round.
    for (std::size_t i = 1; i < chain.size(); ++i)
        EXPECT_EQ(update::compare(v(chain[i - 1]), v(chain[i])), std::strong_ordering::less) << chain[i - 1] << " < " << chain[i];
    // Build metadata takes no part in precedence, so a rebuild of the same version is not an
    // update.
    EXPECT_EQ(update::compare(v("1.0.0+build.1"), v("1.0.0+build.2")), std::strong_ordering::equal);
    // The parser refuses a leading v, while the next test offers v0.1.16 in a feed without an
    // error: the prefix has to be dealt with before the version is parsed.
    for (std::string_view bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1..0", "v1.0.0", " 1.0.0", "1.0.0-a..b"})
        EXPECT_FALSE(update::parse_semver(bad)) << bad;
    EXPECT_EQ(v("0.1.16-rc.1+abc").text(), "0.1.16-rc.1+abc");
}

TEST_F(UpdaterTest, NoUpdateWhenTheFeedIsNotNewer) {
    // Covers an equal version, an older one, a pre-release of the current one, a leading v and a
    // differing build part. None is above 0.1.16, and each must give an empty optional, not an
    // error.
    for (std::string_view offered : {"0.1.16", "0.1.15", "0.1.16-rc.1", "v0.1.16", "0.1.16+rebuild"}) {
        // The host is under .invalid, a name reserved never to resolve, so an attempt to fetch the
        // package would fail. The check passes the signature on unverified; verification belongs
        // to the install.
        server.on("GET", "/v1/latest.json", Reply::ok(feed(offered, "https://example.invalid/p.gz", "c2ln")));
        auto found = check(settings());
        ASSERT_TRUE(found) << offered << ": " << found.error().message();
        EXPECT_FALSE(found->has_value()) << offered;
    }
}

TEST_F(UpdaterTest, InstallsANewerVersionInOneRenameAndKeepsThePreviousOne) {
    std::string package = gzip(stand_in("0.2.0"));
    publish("0.2.0", package, signer.signature(package, std::string(kComment020)));
    // The inode is noted before the update, to tell later whether the old file was kept or merely
    // copied.
    struct stat before {};
    ::stat(program.c_str(), &before);

    auto found = check(settings());
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->has_value());
    const update::Release& release = **found;
    EXPECT_EQ(release.version, "0.2.0");
    EXPECT_EQ(release.notes, "Notes");
    EXPECT_EQ(release.pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(release.url, server.url("/pkg/Corvath.gz"));

    auto installed = install(release, settings());
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(program), stand_in("0.2.0"));
    EXPECT_EQ(read_file(update::previous_path(program)), stand_in("0.1.16"));
    EXPECT_EQ(folder_listing(bin), (std::vector<std::string>{"Corvath", "Corvath.previous"}));
    // The old file itself is kept (same inode), the new one took the path.
    struct stat previous {}, now {};
    ::stat(update::previous_path(program).c_str(), &previous);
    ::stat(program.c_str(), &now);
    EXPECT_EQ(previous.st_ino, before.st_ino);
    EXPECT_NE(now.st_ino, before.st_ino);
    // The mask removes the file type bits. The gzip data carries no mode, so the installer has to
    // set the executable bits itself.
    EXPECT_EQ(now.st_mode & 0777, 0755u);
    // The new program was started once, with --version only.
    EXPECT_FALSE(fs::exists(bin / "runs.log"));

    std::lock_guard l(mu);
    // At least Started, one Progress and Finished. The number of Progress events depends on how
    // the bytes arrive, so only their sum is compared.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, update::DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, package.size());
    EXPECT_EQ(events.back().kind, update::DownloadEvent::Kind::Finished);
    std::uint64_t received = 0;
    for (const auto& e : events)
        if (e.kind == update::DownloadEvent::Kind::Progress) received += e.chunk_length;
    // Progress counts the compressed bytes as downloaded, not the size of the unpacked program.
    EXPECT_EQ(received, package.size());
}

// The other half of the test below: a package download in a process of its
// own, which that test kills while the package arrives.
TEST_F(UpdaterTest, KilledChildDownloadsAPackage) {
    // In an ordinary run the variable is unset and the test is skipped. The parent test sets it
    // together with the other three.
    const char* url = std::getenv("CORV_KILLED_PACKAGE_URL");
    if (url == nullptr) GTEST_SKIP() << "run by AKilledPackageDownloadLeavesNothingBesideTheProgram";
    update::UpdaterSettings s = settings();
    // This process has a fixture of its own with another folder; the program path is pointed at
    // the parent's, so the temporary appears where the parent is looking.
    s.program = std::getenv("CORV_KILLED_PROGRAM");
    // Reads the identity back from the parent's data folder, so the temporary gets a name that the
    // parent's next update recognises as its own.
    s.names = NamesFor::outside(data_folder_of(std::getenv("CORV_KILLED_DATA"))->identity);
    update::Release release;
    release.version = "0.2.0";
    release.url = url;
    release.signature = std::getenv("CORV_KILLED_SIGNATURE");
    (void)install(release, s);
}

// A package download killed while the package arrives leaves its temporary
// beside the program; the next update removes it before it downloads.
TEST_F(UpdaterTest, AKilledPackageDownloadLeavesNothingBesideTheProgram) {
    // The run of # is a shell comment after the script's last newline, so the program still
    // answers --version. It adds 300 KiB to the unpacked program but far less to the package, as
    // repeated bytes compress well.
    const std::string package = gzip(stand_in("0.2.0") + std::string(300 * 1024, '#'));
    const std::string signature = signer.signature(package, std::string(kComment020));
    Reply stalled = Reply::ok(package);
    // Half of the package arrives and the rest is held back, so the child is still in the middle
    // of its download when it is killed.
    stalled.stall_after = package.size() / 2;
    server.on("GET", "/pkg/stalled.gz", stalled);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("CORV_KILLED_PACKAGE_URL=" + server.url("/pkg/stalled.gz"));
    env.push_back("CORV_KILLED_PROGRAM=" + program.string());
    env.push_back("CORV_KILLED_DATA=" + data.string());
    env.push_back("CORV_KILLED_SIGNATURE=" + signature);
    test::ChildOptions options;
    options.env = env;
    options.output = test::ChildOutput::file;
    options.log = dir / "killed.log";
    // Runs this same test binary again with a filter for one test. If that test is renamed, the
    // filter has to follow, or the child matches nothing and no temporary appears.
    test::Child child = test::Child::start(fs::read_symlink("/proc/self/exe").string(),
                                           {"--gtest_filter=UpdaterTest.KilledChildDownloadsAPackage"}, options);
    ASSERT_TRUE(child.started());
    // Waits for a non-empty temporary. The dot in the prefix leaves out the program itself, whose
    // name is just Corvath.
    const bool arriving = test::eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(bin, ec))
            if (e.path().filename().string().starts_with("Corvath.") && fs::file_size(e.path(), ec) > 0) return true;
        return false;
    });
    // SIGKILL cannot be caught, so the child gets no chance to remove its file. The result of the
    // wait is asserted only after the kill, so a failure does not leave the child running.
    child.signal(SIGKILL);
    const test::ChildExit killed = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(arriving) << read_file(dir / "killed.log");
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(folder_listing(bin).size(), 2u) << "the program and the package's temporary";

    // Offers the same package in full at the usual address. The listing below would hold a third
    // name if the leftover were still there.
    publish("0.2.0", package, signature);
    auto installed = check_and_install();
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(folder_listing(bin), (std::vector<std::string>{"Corvath", "Corvath.previous"}));
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheProgramUntouched) {
    const std::string package = gzip(stand_in("0.2.0"));
    const std::string comment(kComment020);
    MinisignSigner other;
    MinisignSigner::Form forged_id;
    // Signed with this key but labelled with the other key's id. The id is compared first, so the
    // error names another key rather than a bad signature.
    forged_id.key_id = other.key_id();
    MinisignSigner::Form legacy;
    legacy.algorithm = "Ed";
    MinisignSigner::Form bad_global;
    bad_global.break_global = true;
    MinisignSigner::Form edited_comment;
    // The comment shown differs from the one signed, while the package's own signature still
    // holds.
    edited_comment.shown_comment = "version:0.2.0 platform:linux-x86_64 note:edited";
    std::string whole = signer.signature_file(package, comment);
    // Correctly signed and offered as 0.2.0, but the program inside prints 0.3.0. This is found
    // only by starting it with --version.
    std::string lying = gzip(stand_in("0.3.0"));
    std::string tampered = package;
    // Flips a single bit in the middle, so the length stays the same and the signature has to
    // catch the change.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);

    struct Case {
        std::string name;
        std::string served;     // the package on the server
        std::string signature;  // as the feed carries it
        std::string expected;   // in the error's text
    };
    // The first cases fail on the signature, the next ones on its trusted comment. The last three
    // are correctly signed and fail on their content. The truncated signature is cut before it is
    // encoded, so its base64 is valid and the file inside is not. Cutting 9 bytes from the gzip
    // removes its 8-byte trailer and one byte of compressed data.
    std::vector<Case> cases{
        {"tampered package", tampered, signer.signature(package, comment), "does not match its signature"},
        {"another key", package, other.signature(package, comment), "signed with another key"},
        {"another key under this key's id", package, [&] {
             MinisignSigner::Form f;
             f.key_id = signer.key_id();
             return other.signature(package, comment, f);
         }(), "does not match its signature"},
        {"this key under another id", package, signer.signature(package, comment, forged_id), "signed with another key"},
        {"legacy whole-file signature", package, signer.signature(package, comment, legacy), "not of the prehashed kind"},
        {"bad global signature", package, signer.signature(package, comment, bad_global), "trusted comment does not match"},
        {"trusted comment edited", package, signer.signature(package, comment, edited_comment), "trusted comment does not match"},
        {"truncated signature", package, test::ManifestSigner::base64(whole.substr(0, whole.size() - 20)), "malformed"},
        {"signature not base64", package, "%%%", "not base64"},
        {"signed for another version", package, signer.signature(package, "version:0.1.9 platform:linux-x86_64"),
         "signed for version 0.1.9, not 0.2.0"},
        {"signed for another platform", package, signer.signature(package, "version:0.2.0 platform:linux-aarch64"),
         "signed for platform linux-aarch64"},
        {"no version in the trusted comment", package, signer.signature(package, "timestamp:1 file:Corvath.gz"),
         "signed for version (none)"},
        {"program reports another version", lying, signer.signature(lying, comment), "reports version \"0.3.0\""},
        {"not gzip", "#!/bin/sh\n", signer.signature("#!/bin/sh\n", comment), "not gzip"},
        {"truncated gzip", package.substr(0, package.size() - 9), signer.signature(package.substr(0, package.size() - 9), comment),
         "truncated"},
    };
    // The cases share one folder, so the check for an untouched program after each also guarantees
    // the same start for the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("0.2.0", c.served, c.signature);
        Status installed = check_and_install();
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message().find(c.expected), std::string::npos) << installed.error().message();
        expect_untouched();
    }
}

TEST_F(UpdaterTest, ProgramsThatDoNotStartAreNotPutInPlace) {
    const std::string comment(kComment020);
    struct Case {
        std::string name, program, expected;
    };
    // The literal is split after \x7f because the E of ELF is itself a hex digit and would join
    // the escape; it has 12 characters. The last case prints the right version and closes its
    // output but keeps running, so reading up to the end of the output is not enough: the process
    // must also exit in time.
    std::vector<Case> cases{
        {"not a program", std::string("\x7f" "ELF garbage", 12), "does not start"},
        {"exits with a failure", "#!/bin/sh\nexit 3\n", "failed when asked for its version"},
        {"hangs", "#!/bin/sh\nexec sleep 30\n", "within 1 s"},
        {"closes its output and stays", "#!/bin/sh\necho 0.2.0\nexec >&- 2>&-\nexec sleep 30\n", "within 1 s"},
    };
    auto s = settings();
    // Keeps the two cases that sleep for 30 s short. The expected text "within 1 s" depends on
    // this value.
    s.install.version_check = 1s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each package is correctly signed, so the refusal comes from starting the program and not
        // from its signature.
        std::string package = gzip(c.program);
        publish("0.2.0", package, signer.signature(package, comment));
        auto found = check(s);
        ASSERT_TRUE(found && found->has_value());
        Status installed = install(**found, s);
        ASSERT_FALSE(installed);
        EXPECT_NE(installed.error().message().find(c.expected), std::string::npos) << installed.error().message();
        expect_untouched();
    }
}

TEST_F(UpdaterTest, SizeCaps) {
    const std::string comment(kComment020);
    // A small package that unpacks to far more than the cap.
    std::string bomb = gzip(std::string(4 << 20, '\0'));
    publish("0.2.0", bomb, signer.signature(bomb, comment));
    auto s = settings();
    // The cap is 1048576 bytes and the program unpacks to 4 << 20 = 4194304, while the package
    // itself is only a small fraction of that.
    s.install.max_program_bytes = 1 << 20;
    auto found = check(s);
    ASSERT_TRUE(found && found->has_value());
    Status unpacked = install(**found, s);
    ASSERT_FALSE(unpacked);
    EXPECT_NE(unpacked.error().message().find("unpacks to more than 1048576 bytes"), std::string::npos);
    expect_untouched();

    // A download over its cap ends as soon as the length is known.
    s = settings();
    // One byte below the package's size, the smallest excess that has to be refused. The release
    // found above is used again, as the cap concerns the download alone.
    s.max_package_bytes = bomb.size() - 1;
    Status downloaded = install(**found, s);
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().message().find("larger than"), std::string::npos) << downloaded.error().message();
    expect_untouched();
}

TEST_F(UpdaterTest, FeedForms) {
    struct Case {
        std::string name, body, expected;  // expected: "" for an update found
    };
    std::string url = server.url("/pkg/Corvath.gz");
    // A feed can give url and signature at the top level or per platform. The case with version
    // 0.1.0 shows that a missing field is an error even when the version would not be offered. The
    // platform cases use short values because the check fails before they are of use.
    std::vector<Case> cases{
        {"one url for every platform", R"({"version":"0.2.0","url":")" + url + R"(","signature":"c2ln"})", ""},
        {"no url", R"({"version":"0.2.0","signature":"c2ln"})", "the `url` field was not set on the updater response"},
        {"no signature", R"({"version":"0.2.0","url":")" + url + R"("})",
         "the `signature` field was not set on the updater response"},
        {"no url even when not newer", R"({"version":"0.1.0","signature":"c2ln"})",
         "the `url` field was not set on the updater response"},
        {"platform missing", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "the platform `linux-x86_64` was not found"},
        {"platform entry without signature", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the `signature` field was not set on the updater response"},
        {"no version", R"({"url":"u","signature":"s"})", "the `version` field was not set"},
        {"version not semantic", R"({"version":"0.2","url":"u","signature":"s"})", "not a semantic version"},
        {"not an object", R"(["0.2.0"])", "not a JSON object"},
        {"not JSON", "<html>", "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", "/v1/latest.json", Reply::ok(c.body));
        auto found = check(settings());
        if (c.expected.empty()) {
            ASSERT_TRUE(found) << found.error().message();
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->url, url);
            EXPECT_EQ((*found)->signature, "c2ln");
        } else {
            ASSERT_FALSE(found);
            EXPECT_NE(found.error().message().find(c.expected), std::string::npos) << found.error().message();
        }
    }
}

TEST_F(UpdaterTest, EndpointsAreTriedInOrderAndOnlyHttpsOutsideTests) {
    // An error status on the first endpoint makes the check go on to the second. The count of 1
    // below shows that the first was asked, and asked once.
    server.on("GET", "/down.json", Reply::status_code(503));
    server.on("GET", "/v1/latest.json", Reply::ok(feed("0.2.0", "https://example.invalid/p.gz", "c2ln")));
    auto s = settings();
    s.endpoints = {server.url("/down.json"), server.url("/v1/latest.json")};
    auto found = check(s);
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ(server.count("/down.json"), 1u);

    // The program's own policy: a plain http feed is not read at all.
    s.policy.loopback_http = false;
    // An unchanged count shows that the address is refused before a request goes out, not after
    // the reply has been read.
    std::size_t before = server.requests().size();
    auto refused = check(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(UpdaterTest, ARealMinisignSignatureIsAccepted) {
    if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
    std::string package = gzip(stand_in("0.2.0"));
    write_file(dir / "Corvath.gz", package);
    test::ChildOptions in_dir;
    in_dir.cwd = dir.path();
    in_dir.output = test::ChildOutput::null;
    // Makes a key pair without a password (-W), so minisign does not stop to ask for one. The file
    // names are relative to the temporary folder set as cwd.
    ASSERT_EQ(test::Child::start("minisign", {"-G", "-W", "-p", "pub.key", "-s", "sec.key"}, in_dir).wait(60s).code, 0);
    // Writes the signature to Corvath.gz.minisig. The trusted comment has to be given with -t,
    // because the one minisign writes by default names no version and the install would refuse it.
    ASSERT_EQ(test::Child::start("minisign", {"-S", "-s", "sec.key", "-m", "Corvath.gz", "-t", std::string(kComment020)},
                                 in_dir)
                  .wait(60s)
                  .code,
              0);
    auto s = settings();
    // Here the key is read from the text of a minisign key file, whereas settings() uses the
    // encoded form.
    s.key = update::parse_public_key(read_file(dir / "pub.key")).value();
    // The feed carries the whole signature file as base64, comments included.
    publish("0.2.0", package, test::ManifestSigner::base64(read_file(dir / "Corvath.gz.minisig")));
    auto found = check(s);
    ASSERT_TRUE(found && found->has_value());
    Status installed = install(**found, s);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(program), stand_in("0.2.0"));
}

// Root ignores permission bits, so the unwritable install folder of a system
// package is seen by a child process that runs as nobody.
TEST_F(UpdaterTest, AFolderTheUserCannotWriteIsLeftToThePackageManager) {
    std::string package = gzip(stand_in("0.2.0"));
    // The package lies outside bin, and the modes set below let another user enter the folder and
    // read the file. The refusal then comes from bin, not from an unreadable package.
    write_file(dir / "Corvath.gz", package);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "Corvath.gz").c_str(), 0644);
    test::ChildOptions options;
    options.output = test::ChildOutput::pipe;
    options.errors = test::ChildOutput::pipe;
    test::Child child = test::Child::fork(
        [&] {
            // Root gives up its groups first, then the group id and last the user id, since the
            // first two calls need the privilege that the third gives away. Exit code 3 tells a
            // failure here apart from the results.
            if (getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                  ::setresuid(65534, 65534, 65534) != 0))
                return 3;
            Status writable = update::check_writable(program);
            Status installed = update::install_program(dir / "Corvath.gz", program, "0.2.0");
            // A failed expectation in the forked child would not reach the parent's test, so both
            // results go out as text, one per line, and are compared there.
            std::string text = (writable ? std::string("writable") : writable.error().message()) + "\n" +
                               (installed ? std::string("installed") : installed.error().message());
            (void)!::write(1, text.data(), text.size());
            return 0;
        },
        options);
    ASSERT_TRUE(child.started());
    test::ChildExit done = child.wait(std::chrono::seconds(60));
    const std::string& text = done.out;
    ASSERT_EQ(done.code, 0);
    std::string expected = fmt::format("io error at {}: the launcher's folder is not writable by this user: this "
                                       "installation must be updated with the system's package manager",
                                       bin.string());
    // The same message twice: install_program refuses for the same reason even when check_writable
    // was not asked before.
    EXPECT_EQ(text, expected + "\n" + expected);
    expect_untouched();
}

// The restart executes the installed program's path: after an update that is
// the new program, whatever /proc/self/exe names.
TEST_F(UpdaterTest, RestartRunsTheNewProgramInTheSameProcess) {
    std::error_code ec;
    EXPECT_EQ(update::program_path(), fs::read_symlink("/proc/self/exe", ec));

    std::string package = gzip(stand_in("0.2.0"));
    publish("0.2.0", package, signer.signature(package, std::string(kComment020)));
    ASSERT_TRUE(check_and_install());

    // The exec replaces the process, so it is done in a forked child. Control reaches the return
    // only when the exec fails, and 127 then fails the check of the exit code.
    test::Child child = test::Child::fork([&] {
        update::exec_program(program, {"Corvath", "--minimized"});
        return 127;
    });
    ASSERT_TRUE(child.started());
    test::ChildExit done = child.wait(std::chrono::seconds(60));
    ASSERT_EQ(done.code, 0) << done.signal;
    // The script logs its own process id. A match with the child's id proves that the program was
    // replaced within the same process, and "Corvath", passed as the program's name, is not among
    // the arguments.
    EXPECT_EQ(read_file(bin / "runs.log"), fmt::format("{} 0.2.0 --minimized\n", child.pid()));
}

// The plugin commands as the page calls them: the descriptor, the channel's
// messages and the reply.
TEST_F(UpdaterTest, PluginCommandsSpeakThePagesProtocol) {
    std::string package = gzip(stand_in("0.2.0") + std::string(600 * 1024, '#'));
    publish("0.2.0", package, signer.signature(package, std::string(kComment020)));
    auto plugin = std::make_shared<app::UpdaterPlugin>(settings(), [this]() -> std::optional<HttpClient> { return client; });

    // Held by a shared pointer because the channel callback keeps a copy and can run on another
    // thread, hence the lock as well.
    struct Sent {
        std::mutex mu;
        std::vector<std::string> messages;
    };
    auto sent = std::make_shared<Sent>();
    // Sends one command and waits for its reply. The promise is shared because it cannot be
    // copied, unlike the callback that holds it. A command that never answered would block here.
    auto call = [&](std::string command, std::string args) {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        app::Call c{"main", std::move(command), std::move(args),
                    [answer](bool ok, std::string json) { answer->set_value({ok, std::move(json)}); },
                    [sent](std::uint32_t channel, std::string payload) {
                        // The number comes from "__CHANNEL__:9" in the arguments. The check
                        // command names no channel and so should send nothing.
                        EXPECT_EQ(channel, 9u);
                        std::lock_guard l(sent->mu);
                        sent->messages.push_back(std::move(payload));
                    }};
        EXPECT_TRUE(plugin->handle(c, rt));
        return answer->get_future().get();
    };

    // For a command that is not the plugin's, handle returns false and leaves the reply to others;
    // answering as well would fail the test.
    app::Call other{"main", "get_settings", "{}", [](bool, std::string) { ADD_FAILURE() << "answered"; }};
    EXPECT_FALSE(plugin->handle(other, rt));

    auto [checked, descriptor] = call("plugin:updater|check", "{}");
    ASSERT_TRUE(checked) << descriptor;
    auto parsed = std::get<json::Value>(json::parse(descriptor));
    EXPECT_EQ(parsed.find("currentVersion")->as_string(), "0.1.16");
    EXPECT_EQ(parsed.find("version")->as_string(), "0.2.0");
    EXPECT_EQ(parsed.find("date")->as_string(), "2026-12-01T10:00:00Z");
    EXPECT_EQ(parsed.find("body")->as_string(), "Notes");
    EXPECT_EQ(parsed.find("rawJson")->find("version")->as_string(), "0.2.0");
    const std::uint64_t first = parsed.find("rid")->as_u64().value();

    // The page checks again and again; only the releases of the last few
    // checks are kept.
    std::uint64_t rid = first;
    // Together with the first check this makes kKeptReleases + 1 releases, one more than are kept,
    // so the first id has to be gone.
    for (std::size_t i = 0; i < app::kKeptReleases; ++i) {
        auto [again, again_descriptor] = call("plugin:updater|check", "{}");
        ASSERT_TRUE(again) << again_descriptor;
        rid = std::get<json::Value>(json::parse(again_descriptor)).find("rid")->as_u64().value();
    }
    EXPECT_NE(rid, first);
    for (std::uint64_t gone : {first, std::uint64_t{999}}) {
        auto [unknown, unknown_text] = call("plugin:updater|download_and_install",
                                            fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:9"}})", gone));
        EXPECT_FALSE(unknown) << gone;
        // The error is a JSON string, which is why the quotes belong to the expected text.
        EXPECT_EQ(unknown_text, R"("no update with this resource id")");
    }

    auto [ok, reply] = call("plugin:updater|download_and_install", fmt::format(R"({{"rid":{},"onEvent":"__CHANNEL__:9"}})", rid));
    ASSERT_TRUE(ok) << reply;
    EXPECT_EQ(reply, "null");
    std::lock_guard l(sent->mu);
    ASSERT_GE(sent->messages.size(), 3u);
    // The length is that of the compressed package, and the Progress chunks below add up to the
    // same number.
    EXPECT_EQ(sent->messages.front(), fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", package.size()));
    EXPECT_EQ(sent->messages.back(), R"({"event":"Finished"})");
    std::uint64_t total = 0;
    // Skips the Started message at index 0 and the Finished message at the end; everything between
    // them has to be Progress.
    for (std::size_t i = 1; i + 1 < sent->messages.size(); ++i) {
        auto m = std::get<json::Value>(json::parse(sent->messages[i]));
        EXPECT_EQ(m.find("event")->as_string(), "Progress");
        total += m.find("data")->find("chunkLength")->as_u64().value();
    }
    EXPECT_EQ(total, package.size());
    EXPECT_EQ(read_file(program), stand_in("0.2.0") + std::string(600 * 1024, '#'));
}

TEST(UpdaterChannelTest, ChannelArguments) {
    EXPECT_EQ(app::channel_id("__CHANNEL__:0"), 0u);
    // 4294967295 is the largest 32-bit id. The next number, in the list below, has to be refused
    // and not wrap round to 0.
    EXPECT_EQ(app::channel_id("__CHANNEL__:4294967295"), 4294967295u);
    for (std::string_view bad : {"__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:4294967296", "__CHANNEL__:1x", "1", "__channel__:1"})
        EXPECT_FALSE(app::channel_id(bad)) << bad;
}

}  // namespace
}  // namespace corv
