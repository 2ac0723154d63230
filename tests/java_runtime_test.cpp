// The Java runtime install against a loopback runtime service that serves a
// real JVM image, made once per run with the JDK's jlink.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/file_lock.hpp"
#include "core/fs/identity_record.hpp"
#include "core/fs/temp_name.hpp"
#include "core/java/builds.hpp"
#include "core/java/runtime.hpp"
#include "core/launch/process.hpp"
#include "core/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/test_seams.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_game.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/java_runtime_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/progress_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::java {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::TempDir;

constexpr std::string_view kComponent = test::kTestJavaComponent;
const UrlPolicy kLoopbackHttp{true};  // the fake serves plain http on loopback

using test::ImageFile;
using test::link_entry;
using Entries = test::RuntimeEntries;

// A case's abandoned transfers may still be reaching the server when the case
// has returned (their requests were sent, the server reads them later): waits
// until its log has stood still for a moment, so that the next case counts
// only its own requests.
void wait_until_still(const test::FakeServer& server) {
    auto seen = server.requests().size();
    int still = 0;
    ASSERT_TRUE(test::eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto now = server.requests().size();
        if (now != seen || server.in_flight() > 0) {
            seen = now;
            still = 0;
        }
        return ++still >= 50;
    }));
}

const test::JvmImage& image() { return test::jvm_image(); }

class JavaRuntimeTest : public ::testing::Test, protected test::JavaRuntimeService {
protected:
    Result<fs::path> install(std::string component = std::string(kComponent), HostPlatform platform = {},
                             UrlPolicy urls = kLoopbackHttp, const fs::path* root = nullptr) {
        return rt.block_on(ensure_java_runtime(request(std::move(component), std::move(platform), urls, root)));
    }
    JavaInstall request(std::string component = std::string(kComponent), HostPlatform platform = {},
                        UrlPolicy urls = kLoopbackHttp, const fs::path* root = nullptr) {
        // Made a data folder as a start of the launcher makes it.
        test::make_data_folder(root ? *root : data);
        JavaInstall in{std::move(component), root ? *root : data, std::move(platform), server.url("/index.json"),
                       network, progress, urls};
        in.verify = verify;
        in.game_runs = [this] { return game_running.load(); };
        return in;
    }
    // A first install of 17.0.15 into an empty data folder, on a fresh client.
    Result<fs::path> install_afresh() {
        fs::remove_all(data);
        network = *http_client();
        publish(image_entries(), "17.0.15");
        return install();
    }
    // A repair's check of the installed build.
    Result<fs::path> repair() {
        verify = true;
        auto r = install();
        verify = false;
        return r;
    }

    // The build the component's link names now.
    fs::path current() const { return fs::canonical(runtime_dir()); }
    // Every build of the component kept under "builds", and the temporary
    // folders of builds under way.
    std::vector<fs::path> builds() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(java_builds_dir(data)))
            if (e.is_directory()) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path runtime_dir() const { return java_runtime_dir(data, kComponent); }

    // The temporary folder of the build under way.
    std::optional<fs::path> under_way() const {
        std::error_code ec;
        for (auto it = fs::directory_iterator(java_builds_dir(data), ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (is_temporary(it->path().filename().native()) && it->is_directory()) return it->path();
        return std::nullopt;
    }
    // Whether the build under way holds each of `files` (path and size)
    // whole, in its place.
    bool under_way_holds(const std::map<std::string, std::size_t>& files) const {
        const auto folder = under_way();
        if (!folder) return false;
        for (const auto& [path, size] : files) {
            std::error_code ec;
            if (!fs::is_regular_file(*folder / path, ec) || fs::file_size(*folder / path, ec) != size) return false;
        }
        return true;
    }
    // The builds that have no marker.
    std::vector<fs::path> partial_builds() const {
        std::vector<fs::path> out;
        for (const auto& build : builds())
            if (!fs::exists(build / ".version")) out.push_back(build);
        return out;
    }

    std::vector<ProgressEvent> reports() { return progress_log.events(); }

    // A game's hold on the build `root`'s runtime names now, as a play takes
    // it before the game starts (the game keeps it for as long as it runs).
    std::optional<GameBuildHold> game_on(const fs::path& root) {
        auto held = hold_build_for_game(root, kComponent, java_runtime_dir(root, kComponent));
        EXPECT_TRUE(held && *held) << (held ? "nothing to hold" : held.error().message());
        if (!held || !*held) return std::nullopt;
        return std::move(**held);
    }

    Runtime rt;
    TempDir tmp;
    fs::path data = tmp / "data";
    Downloader network = *http_client();
    bool verify = false;
    std::atomic<bool> game_running{false};
    test::ProgressLog progress_log;
    ProgressSink progress = progress_log.sink();
};

const ImageFile& image_file(std::string_view path) {
    for (const auto& f : image().files)
        if (f.path == path) return f;
    throw std::runtime_error("the image has no " + std::string(path));
}

// The file with bytes appended past its end: a new build's, that still works.
ImageFile grown(const ImageFile& f) {
    ImageFile out = f;
    out.bytes += std::string(4096, '\0');
    out.sha1 = sha1_hex(out.bytes);
    return out;
}

// Mounts a fresh tmpfs at `at` (tests run as root), unmounted when dropped;
// `mounted` is false where the mount is refused.
class ScopedTmpfs {
public:
    ScopedTmpfs(const fs::path& at, unsigned long flags) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, "size=1g") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~ScopedTmpfs() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// `at` bound read-only onto itself (tests run as root), unmounted when
// dropped; `mounted` is false where the mount is refused.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const fs::path& at) : at_(at) {
        mounted_ = ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted_ && ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(at_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
    }
    ~ReadOnlyBind() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Held shut by a test while the code it holds up waits on it; opened at the
// latest when the test leaves its scope, before the thread it holds is
// joined, so that a failed check never leaves that thread waiting.
struct RemovalLatch {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    bool opened = false;
    void open() {
        if (!std::exchange(opened, true)) promise.set_value();
    }
    ~RemovalLatch() { open(); }
};

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(JavaRuntimeTest, ColdInstallRunsAndASecondInstallFetchesOnlyTheIndex) {
    auto entries = image_entries();
    entries["bin/./java"] = entries["bin/java"];  // one file, two spellings: fetched once
    publish(entries, "17.0.15");
    auto exe = install();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(server.count("/files/bin/java"), 1u);
    EXPECT_EQ(*exe, runtime_dir() / "bin" / "java");
    EXPECT_TRUE(test::java_runs(*exe));
    EXPECT_EQ(mode_of(*exe) & 0755, 0755u);
    EXPECT_EQ(test::read_file(runtime_dir() / ".version"), "17.0.15");
    EXPECT_TRUE(fs::is_regular_file(java_manifest_path(data, kComponent)));
    EXPECT_EQ(fs::read_symlink(runtime_dir() / "bin" / "java-alias"), "java");
    EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent), std::optional<fs::path>(*exe));

    auto seen = reports();
    ASSERT_GE(seen.size(), 2u);
    const auto n = image().files.size();
    EXPECT_EQ(seen.front().kind, ProgressEvent::Kind::Files);
    EXPECT_EQ(seen.front().done_files, 0u);
    EXPECT_EQ(seen.front().total_files, n);
    EXPECT_EQ(seen.back().done_files, n);
    EXPECT_EQ(seen.back().done_bytes, seen.back().total_bytes);

    auto before = server.requests().size();
    progress_log.clear();
    ASSERT_TRUE(install());
    EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
    EXPECT_TRUE(reports().empty());  // an installed runtime reports no files
}

