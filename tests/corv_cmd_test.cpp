// corv-cmd run as a real process against loopback fakes, and the launcher's
// own switches for them: taken by the test-hooks build, absent from the
// program players run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/java/runtime.hpp"
#include "core/json/json.hpp"
#include "core/mods/sync.hpp"
#include "core/paths.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/java_runtime_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_mirror.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using test::ChildExit;
using test::TempDir;

const std::string kCorvCmd = (corv::test::binary_dir() / "tools/corv-cmd/corv-cmd").string();
const std::string kLauncher = (corv::test::binary_dir() / "app/corv-launcher").string();
const std::string kLauncherProbe = (corv::test::binary_dir() / "tests/corv_launcher_probe").string();

// One mode, "essai", read from a file instead of the signed catalogue.
const std::string kModesFile = (corv::test::test_data() / "modes/one-mode.json").string();

json::Value parse_json(const std::string& text) {
    auto parsed = json::parse(text);
    if (auto* v = std::get_if<json::Value>(&parsed)) return *v;
    ADD_FAILURE() << "not JSON: " << text;
    return {};
}

std::string string_at(const json::Value& v, std::string_view key) {
    const json::Value* field = v.find(key);
    return field && field->is_string() ? field->as_string() : std::string("<missing>");
}

std::uint64_t number_at(const json::Value& v, std::string_view key) {
    const json::Value* field = v.find(key);
    auto n = field && field->is_number() ? field->as_u64() : std::nullopt;
    if (!n) ADD_FAILURE() << "no count " << key;
    return n.value_or(0);
}

// The mode "essai" (Minecraft 1.21.4) as every server of its install answers
// it: the version mirror (with its stand-in runtime, and a client jar of
// `client_bytes`) and the network's pack on a Modrinth fake, its one mod jar
// and the loader's profile.
struct EssaiMirror {
    static constexpr const char* kJarPath = "/data/AANobbMI/versions/v1/a.jar";
    static constexpr const char* kMinecraft = "1.21.4";

    EssaiMirror(const fs::path& scratch, std::string mod_jar, std::size_t client_bytes) : jar(std::move(mod_jar)) {
        version.listed_id = kMinecraft;
        version.client = test::blob(std::string(client_bytes, 'c'));
        test::publish_version(server, version);
        publish_pack(scratch, "1", "mods/a.jar", kJarPath, jar);
        serve_profile("[]");
    }

    // Version `number` of the network's pack as the latest release, its one
    // file `mod_path` the jar `bytes` served at `jar_target`.
    void publish_pack(const fs::path& scratch, const std::string& number, const std::string& mod_path,
                      const std::string& jar_target, const std::string& bytes) {
        server.on("GET", jar_target, test::Reply::ok(bytes));
        StreamDigest sha512(StreamDigest::Kind::Sha512);
        sha512.update(bytes);
        const std::string index = fmt::format(
            R"({{"name":"Pack","versionId":"{}","dependencies":{{"fabric-loader":"0.16.9"}},"files":[{{"path":"{}",)"
            R"("hashes":{{"sha1":"{}","sha512":"{}"}},"downloads":["{}"]}}]}})",
            number, mod_path, sha1_hex(bytes), sha512.finish_hex(), server.url(jar_target));
        const fs::path mrpack = scratch / ("pack-" + number + ".mrpack");
        test::write_zip(mrpack, {{"modrinth.index.json", index}});
        const std::string pack = test::read_file(mrpack);
        const std::string pack_target = "/pack-" + number + ".mrpack";
        server.on("GET", pack_target, test::Reply::ok(pack));
        versions = test::Reply::ok(fmt::format(
            R"([{{"id":"pv{}","project_id":"p","name":"n","version_number":"{}.0","version_type":"release",)"
            R"("files":[{{"url":"{}","filename":"p.mrpack","hashes":{{"sha1":"{}","sha512":"x"}},"size":{},"primary":true}}]}}])",
            number, number, server.url(pack_target), sha1_hex(pack), pack.size()));
        server.on("GET", versions_target(), versions);
    }

    // The loader's profile with these libraries (a JSON array).
    void serve_profile(const std::string& libraries) {
        server.on("GET", "/meta/v2/versions/loader/1.21.4/0.16.9/profile/json",
                  test::Reply::ok(R"({"id":"fabric-loader-0.16.9-1.21.4","inheritsFrom":"1.21.4","mainClass":"M","libraries":)" +
                                  libraries + "}"));
    }

    static std::string versions_target() {
        return fmt::format("/v2/project/{}/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.4%22%5D",
                           mods::pack_project_id());
    }
    std::string endpoints_json() const {
        return fmt::format(R"({{"versionManifest":"{}","assetObjects":"{}","javaRuntimeIndex":"{}","modrinthApi":"{}","fabricMeta":"{}"}})",
                           server.url(test::kMirrorManifest), server.url(test::kMirrorObjects),
                           server.url(test::kMirrorJavaIndex), server.url("/v2"), server.url("/meta"));
    }

    test::FakeServer server;
    test::VersionMirror version;
    const std::string jar;
    test::Reply versions;  // the pack's version list
};

// The endpoints of a version mirror `publish_version` serves on `server`.
std::string version_endpoints(const test::FakeServer& server) {
    return fmt::format(R"({{"versionManifest":"{}","assetObjects":"{}","javaRuntimeIndex":"{}"}})",
                       server.url(test::kMirrorManifest), server.url(test::kMirrorObjects),
                       server.url(test::kMirrorJavaIndex));
}

// Every file under `root` whose name ends in ".part".
std::vector<std::string> part_files(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().ends_with(".part")) found.push_back(it->path().lexically_relative(root).string());
    return found;
}

// The folders under the runtimes' builds folder: builds, and temporary ones.
std::vector<fs::path> runtime_builds(const fs::path& data) {
    std::vector<fs::path> builds;
    for (const auto& e : fs::directory_iterator(java_builds_dir(data)))
        if (e.is_directory()) builds.push_back(e.path());
    return builds;
}

// A new build of the service's runtime in which only the executable changed
// (bytes appended past its end, so that it still runs), served at
// "/files-new/bin/java": that file and the build's entries.
std::pair<test::ImageFile, test::RuntimeEntries> rebuilt_java(const test::JavaRuntimeService& service) {
    test::ImageFile rebuilt;
    for (const auto& f : test::jvm_image().files)
        if (f.path == "bin/java") rebuilt = f;
    rebuilt.bytes += std::string(4096, '\0');
    rebuilt.sha1 = sha1_hex(rebuilt.bytes);
    auto entries = service.image_entries();
    entries["bin/java"] = service.file_entry(rebuilt, {}, service.server.url("/files-new/bin/java"));
    return {std::move(rebuilt), std::move(entries)};
}

// Publishes the service's runtime as "17.0.<15 + round>": a build in which
// only the executable changed, `round` times 4096 bytes appended, served at
// "/files-<round>/bin/java"; gives that file.
test::ImageFile publish_rebuilt(test::JavaRuntimeService& service, int round) {
    test::ImageFile rebuilt;
    for (const auto& f : test::jvm_image().files)
        if (f.path == "bin/java") rebuilt = f;
    rebuilt.bytes += std::string(4096 * static_cast<std::size_t>(round), '\0');
    rebuilt.sha1 = sha1_hex(rebuilt.bytes);
    const std::string target = fmt::format("/files-{}/bin/java", round);
    auto entries = service.image_entries();
    entries["bin/java"] = service.file_entry(rebuilt, {}, service.server.url(target));
    service.server.on("GET", target, test::Reply::ok(rebuilt.bytes));
    service.publish(entries, fmt::format("17.0.{}", 15 + round));
    return rebuilt;
}

class CorvCmd : public ::testing::Test {
protected:
    // The tool with a private home, so nothing outside the temporary folder is touched.
    ChildExit corv_cmd(std::vector<std::string> args) {
        return test::run_child(kCorvCmd, args, env());
    }
    // `--data DIR` and, when written, `--endpoints FILE` and `--modes FILE`, then `rest`.
    ChildExit run(const std::vector<std::string>& rest) { return corv_cmd(with_files(rest)); }
    // The endpoints file naming `service`'s runtime index, and nothing else.
    void point_at(const test::JavaRuntimeService& service) {
        test::write_file(endpoints, fmt::format(R"({{"javaRuntimeIndex":"{}"}})", service.index_url()));
    }
    // `service` publishing the stand-in runtime as 17.0.15, the endpoints naming it.
    void serve_runtime(test::JavaRuntimeService& service) {
        service.publish(service.image_entries(), "17.0.15");
        point_at(service);
    }
    // `install-java` of the test component into the data folder `root`.
    ChildExit install_java_in(const fs::path& root) {
        return corv_cmd({"--data", root.string(), "--endpoints", endpoints.string(), "install-java",
                         std::string(test::kTestJavaComponent)});
    }
    // The build the test component's link in `root` names.
    static fs::path current_build(const fs::path& root) {
        return fs::canonical(java_runtime_dir(root, test::kTestJavaComponent));
    }
    std::vector<std::string> with_files(const std::vector<std::string>& rest) const {
        std::vector<std::string> args{"--data", data.string()};
        if (fs::exists(endpoints)) args.insert(args.end(), {"--endpoints", endpoints.string()});
        if (fs::exists(modes)) args.insert(args.end(), {"--modes", modes.string()});
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }
    std::vector<std::string> env() const {
        // The sanitizers' build keeps freed blocks aside (256 MiB by default)
        // before reuse: a peak measured from outside would count them as held.
        return {"HOME=" + (tmp / "home").string(), "XDG_DATA_HOME=" + (tmp / "share").string(), "PATH=/usr/bin:/bin",
                "ASAN_OPTIONS=quarantine_size_mb=8"};
    }
    // `run` under strace, which writes the calls `traced` names (its
    // "trace=" list) to `trace`, each with the paths of its descriptors.
    ChildExit run_traced(const fs::path& trace, const std::string& traced, const std::vector<std::string>& rest) {
        std::vector<std::string> args{"-f", "-qq", "-y", "-e", "trace=" + traced, "-o", trace.string(), kCorvCmd};
        for (auto& arg : with_files(rest)) args.push_back(std::move(arg));
        // The leak check stops the world through ptrace, which a traced process cannot.
        return test::run_child(kStrace, args,
                               {"HOME=" + (tmp / "home").string(), "XDG_DATA_HOME=" + (tmp / "share").string(),
                                "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"});
    }
    // The calls a trace holds, in the order they started. A call another
    // thread interrupted is split over two lines of its thread ("... <unfinished
    // ...>", then "<... call resumed>..."): it is joined back whole, in the
    // place where it started.
    static std::vector<std::string> traced_calls(const fs::path& trace) {
        std::vector<std::string> calls;
        std::map<std::string, std::size_t> unfinished;  // thread -> its call's place
        std::istringstream lines(test::read_file(trace));
        static constexpr std::string_view kCut = " <unfinished ...>";
        for (std::string line; std::getline(lines, line);) {
            const std::string thread = line.substr(0, line.find(' '));
            if (const auto resumed = line.find(" resumed>"); resumed != std::string::npos) {
                const auto it = unfinished.find(thread);
                if (it == unfinished.end()) continue;
                calls[it->second] += line.substr(resumed + std::string_view(" resumed>").size());
                unfinished.erase(it);
            } else if (line.ends_with(kCut)) {
                line.resize(line.size() - kCut.size());
                unfinished[thread] = calls.size();
                calls.push_back(std::move(line));
            } else {
                calls.push_back(std::move(line));
            }
        }
        return calls;
    }
    static constexpr const char* kStrace = "/usr/bin/strace";

