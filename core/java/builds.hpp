// The builds of the Java runtimes, which every mode on the same component
// shares. A runtime is never changed under the marker that vouches for it:
// each build is a folder of its own, "shared/java/builds/<component>.<32 hex>",
// assembled aside as a temporary folder (the files other builds already have
// linked from them, the others downloaded), verified, flushed, its
// `.version` marker written inside, and only then switched in by one rename
// of the link "shared/java/<component>" that names it. What looks for the
// runtime reads it through that link, as it always has ("<component>/.version",
// the executable below it), so a play at any moment finds one whole build;
// the link counts only while the build it names is whole (its marker in
// place): a build removed by hand, or by another data folder sharing the
// builds folder, is no installed runtime.
// Where an earlier version of the launcher installed the runtime in place,
// "<component>" is that build's folder itself until the first switch, which
// removes it; a game running on it has that folder's own path as its home,
// so the switch waits for the game's end.
//
// A game holds the build it runs on (`hold_build_for_game`): the build's
// folder is locked shared (flock), by the launcher that starts the game and
// then by the game itself, which inherits the lock and keeps it for as long
// as it runs, its launcher gone or not. A removal takes that lock alone,
// without waiting, before it touches the build: a build a game runs on,
// whichever data folder started the game, stays, and a later install of the
// component removes it.
//
// A build that stops before its switch (a failure, a cancel, a kill) keeps
// what it fetched: its folder stays under its build name without a marker, a
// partial build, which is never current, and the next build takes its files
// as it takes those of the others.
//
// A build is this data folder's as any leftover is (core/fs/temp_name.hpp):
// its name carries the mark of the data folder's identity; or, in the data
// folder's own real builds folder, the mark of an identity it brought along
// (a copy's original) or none (a release before marks). Only this data
// folder's builds are ever removed by it, wherever the builds folder lies: a
// copy whose builds folder links to its original's removes none of the
// original's.
//
// One process at a time assembles, switches or removes a component's builds:
// it holds "builds/<component>.lock" (flock) for it. An old build is removed
// by a holder when no game holds it; until then it stays, and a later install
// of the component removes it. A partial build goes as soon as a build
// switches in. A build being removed is first renamed to a temporary of this
// data folder's, so that what a kill leaves of it goes with the next
// install's sweep of "builds".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/file_link.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv::java {

// The marker inside a build, written last: the runtime version it holds.
inline constexpr std::string_view kVersionMarker = ".version";

// The folder of the component's current build: the whole build its link
// names, or the folder an earlier version installed in place; none when
// there is neither, the link leads to something other than a build of the
// component, or the build it names is gone or has no marker. A link spelt
// otherwise than a switch writes it (absolute, made so by a copy or a backup
// tool) counts when it leads to a whole build in this data folder's builds
// folder. Never fails.
std::optional<std::filesystem::path> current_build(const std::filesystem::path& data_root, std::string_view component);

// The whole builds of the component in the builds folder this data folder
// reaches, for a play that cannot reach the runtime index while
// "<component>" is no installed runtime: this data folder's own
// (`LeftoverRule`) first, then the others', each the newest first. Never
// fails.
std::vector<std::filesystem::path> whole_builds(const std::filesystem::path& data_root, std::string_view component);

// The component's builds held by this process: dropping it lets go.
class BuildsHold {
public:
    explicit BuildsHold(UniqueFd file) : file_(std::move(file)) {}

private:
    UniqueFd file_;
};

// The hold of the component's builds, waited for as long as another job or
// process holds them (it is assembling a build, which ends), looked at again
// every 100 ms; `Cancelled` as soon as `cancel` is. A lock file that cannot
// be opened is `Io`.
Task<Result<BuildsHold>> hold_builds(std::filesystem::path data_root, std::string component, CancellationToken cancel);

// A runtime installed in place by an earlier version is switched out only
// while no game runs on it, and a game started between the switch's look for
// games and its exchange would run on a folder then replaced. So the switch
// holds the component's starts alone from before its look to the end of the
// exchange, and a play, once its game holds its mode (and shows to every
// look), holds them shared until the game has started: the game then either
// shows to the switch's look, or starts once the link stands. The hold is
// the file lock of "builds/<component>.start.lock".
//
// The play's: none while "<component>" is no folder installed in place, and
// none, after a warning, where the lock file cannot be made (a read-only
// "shared/java", where no switch can be made either); waits out a switch
// within `kRuntimeStartWait`, `Busy` past it. A switch holds the starts only
// around its look and its exchange, never while it removes builds.
inline constexpr std::chrono::seconds kRuntimeStartWait{5};
Task<Result<std::optional<BuildsHold>>> hold_runtime_start(std::filesystem::path data_root, std::string component);
// The switch's: alone, when no play is starting a game on the runtime now.
Result<std::optional<BuildsHold>> try_hold_runtime_starts(const std::filesystem::path& data_root,
                                                          std::string_view component);

// The build a game runs on, held shared by the launcher that starts the game
// and by the game, which inherits the opening (core/launch/process.hpp).
class GameBuildHold {
public:
    GameBuildHold(UniqueFd folder, std::filesystem::path path) : folder_(std::move(folder)), path_(std::move(path)) {}
    // The lock's descriptor, for the game to inherit.
    int fd() const { return folder_.get(); }
    // The build's folder, for the game to start from.
    const std::filesystem::path& folder() const { return path_; }

private:
    UniqueFd folder_;
    std::filesystem::path path_;
};