TEST_F(JavaRuntimeTest, ARepairReplacesOnlyABuildFoundWrongAndNeverChangesOneInPlace) {
    publish(image_entries(), "17.0.15");
    ASSERT_TRUE(install());
    const fs::path first = current();
    EXPECT_TRUE(fs::is_symlink(runtime_dir()));
    EXPECT_EQ(first.parent_path(), fs::canonical(java_builds_dir(data)));

    // A stray file and a link to a folder that is not ours, beside the runtime.
    test::write_file(shared_java_dir(data) / "stray.txt", "x");
    fs::create_directories(tmp / "foreign");
    test::write_file(tmp / "foreign" / ".version", "keep");
    fs::create_directory_symlink(tmp / "foreign", shared_java_dir(data) / "elsewhere");

    // A whole build: every file judged by its digest, nothing fetched, and it
    // stays the current one.
    auto before = server.requests().size();
    ASSERT_TRUE(repair());
    EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
    EXPECT_EQ(current(), first);
    EXPECT_EQ(builds(), std::vector<fs::path>{first});

    // An executable that lost its permission is no installed runtime for a
    // play; a repair switches in a build where it runs, without fetching it,
    // and the old build goes once no game holds it, its file never changed.
    fs::permissions(first / "bin" / "java", fs::perms(0644));
    EXPECT_FALSE(installed_java(data, OsKind::Linux, kComponent));
    auto game = game_on(data);
    before = server.requests().size();
    ASSERT_TRUE(repair());
    EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
    const fs::path second = current();
    EXPECT_NE(second, first);
    EXPECT_EQ(mode_of(second / "bin" / "java"), 0755u);
    EXPECT_EQ(mode_of(first / "bin" / "java"), 0644u);
    EXPECT_TRUE(test::java_runs(runtime_dir() / "bin" / "java"));
    EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent), std::optional<fs::path>(runtime_dir() / "bin" / "java"));
    EXPECT_EQ(builds(), (std::vector<fs::path>{std::min(first, second), std::max(first, second)}));
    game.reset();
    ASSERT_TRUE(install());
    EXPECT_EQ(builds(), std::vector<fs::path>{second});

    // A link where the manifest lists a file: the file is fetched into the
    // new build, and the permission change never reaches what the link named.
    fs::copy_file(second / "bin" / "java", tmp / "foreign" / "java");
    fs::permissions(tmp / "foreign" / "java", fs::perms(0644));
    fs::remove(second / "bin" / "java");
    fs::create_symlink(tmp / "foreign" / "java", second / "bin" / "java");
    before = server.requests().size();
    ASSERT_TRUE(repair());
    EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/index.json", "/files/bin/java"}));
    EXPECT_FALSE(fs::is_symlink(runtime_dir() / "bin" / "java"));
    EXPECT_EQ(mode_of(runtime_dir() / "bin" / "java"), 0755u);
    EXPECT_EQ(mode_of(tmp / "foreign" / "java"), 0644u);

    // A newer manifest that changes a link: the new build has the new link.
    auto newer = image_entries();
    newer["bin/java-alias"] = link_entry("keytool");
    publish(newer, "17.0.16");
    before = server.requests().size();
    ASSERT_TRUE(install());
    EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/index.json", "/manifest-17.0.16.json"}));
    EXPECT_EQ(fs::read_symlink(runtime_dir() / "bin" / "java-alias"), "keytool");
    EXPECT_EQ(test::read_file(runtime_dir() / ".version"), "17.0.16");
    EXPECT_EQ(test::read_file(tmp / "foreign" / ".version"), "keep");
    EXPECT_TRUE(fs::exists(shared_java_dir(data) / "stray.txt"));
    EXPECT_EQ(builds(), std::vector<fs::path>{current()});
}

// The index names a new build in which one file, the executable, changed
// (bytes appended past its end, so it still runs). Whatever becomes of its
// install, a play at any moment finds one whole build: the old one until
// the switch, the new one after.
TEST_F(JavaRuntimeTest, ANewBuildIsSwitchedInWholeOrNotAtAll) {
    const ImageFile* java = nullptr;
    for (const auto& f : image().files)
        if (f.path == "bin/java") java = &f;
    ASSERT_NE(java, nullptr);
    ImageFile rebuilt = *java;
    rebuilt.bytes += std::string(4096, '\0');
    rebuilt.sha1 = sha1_hex(rebuilt.bytes);
    auto new_build = image_entries();
    new_build["bin/java"] = file_entry(rebuilt, {}, server.url("/files-new/bin/java"));

    struct Case {
        std::string name;
        std::function<Reply()> reply;  // for the changed file
        bool completes;
        bool cancelled = false;  // the pass stops while the file downloads (a quit)
    };
    std::vector<Case> cases = {
        {"one file of the new build answers 404", [] { return Reply::status_code(404); }, false},
        {"the pass stops while the last file downloads",
         [&] {
             Reply r = Reply::ok(rebuilt.bytes);
             r.stall_after = rebuilt.bytes.size() / 2;
             return r;
         },
         false, true},
        {"the pass completes", [&] { return Reply::ok(rebuilt.bytes); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(install_afresh());
        const fs::path old_build = current();
        const fs::path exe = runtime_dir() / "bin" / "java";

        server.on("GET", "/files-new/bin/java", c.reply());
        publish(new_build, "17.0.16");
        auto game = game_on(data);
        const auto before = server.requests().size();
        // The cases before asked for the file too.
        const auto file_asked = server.count("/files-new/bin/java");
        auto pass = std::async(std::launch::async, [this] { return install(); });
        if (c.cancelled) {
            ASSERT_TRUE(test::eventually([&] { return server.count("/files-new/bin/java") > file_asked; }));
            // A play meanwhile starts the installed build, whole.
            EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent), std::optional<fs::path>(exe));
            EXPECT_EQ(test::read_file(exe), java->bytes);
            EXPECT_TRUE(test::java_runs(exe));
            network.cancel.cancel();
        }
        auto r = pass.get();
        EXPECT_EQ(bool(r), c.completes) << (r ? "" : r.error().message());
        // Only the changed file was fetched, besides the index and manifest.
        auto asked = server.targets_since(before);
        for (const auto& t : asked)
            EXPECT_TRUE(t == "/index.json" || t == "/manifest-17.0.16.json" || t == "/files-new/bin/java") << t;
        EXPECT_EQ(test::part_files(data), std::vector<fs::path>{});

        if (!c.completes) {
            EXPECT_EQ(current(), old_build);
            EXPECT_EQ(test::read_file(runtime_dir() / ".version"), "17.0.15");
            EXPECT_EQ(test::read_file(exe), java->bytes);
            EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent), std::optional<fs::path>(exe));
            EXPECT_TRUE(test::java_runs(exe));
            // What the pass took and fetched stays for the next one, as a
            // partial build: no marker, never current.
            const auto kept = builds();
            ASSERT_EQ(kept.size(), 2u);
            const fs::path partial = kept[0] == old_build ? kept[1] : kept[0];
            EXPECT_FALSE(fs::exists(partial / ".version")) << partial;
            continue;
        }
        EXPECT_NE(current(), old_build);
        EXPECT_EQ(test::read_file(runtime_dir() / ".version"), "17.0.16");
        EXPECT_EQ(test::read_file(exe), rebuilt.bytes);
        EXPECT_EQ(mode_of(current() / "bin" / "java"), 0755u);
        EXPECT_TRUE(test::java_runs(exe));
        // The build a game runs on stays whole until the game lets go of it.
        EXPECT_EQ(builds(), (std::vector<fs::path>{std::min(old_build, current()), std::max(old_build, current())}));
        EXPECT_EQ(test::read_file(old_build / "bin" / "java"), java->bytes);
        EXPECT_EQ(test::read_file(old_build / ".version"), "17.0.15");
        game.reset();
        const auto again = server.requests().size();
        ASSERT_TRUE(install());
        EXPECT_EQ(server.targets_since(again), std::vector<std::string>{"/index.json"});
        EXPECT_EQ(builds(), std::vector<fs::path>{current()});
    }
}