    TempDir tmp{"corv-cmd"};
    fs::path data = tmp / "data";
    fs::path endpoints = tmp / "endpoints.json";
    fs::path modes = tmp / "modes.json";
};

TEST_F(CorvCmd, InstallJavaFromALoopbackRuntimeServiceThenFindsItInstalled) {
    test::JavaRuntimeService service;
    // Every file and the manifest are plain http on loopback, inside the documents too.
    serve_runtime(service);

    auto cold = run({"install-java", std::string(test::kTestJavaComponent)});
    ASSERT_EQ(cold.code, 0) << cold.err;
    auto result = parse_json(cold.out);
    const fs::path exe = java_runtime_dir(data, test::kTestJavaComponent) / "bin" / "java";
    EXPECT_EQ(string_at(result, "component"), test::kTestJavaComponent);
    EXPECT_EQ(string_at(result, "executable"), exe.string());
    EXPECT_TRUE(test::java_runs(exe));
    // Progress on standard error: the stage, then the batch up to its last file.
    const auto files = test::jvm_image().files.size();
    EXPECT_NE(cold.err.find(R"(corv://progress {"kind":"stage","stage":"java","background":false})"), std::string::npos)
        << cold.err;
    EXPECT_NE(cold.err.find(fmt::format(R"("done_files":{0},"total_files":{0})", files)), std::string::npos) << cold.err;

    const auto before = service.server.requests().size();
    auto warm = run({"install-java", std::string(test::kTestJavaComponent)});
    ASSERT_EQ(warm.code, 0) << warm.err;
    EXPECT_EQ(warm.out, cold.out);
    ASSERT_EQ(service.server.requests().size(), before + 1);
    EXPECT_EQ(service.server.requests().back().target, "/index.json");
}

// An update of the runtime killed while its one changed file downloads (a
// launcher that quits or crashes during its pass at start) leaves the
// installed build whole and in use; the next pass sweeps what the killed one
// left and switches the new build in.
TEST_F(CorvCmd, ARuntimeUpdateKilledMidwayLeavesTheInstalledBuildWhole) {
    test::JavaRuntimeService service;
    serve_runtime(service);
    const std::string component(test::kTestJavaComponent);
    ASSERT_EQ(run({"install-java", component}).code, 0);
    const fs::path exe = java_runtime_dir(data, component) / "bin" / "java";
    const std::string old_bytes = test::read_file(exe);

    // The new build: the executable with bytes appended past its end.
    auto [rebuilt, entries] = rebuilt_java(service);
    test::Reply held = test::Reply::ok(rebuilt.bytes);
    held.stall_after = rebuilt.bytes.size() / 2;
    service.server.on("GET", "/files-new/bin/java", held);
    service.publish(entries, "17.0.16");

    std::vector<std::string> args{"--data", data.string(), "--endpoints", endpoints.string(), "install-java", component};
    test::ChildOptions options;
    options.env = env();
    options.output = test::ChildOutput::null;
    auto pass = test::Child::start(kCorvCmd, args, options);
    ASSERT_TRUE(test::eventually([&] { return service.server.count("/files-new/bin/java") >= 1; }));
    pass.signal(SIGKILL);
    EXPECT_EQ(pass.wait(std::chrono::seconds(30)).signal, SIGKILL);

    EXPECT_EQ(java::installed_java(data, OsKind::Linux, component), std::optional<fs::path>(exe));
    EXPECT_EQ(test::read_file(java_runtime_dir(data, component) / ".version"), "17.0.15");
    EXPECT_EQ(test::read_file(exe), old_bytes);
    EXPECT_TRUE(test::java_runs(exe));

    service.server.on("GET", "/files-new/bin/java", test::Reply::ok(rebuilt.bytes));
    auto next = run({"install-java", component});
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(test::read_file(exe), rebuilt.bytes);
    EXPECT_EQ(test::read_file(java_runtime_dir(data, component) / ".version"), "17.0.16");
    EXPECT_TRUE(test::java_runs(exe));
    // Nothing of the killed pass, nor the old build (no game runs), is left.
    EXPECT_EQ(part_files(data), std::vector<std::string>{});
    EXPECT_EQ(runtime_builds(data), std::vector<fs::path>{fs::canonical(java_runtime_dir(data, component))});
}

// Data folder B links its runtime builds folder into A's real one, and A is
// reached both through a home folder that is a link and by its real path.
// In either order of their installs and updates, each removes only its own
// old build, whatever spelling made it, and both play offline afterwards,
// the runtime service stopped. B may be a copy of A (cp -a after A's first
// install, its builds folder then linked to A's): its link names A's build,
// which its update leaves to A; A's update removes it as its own.
TEST_F(CorvCmd, ADataFolderLinkedIntoAnotherRealBuildsFolderKeepsItsBuildsNetworkUpOrDown) {
    const std::string component(test::kTestJavaComponent);
    struct Case {
        std::string name;
        bool a_first;
        bool copy;
    };
    const std::vector<Case> cases{
        {"A first", true, false},
        {"B first", false, false},
        {"B a copy of A; A updates first", true, true},
        {"B a copy of A; the copy updates first", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool a_first = c.a_first;
        ++n;
        const fs::path home = tmp / fmt::format("home-{}", n), home_link = tmp / fmt::format("home-link-{}", n);
        const fs::path a_real = home / "data", a_linked = home_link / "data", b = tmp / fmt::format("b-{}", n);
        fs::create_directories(java_builds_dir(a_real));
        fs::create_directory_symlink(home, home_link);
        const auto link_builds = [&] {
            fs::create_directories(shared_java_dir(b));
            fs::create_directory_symlink(java_builds_dir(a_real), java_builds_dir(b));
        };
        if (!c.copy) link_builds();
        auto service = std::make_optional<test::JavaRuntimeService>();
        serve_runtime(*service);

        // A's first install through the link, its update by its real path.
        const std::vector<fs::path> first = a_first ? std::vector{a_linked, b} : std::vector{b, a_linked};
        if (c.copy) {
            ASSERT_EQ(install_java_in(a_linked).code, 0);
            ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", a_real.native(), b.native()).c_str()), 0);
            fs::remove_all(java_builds_dir(b));
            link_builds();
        } else {
            for (const auto& root : first) ASSERT_EQ(install_java_in(root).code, 0);
        }
        const fs::path a_old = current_build(a_real), b_old = current_build(b);
        ASSERT_EQ(a_old == b_old, c.copy);
        auto [rebuilt, entries] = rebuilt_java(*service);
        service->server.on("GET", "/files-new/bin/java", test::Reply::ok(rebuilt.bytes));
        service->publish(entries, "17.0.16");
        const std::vector<fs::path> second = a_first ? std::vector{a_real, b} : std::vector{b, a_real};
        for (const auto& root : second) {
            const fs::path other = root == b ? a_real : b;
            std::error_code ec;
            const fs::path others_current = fs::canonical(java_runtime_dir(other, component), ec);
            const fs::path own_old = root == b ? b_old : a_old;
            // A copy's link names its original's build until its own update.
            const bool its_own = !c.copy || root == a_real;
            const bool stood = fs::exists(own_old);
            auto updated = install_java_in(root);
            ASSERT_EQ(updated.code, 0) << updated.err;
            EXPECT_EQ(fs::exists(own_old), stood && !its_own) << "its own old build goes, never another's";
            if (!(c.copy && root == a_real && others_current == a_old)) {
                EXPECT_TRUE(fs::exists(others_current / ".version")) << "the other's current build stays";
            }
        }
        auto kept = runtime_builds(a_real);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, (std::vector<fs::path>{std::min(current_build(a_real), current_build(b)),
                                               std::max(current_build(a_real), current_build(b))}));

        service.reset();
        for (const auto& root : {a_linked, a_real, b}) {
            auto offline = install_java_in(root);
            ASSERT_EQ(offline.code, 0) << offline.err;
            const fs::path exe = java_runtime_dir(root, component) / "bin" / "java";
            EXPECT_EQ(test::read_file(exe), rebuilt.bytes);
            EXPECT_TRUE(test::java_runs(exe));
        }
    }
}

