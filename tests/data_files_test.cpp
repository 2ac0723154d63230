// The launcher's data files when something else stands in their place: a
// huge sparse file, a folder, a FIFO, a file it may not read, a link to
// outside, content that does not read beside an earlier set-aside copy. Each
// loader gives defaults or a clear error within seconds, moves nothing outside
// the data folder, and keeps every earlier copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/accounts/accounts.hpp"
#include "core/accounts/secrets.hpp"
#include "core/config/settings.hpp"
#include "core/fs/atomic.hpp"
#include "core/instance/record.hpp"
#include "core/launch/running.hpp"
#include "core/modes/catalog.hpp"
#include "core/modes/manifest.hpp"
#include "core/modes/signature.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using corv::test::TempDir;

namespace {

// A loader or a purge that blocks (on a FIFO put in place of a data file,
// say) never ends: the limit only tells that apart from a slow run, and a
// sanitized launcher on two busy cores takes well over ten seconds to start
// and purge. Nothing is measured against it.
constexpr auto kLimit = std::chrono::seconds(120);
constexpr std::uint64_t kTerabyte = std::uint64_t{1} << 40;
const corv::Uuid kA = *corv::Uuid::parse("6a2f41a3-c54c-fce8-32d2-0324e1c32e22");

// The file side of the secret store; the keyring's side is tested against a
// real daemon in secrets_test.
class FixedKey final : public corv::accounts::KeyProvider {
public:
    corv::Result<corv::accounts::DataKey> data_key() override {
        corv::accounts::DataKey key;
        std::memset(key.data(), 7, corv::accounts::DataKey::size);
        return key;
    }
};

// What a loader made of the data folder: "defaults", "loaded" or "error: <message>".
using Loader = std::function<std::string(const fs::path& root)>;

std::string outcome(const corv::CoreError& e) { return "error: " + e.message(); }

std::string load_secret(const fs::path& root) {
    corv::accounts::SecretsFile store(root / "secrets.bin", root / "secrets.json", std::make_unique<FixedKey>());
    auto got = store.get(kA);
    if (!got) return outcome(got.error());
    return got->has_value() ? "loaded" : "defaults";
}

struct Subject {
    std::string name;
    std::string rel;     // inside the data folder
    std::string broken;  // content that does not read
    Loader load;
    bool private_copy = false;      // a set-aside copy is owner-only
    bool deletes_broken = false;    // a regular file that does not read is deleted, not kept
    bool keeps_unparsed = false;    // content that does not read stays for the next write to replace
    bool read_errors_shown = true;  // a file it may not read is an error, not a fallback
};

const std::vector<Subject>& subjects() {
    static const std::vector<Subject> all = {
        {.name = "settings",
         .rel = "config.json",
         .broken = R"({"memoryAuto": "yes"})",
         .load = [](const fs::path& root) -> std::string {
             auto s = corv::load_settings(root / "config.json");
             if (!s) return outcome(s.error());
             return s->settings == corv::Settings{} ? "defaults" : "loaded";
         }},
        {.name = "accounts",
         .rel = "accounts.json",
         .broken = R"({"accounts": [)",
         .load = [](const fs::path& root) -> std::string {
             auto s = corv::accounts::accounts_open(root / "accounts.json");
             if (!s) return outcome(s.error());
             return s->file == corv::accounts::AccountsFile{} ? "defaults" : "loaded";
         }},
        {.name = "running game",
         .rel = "running.json",
         .broken = R"({"modeId": "m"})",
         .load = [](const fs::path& root) -> std::string { return corv::read_running_game(root) ? "loaded" : "defaults"; },
         .keeps_unparsed = true,
         .read_errors_shown = false},
        {.name = "instance record",
         .rel = "instances/m/instance.json",
         .broken = R"({"minecraft": 1})",
         .load = [](const fs::path& root) -> std::string {
             auto r = corv::read_instance_record(root, "m");
             if (!r) return outcome(r.error());
             return r->has_value() ? "loaded" : "defaults";
         },
         .keeps_unparsed = true},
        {.name = "secrets", .rel = "secrets.bin", .broken = "CORVSEC1" + std::string(48, 'x'), .load = load_secret,
         .private_copy = true},
        {.name = "legacy secrets",
         .rel = "secrets.json",
         .broken = R"({"6a2f41a3-c54c-fce8-32d2-0324e1c32e22": ["r", "a", "soon"]})",
         .load = load_secret,
         .deletes_broken = true},
        {.name = "cached manifest",
         .rel = "cache/modes.json",
         .broken = "{",
         .load = [](const fs::path& root) -> std::string {
             auto c = corv::modes::load_cached_modes(corv::modes::modes_url(), root / "cache/modes.json",
                                                     corv::modes::modes_public_key());
             if (!c) return outcome(c.error());
             return c->published() == 0 ? "defaults" : "loaded";
         },
         .keeps_unparsed = true,
         .read_errors_shown = false},
    };
    return all;
}

enum class Form { Huge, Folder, Fifo, Unreadable, LinkOutside, BrokenBesideEarlierCopy };

const std::map<Form, std::string> kFormNames = {
    {Form::Huge, "1 TB sparse file"},  {Form::Folder, "folder"},
    {Form::Fifo, "FIFO"},              {Form::Unreadable, "unreadable file"},
    {Form::LinkOutside, "link to outside"}, {Form::BrokenBesideEarlierCopy, "broken beside an earlier copy"},
};

void make_form(Form form, const fs::path& at, const Subject& s, const fs::path& outside) {
    fs::create_directories(at.parent_path());
    switch (form) {
        case Form::Huge: {
            int fd = ::open(at.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kTerabyte)), 0);
            ::close(fd);
            break;
        }
        case Form::Folder: corv::test::write_file(at / "user-file", "kept"); break;
        case Form::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); break;
        case Form::Unreadable:
            corv::test::write_file(at, s.broken);
            ::chmod(at.c_str(), 0);
            break;
        case Form::LinkOutside: fs::create_symlink(outside / "target", at); break;
        case Form::BrokenBesideEarlierCopy:
            corv::test::write_file(at, s.broken);
            ::chmod(at.c_str(), 0644);
            break;
    }
}