// A build that fails or stops keeps what it took and fetched, and the next
// one fetches only what it lacked, judging every file it finds by its
// digest. The file that stops the pass is the last: it answers once every
// other one is in place.
TEST_F(JavaRuntimeTest, ABuildThatStopsKeepsWhatItFetchedForTheNext) {
    struct Case {
        std::string name;
        bool update;     // from an installed build, two of its files changed
        bool cancelled;  // the pass stops while the last file downloads (a quit); else that file answers 404
        int stops = 1;   // passes that stop, each taking what the one before kept
        bool renamed = false;  // the data folder is renamed (same disk) before the next pass
    };
    const std::vector<Case> cases = {
        {"a first install whose last file answers 404", false, false},
        {"a first install whose last file answers 404 twice", false, false, 2},
        {"a first install cancelled while its last file downloads", false, true},
        {"an update whose last file answers 404", true, false},
        {"an update whose last file answers 404, the data folder then renamed", true, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        network = *http_client();
        std::optional<fs::path> old_build;
        if (c.update) {
            publish(image_entries(), "17.0.15");
            ASSERT_TRUE(install());
            old_build = current();
        }
        const ImageFile java = c.update ? grown(image_file("bin/java")) : image_file("bin/java");
        const ImageFile last = c.update ? grown(image_file("release")) : image_file("release");
        auto entries = image_entries();
        entries[java.path] = file_entry(java, {}, server.url("/files-new/bin/java"));
        entries[last.path] = file_entry(last, {}, server.url("/last/release"));
        server.on("GET", "/files-new/bin/java", Reply::ok(java.bytes));
        const std::string version = c.update ? "17.0.16" : "17.0.15";
        publish(entries, version);
        std::map<std::string, std::size_t> others;
        for (const auto& f : image().files) others[f.path] = f.bytes.size();
        others[java.path] = java.bytes.size();
        others.erase(last.path);

        std::vector<fs::path> kept_before;
        for (int n = 0; n < c.stops; ++n) {
            network = *http_client();
            Reply stop = c.cancelled ? Reply::ok(last.bytes) : Reply::status_code(404);
            if (c.cancelled)
                stop.stall_after = last.bytes.size() / 2;
            else
                stop.hold = std::make_shared<test::Gate>();
            server.on("GET", "/last/release", stop);
            const auto asked = server.count("/last/release");
            auto pass = std::async(std::launch::async, [this] { return install(); });
            ASSERT_TRUE(test::eventually([&] { return server.count("/last/release") > asked && under_way_holds(others); }));
            if (c.cancelled)
                network.cancel.cancel();
            else
                stop.hold->open();
            auto stopped = pass.get();
            ASSERT_FALSE(stopped);
            EXPECT_EQ(stopped.error().kind(), c.cancelled ? CoreError::Kind::Cancelled : CoreError::Kind::HttpStatus);
            EXPECT_EQ(test::part_files(data), std::vector<fs::path>{});
            // Kept as a partial build, never current, in place of the one it
            // took its files from; an installed build stays.
            const auto partial = partial_builds();
            ASSERT_EQ(partial.size(), 1u);
            EXPECT_NE(partial, kept_before);
            kept_before = partial;
            EXPECT_EQ(test::read_file(partial[0] / java.path), java.bytes);
            if (old_build) {
                EXPECT_EQ(current(), *old_build);
                EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent),
                          std::optional<fs::path>(runtime_dir() / "bin" / "java"));
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_dir())));
            }
        }

        if (c.renamed) {
            // Its identity stays with it: what it kept is still its own.
            const fs::path moved = tmp / "data-renamed";
            fs::remove_all(moved);
            fs::rename(data, moved);
            data = moved;
            kept_before = partial_builds();
        }

        // A pass that cannot reach the runtime index keeps what was fetched.
        network = *http_client();
        server.on("GET", "/index.json", Reply::status_code(503));
        EXPECT_EQ(install().ok(), c.update);
        EXPECT_EQ(partial_builds(), kept_before);
        publish(entries, version);

        network = *http_client();
        server.on("GET", "/last/release", Reply::ok(last.bytes));
        const auto before = server.requests().size();
        auto resumed = install();
        ASSERT_TRUE(resumed) << resumed.error().message();
        EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/index.json", "/last/release"}));
        EXPECT_EQ(test::read_file(runtime_dir() / ".version"), version);
        EXPECT_EQ(test::read_file(runtime_dir() / java.path), java.bytes);
        EXPECT_EQ(test::read_file(runtime_dir() / last.path), last.bytes);
        EXPECT_TRUE(test::java_runs(*resumed));
        EXPECT_EQ(builds(), std::vector<fs::path>{current()});
    }
}

// Two jobs need one component at once (a mode's pass, another mode's play):
// one builds it while the other waits, then finds it installed. Every file
// is fetched once, and one build stands.
TEST_F(JavaRuntimeTest, TwoInstallsOfOneComponentAtOnceBuildItOnce) {
    const ImageFile* big = nullptr;
    for (const auto& f : image().files)
        if (!big || f.bytes.size() > big->bytes.size()) big = &f;
    Reply held = Reply::ok(big->bytes);
    held.hold = std::make_shared<test::Gate>();
    server.on("GET", "/files/" + big->path, held);
    publish(image_entries(), "17.0.15");

    auto first = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(test::eventually([&] { return server.count("/files/" + big->path) >= 1; }));
    auto second = std::async(std::launch::async, [this] { return install(); });
    held.hold->open();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*a, *b);
    EXPECT_TRUE(test::java_runs(*a));
    for (const auto& f : image().files) EXPECT_EQ(server.count("/files/" + f.path), 1u) << f.path;
    EXPECT_EQ(builds(), std::vector<fs::path>{current()});
}

// A runtime installed in place by an earlier version of the launcher: its
// folder is the current build until the first switch, which removes it. A
// game running on it has that folder's own path as its home, so the switch
// waits for the game's end: the new build is kept aside, whole, and a later
// pass switches it in, taking every file back by links. "builds" may be a
// link to another disk, where the folder cannot be moved.
TEST_F(JavaRuntimeTest, ARuntimeInstalledInPlaceIsSwitchedOutWholeOnceNoGameRuns) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "builds on another disk" : "builds in the data folder");
        fs::remove_all(data);
        std::optional<ScopedTmpfs> disk;
        if (elsewhere) {
            disk.emplace(tmp / "other-disk", 0);
            if (!disk->mounted()) GTEST_SKIP() << "no tmpfs to mount: " << disk->why();
            fs::create_directories(shared_java_dir(data));
            fs::create_directory_symlink(tmp / "other-disk", java_builds_dir(data));
        }
        publish(image_entries(), "17.0.15");
        ASSERT_TRUE(install());
        const fs::path build = current();
        fs::remove(runtime_dir());
        fs::copy(build, runtime_dir(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(build);
        ASSERT_TRUE(installed_java(data, OsKind::Linux, kComponent));
        const fs::path exe = runtime_dir() / "bin" / "java";

        auto newer = image_entries();
        newer["bin/java-alias"] = link_entry("keytool");
        publish(newer, "17.0.16");
        game_running = true;
        auto before = server.requests().size();
        auto waits = install();
        ASSERT_TRUE(waits) << waits.error().message();
        EXPECT_EQ(*waits, exe);
        EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/index.json", "/manifest-17.0.16.json"}));
        EXPECT_FALSE(fs::is_symlink(runtime_dir()));
        EXPECT_EQ(test::read_file(runtime_dir() / ".version"), "17.0.15");
        EXPECT_EQ(fs::read_symlink(runtime_dir() / "bin" / "java-alias"), "java");
        EXPECT_TRUE(test::java_runs(exe));
        EXPECT_EQ(partial_builds().size(), 1u);
        EXPECT_EQ(builds(), partial_builds());

        // A play from a "shared/java" that cannot be written starts its game
        // without the start lock, which cannot be made there (nor a switch).
        if (!elsewhere) {
            fs::remove(java_start_lock_path(data, kComponent));
            ReadOnlyBind read_only(shared_java_dir(data));
            if (read_only.mounted()) {
                auto starting = rt.block_on(hold_runtime_start(data, std::string(kComponent)));
                ASSERT_TRUE(starting) << starting.error().message();
                EXPECT_FALSE(starting->has_value());
            }
        }

        // A play starting a game on it keeps the switch off the same way,
        // from the moment its game shows; a repair that cannot put its
        // mended build in place says so.
        game_running = false;
        {
            auto starting = rt.block_on(hold_runtime_start(data, std::string(kComponent)));
            ASSERT_TRUE(starting && *starting);
            ASSERT_TRUE(install());
            EXPECT_FALSE(fs::is_symlink(runtime_dir()));
        }
        // So does a game that holds the folder (another data folder's, which
        // shares "shared/java", shows to no look of this one).
        {
            auto game = game_on(data);
            ASSERT_TRUE(install());
            EXPECT_FALSE(fs::is_symlink(runtime_dir()));
        }
        game_running = true;
        auto repaired = repair();
        ASSERT_FALSE(repaired);
        EXPECT_EQ(repaired.error().kind(), CoreError::Kind::Busy);
        EXPECT_EQ(repaired.error().busy_cause(), BusyCause::RuntimeInUse);
        EXPECT_FALSE(fs::is_symlink(runtime_dir()));
        EXPECT_EQ(partial_builds().size(), 1u);

        // The switch holds the starts around its exchange only: while the
        // folder switched out is removed (held up here), a play that waited
        // for the starts gets them, and a game starts on the new build.
        game_running = false;
        before = server.requests().size();
        std::mutex seen_mutex;
        std::optional<fs::path> switched_out;
        std::shared_future<void> removal;
        {
            ScopedTestSeams seams(TestSeams{.before_removing_switched_out = [&](const fs::path& temporary) -> Status {
                {
                    std::lock_guard lock(seen_mutex);
                    switched_out = temporary;
                }
                removal.wait();
                return {};
            }});
            std::future<Result<fs::path>> switching;
            RemovalLatch latch;
            removal = latch.future;
            switching = std::async(std::launch::async, [this] { return install(); });
            ASSERT_TRUE(test::eventually([&] {
                std::lock_guard lock(seen_mutex);
                return switched_out.has_value();
            }));
            EXPECT_TRUE(fs::exists(*switched_out / "link" / ".version")) << "not removed yet";
            EXPECT_TRUE(fs::is_symlink(runtime_dir()));
            auto starts = try_lock_file(java_start_lock_path(data, kComponent), LOCK_SH);
            ASSERT_TRUE(starts && *starts) << "the starts are let go before the removal";
            starts->reset();
            auto starting = rt.block_on(hold_runtime_start(data, std::string(kComponent)));
            ASSERT_TRUE(starting) << starting.error().message();
            {
                auto game = game_on(data);
                ASSERT_TRUE(game);
                EXPECT_TRUE(test::java_runs(game->folder() / "bin" / "java"));
            }
            latch.open();
            auto switched = switching.get();
            ASSERT_TRUE(switched) << switched.error().message();
        }
        EXPECT_FALSE(fs::exists(*switched_out));
        EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
        EXPECT_TRUE(fs::is_symlink(runtime_dir()));
        EXPECT_EQ(test::read_file(runtime_dir() / ".version"), "17.0.16");
        EXPECT_EQ(fs::read_symlink(runtime_dir() / "bin" / "java-alias"), "keytool");
        EXPECT_TRUE(test::java_runs(exe));
        ASSERT_EQ(builds().size(), 1u);
        EXPECT_EQ(builds()[0].filename(), current().filename());
        // Nothing is left of the folder installed in place.
        EXPECT_EQ(test::names_in(shared_java_dir(data)),
                  (std::vector<fs::path>{"builds", std::string(kComponent), "manifests"}));
    }
}