// An ext4 file system on a loop device, mounted again through another loop
// device: the same folders, another device number, as a reboot gives a
// btrfs subvolume or a renumbered disk. Tests run as root; where loop
// devices cannot be had, the case is skipped.
class RemountedDisk {
public:
    RemountedDisk(const fs::path& image, fs::path at) : image_(image), at_(std::move(at)) {
        fs::create_directories(at_);
        if (test::run_child("/usr/bin/truncate", {"-s", "64M", image.string()}, {}).code != 0 ||
            test::run_child("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}, {}).code != 0) {
            why_ = "no ext4 image";
            return;
        }
        mount();
    }
    ~RemountedDisk() {
        unmount();
        for (const auto& device : devices_) test::run_child("/usr/sbin/losetup", {"-d", device}, {});
    }
    RemountedDisk(const RemountedDisk&) = delete;
    RemountedDisk& operator=(const RemountedDisk&) = delete;

    // Unmounted, then mounted through a loop device of its own; the devices
    // before stay attached, so that the new one has another number.
    void remount() {
        unmount();
        mount();
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    void mount() {
        auto attached = test::run_child("/usr/sbin/losetup", {"--find", "--show", image_.string()}, {});
        std::string device = attached.out.substr(0, attached.out.find('\n'));
        if (attached.code != 0 || device.empty()) {
            why_ = "no loop device: " + attached.err;
            return;
        }
        devices_.push_back(device);
        auto mounted = test::run_child("/usr/bin/mount", {device, at_.string()}, {});
        mounted_ = mounted.code == 0;
        if (!mounted_) why_ = "mount refused: " + mounted.err;
    }
    void unmount() {
        if (mounted_) test::run_child("/usr/bin/umount", {at_.string()}, {});
        mounted_ = false;
    }

    fs::path image_, at_;
    std::vector<std::string> devices_;
    bool mounted_ = false;
    std::string why_;
};

// A data folder on a disk that gets another device number at every start
// keeps its identity: its runtime update removes its old build, its builds
// folder in place or linked to another disk, and it plays offline.
TEST_F(CorvCmd, ADataFolderOnADiskRenumberedAtEveryStartRemovesItsOldBuilds) {
    const std::string component(test::kTestJavaComponent);
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "builds linked to another disk" : "builds in place");
        const fs::path mnt = tmp / (linked ? "mnt-linked" : "mnt");
        RemountedDisk disk(tmp / (linked ? "disk-linked.img" : "disk.img"), mnt);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const fs::path data = mnt / "data", elsewhere = tmp / "builds-elsewhere";
        if (linked) {
            fs::create_directories(shared_java_dir(data));
            fs::create_directories(elsewhere);
            fs::create_directory_symlink(elsewhere, java_builds_dir(data));
        }
        auto service = std::make_optional<test::JavaRuntimeService>();
        serve_runtime(*service);
        ASSERT_EQ(install_java_in(data).code, 0);
        const std::string identity = string_at(parse_json(test::read_file(data_identity_path(data))), "id");
        struct stat before {};
        ASSERT_EQ(::stat(data.c_str(), &before), 0);
        for (int round = 1; round <= 2; ++round) {
            disk.remount();
            ASSERT_TRUE(disk.mounted()) << disk.why();
            struct stat now {};
            ASSERT_EQ(::stat(data.c_str(), &now), 0);
            ASSERT_NE(now.st_dev, before.st_dev) << "the same device number again";
            const fs::path old_build = current_build(data);
            publish_rebuilt(*service, round);
            auto updated = install_java_in(data);
            ASSERT_EQ(updated.code, 0) << updated.err;
            EXPECT_FALSE(fs::exists(old_build)) << "round " << round;
            EXPECT_EQ(runtime_builds(data).size(), 1u) << "round " << round;
            EXPECT_EQ(string_at(parse_json(test::read_file(data_identity_path(data))), "id"), identity);
        }
        service.reset();
        disk.remount();
        auto offline = install_java_in(data);
        ASSERT_EQ(offline.code, 0) << offline.err;
        EXPECT_TRUE(test::java_runs(java_runtime_dir(data, component) / "bin" / "java"));
    }
}

// A data folder keeps every build it makes after another that shares its
// builds folder took its identity: an original linking its builds folder
// into its copy's real one, and two copies of one data folder, one's builds
// folder linked into the other's real one. In either order of their
// updates, twice, neither removes a build the other made; both then play
// offline, the runtime service stopped.
TEST_F(CorvCmd, CopiesAndTheirOriginalSharingOneBuildsFolderKeepWhatEachMakesNetworkUpOrDown) {
    const std::string component(test::kTestJavaComponent);
    enum class Layout { OriginalIntoCopy, TwoCopies };
    struct Case {
        std::string name;
        Layout layout;
        bool linking_first;
    };
    const std::vector<Case> cases{
        {"the original linked into its copy's folder updates first", Layout::OriginalIntoCopy, true},
        {"the copy updates first, the original linked into its folder", Layout::OriginalIntoCopy, false},
        {"two copies, the linking one updates first", Layout::TwoCopies, true},
        {"two copies, the owner of the real folder updates first", Layout::TwoCopies, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path original = tmp / fmt::format("original-{}", ++n);
        auto service = std::make_optional<test::JavaRuntimeService>();
        serve_runtime(*service);
        const auto copy_of = [&](const std::string& name) {
            const fs::path copy = tmp / fmt::format("{}-{}", name, n);
            EXPECT_EQ(test::run_child("/bin/cp", {"-a", original.string(), copy.string()}, {}).code, 0);
            EXPECT_EQ(install_java_in(copy).code, 0) << "its first start";
            return copy;
        };
        ASSERT_EQ(install_java_in(original).code, 0);
        const fs::path owner = copy_of("owner");
        const fs::path linking = c.layout == Layout::OriginalIntoCopy ? original : copy_of("linking");
        fs::remove_all(java_builds_dir(linking));
        fs::create_directory_symlink(java_builds_dir(owner), java_builds_dir(linking));

        const std::vector<fs::path> order = c.linking_first ? std::vector{linking, owner} : std::vector{owner, linking};
        std::map<fs::path, std::vector<fs::path>> made;  // the builds each made since
        test::ImageFile rebuilt;
        for (int round = 1; round <= 2; ++round) {
            rebuilt = publish_rebuilt(*service, round);
            for (const auto& root : order) {
                auto updated = install_java_in(root);
                ASSERT_EQ(updated.code, 0) << updated.err;
                made[root].push_back(current_build(root));
                const fs::path other = root == owner ? linking : owner;
                if (!made[other].empty()) {
                    EXPECT_TRUE(fs::exists(made[other].back() / ".version"))
                        << root << "'s update, round " << round << ": the other's current build stays";
                }
            }
        }
        // Each removed its own old build.
        for (const auto& root : {owner, linking}) EXPECT_FALSE(fs::exists(made[root].front())) << root;
        auto kept = runtime_builds(owner);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, (std::vector<fs::path>{std::min(current_build(owner), current_build(linking)),
                                               std::max(current_build(owner), current_build(linking))}));

        service.reset();
        for (const auto& root : {owner, linking}) {
            auto offline = install_java_in(root);
            ASSERT_EQ(offline.code, 0) << offline.err;
            const fs::path exe = java_runtime_dir(root, component) / "bin" / "java";
            EXPECT_EQ(test::read_file(exe), rebuilt.bytes);
            EXPECT_TRUE(test::java_runs(exe));
        }
    }
}

// Data folder B is a copy of A (cp -a) whose runtime builds folder the player
// linked to A's real one: B's link names A's build. A's update (a new build
// whose one change is a link) removes that build; B, the runtime service
// stopped, plays on A's new build, which holds what B's manifest lists. A
// build removed by hand leaves B, offline, with a plain message naming its
// link; online, B switches a build of its own in.
TEST_F(CorvCmd, ACopiedDataFolderLinkedIntoItsOriginalsBuildsPlaysOfflineAfterTheOriginalsUpdate) {
    const std::string component(test::kTestJavaComponent);
    const fs::path a = tmp / "a", b = tmp / "b";
    auto service = std::make_optional<test::JavaRuntimeService>();
    serve_runtime(*service);
    ASSERT_EQ(install_java_in(a).code, 0);
    ASSERT_EQ(test::run_child("/bin/cp", {"-a", a.string(), b.string()}, {}).code, 0);
    fs::remove_all(java_builds_dir(b));
    fs::create_directory_symlink(java_builds_dir(a), java_builds_dir(b));
    const fs::path named = fs::canonical(java_runtime_dir(b, component));

    auto newer = service->image_entries();
    newer["bin/java-alias"] = test::link_entry("keytool");
    service->publish(newer, "17.0.16");
    auto updated = install_java_in(a);
    ASSERT_EQ(updated.code, 0) << updated.err;
    const fs::path a_new = fs::canonical(java_runtime_dir(a, component));
    EXPECT_FALSE(fs::exists(named)) << "the original's old build goes";

    service.reset();
    auto offline = install_java_in(b);
    ASSERT_EQ(offline.code, 0) << offline.err;
    const fs::path exe = a_new / "bin" / "java";
    EXPECT_EQ(fs::canonical(string_at(parse_json(offline.out), "executable")), fs::canonical(exe));
    EXPECT_TRUE(test::java_runs(exe));

    // The build removed by hand: offline, a plain message naming the link.
    fs::remove_all(a_new);
    auto refused = install_java_in(b);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(string_at(parse_json(refused.out), "code"), "network");
    const std::string message = string_at(parse_json(refused.out), "message");
    EXPECT_NE(message.find(java_runtime_dir(b, component).string()), std::string::npos) << message;
    EXPECT_NE(message.find("connect once"), std::string::npos) << message;

    // Online, B switches a build of its own in.
    service.emplace();
    newer = service->image_entries();
    newer["bin/java-alias"] = test::link_entry("keytool");
    service->publish(newer, "17.0.16");
    point_at(*service);
    auto online = install_java_in(b);
    ASSERT_EQ(online.code, 0) << online.err;
    EXPECT_TRUE(test::java_runs(java_runtime_dir(b, component) / "bin" / "java"));
    EXPECT_EQ(java::installed_java(b, OsKind::Linux, component),
              std::optional<fs::path>(java_runtime_dir(b, component) / "bin" / "java"));
}

// A first install of the runtime killed while its last file downloads keeps
// what it fetched: the next run takes up the killed build and fetches only
// the file it lacked.
TEST_F(CorvCmd, AFirstRuntimeInstallKilledMidwayIsTakenUpByTheNext) {
    test::JavaRuntimeService service;
    const std::string component(test::kTestJavaComponent);
    const auto& files = test::jvm_image().files;
    const auto last = std::find_if(files.begin(), files.end(), [](const test::ImageFile& f) { return f.path == "release"; });
    ASSERT_NE(last, files.end());
    auto entries = service.image_entries();
    entries[last->path] = service.file_entry(*last, {}, service.server.url("/last/release"));
    test::Reply held = test::Reply::ok(last->bytes);
    held.stall_after = last->bytes.size() / 2;
    service.server.on("GET", "/last/release", held);
    service.publish(entries, "17.0.15");
    point_at(service);
    // Every other file whole in the build under way.
    const auto others_in_place = [&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(java_builds_dir(data), ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            if (!is_temporary(it->path().filename().native())) continue;
            return std::all_of(files.begin(), files.end(), [&](const test::ImageFile& f) {
                std::error_code missing;
                return f.path == last->path || (fs::is_regular_file(it->path() / f.path, missing) &&
                                                fs::file_size(it->path() / f.path, missing) == f.bytes.size());
            });
        }
        return false;
    };

    std::vector<std::string> args{"--data", data.string(), "--endpoints", endpoints.string(), "install-java", component};
    test::ChildOptions options;
    options.env = env();
    options.output = test::ChildOutput::null;
    auto pass = test::Child::start(kCorvCmd, args, options);
    ASSERT_TRUE(test::eventually([&] { return service.server.count("/last/release") >= 1 && others_in_place(); }));
    pass.signal(SIGKILL);
    EXPECT_EQ(pass.wait(std::chrono::seconds(30)).signal, SIGKILL);
    EXPECT_FALSE(java::installed_java(data, OsKind::Linux, component));

    service.server.on("GET", "/last/release", test::Reply::ok(last->bytes));
    const auto before = service.server.requests().size();
    auto next = run({"install-java", component});
    ASSERT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(service.server.targets_since(before), (std::vector<std::string>{"/index.json", "/last/release"}));
    const fs::path exe = java_runtime_dir(data, component) / "bin" / "java";
    EXPECT_TRUE(test::java_runs(exe));
    EXPECT_EQ(part_files(data), std::vector<std::string>{});
    EXPECT_EQ(runtime_builds(data), std::vector<fs::path>{fs::canonical(java_runtime_dir(data, component))});
}

