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
#include "core/system/platform.hpp"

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
    const std::filesystem::path& data_root() const { return data_root_; }
    const std::string& component() const { return component_; }
    // The builds `take_from` took files from.
    const std::vector<std::filesystem::path>& taken_from() const { return taken_from_; }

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
    // by an earlier version (no game may run on it: the caller looked) is
    // exchanged with the link: it is given back, held in a temporary's name,
    // and goes when that is dropped.
    Result<std::optional<TempEntry>> switch_in();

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
    std::vector<std::filesystem::path> taken_from_;
};

// Whether a game of this data folder may run now, as `game_runs` tells it:
// unset, one is taken to run.
bool game_may_run(const std::function<bool()>& game_runs);

// Whether the executable can be started: a regular file with its owner's
// execute bit. Judged by the file, not by access(X_OK): a data folder
// mounted noexec refuses that for a runtime that is whole, which would then
// be fetched again at every play (the game's start says why it cannot run).
bool runnable(const std::filesystem::path& exe);

// A build that holds files (`holds_files`: of its manifest, fetched or
// taken) is kept, not switched in, as a partial build the next one takes
// them from, as a package cache keeps what it fetched; the partial builds it
// took files from gave them over and go. One that holds nothing goes.
// Blocking: a build may hold the whole runtime.
Status keep_aside(Staging& staging, bool holds_files);

// What the switch of a sealed build did.
enum class SwitchOutcome { Switched, Waits };

// The switch of a sealed and flushed build: its marker (`version`) written
// and flushed inside, then the link renamed over; the partial builds go, and
// the old builds no game holds. A game running on a runtime installed in
// place (`in_place`) has that folder's own path as its home: once switched,
// its later reads would find the new build. So over one, the switch is made
// only in a pass when no game runs, and no game starts between the look and
// the exchange (the starts held alone around them, never while builds are
// removed: the folder switched out goes once they are let go); otherwise the
// build waits, kept aside (`keep_aside`). A game of
// this data folder counts (`game_runs`; one an earlier version started holds
// no lock), and so does one that holds the folder (another data folder's,
// sharing "shared/java"). Blocking; the caller holds the builds.
Result<SwitchOutcome> switch_build(Staging& staging, const std::string& version, bool in_place, bool holds_files,
                                   const std::function<bool()>& game_runs);

// What a killed switch left, and the old builds, are settled by a job that
// finds the component's builds free: one that holds them is at it already.
// The games are looked for under the hold (`game_runs`), so that no switch
// comes between the look and the removal; an old build a game holds stays.
// Blocking.
void tidy_builds(const std::filesystem::path& data_root, std::string_view component,
                 const std::function<bool()>& game_runs);

// Where the runtime index cannot be had (`unreachable`) and "<component>" is
// a link that is no installed runtime (planted, left leading to a copy moved
// elsewhere, or naming a build that is gone or has no marker): the
// executable (as `java_executable` places it for `os`) of a whole build of
// the component in the builds folder this data folder reaches, its own
// first, then the others', each the newest first, that holds what the
// component's manifest as last fetched lists (a regular file of the size it
// gives at each path). None when "<component>" is no such link;
// `Unreachable` naming the link when no build can stand in. Blocking.
Result<std::optional<std::filesystem::path>> whole_build_beside_link(const std::filesystem::path& data_root,
                                                                     std::string_view component, OsKind os,
                                                                     const CoreError& unreachable);

// Takes up the builds that a killed process was assembling, of any
// component, as partial builds: each temporary folder of this data folder's
// under "builds" that nobody holds is renamed to its build name. The caller
// holds the builds of a component, before "builds" is swept.
void adopt_killed_builds(const std::filesystem::path& data_root);

// Settles it; the caller holds the builds. Where "<component>" is missing
// and a link left to take its place names a complete build of ours, that
// link is put in place: the switch completes. Then the temporaries go: a
// link's folder, empty or not, at once; one that holds a folder (the build
// an earlier version installed in place, switched out) only when no game
// may run on it.
void settle_killed_switch(const std::filesystem::path& data_root, std::string_view component, bool game_may_run);

}  // namespace corv::java