// A switch cut short (a kill) leaves its link's temporary folder in
// "shared/java": empty, or holding the folder installed in place that the
// link was exchanged with; or, where the file system cannot exchange,
// "<component>" missing beside the link's folder. A removal of an old build
// cut short leaves what it had not removed yet in a temporary of "builds",
// without its marker. The next install of the component settles them, by its
// quick path and offline too: the link takes its place when it names a
// complete build, and the rest goes, a folder installed in place only once no
// game runs.
TEST_F(JavaRuntimeTest, WhatAKilledSwitchLeftIsSettledByTheNextInstall) {
    enum class Left { ExchangedOut, LinkNotInPlace, HalfRemovedBuild };
    struct Case {
        std::string name;
        Left left;
        bool offline;
        bool game;
    };
    const std::vector<Case> cases = {
        {"the folder installed in place, exchanged out", Left::ExchangedOut, false, false},
        {"the folder installed in place, exchanged out; offline", Left::ExchangedOut, true, false},
        {"the folder installed in place, exchanged out; a game runs", Left::ExchangedOut, false, true},
        {"the link not yet in its place", Left::LinkNotInPlace, false, false},
        {"the link not yet in its place; offline", Left::LinkNotInPlace, true, false},
        {"an old build's removal, its marker gone", Left::HalfRemovedBuild, false, false},
        {"an old build's removal, its marker gone; offline", Left::HalfRemovedBuild, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        publish(image_entries(), "17.0.15");
        ASSERT_TRUE(install());
        const fs::path build = current();
        fs::path left = temporary_path_for(runtime_dir());
        std::optional<fs::path> empty;
        switch (c.left) {
            case Left::ExchangedOut:
            case Left::LinkNotInPlace:
                empty = temporary_path_for(runtime_dir());
                fs::create_directories(left);
                fs::create_directories(*empty);
                if (c.left == Left::LinkNotInPlace)
                    fs::rename(runtime_dir(), left / "link");
                else
                    fs::copy(build, left / "link", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                break;
            case Left::HalfRemovedBuild: {
                // What a removal renames an old build to before it removes it.
                const std::string old_name = fmt::format("{}.{}", kComponent, name_id_in(java_builds_dir(data)));
                left = temporary_path_for(java_builds_dir(data) / (old_name + ".removed"));
                fs::copy(build, left, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                fs::remove(left / ".version");
                fs::remove(left / "bin" / "java");
                break;
            }
        }
        if (c.offline) server.on("GET", "/index.json", Reply::status_code(503));
        game_running = c.game;

        const auto before = server.requests().size();
        auto exe = install();
        game_running = false;
        ASSERT_TRUE(exe) << exe.error().message();
        EXPECT_EQ(*exe, runtime_dir() / "bin" / "java");
        for (const auto& t : server.targets_since(before)) EXPECT_EQ(t, "/index.json");
        EXPECT_EQ(current(), build);
        EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent), std::optional<fs::path>(*exe));
        if (empty) {
            EXPECT_FALSE(fs::exists(*empty));
        }
        EXPECT_EQ(fs::exists(left), c.game) << "a folder a game may run on stays until no game runs";
        EXPECT_EQ(builds(), std::vector<fs::path>{build});
    }
}

// "shared/java/builds" linked by the player to another folder that two data
// folders share: each installs and updates through the link, takes the
// files the builds there have, and removes only the builds it made, its
// partial ones included.
TEST_F(JavaRuntimeTest, TwoDataFoldersShareABuildsFolderLinkedElsewhere) {
    const fs::path disk = tmp / "other-disk";
    fs::create_directories(disk);
    const fs::path a = data, b = tmp / "data-b";
    for (const auto& root : {a, b}) {
        fs::create_directories(shared_java_dir(root));
        fs::create_directory_symlink(disk, java_builds_dir(root));
    }
    const auto install_in = [&](const fs::path& root) {
        return install(std::string(kComponent), {}, kLoopbackHttp, &root);
    };
    const auto build_of = [](const fs::path& root) { return fs::canonical(java_runtime_dir(root, kComponent)); };
    const auto partial_on_disk = [&] {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(disk))
            if (e.is_directory() && !fs::exists(e.path() / ".version")) out.push_back(e.path());
        return out;
    };
    publish(image_entries(), "17.0.15");
    ASSERT_TRUE(install_in(a));
    auto before = server.requests().size();
    ASSERT_TRUE(install_in(b));
    EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/index.json", "/manifest-17.0.15.json"}))
        << "every file taken from the other data folder's build";
    const fs::path b_first = build_of(b);
    EXPECT_NE(b_first, build_of(a));

    // b's update stops at its one changed file, which stays unfetched; a's
    // switches in and removes a's old build, never b's builds.
    const ImageFile last = grown(image_file("release"));
    auto newer = image_entries();
    newer[last.path] = file_entry(last, {}, server.url("/last/release"));
    server.on("GET", "/last/release", Reply::status_code(404));
    publish(newer, "17.0.16");
    ASSERT_FALSE(install_in(b));
    const auto b_partial = partial_on_disk();
    ASSERT_EQ(b_partial.size(), 1u);
    const fs::path a_first = build_of(a);
    server.on("GET", "/last/release", Reply::ok(last.bytes));
    ASSERT_TRUE(install_in(a));
    EXPECT_FALSE(fs::exists(a_first));
    EXPECT_EQ(test::read_file(b_first / ".version"), "17.0.15");
    EXPECT_EQ(partial_on_disk(), b_partial);
    const fs::path b_exe = java_runtime_dir(b, kComponent) / "bin" / "java";
    EXPECT_EQ(installed_java(b, OsKind::Linux, kComponent), std::optional<fs::path>(b_exe));
    EXPECT_TRUE(test::java_runs(b_exe));

    // b's update resumes with nothing to fetch: its manifest is kept, every
    // file is in a build there.
    before = server.requests().size();
    ASSERT_TRUE(install_in(b));
    EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
    EXPECT_EQ(test::read_file(b_exe.parent_path().parent_path() / last.path), last.bytes);
    EXPECT_TRUE(test::java_runs(b_exe));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(disk))
        if (e.is_directory()) kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<fs::path>{std::min(build_of(a), build_of(b)), std::max(build_of(a), build_of(b))}));
}

