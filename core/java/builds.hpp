// The builds of the Java runtimes, which every mode on the same component
// shares. A runtime is never changed under the marker that vouches for it:
// each build is a folder of its own, "shared/java/builds/<component>.<32 hex>",
// assembled aside as a temporary folder (the files the current build already
// has linked from it, the others downloaded), verified, flushed, its
// `.version` marker written inside, and only then switched in by one rename
// of the link "shared/java/<component>" that names it. What reads a runtime
// reads it through that link, as it always has ("<component>/.version", the
// executable below it), so a play at any moment starts one whole build; and
// a running game keeps its build's files, as the JVM resolves its home
// through the link when it starts and opens its files lazily from there.
// Where an earlier version of the launcher installed the runtime in place,
// "<component>" is that build's folder itself until the first switch moves it
// under "builds" with the others.
//
// One process at a time assembles, switches or removes a component's builds:
// it holds "builds/<component>.lock" (flock) for it. An old build is removed
// by a holder once no game of the data folder runs; until then it stays, and
// a later install of the component removes it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/inside.hpp"
#include "core/fs/temp_file.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv::java {

// The folder of the component's current build: the build its link names,
// or the folder an earlier version installed in place; none when there is
// neither, or the link names something other than a build of the
// component. Never fails.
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

// The same only when nobody holds them now; none otherwise.
Result<std::optional<BuildsHold>> try_hold_builds(const std::filesystem::path& data_root, std::string_view component);

// A build being assembled, in a temporary folder below "builds" that is
// removed when dropped unless it was switched in.
class Staging {
public:
    // A new empty build of the component; the caller holds its builds.
    static Result<Staging> start(const std::filesystem::path& data_root, std::string component);

    // The folder the build is assembled in.
    const std::filesystem::path& path() const { return folder_.path(); }

    // Gives the regular file at `relative` ("/"-separated, plain) the bytes
    // of the same file of `from`, a build this one follows, without fetching
    // them: a second link to it where the file system allows one, else a
    // copy. False when `from` has no regular file there (a link in the way
    // counts as none) or the build has an entry there already.
    Result<bool> take_from(const std::filesystem::path& from, const std::string& relative);

    // Makes the build the component's current one, in one rename of its
    // link, after it was flushed with its marker. A build installed in place
    // by an earlier version is moved under "builds" with the old ones.
    Status switch_in();

    // Removes the build (blocking); nothing stands of it afterwards.
    void abandon() { folder_.discard(); }

private:
    Staging(std::filesystem::path data_root, std::string component, std::string name, TempEntry folder)
        : data_root_(std::move(data_root)), component_(std::move(component)), name_(std::move(name)),
          folder_(std::move(folder)) {}

    std::filesystem::path data_root_;
    std::string component_;
    std::string name_;  // under "builds" once switched in
    TempEntry folder_;
};

// Whether the component has builds other than its current one.
bool has_old_builds(const std::filesystem::path& data_root, std::string_view component);

// Removes every build of the component but the current one, never through
// a link; the caller holds the builds and has found that no game runs. What
// cannot be removed stays for the next time, with a warning.
void remove_old_builds(const std::filesystem::path& data_root, std::string_view component);

}  // namespace corv::java