// A runtime update flushes the bytes it wrote (its one changed file,
// fetched) before the marker that vouches for its build, and not those its
// other files share with the installed build, whose marker vouched for
// them: each flush of a file forces a commit of the file system's journal.
TEST_F(CorvCmd, ARuntimeUpdateFlushesOnlyTheBytesItWrote) {
    if (!fs::exists(kStrace)) GTEST_SKIP() << "no strace to see the calls with";
    test::JavaRuntimeService service;
    serve_runtime(service);
    const std::string component(test::kTestJavaComponent);
    ASSERT_EQ(run({"install-java", component}).code, 0);
    auto [rebuilt, entries] = rebuilt_java(service);
    service.server.on("GET", "/files-new/bin/java", test::Reply::ok(rebuilt.bytes));
    service.publish(entries, "17.0.16");

    const fs::path trace = tmp / "calls.trace";
    const ChildExit updated =
        run_traced(trace, "fsync,fdatasync,renameat,renameat2,rename", {"install-java", component});
    if (updated.code != 0 && updated.err.find("ptrace") != std::string::npos) GTEST_SKIP() << updated.err;
    ASSERT_EQ(updated.code, 0) << updated.out << updated.err;
    EXPECT_EQ(test::read_file(java_runtime_dir(data, component) / ".version"), "17.0.16");

    const std::vector<std::string> calls = traced_calls(trace);
    const auto first = [&](const std::function<bool(const std::string&)>& is) {
        return static_cast<std::size_t>(std::find_if(calls.begin(), calls.end(), is) - calls.begin());
    };
    const auto flush_of = [&](const std::string& file) {
        return first([&](const std::string& call) {
            return (call.find("fsync(") != std::string::npos || call.find("fdatasync(") != std::string::npos) &&
                   call.find("/" + file + ">") != std::string::npos;
        });
    };
    const std::size_t marker =
        first([](const std::string& call) { return call.find("renameat") != std::string::npos && call.find("\".version\")") != std::string::npos; });
    ASSERT_LT(marker, calls.size());
    EXPECT_LT(flush_of("bin/java"), marker) << "the file it fetched";
    for (const std::string shared : {"lib/modules", "lib/server/libjvm.so", "bin/keytool"})
        EXPECT_EQ(flush_of(shared), calls.size()) << shared << " is shared with the installed build";
}