// A data folder removes only the builds that are its own, wherever the
// builds folder lies: B links its builds folder to A's real one, and each,
// in either order, switches to an update and removes its own old build,
// never the other's; both then play offline on their own current build. B
// may be a copy of A (cp -a, its builds folder then linked to A's): the
// build its link names is A's, which B's update leaves to A, A's game
// running on it or not; A's update removes it as its own, and B's next
// update takes its files from A's new build.
TEST_F(JavaRuntimeTest, ADataFolderLinkedIntoAnotherRealBuildsFolderLosesNoBuild) {
    struct Case {
        std::string name;
        bool a_first;
        bool copy;  // B is a copy of A made after A's first install
    };
    const std::vector<Case> cases{
        {"A installs first", true, false},
        {"B installs first", false, false},
        {"B a copy of A; the copy updates first", false, true},
        {"B a copy of A; A updates first", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path a = tmp / fmt::format("a{}", n), b = tmp / fmt::format("b{}", n);
        ++n;
        fs::create_directories(java_builds_dir(a));
        const auto link_builds = [&] {
            fs::create_directories(shared_java_dir(b));
            fs::create_directory_symlink(java_builds_dir(a), java_builds_dir(b));
        };
        if (!c.copy) link_builds();
        const auto install_in = [&](const fs::path& root) {
            network = *http_client();
            return install(std::string(kComponent), {}, kLoopbackHttp, &root);
        };
        const auto build_of = [](const fs::path& root) {
            std::error_code ec;
            return fs::canonical(java_runtime_dir(root, kComponent), ec);
        };
        const auto plays_offline = [&](const fs::path& root) {
            server.on("GET", "/index.json", Reply::status_code(503));
            auto exe = install_in(root);
            return exe && test::java_runs(*exe);
        };

        publish(image_entries(), "17.0.15");
        const std::vector<fs::path> order = c.a_first ? std::vector{a, b} : std::vector{b, a};
        if (c.copy) {
            ASSERT_TRUE(install_in(a));
            ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", a.native(), b.native()).c_str()), 0);
            fs::remove_all(java_builds_dir(b));
            link_builds();
        } else {
            for (const auto& root : order) ASSERT_TRUE(install_in(root));
        }
        const fs::path a_old = build_of(a), b_old = build_of(b);
        ASSERT_EQ(a_old == b_old, c.copy);

        const ImageFile last = grown(image_file("release"));
        auto newer = image_entries();
        newer[last.path] = file_entry(last, {}, server.url("/last/release"));
        server.on("GET", "/last/release", Reply::ok(last.bytes));
        for (const auto& root : order) {
            publish(newer, "17.0.16");
            const fs::path other = root == a ? b : a;
            // While the copy updates, A's game runs on A's build, which the
            // copy's link names: it is A's, whatever the copy's games do.
            std::optional<test::Child> game;
            const fs::path game_dir = tmp / fmt::format("game-{}", n);
            if (c.copy && root == b) {
                fs::create_directories(game_dir);
                test::write_file(game_dir / "fake-game.properties", "until=" + (game_dir / "end").native() + "\n");
                test::ChildOptions options;
                options.cwd = game_dir;
                options.output = test::ChildOutput::null;
                game.emplace(test::Child::start((build_of(a) / "bin/java").native(),
                                                {"-cp", test::fake_game().jar.native(), test::fake_game().main_class},
                                                options));
                ASSERT_TRUE(game->started());
            }
            const fs::path own_old = root == a ? a_old : b_old;
            const bool stood = fs::exists(own_old);
            // A copy's link names its original's build until its own update.
            const bool its_own = !c.copy || root == a;
            const fs::path others_build = build_of(other);
            const bool others_is_its_own = c.copy && root == a && others_build == a_old;
            auto updated = install_in(root);
            ASSERT_TRUE(updated) << updated.error().message();
            EXPECT_EQ(fs::exists(own_old), stood && !its_own) << "its own old build goes, never another's";
            if (!others_is_its_own) {
                EXPECT_TRUE(fs::exists(others_build / ".version")) << "the other's current build stays";
                EXPECT_TRUE(plays_offline(other));
            }
            EXPECT_TRUE(plays_offline(root));
            if (game) {
                test::write_file(game_dir / "end", "");
                EXPECT_EQ(game->wait(std::chrono::seconds(60)).code, std::optional<int>(0)) << "A's game ran to its end";
            }
        }
        EXPECT_EQ(test::read_file(build_of(a) / ".version"), "17.0.16");
        EXPECT_EQ(test::read_file(build_of(b) / ".version"), "17.0.16");
        EXPECT_NE(build_of(a), build_of(b));
        EXPECT_TRUE(plays_offline(a));
        EXPECT_TRUE(plays_offline(b));
    }
}

// A data folder copied whole (a second profile, a backup put back) whose
// builds folder the player then links to the original's real one: the
// copy's link names the original's build. The original's update removes that
// build, unless a game of the copy holds it. The copy then plays offline on
// another whole build there that holds what its own manifest lists, or says
// plainly that it must connect once; online, it switches a build of its own
// in, taking every file from the builds there.
TEST_F(JavaRuntimeTest, ACopiedDataFolderLinkedIntoItsOriginalsBuildsPlaysOfflineAfterTheOriginalsUpdate) {
    struct Case {
        std::string name;
        bool sizes_change;  // the update changes a file's size (else only a link)
        bool copy_plays;    // a game of the copy runs on its build through the update
    };
    const std::vector<Case> cases{
        {"an update that changes a link", false, false},
        {"an update that changes a file's size", true, false},
        {"an update while the copy's game runs on the build", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path a = tmp / fmt::format("original-{}", n), b = tmp / fmt::format("copy-{}", n);
        ++n;
        const auto install_in = [&](const fs::path& root) {
            network = *http_client();
            return install(std::string(kComponent), {}, kLoopbackHttp, &root);
        };
        publish(image_entries(), "17.0.15");
        ASSERT_TRUE(install_in(a));
        ASSERT_EQ(test::run_child("/bin/cp", {"-a", a.string(), b.string()}, {}).code, 0);
        fs::remove_all(java_builds_dir(b));
        fs::create_directory_symlink(java_builds_dir(a), java_builds_dir(b));
        const fs::path named = fs::canonical(java_runtime_dir(a, kComponent));
        const fs::path b_link = fs::read_symlink(java_runtime_dir(b, kComponent));
        ASSERT_EQ(fs::canonical(java_runtime_dir(b, kComponent)), named);
        std::optional<GameBuildHold> game;
        if (c.copy_plays) game = game_on(b);

        auto newer = image_entries();
        if (c.sizes_change) {
            const ImageFile last = grown(image_file("release"));
            newer[last.path] = file_entry(last, {}, server.url("/last/release"));
            server.on("GET", "/last/release", Reply::ok(last.bytes));
        } else {
            newer["bin/java-alias"] = link_entry("keytool");
        }
        publish(newer, "17.0.16");
        ASSERT_TRUE(install_in(a));
        const fs::path a_new = fs::canonical(java_runtime_dir(a, kComponent));
        EXPECT_EQ(fs::exists(named), c.copy_plays) << "a build a game runs on stays, whoever started the game";

        // The copy offline.
        server.on("GET", "/index.json", Reply::status_code(503));
        const auto offline_from = server.requests().size();
        auto offline = install_in(b);
        EXPECT_EQ(server.targets_since(offline_from), std::vector<std::string>{"/index.json"});
        if (c.copy_plays) {
            ASSERT_TRUE(offline) << offline.error().message();
            EXPECT_EQ(fs::canonical(*offline).parent_path().parent_path(), named);
            EXPECT_EQ(installed_java(b, OsKind::Linux, kComponent), std::optional<fs::path>(*offline));
        } else if (!c.sizes_change) {
            ASSERT_TRUE(offline) << offline.error().message();
            EXPECT_TRUE(test::java_runs(*offline));
            EXPECT_EQ(fs::canonical(*offline).parent_path().parent_path(), a_new);
        } else {
            ASSERT_FALSE(offline);
            EXPECT_EQ(offline.error().kind(), CoreError::Kind::Unreachable);
            EXPECT_NE(offline.error().message().find(java_runtime_dir(b, kComponent).string()), std::string::npos)
                << offline.error().message();
            EXPECT_NE(offline.error().message().find("connect once"), std::string::npos) << offline.error().message();
        }
        EXPECT_EQ(fs::read_symlink(java_runtime_dir(b, kComponent)), b_link) << "nothing is changed offline";

        // The game's end lets the original's next install remove the build.
        publish(newer, "17.0.16");
        if (c.copy_plays) {
            game.reset();
            ASSERT_TRUE(install_in(a));
            EXPECT_FALSE(fs::exists(named));
        }
        const auto before = server.requests().size();
        auto online = install_in(b);
        ASSERT_TRUE(online) << online.error().message();
        EXPECT_EQ(server.targets_since(before), (std::vector<std::string>{"/index.json", "/manifest-17.0.16.json"}));
        EXPECT_TRUE(test::java_runs(*online));
        EXPECT_EQ(installed_java(b, OsKind::Linux, kComponent), std::optional<fs::path>(*online));
        EXPECT_EQ(fs::canonical(java_runtime_dir(a, kComponent)), a_new);
        EXPECT_EQ(test::read_file(a_new / ".version"), "17.0.16") << "the original's build stays";
    }
}

// A data folder whose disk gets another device number at every start (a
// btrfs subvolume, an encrypted or removable disk, a remount through another
// loop device) keeps its identity: each update removes its old build, its
// builds folder in place or linked to another disk.
TEST_F(JavaRuntimeTest, ADataFolderRenumberedAtEveryStartStillRemovesItsOldBuilds) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "builds linked to another disk" : "builds in place");
        const fs::path root = tmp / (linked ? "renumbered-linked" : "renumbered");
        fs::create_directories(shared_java_dir(root));
        if (linked) {
            fs::create_directories(tmp / "renumbered-disk");
            fs::create_directory_symlink(tmp / "renumbered-disk", java_builds_dir(root));
        }
        std::uint64_t mount = 0;
        const auto install_anew = [&] {
            ++mount;
            ScopedTestSeams seams(TestSeams{.device_seen = [mount](std::uint64_t device) { return device + mount * 7919; }});
            network = *http_client();
            return install(std::string(kComponent), {}, kLoopbackHttp, &root);
        };
        publish(image_entries(), "17.0.15");
        ASSERT_TRUE(install_anew());
        const std::string identity = data_folder_of(root)->identity.id;
        ImageFile last = image_file("release");
        for (const char* version : {"17.0.16", "17.0.17"}) {
            const fs::path old_build = fs::canonical(java_runtime_dir(root, kComponent));
            last = grown(last);
            auto newer = image_entries();
            newer[last.path] = file_entry(last, {}, server.url(fmt::format("/last/{}", version)));
            server.on("GET", fmt::format("/last/{}", version), Reply::ok(last.bytes));
            publish(newer, version);
            ASSERT_TRUE(install_anew());
            EXPECT_FALSE(fs::exists(old_build)) << version;
            std::vector<fs::path> builds;
            for (const auto& e : fs::directory_iterator(java_builds_dir(root)))
                if (e.is_directory()) builds.push_back(e.path());
            EXPECT_EQ(builds.size(), 1u) << version;
        }
        EXPECT_EQ(data_folder_of(root)->identity.id, identity) << "never renewed";
    }
}

