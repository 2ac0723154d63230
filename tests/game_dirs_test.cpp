// Finding other launchers' game folders in a home and data tree made here,
// and what an import may take from them: probe order, labels and profiles,
// one entry per folder, and the folders offered to imports.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <optional>
#include <string>
#include <vector>

#include "core/packs/game_dirs.hpp"
#include "tests/support/home_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;
using test::HomeEnvironment;
using test::TempDir;
using test::write_file;

// Creates missing parents and accepts folders that exist already, so entries may share a prefix or
// repeat in part.
void make_dirs(const fs::path& root, std::initializer_list<const char*> rels) {
    for (const char* rel : rels) fs::create_directories(root / rel);
}

// Holds a scan result with its path relative to the fixture, so expected lists can be written
// without the temporary folder's name. The defaulted comparison lets whole vectors be compared,
// order included.
struct Found {
    std::string label;
    std::string path;  // relative to the fixture root
    std::optional<std::string> profile;
    bool operator==(const Found&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Found. A dash stands for a missing profile.
void PrintTo(const Found& f, std::ostream* os) { *os << f.label << " " << f.path << " " << f.profile.value_or("-"); }

// The relative path is worked out from the text alone, without asking the disk. A linked instance
// therefore keeps the path of its link: it shows as ModrinthApp/profiles/Linked, not as
// elsewhere/linked.
std::vector<Found> relative(const std::vector<GameDirSource>& sources, const fs::path& root) {
    std::vector<Found> out;
    for (const auto& s : sources) out.push_back({s.label, s.path.lexically_relative(root).string(), s.profile});
    return out;
}

TEST(GameDirsTest, ProbesInOrderWithLabelsAndProfiles) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data = home / ".local/share";
    // B is made before A, yet A is expected first, so the result must not follow the order of
    // creation. The instance called neither has no game folder of a known name and must yield
    // nothing, while both has two and must yield only .minecraft.
    make_dirs(home, {
        ".minecraft",
        ".lunarclient/profiles/P/B", ".lunarclient/profiles/P/A",
        ".feather",  // no "profiles": the root alone
        "curseforge/minecraft/Instances/Pack",
        ".local/share/PrismLauncher/instances/both/.minecraft",
        ".local/share/PrismLauncher/instances/both/minecraft",
        ".local/share/PrismLauncher/instances/plain/minecraft",
        ".local/share/PrismLauncher/instances/neither/other",
        ".local/share/ATLauncher/instances/Bare",
        ".local/share/gdlauncher_carbon/data/instances/G/instance",
        "elsewhere/linked",
    });
    fs::create_directories(data / "ModrinthApp/profiles");
    fs::create_directory_symlink(home / "elsewhere/linked", data / "ModrinthApp/profiles/Linked");
    // A plain file among the instances must be passed over.
    write_file(data / "ModrinthApp/profiles/not-a-folder", "x");

    // The first two bases are one folder and the last two another, so probes from different bases
    // can reach the same place, which must still be listed once.
    const BaseDirs bases{data, data, home, home};
    // Where the game folder lies inside an instance, the profile is the instance's name:
    // instances/both/.minecraft gives both. A nested Lunar Client folder joins two names, P and A
    // into "P A", and comes before its parent P.
    const std::vector<Found> expected = {
        {"Minecraft", ".minecraft", std::nullopt},  // reached again by the home probe: listed once
        {"Lunar Client", ".lunarclient/profiles/P/A", "P A"},
        {"Lunar Client", ".lunarclient/profiles/P/B", "P B"},
        {"Lunar Client", ".lunarclient/profiles/P", "P"},
        {"Feather", ".feather", std::nullopt},
        {"CurseForge", "curseforge/minecraft/Instances/Pack", "Pack"},
        {"Modrinth App", ".local/share/ModrinthApp/profiles/Linked", "Linked"},  // a link counts as an instance
        {"Prism Launcher", ".local/share/PrismLauncher/instances/both/.minecraft", "both"},
        {"Prism Launcher", ".local/share/PrismLauncher/instances/plain/minecraft", "plain"},
        {"ATLauncher", ".local/share/ATLauncher/instances/Bare", "Bare"},
        {"GDLauncher", ".local/share/gdlauncher_carbon/data/instances/G/instance", "G"},
    };
    EXPECT_EQ(relative(scan_other_launchers(bases), home), expected);
}

TEST(GameDirsTest, TheSameFolderReachedTwiceKeepsTheFirstLabel) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    // The data folder set to the home folder: the Technic and FTB probes of
    // both bases reach the same folders, under other spellings too.
    make_dirs(home, {".technic/modpacks/T", ".ftba/instances/F", ".minecraft"});
    // Three spellings of one folder: home/./, home and home/. Comparing the paths as plain strings
    // would list Technic and FTB more than once.
    const BaseDirs bases{home / "./", home, home / "", home};
    // These paths also pin the spelling that is kept. A result still written through home/./ would
    // come out of relative() as ./.technic/modpacks/T and fail to match.
    const std::vector<Found> expected = {
        {"Minecraft", ".minecraft", std::nullopt},
        {"Technic", ".technic/modpacks/T", "T"},
        {"FTB", ".ftba/instances/F", "F"},
    };
    EXPECT_EQ(relative(scan_other_launchers(bases), home), expected);
    EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
    // If x is a link, /a/x/.. is the parent of the link's target and not /a, so folding the text
    // could take two different folders for one.
    EXPECT_FALSE(same_path("/a/x/../b", "/a/b"));  // ".." is never resolved
}