TEST_F(CorvCmd, AFailedInstallExitsOneWithItsCodeAndMessage) {
    test::JavaRuntimeService service;
    // Plain http is for loopback only, in the documents as in the endpoints.
    service.publish(service.image_entries(), "17.0.15", std::string(test::kTestJavaComponent),
                    "http://example.invalid/manifest.json");
    point_at(service);
    auto refused = run({"install-java", std::string(test::kTestJavaComponent)});
    EXPECT_EQ(refused.code, 1);
    auto error = parse_json(refused.out);
    EXPECT_EQ(string_at(error, "code"), "invalid_data");
    EXPECT_NE(string_at(error, "message").find("http://example.invalid/manifest.json"), std::string::npos);
    EXPECT_NE(refused.err.find("corv-cmd: invalid_data: "), std::string::npos) << refused.err;

    // A component the index does not list.
    auto missing = run({"install-java", "jre-legacy"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(string_at(parse_json(missing.out), "code"), "java");
    EXPECT_FALSE(fs::exists(java_runtime_dir(data, "jre-legacy")));
}

TEST_F(CorvCmd, InstallVersionCountsWhatItCheckedAndFetched) {
    test::FakeServer server;
    test::VersionMirror mirror;
    test::publish_version(server, mirror);
    test::write_file(endpoints, version_endpoints(server));
    // The files of the batches: the runtime's one file, the client, the two
    // libraries for this platform (one listed twice) with the logging
    // configuration, and three distinct asset objects.
    const auto& objects = mirror.objects;
    const std::vector<const test::Blob*> files{&mirror.java_exe,
                                               &mirror.client,
                                               &mirror.libraries[0].jar,
                                               &mirror.libraries[1].jar,
                                               &mirror.log_config,
                                               &objects.at("minecraft/lang/en_us.json"),
                                               &objects.at("minecraft/sounds/click.ogg"),
                                               &objects.at("icons/icon.png")};
    std::uint64_t bytes = 0;
    for (const auto* f : files) bytes += f->bytes.size();
    struct Counts {
        std::uint64_t checked, downloaded, bytes;
    };
    auto install = [&](const char* run, Counts expected) {
        SCOPED_TRACE(run);
        auto r = this->run({"install-version", "1.21.1"});
        ASSERT_EQ(r.code, 0) << r.err;
        auto result = parse_json(r.out);
        EXPECT_EQ(string_at(result, "version"), "1.21.1");
        EXPECT_EQ(number_at(result, "filesChecked"), expected.checked) << r.out;
        EXPECT_EQ(number_at(result, "filesDownloaded"), expected.downloaded) << r.out;
        EXPECT_EQ(number_at(result, "bytesDownloaded"), expected.bytes) << r.out;
        EXPECT_NE(r.err.find(R"(corv://progress {"kind":"stage","stage":"assets","background":false})"), std::string::npos)
            << r.err;
    };

    install("cold", {files.size(), files.size(), bytes});
    EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.1")), mirror.client.bytes);
    // Warm: the markers vouch for the runtime and the assets, so only the
    // client and the libraries are checked, and nothing is fetched.
    install("warm", {4, 0, 0});
    // Markers lost (a kill before their write): every file is checked again,
    // none fetched; a lost object is fetched alone.
    const fs::path asset_marker =
        *asset_objects_marker_path(data, sha1_hex(test::read_file(asset_indexes_dir(data) / "17.json")));
    ASSERT_TRUE(fs::remove(asset_marker));
    ASSERT_TRUE(fs::remove(java_runtime_dir(data, mirror.component) / ".version"));
    install("markers lost", {files.size(), 0, 0});
    const test::Blob& icon = objects.at("icons/icon.png");
    fs::remove(asset_objects_dir(data) / icon.sha1.substr(0, 2) / icon.sha1);
    ASSERT_TRUE(fs::remove(asset_marker));
    install("one object lost", {files.size() - 1, 1, icon.bytes.size()});

    auto unknown = run({"install-version", "1.20.6"});
    EXPECT_EQ(unknown.code, 1);
    auto error = parse_json(unknown.out);
    EXPECT_EQ(string_at(error, "code"), "unknown_version");
    EXPECT_EQ(string_at(error, "message"), "unknown Minecraft version: 1.20.6");
}

// A version re-published under its id, installed through the player's links
// to another disk: what cannot be had leaves the version as it was, which
// installs offline with no request; what can be had is switched in whole,
// and the new client jar fetched by the failed run is not fetched again.
TEST_F(CorvCmd, ARepublishedVersionSwitchesWholeThroughLinkedFoldersNetworkUpOrDown) {
    const fs::path disk = tmp / "other-disk";
    for (const char* store : {"versions", "assets/indexes"}) {
        fs::create_directories(disk / store);
        fs::create_directories((data / "shared" / store).parent_path());
        fs::create_directory_symlink(disk / store, data / "shared" / store);
    }
    test::FakeServer server;
    test::VersionMirror mirror;
    test::publish_version(server, mirror);
    const std::string online = version_endpoints(server);
    // A loopback port that was free a moment ago and has no listener now.
    const std::string closed = [] {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }();
    const std::string offline = fmt::format(R"({{"versionManifest":"{0}/m.json","assetObjects":"{0}/o","javaRuntimeIndex":"{0}/j.json"}})",
                                            closed);
    test::write_file(endpoints, online);
    ASSERT_EQ(run({"install-version", "1.21.1"}).code, 0);
    const std::string old_document = test::read_file(disk / "versions/1.21.1/1.21.1.json");

    test::VersionMirror republished = mirror;
    republished.client = test::blob(std::string(3000, 'r'));
    republished.libraries.push_back({"com.example:gone:1.0.0", "com/example/gone/1.0.0/libgone-1.0.0.jar", test::blob("gone")});
    republished.objects["minecraft/lang/fr_fr.json"] = test::blob(R"({"c":"d"})");
    test::publish_version(server, republished);
    server.on("GET", "/lib/4", test::Reply::status_code(404));
    auto failed = run({"install-version", "1.21.1"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(string_at(parse_json(failed.out), "code"), "not_found");
    EXPECT_EQ(test::read_file(disk / "versions/1.21.1/1.21.1.json"), old_document);
    EXPECT_EQ(test::read_file(disk / "versions/1.21.1/1.21.1.jar"), mirror.client.bytes);

    test::write_file(endpoints, offline);
    const auto before = server.requests().size();
    auto down = run({"install-version", "1.21.1"});
    EXPECT_EQ(down.code, 0) << down.out << down.err;
    EXPECT_EQ(number_at(parse_json(down.out), "filesDownloaded"), 0u);
    EXPECT_EQ(server.requests().size(), before);

    test::write_file(endpoints, online);
    server.on("GET", "/lib/4", test::Reply::ok("gone"));
    const auto jar_asked = server.count("/client.jar");
    auto up = run({"install-version", "1.21.1"});
    ASSERT_EQ(up.code, 0) << up.out << up.err;
    EXPECT_EQ(server.count("/client.jar"), jar_asked);
    EXPECT_EQ(test::read_file(disk / "versions/1.21.1/1.21.1.jar"), republished.client.bytes);
    EXPECT_NE(test::read_file(disk / "versions/1.21.1/1.21.1.json"), old_document);
    EXPECT_EQ(test::read_file(data / "shared/libraries/com/example/gone/1.0.0/libgone-1.0.0.jar"), "gone");
    EXPECT_EQ(part_files(disk), std::vector<std::string>{});
    EXPECT_EQ(test::names_in(disk / "versions"), (std::vector<fs::path>{"1.21.1", "1.21.1.lock", "log-configs"}));
}

// Two data folders linking one asset indexes folder, each with objects and
// versions of its own. A re-publishes the version: a new index under the
// same id, with one more object. B's document still names the old index,
// but B's game would read the new one: offline, B's install refuses plainly,
// naming the version and the index and asking to connect once, and fetches
// nothing; online it fetches the one object its own objects folder lacks;
// from then on it installs offline.
TEST_F(CorvCmd, AnIndexSharedWithAnotherDataFolderIsJudgedByThisOnesObjectsNetworkUpOrDown) {
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch);
    EssaiMirror mirror(scratch, "version 1's mod", 16);
    test::write_file(endpoints, mirror.endpoints_json());
    fs::copy_file(kModesFile, modes);
    const fs::path b = tmp / "b", disk = tmp / "other-disk";
    fs::create_directories(disk / "indexes");
    for (const fs::path& root : {data, b}) {
        fs::create_directories(asset_indexes_dir(root).parent_path());
        fs::create_directory_symlink(disk / "indexes", asset_indexes_dir(root));
    }
    const auto install = [&](const fs::path& root) {
        return corv_cmd({"--data", root.string(), "--endpoints", endpoints.string(), "--modes", modes.string(),
                         "command", "install", R"({"modeId":"essai"})"});
    };
    for (const fs::path& root : {data, b}) {
        auto first = install(root);
        ASSERT_EQ(first.code, 0) << first.out << first.err;
    }

    mirror.version.objects["minecraft/sounds/new.ogg"] = test::blob("a new sound");
    const test::Blob& added = mirror.version.objects.at("minecraft/sounds/new.ogg");
    const std::string added_target = fmt::format("{}/{}/{}", test::kMirrorObjects, added.sha1.substr(0, 2), added.sha1);
    test::publish_version(mirror.server, mirror.version);
    auto republished = install(data);
    ASSERT_EQ(republished.code, 0) << republished.out << republished.err;
    const std::string index_sha1 = sha1_hex(test::read_file(disk / "indexes/17.json"));
    const fs::path b_object = asset_objects_dir(b) / added.sha1.substr(0, 2) / added.sha1;
    const fs::path b_marker = *asset_objects_marker_path(b, index_sha1);
    ASSERT_TRUE(fs::exists(*asset_objects_marker_path(data, index_sha1)));
    ASSERT_FALSE(fs::exists(b_marker));

    mirror.server.stop();
    auto refused = install(b);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("game version 1.21.4: its asset index 17 names objects this data folder does not have"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("connect to the network once"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(b_object));
    EXPECT_FALSE(fs::exists(b_marker));

    mirror.server.start();
    const auto objects_asked = [&] {
        std::size_t n = 0;
        for (const auto& r : mirror.server.requests()) n += r.target.starts_with(test::kMirrorObjects);
        return n;
    };
    const std::size_t before = objects_asked(), added_before = mirror.server.count(added_target);
    auto online = install(b);
    ASSERT_EQ(online.code, 0) << online.out << online.err;
    EXPECT_EQ(objects_asked() - before, 1u);
    EXPECT_EQ(mirror.server.count(added_target) - added_before, 1u);
    EXPECT_EQ(test::read_file(b_object), added.bytes);
    EXPECT_EQ(test::read_file(b_marker), index_sha1);

    mirror.server.stop();
    for (const fs::path& root : {b, data}) {
        auto offline = install(root);
        EXPECT_EQ(offline.code, 0) << offline.out << offline.err;
    }
}

// A re-published version's switch is decided only once everything it makes
// current is on disk: from the decision on, a later install completes it
// offline from those files alone, so each staged file (the document, the
// jar, a library and the logging configuration named with other bytes, the
// new asset index) and each new object is flushed before it.
TEST_F(CorvCmd, ARepublishedVersionReachesTheDiskBeforeItsSwitchIsDecided) {
    if (!fs::exists(kStrace)) GTEST_SKIP() << "no strace to see the calls with";
    test::FakeServer server;
    test::VersionMirror mirror;
    test::publish_version(server, mirror);
    test::write_file(endpoints, version_endpoints(server));
    ASSERT_EQ(run({"install-version", "1.21.1"}).code, 0);

    test::VersionMirror republished = mirror;
    republished.client = test::blob(std::string(3000, 'r'));
    republished.libraries[1].jar = test::blob("lwjgl jar, rebuilt");
    republished.log_config = test::blob("<Configuration status=\"warn\"/>");
    const test::Blob added = test::blob("a new sound");
    republished.objects["minecraft/sounds/new.ogg"] = added;
    test::publish_version(server, republished);

    const fs::path trace = tmp / "calls.trace";
    const ChildExit switched =
        run_traced(trace, "fsync,fdatasync,renameat,renameat2,rename", {"install-version", "1.21.1"});
    if (switched.code != 0 && switched.err.find("ptrace") != std::string::npos) GTEST_SKIP() << switched.err;
    ASSERT_EQ(switched.code, 0) << switched.out << switched.err;
    const fs::path shared = fs::canonical(data / "shared");
    ASSERT_EQ(test::read_file(shared / "versions/1.21.1/1.21.1.jar"), republished.client.bytes);
    ASSERT_EQ(test::read_file(shared / "libraries" / mirror.libraries[1].path), "lwjgl jar, rebuilt");

    const std::vector<std::string> calls = traced_calls(trace);
    const auto first = [&](const std::function<bool(const std::string&)>& is) {
        return static_cast<std::size_t>(std::find_if(calls.begin(), calls.end(), is) - calls.begin());
    };
    const auto has = [](const std::string& call, const std::vector<std::string>& parts) {
        return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return call.find(p) != std::string::npos; });
    };
    const std::size_t decided = first([&](const std::string& call) {
        return has(call, {"renameat2(", "1.21.1.next.", "\"1.21.1.next\""});
    });
    ASSERT_LT(decided, calls.size());
    const std::string staging = shared.string() + "/versions/1.21.1.next.";
    struct Row {
        std::string what;
        std::vector<std::string> names;
    };
    const std::vector<Row> rows{
        {"the document", {staging, "/1.21.1.json>"}},
        {"the jar", {staging, "/1.21.1.jar>"}},
        {"the library", {staging, "/libraries/" + mirror.libraries[1].path + ">"}},
        {"the logging configuration", {staging, "/log-configs/" + mirror.log_id + ">"}},
        {"the asset index", {staging, "/indexes/17.json>"}},
        {"the new object", {shared.string() + "/assets/objects/" + added.sha1.substr(0, 2) + "/" + added.sha1 + ">"}},
    };
    for (const auto& row : rows) {
        const std::size_t flushed = first([&](const std::string& call) {
            return (has(call, {"fsync("}) || has(call, {"fdatasync("})) && has(call, row.names);
        });
        EXPECT_LT(flushed, decided) << row.what << " is flushed before the switch is decided";
    }
}

TEST_F(CorvCmd, SyncModsBringsTheModesPackIntoItsInstance) {
    test::FakeServer server;
    const std::string jar = "pack mod";
    const std::string jar_path = "/data/AANobbMI/versions/v1/a.jar";
    server.on("GET", jar_path, test::Reply::ok(jar));
    StreamDigest sha512(StreamDigest::Kind::Sha512);
    sha512.update(jar);
    const std::string index = fmt::format(
        R"({{"name":"Pack","versionId":"1","dependencies":{{"fabric-loader":"0.16.9"}},"files":[{{"path":"mods/a.jar",)"
        R"("hashes":{{"sha1":"{}","sha512":"{}"}},"downloads":["{}"]}}]}})",
        sha1_hex(jar), sha512.finish_hex(), server.url(jar_path));
    const fs::path mrpack = tmp / "pack.mrpack";
    test::write_zip(mrpack, {{"modrinth.index.json", index}});
    const std::string pack = test::read_file(mrpack);
    server.on("GET", "/pack.mrpack", test::Reply::ok(pack));
    const std::string query = "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.4%22%5D";
    server.on("GET", fmt::format("/v2/project/{}{}", mods::pack_project_id(), query),
              test::Reply::ok(fmt::format(
                  R"([{{"id":"pv1","project_id":"p","name":"n","version_number":"1.0","version_type":"release",)"
                  R"("files":[{{"url":"{}","filename":"p.mrpack","hashes":{{"sha1":"{}","sha512":"x"}},"size":{},"primary":true}}]}}])",
                  server.url("/pack.mrpack"), sha1_hex(pack), pack.size())));
    server.on("GET", "/meta/v2/versions/loader/1.21.4/0.16.9/profile/json",
              test::Reply::ok(R"({"id":"fabric-loader-0.16.9-1.21.4","inheritsFrom":"1.21.4","mainClass":"M","libraries":[]})"));
    test::write_file(endpoints, fmt::format(R"({{"modrinthApi":"{}","fabricMeta":"{}"}})", server.url("/v2"),
                                            server.url("/meta")));
    fs::copy_file(kModesFile, modes);

    auto synced = run({"sync-mods", "essai"});
    ASSERT_EQ(synced.code, 0) << synced.err;
    auto answer = parse_json(synced.out);
    EXPECT_EQ(string_at(answer, "loaderVersion"), "0.16.9");
    EXPECT_EQ(number_at(answer, "fileCount"), 1u);
    EXPECT_EQ(test::read_file(data / "instances/essai/mods/a.jar"), jar);
    EXPECT_TRUE(fs::exists(data / "instances/essai/mods.lock.json"));

    auto unknown = run({"sync-mods", "nope"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(string_at(parse_json(unknown.out), "code"), "unknown_mode");
}

// A hostile or broken server answering without end: each kind of document is
// refused at its cap while it arrives, and the process never holds more than
// the cap (measured from outside, as the child's peak resident memory,
// against the same program's peak for a command that fetches nothing). A
// record that declares more than its kind's cap is refused before a byte.
TEST_F(CorvCmd, OversizedAnswersEndAtTheirCapsWithinBoundedMemory) {
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch);
    EssaiMirror mirror(scratch, "pack mod", 3000);
    test::write_file(endpoints, mirror.endpoints_json());
    fs::copy_file(kModesFile, modes);

    const auto baseline = run({"command", "get_settings", "{}"});
    ASSERT_EQ(baseline.code, 0) << baseline.err;
    ASSERT_GT(baseline.peak_rss_kib, 0u);
    RecordProperty("peak_kib_at_rest", std::to_string(baseline.peak_rss_kib));

    // 1 GiB without a declared length, 1 MiB at a time: past every cap.
    const test::Reply endless = test::Reply::streamed(std::string(1 << 20, 'x'), 1024);
    const std::string sidecar = "/maven/net/example/lib/1.0/lib-1.0.jar.sha1";
    // The sidecar is asked for a loader library without a digest.
    auto library_without_digest = [&] {
        mirror.server.on("GET", EssaiMirror::versions_target(), mirror.versions);
        mirror.serve_profile(R"([{"name":"net.example:lib:1.0","url":")" + mirror.server.url("/maven/") + R"("}])");
    };
    const std::string library = "/maven/net/example/lib/1.0/lib-1.0.jar", library_bytes = "lib jar";
    auto library_without_size = [&] {
        mirror.server.on("GET", EssaiMirror::versions_target(), mirror.versions);
        mirror.serve_profile(R"([{"name":"net.example:lib:1.0","url":")" + mirror.server.url("/maven/") +
                             R"(","sha1":")" + sha1_hex(library_bytes) + R"("}])");
    };
    auto library_of_50_gb = [&] {
        mirror.server.on("GET", EssaiMirror::versions_target(), mirror.versions);
        mirror.serve_profile(R"([{"name":"net.example:lib:1.0","url":")" + mirror.server.url("/maven/") +
                             R"(","sha1":")" + sha1_hex(library_bytes) + R"(","size":50000000000}])");
    };
    const auto past_cap = [&](const std::string& target, const std::string& cap) {
        return "the answer from " + mirror.server.url(target) + " is larger than " + cap;
    };
    struct Case {
        std::string name;
        std::function<void()> before;
        std::string target;  // answered without end
        std::vector<std::string> args;
        std::string code;
        std::string message;  // part of the error's message
        std::size_t asked;    // requests for the target
    };
    const std::vector<Case> cases{
        {"version manifest", [] {}, test::kMirrorManifest, {"install-version", "1.21.4"}, "network",
         past_cap(test::kMirrorManifest, "8 MiB"), 1},
        {"Modrinth answer", [] {}, EssaiMirror::versions_target(), {"sync-mods", "essai"}, "network",
         past_cap(EssaiMirror::versions_target(), "8 MiB"), 1},
        {"sha1 sidecar", library_without_digest, sidecar, {"sync-mods", "essai"}, "network", past_cap(sidecar, "4 KiB"), 1},
        {"update feed", [] {}, "/feed.json", {"check-update", mirror.server.url("/feed.json")}, "network",
         past_cap("/feed.json", "1 MiB"), 1},
        {"loader library declaring 50 GB", library_of_50_gb, library, {"sync-mods", "essai"}, "invalid_data",
         mirror.server.url(library) + " declares 50000000000 bytes, more than the 268435456 bytes a download of its kind may hold",
         0},
        {"loader library without a size", library_without_size, library, {"sync-mods", "essai"}, "network",
         past_cap(library, "256 MiB"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        mirror.server.on("GET", c.target, endless);
        const std::size_t asked_before = mirror.server.count(c.target);
        auto r = run(c.args);
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        auto error = parse_json(r.out);
        EXPECT_EQ(string_at(error, "code"), c.code) << r.out;
        EXPECT_NE(string_at(error, "message").find(c.message), std::string::npos) << r.out;
        RecordProperty("peak_kib_" + std::to_string(&c - cases.data()), std::to_string(r.peak_rss_kib));
        EXPECT_LT(r.peak_rss_kib, baseline.peak_rss_kib + 64 * 1024)
            << "peak " << r.peak_rss_kib << " KiB, at rest " << baseline.peak_rss_kib << " KiB";
        EXPECT_EQ(part_files(data), std::vector<std::string>{}) << "a refused body leaves nothing on disk";
        EXPECT_EQ(mirror.server.count(c.target) - asked_before, c.asked) << "a body past its cap is not asked for again";
    }
    // The library as it should be: the next sync places it, and nothing else
    // stays under the shared files.
    mirror.server.on("GET", library, test::Reply::ok(library_bytes));
    auto next = run({"sync-mods", "essai"});
    ASSERT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_EQ(test::read_file(shared_libraries_dir(data) / "net/example/lib/1.0/lib-1.0.jar"), library_bytes);
    EXPECT_EQ(part_files(data / "shared"), std::vector<std::string>{});
}

// Temporary files a kill leaves behind (the client jar of a version install,
// a mod of the mods download, that same mod when the next pack version no
// longer has it) are gone after the next run: the batches remove those of
// the folders they write into before they start, and a sync its staging
// folder. The last run is a repair, which the tool follows to its end.
TEST_F(CorvCmd, AKilledInstallLeavesNoTemporaryFileAfterTheNextRun) {
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch);
    // Big enough that half of each is on disk when its download stalls.
    EssaiMirror mirror(scratch, std::string(2 << 20, 'm'), 2 << 20);
    test::write_file(endpoints, mirror.endpoints_json());
    fs::copy_file(kModesFile, modes);
    const std::vector<std::string> install{"--data",  data.string(), "--endpoints", endpoints.string(), "--modes",
                                           modes.string(), "command", "install", R"({"modeId":"essai"})"};

    // Each stalled download is killed once its temporary file exists.
    // `destination`'s temporary, anywhere below `folder` (a new version's
    // jar is fetched into the version's new folder, beside its place).
    auto kill_during = [&](const std::string& target, const std::string& bytes, const fs::path& folder,
                           const std::string& destination) {
        auto temporary_exists = [&] {
            for (const auto& name : part_files(folder))
                if (fs::path(name).filename().string().starts_with(destination + ".")) return true;
            return false;
        };
        SCOPED_TRACE(target);
        test::Reply stalled = test::Reply::ok(bytes);
        stalled.stall_after = bytes.size() / 2;
        mirror.server.on("GET", target, stalled);
        test::ChildOptions options;
        options.env = env();
        options.output = test::ChildOutput::file;
        options.log = tmp / "killed.log";
        test::Child child = test::Child::start(kCorvCmd, install, options);
        ASSERT_GT(child.pid(), 0);
        bool stalled_seen = test::eventually(temporary_exists);
        child.signal(SIGKILL);
        const test::ChildExit killed = child.wait(std::chrono::seconds(120));
        ASSERT_TRUE(stalled_seen) << test::read_file(tmp / "killed.log");
        EXPECT_NE(killed.signal, 0);
        mirror.server.on("GET", target, test::Reply::ok(bytes));
    };
    kill_during("/client.jar", mirror.version.client.bytes, shared_versions_dir(data), "1.21.4.jar");
    // A mods sync fetches into its staging folder, and puts nothing in the instance until all is verified.
    kill_during(EssaiMirror::kJarPath, mirror.jar, sync_staging_dir(data, "essai"), "file-0");
    EXPECT_FALSE(part_files(data).empty());
    auto repaired = run({"command", "repair", R"({"modeId":"essai"})"});
    ASSERT_EQ(repaired.code, 0) << repaired.out << repaired.err;
    EXPECT_EQ(repaired.out, R"({"modeId":"essai","state":"stopped","background":false})" "\n");
    EXPECT_EQ(part_files(data), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(client_jar_path(data, "1.21.4")), mirror.version.client.bytes);
    EXPECT_EQ(test::read_file(instance_dir(data, "essai") / "mods" / "a.jar"), mirror.jar);

    // Killed while pack version 2 fetches its new mod; version 3 names
    // another instead, so no later download has the killed one's name.
    const std::string jar2 = std::string(2 << 20, '2'), jar3 = "version 3's mod";
    mirror.publish_pack(scratch, "2", "mods/b.jar", "/data/AANobbMI/versions/v2/b.jar", jar2);
    kill_during("/data/AANobbMI/versions/v2/b.jar", jar2, sync_staging_dir(data, "essai"), "file-0");
    mirror.publish_pack(scratch, "3", "mods/c.jar", "/data/AANobbMI/versions/v3/c.jar", jar3);
    EXPECT_FALSE(part_files(data).empty());
    auto updated = run({"command", "repair", R"({"modeId":"essai"})"});
    ASSERT_EQ(updated.code, 0) << updated.out << updated.err;
    EXPECT_EQ(part_files(data), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(instance_dir(data, "essai") / "mods" / "c.jar"), jar3);
}

