/*
 * Stands in for a desktop shell in tests: calls that would act on real windows change records in a
 * map, and events and addresses that would leave the program are appended to lists. One mutex
 * guards all of that state, so the code under test may call from its own threads while the test
 * thread reads. Reads hand back copies made under the lock, which later calls don't change. A
 * failure the test has set is looked at before anything is recorded, so a refused call leaves no
 * trace.
 */
#include "tests/support/fake_shell.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corv::test {
namespace {

// The label rule of the real shell's window builder.
bool label_is_acceptable(const std::string& label) {
    // `all_of` is true for an empty range, so the empty label needs its own refusal.
    if (label.empty()) return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

}  // namespace

// Posted work may still read the windows and the events: the main thread
// ends before they go.
FakeShell::~FakeShell() { stop(); }

Result<void, std::string> FakeShell::send_event(std::string_view event, std::string payload_json, app::EventTarget target) {
    std::lock_guard l(mu_);
    // The test's refusal comes before the UTF-8 check: an event with both problems returns the
    // test's error.
    if (auto refused = emit_errors_.find(event); refused != emit_errors_.end()) return refused->second;
    // As the real shell: the page takes its payloads as UTF-8 strings only.
    if (!is_utf8(payload_json)) return fmt::format("the payload of {} is not valid UTF-8", event);
    events_.push_back({std::string(event), std::move(payload_json), target});
    return {};
}

std::vector<std::string> FakeShell::window_labels() {
    std::lock_guard l(mu_);
    // Labels come in the order they were added; the map alone would give them sorted, "chat"
    // before "main".
    return window_order_;
}

bool FakeShell::window_exists(std::string_view label) {
    std::lock_guard l(mu_);
    return windows_.find(label) != windows_.end();
}

std::optional<bool> FakeShell::is_visible(std::string_view label) {
    std::lock_guard l(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // The same answer as for an unknown label, though `window_exists` still says true for this
    // one.
    if (std::find(unreadable_.begin(), unreadable_.end(), label) != unreadable_.end()) return std::nullopt;
    return it->second.visible;
}

void FakeShell::show(std::string_view label) {
    std::lock_guard l(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) {
        it->second.visible = true;
        // Counts calls, not changes: showing a visible window twice gives 2. An unknown label is
        // ignored.
        ++it->second.shows;
    }
}

void FakeShell::hide(std::string_view label) {
    std::lock_guard l(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = false;
}

void FakeShell::unminimize(std::string_view label) {
    std::lock_guard l(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = false;
}

void FakeShell::focus(std::string_view label) {
    std::lock_guard l(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) ++it->second.focuses;
}

Result<void, std::string> FakeShell::create_window(const app::WindowSpec& spec) {
    std::lock_guard l(mu_);
    // The error is not used up: once set, it fails each later call too, whatever the label.
    if (create_error_) return *create_error_;
    if (!label_is_acceptable(spec.label))
        return "window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.";
    // Refused before the assignment below, so the existing window keeps its spec and its counts.
    if (windows_.count(spec.label)) return "a window with label `" + spec.label + "` already exists";
    // A new window is visible with 0 shows, as only calls to `show` count.
    windows_[spec.label] = FakeWindow{spec, true, false, 0, 0};
    window_order_.push_back(spec.label);
    ++created_;
    return {};
}

Result<void, std::string> FakeShell::open_url(const std::string& url) {
    std::lock_guard l(mu_);
    if (open_error_) return *open_error_;
    opened_.push_back(url);
    return {};
}

// Skips the label rule and the set failure, and leaves `created_` alone, so `windows_created`
// tells only of windows made through `create_window`.
void FakeShell::add_window(const std::string& label, bool visible) {
    std::lock_guard l(mu_);
    app::WindowSpec spec;
    spec.label = label;
    windows_[label] = FakeWindow{spec, visible, false, 0, 0};
    window_order_.push_back(label);
}

std::optional<FakeWindow> FakeShell::window(const std::string& label) {
    std::lock_guard l(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

void FakeShell::set_visibility_unreadable(const std::string& label) {
    std::lock_guard l(mu_);
    unreadable_.push_back(label);
}

std::vector<EmittedEvent> FakeShell::events() {
    std::lock_guard l(mu_);
    return events_;
}

std::vector<EmittedEvent> FakeShell::events_named(std::string_view name) {
    std::lock_guard l(mu_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

std::vector<std::string> FakeShell::opened_urls() {
    std::lock_guard l(mu_);
    return opened_;
}

int FakeShell::windows_created() {
    std::lock_guard l(mu_);
    return created_;
}

}  // namespace corv::test
