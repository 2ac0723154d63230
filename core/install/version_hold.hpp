// A game version's hold: what keeps the files a game reads (the version's
// document and client jar, the asset index and the libraries the document
// names) from changing under it. Every game holds its version shared, for as
// long as it runs: the play takes the hold before it reads the installed
// version and hands it to the game, which keeps it past the launcher's own
// end. An install that takes the version as it stands holds it the same
// way, from the read of its document to its end (then in its game): what it
// writes to the shared stores is for that document. The switch to a
// re-published version holds it alone, and only while nobody else does: a
// version in use is never switched.
//
// The hold is the file lock (flock) of "shared/versions/<id>.lock", shared
// by every launcher process and by every data folder that shares the
// versions folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/fs/inside.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv::install {

// The version held shared by this process, for a profile read from it and
// the game started from that profile.
class VersionHold {
public:
    explicit VersionHold(UniqueFd file) : file_(std::move(file)) {}
    // The lock's descriptor, for the game to inherit.
    int fd() const { return file_.get(); }

private:
    UniqueFd file_;
};
using SharedVersionHold = std::shared_ptr<const VersionHold>;

// How long a hold waits for a switch (a few renames, no network) or a
// switch for a hold that lasts a moment (a play reading the installed
// version), looked at every `kVersionHoldPoll`. A switch that finds the
// version held longer (a game, an install reading it) waits for a later
// install.
inline constexpr std::chrono::seconds kVersionHoldWait{5};
inline constexpr std::chrono::milliseconds kVersionHoldPoll{100};

// The version held shared, waiting out a switch within `kVersionHoldWait`;
// `Busy` past it, `Cancelled` as soon as `cancel` is. A lock file that
// cannot be opened is `Io`.
Task<Result<SharedVersionHold>> hold_version(std::filesystem::path data_root, std::string id, CancellationToken cancel);

// The same only when no switch holds it now; none otherwise. Blocking.
Result<std::optional<SharedVersionHold>> try_hold_version(const std::filesystem::path& data_root, const std::string& id);

// The version held alone, for its switch: when nobody holds it, waiting
// within `wait` for holds that last a moment; none when it is still held (a
// game of the version runs). `Cancelled` as soon as `cancel` is.
Task<Result<std::optional<UniqueFd>>> hold_version_alone(std::filesystem::path data_root, std::string id,
                                                         std::chrono::milliseconds wait, CancellationToken cancel);

}  // namespace corv::install