// What a killed run left where no later run writes the same name: a start
// takes the temporaries beside the launcher's own files and in the modes
// cache; the first write of a run under a tree of shared files takes those of
// the whole tree, the targets no version or profile names any more included.
// A mode's install takes what failed installs kept aside for a version no
// mode names any more (a kept staging folder); one a catalogue's mode names
// stays. A temporary a live writer (this test) holds stays through all.
TEST_F(CorvCmd, ARunTakesAKilledRunsTemporariesButNeverALiveWritersOnes) {
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch);
    EssaiMirror mirror(scratch, "pack mod", 3000);
    test::write_file(endpoints, mirror.endpoints_json());
    fs::copy_file(kModesFile, modes);
    const std::vector<std::string> start{"command", "get_settings", "{}"}, install{"install-version", "1.21.4"},
        mode_install{"command", "install", R"({"modeId":"essai"})"};
    struct Case {
        const char* where;
        fs::path target;
        std::vector<std::string> taken_by;  // the first run that takes it; none when it stays
    };
    const std::vector<Case> cases{
        {"the data folder", config_path(data), start},
        {"the modes cache", modes_cache_path(data), start},
        {"a library no version names", shared_libraries_dir(data) / "com/gone/1.0/gone-1.0.jar", install},
        {"an asset object no index names", asset_objects_dir(data) / "ff" / std::string(40, 'f'), install},
        {"a runtime no version names", shared_java_dir(data) / "gone-runtime/bin/java", install},
        {"a version no longer installed", shared_versions_dir(data) / "0.9/0.9.jar", install},
        {"a kept staging folder of a version no mode names", version_next_dir(data, "0.8"), mode_install},
        {"a kept staging folder of a version the built-in catalogue names", version_next_dir(data, "1.20.1"), {}},
    };
    std::vector<TempEntry> held;
    for (const auto& c : cases) {
        test::write_file(temporary_path_for(c.target), "killed");
        auto live = TempEntry::create(c.target);
        ASSERT_TRUE(live) << live.error().message();
        held.push_back(std::move(*live));
    }
    // Each case's abandoned temporary: every name of its target's temporaries but the held one.
    auto abandoned = [&](std::size_t i) {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(cases[i].target.parent_path()))
            if (temporary_target(e.path().filename().native()) == cases[i].target.filename().native() &&
                e.path() != held[i].path())
                found.push_back(e.path().filename().string());
        return found;
    };

    // An earlier build staged its updates at the root; nothing reads that folder any more.
    test::write_file(data / "staging" / "essai" / "file-0", "staged by an earlier build");

    for (const auto& run_args : {start, install, mode_install}) {
        auto r = run(run_args);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        if (run_args == start) {
            EXPECT_FALSE(fs::exists(data / "staging"));
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].taken_by != run_args) continue;
            SCOPED_TRACE(cases[i].where);
            EXPECT_EQ(abandoned(i), std::vector<std::string>{});
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].where);
        EXPECT_TRUE(fs::exists(held[i].path())) << "held by its writer";
        EXPECT_FALSE(fs::exists(cases[i].target));
        if (cases[i].taken_by.empty()) {
            EXPECT_EQ(abandoned(i).size(), 1u) << "kept for a mode";
        }
    }
}