// Every entry under a folder with its type, bits and content, to tell any change.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st{};
        ::lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode)) what += " " + corv::test::read_file(e.path());
        out[fs::relative(e.path(), dir).string()] = what;
    }
    return out;
}

struct LoaderRun {
    bool finished = false;
    std::string result;  // the loader's outcome, then the log lines
};

// Runs the loader in a child process, as `nobody` when asked (root reads any
// file), and gives up after the limit: a loader blocked on a FIFO never ends.
LoaderRun run_loader(const Loader& load, const fs::path& root, bool as_nobody) {
    corv::test::ChildOptions options;
    options.output = corv::test::ChildOutput::pipe;
    options.errors = corv::test::ChildOutput::pipe;
    corv::test::Child child = corv::test::Child::fork(
        [&] {
            // The report alone goes to the output pipe; the logger's own
            // console lines go with the standard error.
            const int report = ::dup(1);
            ::dup2(2, 1);
            if (as_nobody) {
                const passwd* user = ::getpwnam("nobody");
                const group* grp = ::getgrnam("nogroup");
                if (user == nullptr || grp == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(grp->gr_gid) != 0 ||
                    ::setuid(user->pw_uid) != 0)
                    return 3;
            }
            std::string text;
            {
                corv::test::LogCapture logs;
                text = load(root) + "\n";
                for (const auto& line : logs.all()) text += line.text + "\n";
            }
            ssize_t ignored = ::write(report, text.data(), text.size());
            (void)ignored;
            return 0;
        },
        options);
    corv::test::ChildExit end = child.wait(kLimit);
    LoaderRun run;
    run.result = end.out;
    run.finished = !end.late && end.code == 0;
    return run;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

mode_t lstat_mode(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

TEST(DataFiles, EveryLoaderCopesWithEveryBadForm) {
    for (const Subject& s : subjects()) {
        for (const auto& [form, form_name] : kFormNames) {
            SCOPED_TRACE(s.name + ", " + form_name);
            TempDir dir;
            ::chmod(dir.path().c_str(), 0755);  // `nobody` must reach the data folder
            const fs::path root = dir / "CorvLauncher";
            const fs::path outside = dir / "outside";
            corv::test::write_file(outside / "target", "the user's own file");
            corv::test::write_file(outside / "other", "untouched");
            const fs::path at = root / s.rel;
            const fs::path earlier = fs::path(at.native() + ".broken");
            const fs::path copy = fs::path(at.native() + ".broken.2");
            corv::test::write_file(earlier, "earlier copy");
            make_form(form, at, s, outside);
            const mode_t kind = lstat_mode(at) & S_IFMT;
            const auto outside_before = snapshot(outside);

            LoaderRun run = run_loader(s.load, root, form == Form::Unreadable);
            ASSERT_TRUE(run.finished) << "no answer within " << kLimit.count() << " s";

            EXPECT_EQ(snapshot(outside), outside_before);
            EXPECT_EQ(corv::test::read_file(earlier), "earlier copy");
            const std::string result = first_line(run.result);
            if (form == Form::Unreadable) {
                // Not replaced by defaults: it may hold what the player wants kept.
                if (s.read_errors_shown)
                    EXPECT_EQ(result, "error: io error at " + at.string() + ": Permission denied (os error 13)");
                else
                    EXPECT_EQ(result, "defaults");
                EXPECT_EQ(lstat_mode(at) & 07777, 0u);
                EXPECT_FALSE(fs::exists(copy));
                continue;
            }
            EXPECT_EQ(result, "defaults") << run.result;
            if (form == Form::BrokenBesideEarlierCopy && s.keeps_unparsed) {
                EXPECT_EQ(corv::test::read_file(at), s.broken);
                EXPECT_FALSE(fs::exists(copy));
                continue;
            }
            EXPECT_EQ(lstat_mode(at), 0u) << "the name is free for the next save";
            const bool regular = form == Form::Huge || form == Form::BrokenBesideEarlierCopy;
            if (s.deletes_broken && regular) {
                EXPECT_EQ(lstat_mode(copy), 0u) << "a plain-text token file is not kept";
                continue;
            }
            EXPECT_EQ(lstat_mode(copy) & S_IFMT, kind) << "moved whole, as it was";
            if (form == Form::Huge) {
                EXPECT_EQ(fs::file_size(copy), kTerabyte);
            }
            if (form == Form::Folder) {
                EXPECT_EQ(corv::test::read_file(copy / "user-file"), "kept");
            }
            if (form == Form::BrokenBesideEarlierCopy && s.broken.size() < 100) {
                EXPECT_EQ(corv::test::read_file(copy), s.broken);
            }
            if (regular) {
                EXPECT_EQ(lstat_mode(copy) & 0777, s.private_copy ? 0600u : 0644u);
            }
            EXPECT_NE(run.result.find(copy.string()), std::string::npos) << "the warning names the copy";
        }
    }
}

// A broken file that cannot be set aside is never saved over in that run,
// and the refusal says why.
TEST(DataFiles, AFileThatCannotBeSetAsideIsNotSavedOver) {
    struct Case {
        std::string name;
        std::string rel;
        std::function<corv::Status(const fs::path& root)> load_and_save;
    };
    const Case cases[] = {
        {"settings", "config.json",
         [](const fs::path& root) -> corv::Status {
             auto store = corv::load_settings(root / "config.json");
             if (!store) return std::move(store).error();
             corv::Settings next;
             next.closeToTray = false;
             return corv::save_settings(*store, next);
         }},
        {"accounts", "accounts.json",
         [](const fs::path& root) -> corv::Status {
             auto store = corv::accounts::accounts_open(root / "accounts.json");
             if (!store) return std::move(store).error();
             auto added = corv::accounts::accounts_add_offline(*store, "Steve");
             if (!added) return std::move(added).error();
             return {};
         }},
        {"secrets", "secrets.bin",
         [](const fs::path& root) -> corv::Status {
             corv::accounts::SecretsFile store(root / "secrets.bin", root / "secrets.json", std::make_unique<FixedKey>());
             return store.set(kA, {"r", "a", 1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "CorvLauncher";
        const fs::path at = root / c.rel;
        corv::test::write_file(at, "{ not readable");
        // Every name a copy could take is in use already.
        corv::test::write_file(at.native() + ".broken", "copy 1");
        for (int n = 2; n <= corv::kMaxBrokenCopies; ++n)
            corv::test::write_file(at.native() + ".broken." + std::to_string(n), "copy " + std::to_string(n));
        corv::test::LogCapture logs;
        corv::Status saved = c.load_and_save(root);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().code(), "io");
        EXPECT_NE(saved.error().message().find("could not be moved aside (100 copies set aside already"),
                  std::string::npos)
            << saved.error().message();
        EXPECT_EQ(corv::test::read_file(at), "{ not readable");
        EXPECT_EQ(corv::test::read_file(at.native() + ".broken.100"), "copy 100");
        EXPECT_FALSE(logs.matching("could not be moved aside").empty());
    }
}

// ---- the whole program ----

struct Exit {
    std::optional<int> code;  // none: still running at the limit (then killed)
    std::string output;
};

Exit run_launcher(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    corv::test::ChildOptions options;
    options.env = env;
    options.output = corv::test::ChildOutput::pipe;
    corv::test::ChildExit end =
        corv::test::Child::start((corv::test::binary_dir() / "app/corv-launcher").string(), args, options).wait(kLimit);
    return {end.code, end.out};
}

// `--purge-data` reads the running-game record before it removes anything.
TEST(DataFiles, PurgeEndsWhateverStandsInPlaceOfTheDataFiles) {
    for (Form form : {Form::Huge, Form::Folder, Form::Fifo, Form::LinkOutside, Form::BrokenBesideEarlierCopy}) {
        SCOPED_TRACE(kFormNames.at(form));
        TempDir dir;
        const fs::path root = dir / "CorvLauncher";
        const fs::path outside = dir / "outside";
        corv::test::write_file(outside / "target", R"({"modeId": "m", "pid": 1, "processStart": 1, "startedMs": 1})");
        for (const Subject& s : subjects()) make_form(form, root / s.rel, s, outside);
        const auto outside_before = snapshot(outside);

        Exit r = run_launcher({"--purge-data"},
                              {"XDG_DATA_HOME=" + dir.path().string(), "HOME=" + (dir / "home").string()});
        ASSERT_TRUE(r.code.has_value()) << "no exit within " << kLimit.count() << " s";
        EXPECT_EQ(*r.code, 0) << r.output;
        EXPECT_FALSE(fs::exists(root));
        EXPECT_EQ(snapshot(outside), outside_before);
    }
}

}  // namespace