// A build in this data folder's own real builds folder whose name carries
// no identity's mark (made by a release before marks, or before identities,
// whose mark was the start of a path's SHA-1) is its own: removed with the
// switch when no game runs, else by a later pass. A build made through
// another spelling of the data folder carries its mark. What a release
// before identities recorded beside the link (".retired"), or a folder
// planted in its place, is no part of the switch.
TEST_F(JavaRuntimeTest, TheBuildsThisDataFolderLinkNamedAreItsOwnHoweverTheyAreNamed) {
    enum class Name { Unmarked, PathMarked, ThroughLink };
    enum class Record { None, StaleFile, PlantedFolder };
    struct Case {
        std::string name;
        Name made;
        bool game;  // a game runs through the switch
        Record record = Record::None;
    };
    const std::vector<Case> cases{
        {"a build of a release before marks", Name::Unmarked, false},
        {"a build of a release before marks, a game running", Name::Unmarked, true},
        {"a build made through a link to the data folder", Name::ThroughLink, false},
        {"a build a release before identities marked with a path", Name::PathMarked, false},
        {"a build of a release before marks, its record left", Name::Unmarked, false, Record::StaleFile},
        {"a folder planted where that record lay", Name::ThroughLink, false, Record::PlantedFolder},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = tmp / fmt::format("spelt-{}", n++);
        const fs::path home_link = tmp / fmt::format("home-link-{}", n);
        fs::create_directories(root);
        fs::create_directory_symlink(root, home_link);
        const auto install_in = [&](const fs::path& spelling) {
            network = *http_client();
            return install(std::string(kComponent), {}, kLoopbackHttp, &spelling);
        };
        publish(image_entries(), "17.0.15");
        ASSERT_TRUE(install_in(c.made == Name::ThroughLink ? home_link : root));
        fs::path old_build = fs::canonical(java_runtime_dir(root, kComponent));
        if (c.made != Name::ThroughLink) {
            const std::string id = c.made == Name::Unmarked
                                       ? std::string(32, 'e')
                                       : sha1_hex(java_builds_dir(root).native()).substr(0, 8) + std::string(24, 'e');
            const fs::path renamed = old_build.parent_path() / (std::string(kComponent) + "." + id);
            fs::rename(old_build, renamed);
            fs::remove(java_runtime_dir(root, kComponent));
            fs::create_directory_symlink(fs::path("builds") / renamed.filename(), java_runtime_dir(root, kComponent));
            old_build = renamed;
            // As that release left it: no identity yet, taken at the next start.
            fs::remove(data_identity_path(root));
            test::make_data_folder(root);
        }
        const fs::path record = shared_java_dir(root) / (std::string(kComponent) + ".retired");
        if (c.record == Record::StaleFile) test::write_file(record, old_build.filename().native() + "\n");
        if (c.record == Record::PlantedFolder) fs::create_directories(record / "inside");

        const ImageFile last = grown(image_file("release"));
        auto newer = image_entries();
        newer[last.path] = file_entry(last, {}, server.url("/last/release"));
        server.on("GET", "/last/release", Reply::ok(last.bytes));
        publish(newer, "17.0.16");
        std::optional<GameBuildHold> game;
        if (c.game) game = game_on(root);
        ASSERT_TRUE(install_in(root));
        EXPECT_EQ(fs::exists(old_build), c.game) << "waits for the game's end";
        game.reset();
        ASSERT_TRUE(install_in(root));
        EXPECT_FALSE(fs::exists(old_build));
        if (c.record == Record::PlantedFolder) {
            EXPECT_TRUE(fs::exists(record / "inside")) << "not ours to remove";
        }
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(java_builds_dir(root)))
            if (e.is_directory()) left.push_back(e.path());
        EXPECT_EQ(left, std::vector<fs::path>{fs::canonical(java_runtime_dir(root, kComponent))});
    }
}

