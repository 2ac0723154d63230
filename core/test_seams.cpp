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

}  // namespace

Status at_apply_change() {
    auto seams = current();
    if (!seams || !seams->before_apply_change) return {};
    return seams->before_apply_change();
}

Status at_commit(const std::filesystem::path& temporary) {
    auto seams = current();
    if (!seams || !seams->before_commit) return {};
    return seams->before_commit(temporary);
}

Status at_link(const std::filesystem::path& existing) {
    auto seams = current();
    if (!seams || !seams->before_link) return {};
    return seams->before_link(existing);
}

Status at_exchange(const std::filesystem::path& folder) {
    auto seams = current();
    if (!seams || !seams->before_exchange) return {};
    return seams->before_exchange(folder);
}

std::uint64_t at_device(std::uint64_t device) {
    auto seams = current();
    if (!seams || !seams->device_seen) return device;
    return seams->device_seen(device);
}

Status at_removing_switched_out(const std::filesystem::path& temporary) {
    auto seams = current();
    if (!seams || !seams->before_removing_switched_out) return {};
    return seams->before_removing_switched_out(temporary);
}

void at_hash(const std::filesystem::path& file) {
    auto seams = current();
    if (seams && seams->before_hash) seams->before_hash(file);
}

ScopedTestSeams::ScopedTestSeams(TestSeams seams) { set(std::make_shared<const TestSeams>(std::move(seams))); }

ScopedTestSeams::~ScopedTestSeams() { set(nullptr); }

}  // namespace corv
