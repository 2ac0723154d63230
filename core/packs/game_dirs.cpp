/*
 * Finds other launchers' game folders by probing fixed places under the base folders, decides
 * whether a chosen item lies in a folder open to imports, and reads chosen files under a size cap.
 * The scan sends its probes through `push_game_dir`, which drops missing folders and paths already
 * listed, so the order of the probes decides which label a folder gets. The scan's paths and the
 * launcher's own instances form the list `lies_in_offered` is given to test against. Reading opens
 * the file anew and makes its own checks on the open descriptor. Nothing is kept between calls.
 */
#include "core/packs/game_dirs.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs/inside.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace corv::packs {
namespace {

namespace fs = std::filesystem;

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);  // links followed
}

// The entries of `folder` that are folders (links followed), in directory
// order; unreadable entries are passed over, an unreadable folder gives none.
std::vector<fs::path> list_subdirs(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // An entry whose type cannot be read counts as no folder and the listing
    // goes on; only a failure to read the folder itself ends it, since there
    // is no next entry to go to.
    for (; !ec && it != end; it.increment(ec))
        if (is_dir(it->path())) out.push_back(it->path());
    return out;
}

// The entries share their parent: ordering the paths is ordering the names' bytes.
std::vector<fs::path> list_subdirs_sorted(const fs::path& folder) {
    // Directory order is unspecified; sorting makes the order of the results, and which of two
    // equal paths is met first, the same on every run.
    auto dirs = list_subdirs(folder);
    std::sort(dirs.begin(), dirs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return dirs;
}

// Gives "/a/b/c" for "/a//b/./c/". A ".." stays, because behind a link "x/.." need not be the
// folder holding "x".
fs::path lexical_components(const fs::path& p) {
    fs::path out;
    for (const auto& part : p) {
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    return out;
}

// The first entry for a path wins. Paths are compared as written, so a folder reached both
// directly and through a link is listed twice.
void push_game_dir(std::vector<GameDirSource>& list, std::string_view label, std::optional<std::string> profile,
                   const fs::path& path) {
    if (!is_dir(path)) return;
    for (const auto& entry : list)
        if (same_path(entry.path, path)) return;
    list.push_back(GameDirSource{std::string(label), path, std::move(profile)});
}

// For each instance folder D, in name order, the first candidate D/c that
// is a folder ("" stands for D itself), with D's name as profile.
void push_instance_dirs(std::vector<GameDirSource>& list, std::string_view label, const fs::path& instances,
                        std::initializer_list<std::string_view> candidates) {
    for (const auto& d : list_subdirs_sorted(instances)) {
        for (auto candidate : candidates) {
            // Appending an empty candidate to `d` would leave a trailing separator, so "" takes
            // `d` unchanged.
            fs::path game_dir = candidate.empty() ? d : d / candidate;
            if (!is_dir(game_dir)) continue;
            push_game_dir(list, label, file_name_string(d), game_dir);
            // Reached even when `push_game_dir` dropped the folder as already listed: an instance
            // never falls through to a later candidate.
            break;
        }
    }
}

// Lunar Client keeps a game folder per profile and, below it, per version.
void push_lunar(std::vector<GameDirSource>& list, const fs::path& profiles) {
    for (const auto& p : list_subdirs_sorted(profiles)) {
        const std::string name = file_name_string(p);
        // A folder "1.20" in profile "main" is listed as "main 1.20", ahead of "main" itself.
        for (const auto& q : list_subdirs_sorted(p)) push_game_dir(list, "Lunar Client", name + " " + file_name_string(q), q);
        push_game_dir(list, "Lunar Client", name, p);
    }
}

void push_feather(std::vector<GameDirSource>& list, const fs::path& home) {
    for (const char* root_name : {".feather", "feather"}) {
        const fs::path root = home / root_name;
        for (const auto& s : list_subdirs_sorted(root / "profiles")) push_game_dir(list, "Feather", file_name_string(s), s);
        push_game_dir(list, "Feather", std::nullopt, root);
    }
}

// `base` is a pointer to member, so the table can be constant while the folder it stands for is
// looked up in the `BaseDirs` of each scan.
struct InstanceProbe {
    std::optional<fs::path> BaseDirs::*base;
    std::string_view where;
    std::string_view label;
    // An `initializer_list` only refers to its elements; the named lists below live as long as the
    // program, and so does what the rows refer to.
    std::initializer_list<std::string_view> candidates;
};

// Where launchers keep one folder per instance, after the home-only probes.
const std::initializer_list<std::string_view> kItself = {""};
// Without "" in the list, an instance holding neither folder is left out.
const std::initializer_list<std::string_view> kDotMinecraft = {".minecraft", "minecraft"};
// Falls back to the instance folder itself when it has no ".minecraft".
const std::initializer_list<std::string_view> kAtLauncher = {".minecraft", ""};
const std::initializer_list<std::string_view> kCarbon = {"instance"};
// Row order is probe order: when two rows reach the same path, the earlier one gives the label.
const InstanceProbe kInstanceProbes[] = {
    {&BaseDirs::home, "curseforge/minecraft/Instances", "CurseForge", kItself},
    {&BaseDirs::home, "Documents/curseforge/minecraft/Instances", "CurseForge", kItself},
    {&BaseDirs::home, ".technic/modpacks", "Technic", kItself},
    {&BaseDirs::home, ".ftba/instances", "FTB", kItself},
    {&BaseDirs::home, ".atlauncher/instances", "ATLauncher", kItself},
    {&BaseDirs::data, "ModrinthApp/profiles", "Modrinth App", kItself},
    {&BaseDirs::data, "com.modrinth.theseus/profiles", "Modrinth App", kItself},
    {&BaseDirs::data, "PrismLauncher/instances", "Prism Launcher", kDotMinecraft},
    {&BaseDirs::data, "PolyMC/instances", "PolyMC", kDotMinecraft},
    {&BaseDirs::data, "MultiMC/instances", "MultiMC", kDotMinecraft},
    {&BaseDirs::data, "ATLauncher/instances", "ATLauncher", kAtLauncher},
    {&BaseDirs::data, "gdlauncher_next/instances", "GDLauncher", kItself},
    {&BaseDirs::data, "gdlauncher_carbon/data/instances", "GDLauncher", kCarbon},
    {&BaseDirs::data, ".technic/modpacks", "Technic", kItself},
    {&BaseDirs::data, "xmcl/instances", "XMCL", kItself},
    {&BaseDirs::data_local, ".ftba/instances", "FTB", kItself},
};

// What a path really names now, or none when it does not exist.
std::optional<fs::path> resolved(const fs::path& p) {
    // Any failure, a loop of links as much as a missing file, gives none, which `lies_in_offered`
    // takes as a refusal.
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace

BaseDirs user_base_dirs() {
    BaseDirs bases;
    bases.data = xdg_base_dir(XdgBase::data);
    bases.data_local = bases.data;
    bases.home = home_dir();
    bases.game_root = bases.home;
    return bases;
}

std::vector<GameDirSource> scan_other_launchers(const BaseDirs& bases) {
    std::vector<GameDirSource> list;
    if (bases.game_root) push_game_dir(list, "Minecraft", std::nullopt, *bases.game_root / ".minecraft");
    if (bases.home) {
        // Adds nothing when `game_root` equals `home`, as `user_base_dirs` sets them; it counts
        // when the two differ or `game_root` is absent.
        push_game_dir(list, "Minecraft", std::nullopt, *bases.home / ".minecraft");
        push_lunar(list, *bases.home / ".lunarclient/profiles");
        push_feather(list, *bases.home);
    }
    // An absent base skips its rows, and an instances folder that does not exist simply lists
    // nothing.
    for (const auto& probe : kInstanceProbes)
        if (const auto& base = bases.*probe.base) push_instance_dirs(list, probe.label, *base / probe.where, probe.candidates);
    return list;
}

// For showing only: once a byte has been replaced, the text no longer names the entry on disk.
std::string file_name_string(const fs::path& p) {
    // "a/b/" has no last component: its filename is empty.
    return utf8_scrub(p.filename().native());
}

bool same_path(const fs::path& a, const fs::path& b) {
    if (a.native() == b.native()) return true;
    return lexical_components(a) == lexical_components(b) && a.is_absolute() == b.is_absolute();
}

// Left unsorted and possibly with repeats, since `lies_in_offered` only tests membership.
std::vector<fs::path> offered_game_dirs(const fs::path& data_root) {
    std::vector<fs::path> offered = list_subdirs(instances_dir(data_root));
    for (auto& source : scan_other_launchers(user_base_dirs())) offered.push_back(std::move(source.path));
    return offered;
}

bool lies_in_offered(const fs::path& chosen, const fs::path& container, const std::vector<fs::path>& offered,
                     ChosenKind kind) {
    if (std::none_of(offered.begin(), offered.end(), [&](const fs::path& o) { return same_path(o, container); }))
        return false;
    auto real = resolved(chosen);
    if (!real) return false;
    std::error_code ec;
    // A failed status gives a type that is neither file nor folder, so it ends in a refusal.
    const auto type = fs::status(*real, ec).type();
    const bool kind_ok = type == fs::file_type::regular || (kind == ChosenKind::FileOrFolder && type == fs::file_type::directory);
    if (!kind_ok) return false;
    // Any offered folder will do, not just `container`: a link from one game folder into another
    // passes. An offered folder that no longer resolves matches nothing.
    return std::any_of(offered.begin(), offered.end(), [&](const fs::path& o) {
        auto real_offered = resolved(o);
        return real_offered && lies_within(*real_offered, *real);
    });
}

bool is_utf8_path(const fs::path& p) { return is_utf8(p.native()); }

// 1 s and 500000000 ns give 1500; a rest below a millisecond is cut off. Negative seconds must be
// caught before the cast, which would turn them into a huge, newest-looking time.
std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec >= 1000000000) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// An empty file succeeds without a call to `take`. An error can come after pieces were handed
// over, so a caller must discard what it gathered.
Status read_chosen_chunks(const fs::path& path, std::uint64_t cap, const std::function<Status(std::string_view)>& take) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return io_error_at_errno(path, errno);
    struct stat st {};
    // Asks the descriptor, not the path, so the checks hold for the very file being read even if
    // the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return io_error_at_errno(path, errno);
    if (!S_ISREG(st.st_mode)) return CoreError::invalid_data(fmt::format("{} is not a regular file", path_text(path)));
    auto too_large = [&] { return CoreError::invalid_data(fmt::format("{} is larger than {} bytes", path_text(path), cap)); };
    // Refuses a file already too large before `take` sees a byte; exactly `cap` bytes are allowed.
    if (static_cast<std::uint64_t>(st.st_size) > cap) return too_large();
    std::uint64_t total = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            return io_error_at_errno(path, errno);
        }
        if (n == 0) return {};
        total += static_cast<std::uint64_t>(n);
        if (total > cap) return too_large();  // grown since the check
        CORV_TRY(take(std::string_view(buf, static_cast<std::size_t>(n))));
    }
}

Result<std::string> read_chosen_file(const fs::path& path, std::uint64_t cap) {
    std::string out;
    CORV_TRY(read_chosen_chunks(path, cap, [&](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
    }));
    return out;
}

}  // namespace corv::packs