// Holds the build of the component whose folder `runtime` is, for a game
// about to start on it: "<component>" itself (the build its link names, or
// the folder installed in place), or a build under "builds". The hold gives
// the build's own folder, for the game to start from: the game then runs on
// the build it holds whatever the link names by the time it starts. None
// for a folder that is neither (nothing of ours to hold). `Busy` when the
// build went meanwhile, or is being removed, and `Io` naming it when it
// cannot be opened otherwise. Blocking; never waits.
Result<std::optional<GameBuildHold>> hold_build_for_game(const std::filesystem::path& data_root,
                                                         std::string_view component,
                                                         const std::filesystem::path& runtime);

// Whether a game holds the build at `folder` now (`hold_build_for_game`):
// a removal could not hold it alone. Blocking; never waits.
bool held_by_a_game(const std::filesystem::path& folder);

// The same only when nobody holds them now; none otherwise.
Result<std::optional<BuildsHold>> try_hold_builds(const std::filesystem::path& data_root, std::string_view component);

// A build a new one takes files from.
struct BuildSource {
    std::filesystem::path folder;
    // Whether it has its marker: its files reached the disk before it.
    bool complete = false;
};

// The builds a new build of the component takes files from: the current
// one first, then every other build of the component in "builds", partial
// or complete, this data folder's or another's (a second link removes
// nothing), the newest first.
std::vector<BuildSource> build_sources(const std::filesystem::path& data_root, std::string_view component);

// A build being assembled, in a temporary folder below "builds" that is
// removed when dropped unless it was kept or switched in.
class Staging {
public:
    // A new empty build of the component; the caller holds its builds.
    static Result<Staging> start(const std::filesystem::path& data_root, std::string component);

    // The folder the build is assembled in.
    const std::filesystem::path& path() const { return folder_.path(); }
    // Its build name, under "builds" once kept or switched in.
    const std::string& name() const { return name_; }

    // Gives the regular file at `relative` ("/"-separated, plain) the bytes
    // of the same file of `from`, another build, without fetching them: a
    // second link to it where the file system allows one, else a copy
    // (`given` says which). False when `from` has no regular file there (a
    // link in the way counts as none) or the build has an entry there
    // already.
    Result<bool> take_from(const std::filesystem::path& from, const std::string& relative, Given& given);

    // Keeps what the build holds for a later one: the folder takes its build
    // name without a marker, a partial build.
    Status keep();

    // Makes the build the component's current one, in one rename of its
    // link, after it was flushed with its marker. A build installed in place
    // by an earlier version is removed once the link stands in its place
    // (no game may run on it: the caller looked).
    Status switch_in();

    // Removes the build (blocking); nothing stands of it afterwards.
    void abandon() { folder_.discard(); }

private:
    Staging(std::filesystem::path data_root, std::string component, std::string name, TempEntry folder)
        : data_root_(std::move(data_root)), component_(std::move(component)), name_(std::move(name)),
          folder_(std::move(folder)) {}

    std::filesystem::path data_root_;
    std::string component_;
    std::string name_;  // under "builds" once kept or switched in
    TempEntry folder_;
    bool named_ = false;  // the folder stands under `name_`
};

// Whether the component has whole builds other than its current one that
// are this data folder's to remove (`LeftoverRule`), or what a removal of
// one of its builds that was cut short left: no old builds while
// "<component>" is neither a folder nor a link to one of its builds
// (`current_build`). Partial builds are not old: they go once a build
// switches in.
bool has_old_builds(const std::filesystem::path& data_root, std::string_view component);

// Removes those builds (`remove_builds`: those a game holds stay) and those
// remains; the caller holds the builds.
void remove_old_builds(const std::filesystem::path& data_root, std::string_view component);

// The folders of this data folder's partial builds of the component: none
// while something other than its current build stands at "<component>".
std::vector<std::filesystem::path> partial_builds(const std::filesystem::path& data_root, std::string_view component);

// Removes builds, folders under "builds", never through a link; the caller
// holds the builds. Each is first held alone, without waiting: one a game
// holds stays, for a later install. It is then renamed to a temporary of
// this data folder's and removed from there, so that a kill leaves nothing
// that could pass for a build, and the next install's sweep of "builds"
// takes what it left. What cannot be removed stays for the next time, with
// a warning.
void remove_builds(std::span<const std::filesystem::path> folders);

// Takes up the builds that a killed process was assembling, of any
// component, as partial builds: each temporary folder of this data folder's
// under "builds" that nobody holds is renamed to its build name. The caller
// holds the builds of a component, before "builds" is swept.
void adopt_killed_builds(const std::filesystem::path& data_root);

// Whether "shared/java" holds what a switch of the component that was cut
// short left: temporaries of "<component>" of this data folder's.
bool has_killed_switch(const std::filesystem::path& data_root, std::string_view component);

// Settles it; the caller holds the builds. Where "<component>" is missing
// and a link left to take its place names a complete build of ours, that
// link is put in place: the switch completes. Then the temporaries go: a
// link's folder, empty or not, at once; one that holds a folder (the build
// an earlier version installed in place, switched out) only when no game
// may run on it.
void settle_killed_switch(const std::filesystem::path& data_root, std::string_view component, bool game_may_run);

}  // namespace corv::java