// "shared/java/<component>" spelt otherwise than a switch writes it: a link
// that leads to one of this data folder's whole builds however it is spelt
// is its runtime; any other, and one whose build was removed by hand or lost
// its marker, leaves the play offline on another whole build of the
// component, or fails naming the link when there is none, and an install
// online switches a build of its own in its place, taking the files the
// builds have. Nothing outside the data folder changes.
TEST_F(JavaRuntimeTest, TheRuntimeLinkCountsWhereverItIsSpeltWhenItLeadsToAnOwnBuild) {
    enum class Link {
        Absolute,
        ThroughLinkedDataFolder,
        Outside,
        OutsideNoOwnBuild,
        BuildRemovedByHand,
        BuildRemovedByHandNoOther,
        BuildWithoutMarker,
        CopiedFromOriginal,
    };
    struct Case {
        std::string name;
        Link link;
        bool counts = false;        // the link is the installed runtime
        bool stands_in = true;      // offline, another whole build stands in (else a plain message)
        bool fetches_files = false;  // online, files are fetched (else taken from the builds there)
    };
    const std::vector<Case> cases{
        {"an absolute link to the current build", Link::Absolute, true},
        {"a link through another path to the data folder", Link::ThroughLinkedDataFolder, true},
        {"a link to a copy moved outside", Link::Outside},
        {"a link to a copy moved outside, no build of its own", Link::OutsideNoOwnBuild, false, false, true},
        {"a build removed by hand, another whole one beside it", Link::BuildRemovedByHand},
        {"a build removed by hand, none beside it", Link::BuildRemovedByHandNoOther, false, false, true},
        {"a build whose marker was removed", Link::BuildWithoutMarker, false, false},
        // Its builds are copies that carry the original's mark: its own.
        {"a copied data folder whose absolute link leads to the original's build", Link::CopiedFromOriginal},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(install_afresh());
        const fs::path build = current();
        const fs::path foreign = tmp / fmt::format("foreign-{}", n++);
        const fs::path other = java_builds_dir(data) / fmt::format("{}.{}", kComponent, name_id_in(java_builds_dir(data)));
        fs::path target = fs::read_symlink(runtime_dir());
        fs::path stand_in = build;
        switch (c.link) {
            case Link::Absolute: target = build; break;
            case Link::ThroughLinkedDataFolder: {
                const fs::path spelling = tmp / fmt::format("data-link-{}", n);
                fs::create_directory_symlink(data, spelling);
                target = java_builds_dir(spelling) / build.filename();
                break;
            }
            case Link::Outside:
            case Link::OutsideNoOwnBuild:
                fs::copy(build, foreign, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                target = foreign;
                if (c.link == Link::OutsideNoOwnBuild) fs::remove_all(build);
                break;
            case Link::BuildRemovedByHand:
                fs::copy(build, other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                stand_in = fs::canonical(other);
                fs::remove_all(build);
                break;
            case Link::BuildRemovedByHandNoOther: fs::remove_all(build); break;
            case Link::BuildWithoutMarker: fs::remove(build / ".version"); break;
            case Link::CopiedFromOriginal:
                // The data folder so far is the original, its link made
                // absolute; the data folder is then its copy.
                fs::rename(data, foreign);
                target = java_builds_dir(foreign) / build.filename();
                fs::remove(java_runtime_dir(foreign, kComponent));
                fs::create_directory_symlink(target, java_runtime_dir(foreign, kComponent));
                ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", foreign.native(), data.native()).c_str()), 0);
                break;
        }
        fs::remove(runtime_dir());
        fs::create_directory_symlink(target, runtime_dir());
        EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent).has_value(), c.counts);
        // A play that found the runtime before its link changed holds no
        // build through it: it is told to play again.
        if (!c.counts) {
            auto held = hold_build_for_game(data, kComponent, runtime_dir());
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().busy_cause(), BusyCause::RuntimeChanged) << held.error().debug();
        }

        // Offline: the server answers nothing but the index's failure.
        server.on("GET", "/index.json", Reply::status_code(503));
        network = *http_client();
        const auto offline_from = server.requests().size();
        auto offline = install();
        EXPECT_EQ(server.targets_since(offline_from), std::vector<std::string>{"/index.json"});
        if (!c.counts && !c.stands_in) {
            ASSERT_FALSE(offline);
            EXPECT_EQ(offline.error().kind(), CoreError::Kind::Unreachable);
            EXPECT_NE(offline.error().message().find(runtime_dir().string()), std::string::npos) << offline.error().message();
            EXPECT_NE(offline.error().message().find(target.string()), std::string::npos) << offline.error().message();
            EXPECT_NE(offline.error().message().find("connect once"), std::string::npos) << offline.error().message();
        } else {
            ASSERT_TRUE(offline) << offline.error().message();
            EXPECT_TRUE(test::java_runs(*offline));
            if (!c.counts) {
                EXPECT_EQ(fs::canonical(*offline).parent_path().parent_path(), stand_in);
            }
        }
        EXPECT_EQ(fs::read_symlink(runtime_dir()), target) << "nothing is changed offline";

        // Online: a link that counts stays; another is replaced by one to a
        // build of the data folder's own, with nothing fetched but the index
        // where the builds there have every file.
        publish(image_entries(), "17.0.15");
        network = *http_client();
        const auto before = server.requests().size();
        auto exe = install();
        ASSERT_TRUE(exe) << exe.error().message();
        if (!c.fetches_files) {
            EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
        }
        EXPECT_EQ(current().parent_path(), fs::canonical(java_builds_dir(data)));
        if (c.counts) {
            EXPECT_EQ(fs::read_symlink(runtime_dir()), target);
        }
        EXPECT_TRUE(test::java_runs(*exe));
        EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent), std::optional<fs::path>(*exe));
        if (c.link == Link::Outside || c.link == Link::OutsideNoOwnBuild) {
            EXPECT_EQ(test::read_file(foreign / ".version"), "17.0.15");
        }
        if (c.link == Link::CopiedFromOriginal) {
            EXPECT_EQ(test::read_file(target / ".version"), "17.0.15");
        }
        EXPECT_EQ(builds(), std::vector<fs::path>{current()});
    }
}

// A data folder on a disk mounted noexec: the runtime is installed once and
// found installed at the next play, whose start says why it cannot run.
TEST_F(JavaRuntimeTest, OnANoexecDataFolderTheRuntimeIsInstalledOnceAndItsStartSaysWhy) {
    ScopedTmpfs mount(data, MS_NOEXEC);
    if (!mount.mounted()) GTEST_SKIP() << "no tmpfs to mount: " << mount.why();
    publish(image_entries(), "17.0.15");
    auto exe = install();
    ASSERT_TRUE(exe) << exe.error().message();
    const auto before = server.requests().size();
    ASSERT_TRUE(install());
    EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
    EXPECT_EQ(installed_java(data, OsKind::Linux, kComponent), std::optional<fs::path>(*exe));

    auto started = spawn_game(launch::LaunchCommand{*exe, {"-version"}, tmp.path(), {}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              fmt::format("launch error: cannot start {}: its file system is mounted noexec, where no program may run",
                          exe->string()));
}

TEST_F(JavaRuntimeTest, AnUnreachableIndexFallsBackOnlyToAnInstalledRuntime) {
    publish(image_entries(), "17.0.15");
    ASSERT_TRUE(install());
    server.on("GET", "/index.json", Reply::status_code(503));

    // A blank marker still counts here, though not for the play fast path.
    test::write_file(runtime_dir() / ".version", " \n");
    test::LogCapture logs;
    auto exe = install();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(logs.matching("JRE index unreachable, using the installed runtime").size(), 1u);
    EXPECT_FALSE(installed_java(data, OsKind::Linux, kComponent));

    // A link whose build has no marker is no runtime: with no other whole
    // build, the failure names the link and the index's failure.
    fs::remove(runtime_dir() / ".version");
    auto failed = install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Unreachable);
    EXPECT_NE(failed.error().message().find(runtime_dir().string()), std::string::npos) << failed.error().message();
    EXPECT_NE(failed.error().message().find("HTTP 503"), std::string::npos) << failed.error().message();

    // No runtime at all: the index's own failure.
    fs::remove(runtime_dir());
    auto none = install();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), CoreError::Kind::HttpStatus);
}