// The files of the instance's mods folder, sorted.
std::vector<std::string> mods_folder(const fs::path& instance) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(instance / "mods")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two processes syncing one mode: the second waits a few seconds for the
// first, then answers `busy` naming the mode, or goes on once the first has
// ended; the instance holds one pack version's set at every end, never a mix
// of two. A holder killed with SIGKILL leaves the mode free at once.
TEST_F(CorvCmd, ASecondProcessWaitsForTheModeOrAnswersBusy) {
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch);
    EssaiMirror mirror(scratch, "version 1's mod", 16);
    test::write_file(endpoints, mirror.endpoints_json());
    fs::copy_file(kModesFile, modes);
    const fs::path instance = instance_dir(data, "essai");
    const std::string waiting = "mode essai is held by another Corvath process; waiting";

    // A sync held mid-download by its server until the test opens the gate.
    auto start_held = [&](const std::string& target, const std::string& bytes, const std::string& log) {
        test::Reply held = test::Reply::ok(bytes);
        held.hold = std::make_shared<test::Gate>();
        mirror.server.on("GET", target, held);
        const std::size_t seen = mirror.server.count(target);
        test::ChildOptions options;
        options.env = env();
        options.output = test::ChildOutput::pipe;
        options.errors = test::ChildOutput::file;
        options.log = tmp / log;
        test::Child child = test::Child::start(
            kCorvCmd, {"--data", data.string(), "--endpoints", endpoints.string(), "--modes", modes.string(), "sync-mods", "essai"},
            options);
        EXPECT_TRUE(test::eventually([&] { return mirror.server.count(target) > seen; })) << test::read_file(tmp / log);
        return std::make_pair(std::move(child), held.hold);
    };

    auto [first, gate] = start_held(EssaiMirror::kJarPath, mirror.jar, "first.log");
    auto refused = run({"sync-mods", "essai"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, R"({"code":"busy","message":"mode essai is being changed by another Corvath process; try again when it is done","cause":"modeElsewhere"})" "\n");
    EXPECT_NE(refused.err.find(waiting), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(instance / "mods.lock.json")) << "the refused process changed nothing";

    // Version 2 comes out while the first still fetches version 1: a third
    // process waits, the first ends with version 1, the third brings version 2.
    const std::string jar2 = "version 2's mod";
    mirror.publish_pack(scratch, "2", "mods/b.jar", "/data/AANobbMI/versions/v2/b.jar", jar2);
    test::ChildOptions options;
    options.env = env();
    options.output = test::ChildOutput::pipe;
    options.errors = test::ChildOutput::file;
    options.log = tmp / "third.log";
    test::Child third = test::Child::start(
        kCorvCmd, {"--data", data.string(), "--endpoints", endpoints.string(), "--modes", modes.string(), "sync-mods", "essai"},
        options);
    ASSERT_TRUE(test::eventually([&] { return test::read_file(tmp / "third.log").find(waiting) != std::string::npos; }));
    gate->open();
    const ChildExit first_end = first.wait(std::chrono::seconds(120));
    EXPECT_EQ(first_end.code, 0) << test::read_file(tmp / "first.log");
    EXPECT_EQ(string_at(parse_json(first_end.out), "packVersion"), "1.0");
    const ChildExit third_end = third.wait(std::chrono::seconds(120));
    ASSERT_EQ(third_end.code, 0) << third_end.out << test::read_file(tmp / "third.log");
    EXPECT_EQ(string_at(parse_json(third_end.out), "packVersion"), "2.0");
    EXPECT_EQ(mods_folder(instance), std::vector<std::string>{"b.jar"});
    EXPECT_EQ(test::read_file(instance / "mods/b.jar"), jar2);

    // Killed while it fetches version 3: the next sync takes the mode at once.
    const std::string jar3 = "version 3's mod";
    const std::string jar3_target = "/data/AANobbMI/versions/v3/c.jar";
    mirror.publish_pack(scratch, "3", "mods/c.jar", jar3_target, jar3);
    auto [killed, unopened] = start_held(jar3_target, jar3, "killed.log");
    killed.signal(SIGKILL);
    EXPECT_NE(killed.wait(std::chrono::seconds(120)).signal, 0);
    mirror.server.on("GET", jar3_target, test::Reply::ok(jar3));
    auto next = run({"sync-mods", "essai"});
    ASSERT_EQ(next.code, 0) << next.out << next.err;
    EXPECT_EQ(next.err.find(waiting), std::string::npos) << next.err;
    EXPECT_EQ(mods_folder(instance), std::vector<std::string>{"c.jar"});
    EXPECT_EQ(test::read_file(instance / "mods/c.jar"), jar3);
}