TEST(GameDirsTest, BaseFoldersFromTheEnvironment) {
    TempDir tmp;
    const std::string home = (tmp / "home").string();
    {
        // Each override lives in a block of its own, so the first has ended before the second
        // begins.
        HomeEnvironment env(home, std::string("relative/share"));  // a relative data folder is ignored
        auto bases = user_base_dirs();
        EXPECT_EQ(bases.data, fs::path(home) / ".local/share");
        EXPECT_EQ(bases.data_local, bases.data);
        EXPECT_EQ(bases.game_root, fs::path(home));
    }
    {
        HomeEnvironment env(home, (tmp / "xdg").string());
        EXPECT_EQ(user_base_dirs().data, tmp / "xdg");
    }
    // Joining an empty base with .minecraft would give a relative path, looked up in the working
    // directory. Empty bases must therefore find nothing, wherever the test runs.
    EXPECT_TRUE(scan_other_launchers(BaseDirs{}).empty());
}

TEST(GameDirsTest, OfferedFoldersAreRecomputedAtEachCall) {
    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path data = tmp / "data";
    make_dirs(tmp.path(), {"data/instances/alpha", "data/instances/beta", "home/.minecraft", "outside/gamma"});
    write_file(data / "instances/stray-file", "x");
    // A link to a folder counts as an instance and is offered under the link's own path, while the
    // stray file above is left out.
    fs::create_directory_symlink(tmp / "outside/gamma", data / "instances/gamma");
    // No data folder is given here, so the scan falls back to .local/share under home, where the
    // Prism Launcher instance is added further down.
    HomeEnvironment env(home.string(), std::nullopt);

    auto offered = offered_game_dirs(data);
    std::vector<std::string> names;
    for (const auto& p : offered) names.push_back(p.lexically_relative(tmp.path()).string());
    // Folders are read from disk in no fixed order, so the instances are sorted first. The last
    // entry is left out of the sort, which makes the comparison prove that the launcher folder
    // comes after all of them.
    std::sort(names.begin(), names.end() - 1);
    EXPECT_EQ(names, (std::vector<std::string>{"data/instances/alpha", "data/instances/beta", "data/instances/gamma",
                                               "home/.minecraft"}));

    // A launcher installed since the last call shows up at the next.
    fs::create_directories(home / ".local/share/PrismLauncher/instances/New/.minecraft");
    // The earlier list still holds its four entries, so the new call has to return five.
    EXPECT_EQ(offered_game_dirs(data).size(), offered.size() + 1);
}

TEST(GameDirsTest, ChosenItemsMustReallyLieInAnOfferedFolder) {
    TempDir tmp;
    const fs::path game = tmp / "game";
    const fs::path outside = tmp / "outside";
    make_dirs(tmp.path(), {"game/resourcepacks/Folder", "outside/Far", "game/mods"});
    write_file(game / "options.txt", "lang:fr_fr\n");
    write_file(outside / "secret.txt", "secret\n");
    write_file(game / "mods/real.jar", "jar");
    // The link's name says nothing about its target: both links end in .jar and point to text
    // files. What decides is where the target lies.
    fs::create_symlink(outside / "secret.txt", game / "mods/to-outside.jar");
    fs::create_symlink(game / "options.txt", game / "mods/inside.jar");
    fs::create_directory_symlink(outside / "Far", game / "resourcepacks/Far");
    // A FIFO exists and lies inside the folder, but is neither a regular file nor a folder.
    ASSERT_EQ(::mkfifo((game / "mods/fifo.jar").c_str(), 0600), 0);
    const std::vector<fs::path> offered = {game};

    // An item is accepted when its container is one of the offered folders, the item itself
    // resolves to a place below that container, and its type fits the kind asked for. Most refused
    // rows break just one of these, so a failing row points to the rule concerned.
    struct Case {
        const char* what;
        fs::path chosen;
        fs::path container;
        ChosenKind kind;
        bool accepted;
    } cases[] = {
        {"a file in the folder", game / "options.txt", game, ChosenKind::File, true},
        {"a folder pack", game / "resourcepacks/Folder", game, ChosenKind::FileOrFolder, true},
        {"a folder where a file is wanted", game / "resourcepacks/Folder", game, ChosenKind::File, false},
        {"a link to a file inside", game / "mods/inside.jar", game, ChosenKind::File, true},
        {"a link to a file outside", game / "mods/to-outside.jar", game, ChosenKind::File, false},
        {"a link to a folder outside", game / "resourcepacks/Far", game, ChosenKind::FileOrFolder, false},
        {"a FIFO", game / "mods/fifo.jar", game, ChosenKind::File, false},
        {"a missing file", game / "mods/none.jar", game, ChosenKind::File, false},
        {"a folder not offered", outside / "secret.txt", outside, ChosenKind::File, false},
        {"the offered folder reached through ..", game / "options.txt", game / "mods/..", ChosenKind::File, false},
        {"the offered folder itself", game, game, ChosenKind::FileOrFolder, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lies_in_offered(c.chosen, c.container, offered, c.kind), c.accepted) << c.what;
}

TEST(GameDirsTest, ChosenFilesAreReadWithoutBlocking) {
    TempDir tmp;
    write_file(tmp / "small", "abc");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // The limit is inclusive: three bytes pass a limit of 3. With a limit of 2, the same file is
    // refused below and not cut down to "ab".
    EXPECT_EQ(*read_chosen_file(tmp / "small", 3), "abc");
    auto fifo = read_chosen_file(tmp / "fifo", 100);  // would wait for a writer forever if opened blocking
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().code(), "invalid_data");
    EXPECT_FALSE(read_chosen_file(tmp / "small", 2));
    // A missing file is an error here, unlike in a load that falls back to defaults.
    EXPECT_FALSE(read_chosen_file(tmp / "missing", 2));
}

}  // namespace
}  // namespace corv::packs
