/*
 * Keeps the process-wide seams behind a mutex and routes each point through them. A
 * `ScopedTestSeams` installs a set and its destructor clears it; a point takes the current set,
 * calls its seam if there is one and otherwise answers with a neutral value.
 */
#include "core/test_seams.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace corv {
namespace {

std::mutex g_mutex;
std::shared_ptr<const TestSeams> g_seams;

std::shared_ptr<const TestSeams> current() {
    std::lock_guard guard(g_mutex);
    return g_seams;
}

void set(std::shared_ptr<const TestSeams> seams) {
    std::lock_guard guard(g_mutex);
    g_seams = std::move(seams);
}

// The seam `which` called with `args`, or `unset` when no test set it.
template <typename R, typename Seam, typename... Args>
R reach(Seam TestSeams::*which, R unset, Args&&... args) {
    // The shared pointer keeps the set alive during the call, and the mutex is already free again,
    // so a seam may reach another point itself.
    auto seams = current();
    if (!seams || !((*seams).*which)) return unset;
    return ((*seams).*which)(std::forward<Args>(args)...);
}

}  // namespace

Status at_apply_change() { return reach(&TestSeams::before_apply_change, Status{}); }
Status at_commit(const std::filesystem::path& temporary) { return reach(&TestSeams::before_commit, Status{}, temporary); }
Status at_link(const std::filesystem::path& existing) { return reach(&TestSeams::before_link, Status{}, existing); }
Status at_exchange(const std::filesystem::path& folder) { return reach(&TestSeams::before_exchange, Status{}, folder); }
// The number is passed twice: as the answer when unset and as the seam's argument.
std::uint64_t at_device(std::uint64_t device) { return reach(&TestSeams::device_seen, device, device); }
Status at_removing_switched_out(const std::filesystem::path& temporary) {
    return reach(&TestSeams::before_removing_switched_out, Status{}, temporary);
}
// Does not use `reach`, which needs a value to return.
void at_hash(const std::filesystem::path& file) {
    auto seams = current();
    if (seams && seams->before_hash) seams->before_hash(file);
}

ScopedTestSeams::ScopedTestSeams(TestSeams seams) { set(std::make_shared<const TestSeams>(std::move(seams))); }

// Clears the seams instead of restoring an earlier set, so scopes must not be nested.
ScopedTestSeams::~ScopedTestSeams() { set(nullptr); }

}  // namespace corv