// A first install reaches the disk before each record vouches for it: the
// runtime's manifest and the asset index before their markers, the version
// file and every jar of the version and of the loader before the instance
// record; and the pack update within it before each of its records: the
// staged files before the journal, the journal before the first change, the
// placed files before the lock, the lock before the journal goes. Seen from
// outside, as the calls the process makes, traced in the order they start.
// Each row is a sequence that must appear in this order. Only what the
// install wrote is flushed, never the whole file system, whose other
// programs' writes would be waited for too.
TEST_F(CorvCmd, AnInstallReachesTheDiskBeforeItsRecordsVouchForIt) {
    if (!fs::exists(kStrace)) GTEST_SKIP() << "no strace to see the calls with";
    const fs::path scratch = tmp / "scratch";
    fs::create_directories(scratch);
    EssaiMirror mirror(scratch, "version 1's mod", 16);
    const test::Blob asm_jar = test::blob("the loader's asm jar");
    mirror.server.on("GET", "/maven/org/ow2/asm/asm/9.7/asm-9.7.jar", test::Reply::ok(asm_jar.bytes));
    mirror.serve_profile(fmt::format(R"([{{"name":"org.ow2.asm:asm:9.7","url":"{}/","sha1":"{}","size":{}}}])",
                                     mirror.server.url("/maven"), asm_jar.sha1, asm_jar.bytes.size()));
    test::write_file(endpoints, mirror.endpoints_json());
    fs::copy_file(kModesFile, modes);
    const fs::path trace = tmp / "calls.trace";
    const ChildExit installed = run_traced(trace, "fsync,fdatasync,syncfs,renameat,renameat2,rename,unlink,unlinkat",
                                           {"command", "install", R"({"modeId":"essai"})"});
    if (installed.code != 0 && installed.err.find("ptrace") != std::string::npos) GTEST_SKIP() << installed.err;
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    const fs::path instance = instance_dir(data, "essai");
    ASSERT_EQ(test::read_file(instance / "mods/a.jar"), mirror.jar);
    const fs::path asm_path = data / "shared/libraries/org/ow2/asm/asm/9.7/asm-9.7.jar";
    ASSERT_EQ(test::read_file(asm_path), asm_jar.bytes);

    const std::vector<std::string> calls = traced_calls(trace);
    using Call = std::vector<std::string>;  // what one call's line holds
    auto find = [&](const Call& call, std::size_t from) {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (std::all_of(call.begin(), call.end(), [&](const std::string& s) { return calls[i].find(s) != std::string::npos; }))
                return i;
        return calls.size();
    };
    // As the traced descriptors name it.
    const std::string dir = fs::canonical(instance).string();
    const Call staged_rename{"renameat", dir + "/mods.staging>", "\"file-0\")"};
    const Call staged_flush{"fdatasync(", dir + "/mods.staging/file-0>"};
    const Call staging_flush{"fsync(", dir + "/mods.staging>"};
    const Call journal_written{"renameat", "\"mods.journal.json\")"};
    const Call root_flush{"fsync(", dir + ">"};
    const Call placed{"renameat", "\"file-0\"", dir + "/mods>", "\"a.jar\")"};
    const Call mods_flush{"fsync(", dir + "/mods>"};
    const Call lock_written{"renameat", "\"mods.lock.json\")"};
    const Call journal_removed{"unlink", "mods.journal.json\""};
    const Call record_written{"renameat", dir + ">", "\"instance.json\")"};
    struct Row {
        std::string what;
        std::vector<Call> in_order;
    };
    std::vector<Row> rows{
        {"the staged files flushed before the journal",
         {staged_rename, staged_flush, root_flush, staging_flush, journal_written}},
        {"the journal's folder flushed before the first change", {journal_written, root_flush, placed}},
        {"the placed files flushed before the lock", {placed, mods_flush, lock_written}},
        {"the lock's folder flushed before the journal goes", {lock_written, root_flush, journal_removed}},
    };
    // Each jar the install fetched, however its flush came (behind its batch
    // or before the record), and the version file.
    const std::string shared = fs::canonical(data / "shared").string();
    for (const auto& file : {fs::path("versions/1.21.4/1.21.4.jar"), fs::path("versions/1.21.4/1.21.4.json"),
                             fs::path("libraries") / mirror.version.libraries[0].path,
                             fs::path("libraries") / mirror.version.libraries[1].path,
                             fs::path("libraries/org/ow2/asm/asm/9.7/asm-9.7.jar")})
        rows.push_back({"flushed before the instance record: " + file.string(),
                        {{"fdatasync(", shared + "/" + file.string() + ">"}, record_written}});
    rows.push_back({"the loader's jar flushed before the mods lock that names the loader",
                    {{"fdatasync(", shared + "/libraries/org/ow2/asm/asm/9.7/asm-9.7.jar>"}, lock_written}});
    // The documents the markers vouch for with their files, before them.
    rows.push_back({"the runtime's manifest before its marker",
                    {{"fsync(", shared + "/java/manifests/java-runtime-delta.json>"}, {"renameat", "\".version\")"}}});
    // A new index is flushed in its new folder, then takes its place.
    rows.push_back({"the objects before their marker",
                    {{"fsync(", shared + "/assets/objects/"},
                     {"renameat", fmt::format("\"{}.complete\")", sha1_hex(test::read_file(data / "shared/assets/indexes/17.json")))}}});
    rows.push_back({"the asset index before its place, and its place before its marker",
                    {{"fdatasync(", shared + "/assets/indexes/17.json.", "/17.json>"},
                     {"renameat", "\"17.json\"", shared + "/assets/indexes/17.json\")"},
                     {"fsync(", shared + "/assets/indexes>"},
                     {"renameat", "\"17.complete\")"}}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::size_t at = 0;
        for (const auto& call : row.in_order) {
            at = find(call, at);
            ASSERT_LT(at, calls.size()) << "not in order: " << fmt::format("{}", fmt::join(call, " ... "));
            ++at;
        }
    }
    for (const auto& line : calls) EXPECT_EQ(line.find("syncfs("), std::string::npos) << line;

    // The same install again finds everything in place: it writes no record
    // and waits for no flush.
    const fs::path again = tmp / "again.trace";
    const ChildExit checked = run_traced(again, "fsync,fdatasync,syncfs,renameat,renameat2,rename",
                                         {"command", "install", R"({"modeId":"essai"})"});
    ASSERT_EQ(checked.code, 0) << checked.out << checked.err;
    EXPECT_EQ(test::read_file(again), "");
}

TEST_F(CorvCmd, CommandsChangeTheDataFolderAsTheWindowWould) {
    auto before = run({"command", "get_settings", "{}"});
    ASSERT_EQ(before.code, 0) << before.err;
    auto settings = parse_json(before.out);
    ASSERT_TRUE(settings.find("closeToTray") && settings.find("closeToTray")->as_bool());
    EXPECT_FALSE(fs::exists(config_path(data)));

    settings.set("closeToTray", false);
    settings.set("launchAtLogin", true);
    json::Writer w;
    w.begin_object();
    w.key("settings");
    w.value(settings);
    w.end_object();
    auto saved = run({"command", "set_settings", w.take()});
    ASSERT_EQ(saved.code, 0) << saved.err;
    EXPECT_NE(test::read_file(config_path(data)).find(R"("closeToTray": false)"), std::string::npos);
    // A headless run has no desktop: the autostart entry is not written anywhere.
    EXPECT_FALSE(fs::exists(tmp / "home" / ".config" / "autostart"));
    auto after = run({"command", "get_settings", "{}"});
    ASSERT_EQ(after.code, 0);
    EXPECT_EQ(after.out, saved.out);

    auto added = run({"command", "add_offline_account", R"({"username":"Steve"})"});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(string_at(parse_json(added.out), "username"), "Steve");
    EXPECT_NE(test::read_file(accounts_path(data)).find("Steve"), std::string::npos);
    auto accounts = run({"command", "get_accounts", "{}"});
    EXPECT_NE(accounts.out.find("Steve"), std::string::npos) << accounts.out;
}

TEST_F(CorvCmd, ModesComeFromTheGivenFileAndCommandFailuresExitOne) {
    fs::copy_file(kModesFile, modes);
    auto listed = run({"command", "get_modes", "{}"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find(R"("id":"essai")"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(R"("id":"survie")"), std::string::npos);

    struct Case {
        std::string command, args, code;
    };
    const Case cases[] = {
        {"play", R"({"modeId":"essai"})", "no_account"},
        {"play", R"({"modeId":"survie"})", "unknown_mode"},  // a built-in mode, not in the file
        {"open_console", "{}", "window"},                    // no windows in a headless run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        auto failed = run({"command", c.command, c.args});
        EXPECT_EQ(failed.code, 1);
        EXPECT_EQ(string_at(parse_json(failed.out), "code"), c.code) << failed.out;
    }
    // Arguments the command refuses: the dispatcher's own refusal text.
    auto refused = run({"command", "play", "{}"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(parse_json(refused.out).is_string()) << refused.out;
}

// The options of another launcher's instance, found in the private home and
// data tree, listed and carried into a mode; a planted link is refused.
TEST_F(CorvCmd, OptionsComeOverFromAnotherLaunchersInstance) {
    fs::copy_file(kModesFile, modes);
    const fs::path prism = tmp / "share/PrismLauncher/instances/Pack/.minecraft";
    test::write_file(prism / "options.txt", "lang:de_de\r\nfov:1\n");
    test::write_file(tmp / "outside/options.txt", "stolen:1\n");
    fs::create_directories(tmp / "share/PrismLauncher/instances/Linked/.minecraft");
    fs::create_symlink(tmp / "outside/options.txt", tmp / "share/PrismLauncher/instances/Linked/.minecraft/options.txt");

    auto listed = run({"command", "get_options_sources", R"({"modeId":"essai"})"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    auto sources = parse_json(listed.out);
    ASSERT_TRUE(sources.is_array() && sources.as_array().size() == 1) << listed.out;  // the link is not offered
    EXPECT_NE(listed.out.find(R"("source":"Prism Launcher","profile":"Pack")"), std::string::npos) << listed.out;

    auto args = [](const fs::path& p) {
        json::Writer w;
        w.begin_object();
        w.key("modeId");
        w.string("essai");
        w.key("path");
        w.string(p.string());
        w.end_object();
        return w.take();
    };
    auto imported = run({"command", "import_options", args(prism / "options.txt")});
    ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
    EXPECT_EQ(test::read_file(instance_dir(data, "essai") / "options.txt"), "lang:de_de\nfov:1\n");

    auto refused = run({"command", "import_options", args(tmp / "share/PrismLauncher/instances/Linked/.minecraft/options.txt")});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(string_at(parse_json(refused.out), "code"), "invalid_data") << refused.out;
    EXPECT_EQ(test::read_file(instance_dir(data, "essai") / "options.txt"), "lang:de_de\nfov:1\n");
}

TEST_F(CorvCmd, EndpointsFileErrors) {
    struct Case {
        std::string name, text, code, says;
    };
    const Case cases[] = {
        {"not JSON", "{", "invalid_data", "endpoints file"},
        {"not an object", R"(["http://127.0.0.1:1/"])", "invalid_data", "not a JSON object"},
        {"unknown key", R"({"versionManifest":"http://127.0.0.1:1/m.json","assets":"http://127.0.0.1:1"})",
         "invalid_data", "unknown endpoint \"assets\""},
        {"key in the wrong case", R"({"JavaRuntimeIndex":"http://127.0.0.1:1/all.json"})", "invalid_data",
         "unknown endpoint"},
        {"number", R"({"javaRuntimeIndex":8080})", "invalid_data", "endpoint javaRuntimeIndex: not a string"},
        {"null", R"({"javaRuntimeIndex":null})", "invalid_data", "endpoint javaRuntimeIndex: not a string"},
        {"plain http off loopback", R"({"modrinthApi":"http://example.com/v2"})", "invalid_data",
         "endpoint modrinthApi: "},
        {"not an address", R"({"networkApi":"api.corvath.net"})", "invalid_data", "endpoint networkApi: "},
        {"key given twice", R"({"fabricMeta":"https://a.test","fabricMeta":"https://b.test"})", "invalid_data",
         "endpoint fabricMeta given twice"},
        {"text after the object", R"({"fabricMeta":"https://a.test"} {})", "invalid_data", "endpoints file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(endpoints, c.text);
        auto r = run({"command", "get_settings", "{}"});
        EXPECT_EQ(r.code, 1);
        auto error = parse_json(r.out);
        EXPECT_EQ(string_at(error, "code"), c.code);
        EXPECT_NE(string_at(error, "message").find(c.says), std::string::npos) << string_at(error, "message");
        EXPECT_FALSE(fs::exists(data)) << "nothing is done with a bad endpoints file";
    }
    fs::remove(endpoints);
    auto missing = corv_cmd({"--data", data.string(), "--endpoints", endpoints.string(), "command", "get_settings", "{}"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(string_at(parse_json(missing.out), "code"), "io");

    // Every key the file may hold, each one accepted alone.
    test::write_file(endpoints, "{}");
    auto help = corv_cmd({"--help"});
    ASSERT_EQ(help.code, 0);
    for (std::string key : {"versionManifest", "assetObjects", "javaRuntimeIndex", "fabricMeta", "modrinthApi",
                             "networkApi", "discordApi", "msDeviceCode", "msToken", "xboxUserAuth", "xsts", "mcLogin", "mcProfile"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(help.out.find(key), std::string::npos);
        test::write_file(endpoints, fmt::format(R"({{"{}":"http://127.0.0.1:9/x"}})", key));
        EXPECT_EQ(run({"command", "get_launcher_version", "{}"}).code, 0);
    }
}

TEST_F(CorvCmd, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"command", "get_settings", "{}"},  // no --data
        {"--data", data.string()},          // no subcommand
        {"--data", data.string(), "install-everything"},
        {"--data", data.string(), "install-java"},
        {"--data", data.string(), "install-version"},
        {"--data", data.string(), "command", "get_settings"},
        {"--data", data.string(), "command", "no_such_command", "{}"},
        {"--data", data.string(), "--endpoints"},
        {"--data", data.string(), "--modes", "a.json", "--modes", "b.json", "command", "get_settings", "{}"},
        {"--data", data.string(), "--verbose", "command", "get_settings", "{}"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        auto r = corv_cmd(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("usage: corv-cmd --data DIR"), std::string::npos) << r.err;
    }
}

// The test-hooks build reads both files before anything else and refuses a
// bad one at once; the program players run does not know either switch.
TEST_F(CorvCmd, OnlyTheTestHooksBuildTakesTheSwitches) {
    test::write_file(endpoints, R"({"versionManifest":"http://example.com/m.json"})");
    fs::copy_file(kModesFile, modes);
    const std::vector<std::string> args{"--endpoints", endpoints.string(), "--modes", modes.string()};
    // No display: the program players run can get no further than the window.
    auto env = this->env();

    auto probe = test::run_child(kLauncherProbe, args, env);
    EXPECT_EQ(probe.code, 1);
    EXPECT_NE(probe.err.find("error while running Corvath: invalid data: endpoints file"), std::string::npos)
        << probe.err;

    auto release = test::run_child(kLauncher, args, env);
    EXPECT_NE(release.code, 0);
    EXPECT_EQ(release.err.find("endpoints file"), std::string::npos) << release.err;
    // Nor does it carry their names at all.
    const std::string program = test::read_file(kLauncher);
    EXPECT_EQ(program.find("--endpoints"), std::string::npos);
    EXPECT_EQ(program.find("versionManifest"), std::string::npos);
}

}  // namespace
}  // namespace corv