TEST_F(JavaRuntimeTest, NoRuntimeForThePlatformOrComponentIsJavaUnavailable) {
    publish(image_entries(), "17.0.15");
    auto arm = install(std::string(kComponent), HostPlatform{OsKind::Linux, "arm64"});
    ASSERT_FALSE(arm);
    EXPECT_EQ(arm.error().kind(), CoreError::Kind::JavaUnavailable);
    EXPECT_TRUE(server.requests().empty());  // decided before any request

    auto missing = install("jre-legacy");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "java runtime 'jre-legacy' is not available for this platform");
}

TEST_F(JavaRuntimeTest, CancellingMidBatchEndsCancelledWithNoPartialFile) {
    const ImageFile* big = nullptr;
    for (const auto& f : image().files)
        if (!big || f.bytes.size() > big->bytes.size()) big = &f;
    Reply held = Reply::ok(big->bytes);
    held.stall_after = big->bytes.size() / 2;  // half the body, then silence
    server.on("GET", "/files/" + big->path, held);
    publish(image_entries(), "17.0.15");

    auto result = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(test::eventually([&] { return server.count("/files/" + big->path) >= 1; }));
    network.cancel.cancel();
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Cancelled);
    EXPECT_EQ(test::part_files(tmp.path()), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(runtime_dir() / big->path));
    EXPECT_FALSE(fs::exists(runtime_dir() / ".version"));
}

// Hostile metadata: each case in a fresh data folder of its own, which must
// be all that the case's folder holds afterwards.
TEST_F(JavaRuntimeTest, HostileMetadataIsRefusedAndWritesNothingOutside) {
    const ImageFile& small = image().files.front();
    struct Case {
        std::string name;
        std::function<void(Entries&)> edit;
        CoreError::Kind expected;
        std::string component = std::string(kComponent);
        UrlPolicy urls = kLoopbackHttp;
        bool before_downloads = true;  // refused before any file is fetched
        bool http_manifest_refused = false;
    };
    const ImageFile* java = nullptr;
    for (const auto& f : image().files)
        if (f.path == "bin/java") java = &f;
    ASSERT_NE(java, nullptr);
    std::vector<Case> cases = {
        {"one file named twice with different contents",
         [&](Entries& e) { e["bin/./java"] = file_entry(*java, small.sha1); }, CoreError::Kind::InvalidData},
        {"file path climbs out", [&](Entries& e) { e["../../../../escape"] = file_entry(small); },
         CoreError::Kind::InvalidData},
        {"absolute file path", [&](Entries& e) { e[(tmp / "escape").string()] = file_entry(small); },
         CoreError::Kind::InvalidData},
        {"component climbs out", [](Entries&) {}, CoreError::Kind::InvalidData, "../../../escape"},
        {"component with a slash", [](Entries&) {}, CoreError::Kind::InvalidData, "a/b"},
        {"link points out", [](Entries& e) { e["bin/out"] = link_entry("../../../../../escape"); },
         CoreError::Kind::InvalidData},
        {"absolute link", [&](Entries& e) { e["bin/out"] = link_entry((tmp / "escape").string()); },
         CoreError::Kind::InvalidData},
        {"link out through an earlier link",
         [](Entries& e) {
             e["a-up"] = link_entry(".");
             e["b-escape"] = link_entry("a-up/..");
         },
         CoreError::Kind::InvalidData, std::string(kComponent), kLoopbackHttp, false},
        {"link out through a later link",
         [](Entries& e) {
             e["a-escape"] = link_entry("z-up/..");
             e["z-up"] = link_entry(".");
         },
         CoreError::Kind::InvalidData, std::string(kComponent), kLoopbackHttp, false},
        {"bad hash", [&](Entries& e) { e[small.path] = file_entry(small, std::string(40, 'a')); },
         CoreError::Kind::Integrity, std::string(kComponent), kLoopbackHttp, false},
        {"file over plain http elsewhere",
         [&](Entries& e) { e[small.path] = file_entry(small, {}, std::string("http://example.invalid/x")); },
         CoreError::Kind::InvalidData},
        {"manifest over http when only https is allowed", [](Entries&) {}, CoreError::Kind::InvalidData,
         std::string(kComponent), UrlPolicy{}, true, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto root = test::case_data_dir(tmp, i);
        const auto folder = root.parent_path();
        auto entries = image_entries();
        c.edit(entries);
        publish(entries, "17.0.15", c.component);
        wait_until_still(server);
        auto before = server.requests().size();

        JavaInstall in{c.component, root, HostPlatform{}, server.url("/index.json"), network, progress, c.urls};
        auto r = rt.block_on(ensure_java_runtime(std::move(in)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.expected) << r.error().message();
        EXPECT_EQ(test::names_in(folder), std::vector<fs::path>{"data"});
        EXPECT_FALSE(fs::exists(tmp / "escape"));
        EXPECT_EQ(test::part_files(folder), std::vector<fs::path>{});
        if (is_plain_name(c.component)) {
            EXPECT_FALSE(fs::exists(java_runtime_dir(root, c.component) / ".version"));
        }
        if (c.http_manifest_refused) {
            EXPECT_EQ(server.targets_since(before), std::vector<std::string>{"/index.json"});
        }
        if (c.before_downloads) {
            for (const auto& t : server.targets_since(before)) EXPECT_FALSE(t.starts_with("/files/")) << t;
        }
        // Links refused at the end are gone, not left pointing out.
        for (const char* name : {"b-escape", "a-escape"})
            EXPECT_FALSE(fs::is_symlink(java_runtime_dir(root, kComponent) / name)) << name;
    }
}

TEST(JavaRuntimePaths, ManifestPathsStayInsideTheRuntime) {
    EXPECT_TRUE(runtime_path("/r", "bin/../java"));
    for (const char* bad : {"../java", "/etc/passwd", ""}) {
        auto r = runtime_path("/r", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("invalid data: runtime manifest names a path outside the runtime: {}", bad));
    }
}

TEST(JavaRuntimePaths, ComponentNamesAndPlatformKeys) {
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3),
                                                            "tab\there", "del\x7f"})
        EXPECT_FALSE(is_plain_name(bad)) << debug_quoted(bad);
    for (std::string good : {"java-runtime-gamma", "jre-legacy", "...", "a.b"}) EXPECT_TRUE(is_plain_name(good));

    EXPECT_EQ(java_platform_key({OsKind::Linux, "x86_64"}), "linux");
    EXPECT_EQ(java_platform_key({OsKind::Linux, "x86"}), "linux-i386");
    EXPECT_EQ(java_platform_key({OsKind::Windows, "arm64"}), "windows-arm64");
    EXPECT_EQ(java_platform_key({OsKind::Mac, "arm64"}), "mac-os-arm64");
    EXPECT_EQ(java_platform_key({OsKind::Linux, "arm64"}), std::nullopt);
    EXPECT_EQ(java_platform_key({OsKind::Mac, "x86"}), std::nullopt);
    EXPECT_EQ(java_executable("/r", OsKind::Mac), fs::path("/r/jre.bundle/Contents/Home/bin/java"));
}

TEST(JavaRuntimeRecords, ManifestEntriesReadByTheirTag) {
    auto ok = json::from_text<RuntimeManifest>(
        R"({"files":{"d":{"type":"directory","x":1},"f":["file",[["1",2,"https://h/f"]],true],"l":{"target":"d","type":"link"}}})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->files.at("d").type, RuntimeFile::Type::Directory);
    EXPECT_EQ(ok->files.at("f").downloads.raw.url, "https://h/f");
    EXPECT_TRUE(ok->files.at("f").executable);
    EXPECT_EQ(ok->files.at("l").target, "d");

    for (const char* bad : {
             R"({"files":{"a":{"type":"socket"}}})",
             R"({"files":{"a":{"type":"link","type":"link","target":"b"}}})",
             R"({"files":{"a":{"type":"link","target":"b","target":"c"}}})",
             R"({"files":{"a":{"type":"file","downloads":{}}}})",
             R"({"files":{"a":{"target":"b"}}})",
         }) {
        SCOPED_TRACE(bad);
        auto r = json::from_text<RuntimeManifest>(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidData);
    }
}

}  // namespace
}  // namespace corv::java
