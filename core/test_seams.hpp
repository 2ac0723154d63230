// Where tests step into the core: one set of seams for the whole process,
// set by a test (`ScopedTestSeams`) and reached by the code at each point
// through the calls below. Nothing in the launcher sets them: unset, each
// point does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/result.hpp"

namespace corv {

struct TestSeams {
    // Before each change a mods apply makes (core/mods/journal); an error
    // stops the apply right there, leaving the journal as a kill would.
    std::function<Status()> before_apply_change;
    // By every commit of a temporary entry (core/fs/temp_entry, and the
    // decision of a version's switch), with its path, just before its
    // rename, while the temporary is still locked; an error fails the commit
    // there, as a full disk would.
    std::function<Status(const std::filesystem::path& temporary)> before_commit;
    // By `link_aside` (core/fs/atomic), with the file's path, before each
    // second link it makes; an error with an errno stands for the link's
    // refusal there, as a file system without hard links gives it.
    std::function<Status(const std::filesystem::path& existing)> before_link;
    // By a version's switch (core/install/version_switch), with the
    // version's folder, before it exchanges that folder with the next one;
    // an error with an errno stands for the file system's refusal there, as
    // an overlay file system refuses to rename a folder of its lower layer
    // (EXDEV).
    std::function<Status(const std::filesystem::path& folder)> before_exchange;
    // By every look at a data folder's own facts (core/fs/identity_record),
    // with the device number its file system reports: the number it gives
    // stands instead, as a remount through another loop device, a disk
    // renumbered at boot or a btrfs subvolume mounted anew gives another.
    std::function<std::uint64_t(std::uint64_t device)> device_seen;
    // By the first switch of a Java runtime installed in place
    // (core/java/builds), with the temporary the folder installed in place
    // stands in once the link stands at its name, before that folder is
    // removed; an error leaves the folder there, as a kill would.
    std::function<Status(const std::filesystem::path& temporary)> before_removing_switched_out;
    // By a download (core/net/download), with its destination, when a file
    // found there is about to be hashed to judge whether it is the one the
    // download names.
    std::function<void(const std::filesystem::path& file)> before_hash;
};

// The points, called by the code.
Status at_apply_change();
Status at_commit(const std::filesystem::path& temporary);
Status at_link(const std::filesystem::path& existing);
Status at_exchange(const std::filesystem::path& folder);
std::uint64_t at_device(std::uint64_t device);
Status at_removing_switched_out(const std::filesystem::path& temporary);
void at_hash(const std::filesystem::path& file);

// Tests only: `seams` hold for the whole process until this goes. Set while
// no other thread reaches a point, as a test does before its run.
class ScopedTestSeams {
public:
    explicit ScopedTestSeams(TestSeams seams);
    ~ScopedTestSeams();
    ScopedTestSeams(const ScopedTestSeams&) = delete;
    ScopedTestSeams& operator=(const ScopedTestSeams&) = delete;
};

}  // namespace corv
