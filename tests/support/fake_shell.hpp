// The headless shell with a desktop to look at: windows are records, events
// and opened addresses are kept for the test to read. Its "main thread" is the
// headless shell's own.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/headless/headless_shell.hpp"

namespace corv::test {

struct EmittedEvent {
    std::string name;
    std::string payload;
    app::EventTarget target;
};

struct FakeWindow {
    app::WindowSpec spec;
    bool visible = true;
    bool minimized = false;
    int shows = 0;
    int focuses = 0;
};

class FakeShell final : public app::HeadlessShell {
public:
    FakeShell() = default;
    ~FakeShell() override;

    // ---- Shell ----
    Result<void, std::string> send_event(std::string_view event, std::string payload_json, app::EventTarget target) override;
    std::vector<std::string> window_labels() override;
    bool window_exists(std::string_view label) override;
    std::optional<bool> is_visible(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void focus(std::string_view label) override;
    Result<void, std::string> create_window(const app::WindowSpec& spec) override;
    Result<void, std::string> open_url(const std::string& url) override;

    // ---- test side ----
    // Adds a window as the shell's configuration would (the main window).
    void add_window(const std::string& label, bool visible);
    std::optional<FakeWindow> window(const std::string& label);
    void set_visibility_unreadable(const std::string& label);  // is_visible gives none
    void fail_open_url(std::string error) { std::lock_guard l(mu_); open_error_ = std::move(error); }
    void fail_create_window(std::string error) { std::lock_guard l(mu_); create_error_ = std::move(error); }
    // Events of that name are refused with `error` (and not kept) from now on.
    void fail_emit(std::string event, std::string error) { std::lock_guard l(mu_); emit_errors_[std::move(event)] = std::move(error); }

    std::vector<EmittedEvent> events();
    std::vector<EmittedEvent> events_named(std::string_view name);
    std::vector<std::string> opened_urls();
    int windows_created();

private:
    std::mutex mu_;
    std::vector<EmittedEvent> events_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
    std::vector<std::string> window_order_;
    std::vector<std::string> unreadable_;
    std::vector<std::string> opened_;
    std::optional<std::string> open_error_, create_error_;
    std::map<std::string, std::string, std::less<>> emit_errors_;
    int created_ = 0;
};

}  // namespace corv::test
