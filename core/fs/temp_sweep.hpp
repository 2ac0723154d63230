// Sweeps: what killed runs left under temporaries' names, removed when
// nobody holds it and it is this data folder's (`LeftoverRule`). A sweep
// takes a temporary's lock itself before it removes it, so it can never take
// one from a live writer.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/temp_name.hpp"

namespace corv {

// The names of the temporaries in `folder` that are ours (`LeftoverRule`)
// and whose target `wanted` takes, whoever holds them. Blocking; a folder
// that cannot be listed has none.
std::vector<std::string> our_temporaries(const std::filesystem::path& folder,
                                         const std::function<bool(std::string_view target)>& wanted);

// Removes from `folder` every temporary that nobody holds and that is ours
// (`LeftoverRule`). Blocking. A folder that cannot be listed and an entry
// that cannot be removed are passed over (they only cost space); nothing is
// reached through a symbolic link below the folder. The sweeps below follow
// the same rule.
void sweep_temporaries(const std::filesystem::path& folder);

// The same for the folder `relative` ("/"-separated, already checked, "" for
// the root itself) below `root`, opened component by component without
// following a link: a folder replaced by a link is not swept.
void sweep_temporaries_inside(const std::filesystem::path& root, std::string_view relative);

// The same for `tree` and every folder below it, walked without following a
// link (`tree` itself is opened as it is): for a tree the launcher alone
// writes, where a killed run's temporary may belong to a target that no
// later run names. A temporary whose name `leaves` takes stays (the tree's
// owner keeps it on purpose, for a later run to take up).
using SweepLeaves = std::function<bool(std::string_view name)>;
void sweep_temporaries_below(const std::filesystem::path& tree, const SweepLeaves& leaves = {});

// The trees one process has swept whole: each is swept once, before the
// process first writes there, and a tree inside one already swept is not
// walked again. Later kills are another process's, whose temporaries the
// sweeps of single folders take.
class SweptTrees {
public:
    // `sweep_temporaries_below(tree, leaves)` unless `tree` or a folder above
    // it was swept already. Blocking; a second caller for the same tree waits
    // until the first sweep is over.
    void sweep_once(const std::filesystem::path& tree, const SweepLeaves& leaves = {});

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> swept_;  // lexically normal
};

// The same, only the temporaries of the targets named `targets`: for a
// folder the launcher shares with other programs. Whose they are, `names`
// says (`NamesFor`: by default the data folder's the folder lies in; in a
// folder below none, the owner named there, and only those carrying its
// mark).
void sweep_temporaries_of(const std::filesystem::path& folder, std::span<const std::string> targets,
                          const NamesFor& names = {});
// The same with the rule given.
void sweep_temporaries_of(const std::filesystem::path& folder, std::span<const std::string> targets,
                          const LeftoverRule& rule);

}  // namespace corv
