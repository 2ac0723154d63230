// A desktop shell without a desktop: windows are records, events and opened
// addresses are kept for the test to read, and the "main thread" is a thread
// of its own that runs posted work in order, as the toolkit's loop would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/shell.hpp"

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

class FakeShell final : public app::Shell {
public:
    FakeShell();
    ~FakeShell() override;

    // ---- Shell ----
    void post_main(std::function<void()> fn) override;
    void emit(std::string_view event, std::string payload_json, app::EventTarget target) override;
    std::vector<std::string> window_labels() override;
    bool window_exists(std::string_view label) override;
    std::optional<bool> is_visible(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void focus(std::string_view label) override;
    Result<void, std::string> create_window(const app::WindowSpec& spec) override;
    Result<void, std::string> open_url(const std::string& url) override;
    void exit(int code) override;

    // ---- test side ----
    // Runs `fn` on the main thread and waits for its result.
    template <class F>
    auto run_on_main(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        post_main([task] { (*task)(); });
        return result.get();
    }
    bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

    // Adds a window as the shell's configuration would (the main window).
    void add_window(const std::string& label, bool visible);
    std::optional<FakeWindow> window(const std::string& label);
    void set_visibility_unreadable(const std::string& label);  // is_visible gives none
    void fail_open_url(std::string error) { std::lock_guard l(mu_); open_error_ = std::move(error); }
    void fail_create_window(std::string error) { std::lock_guard l(mu_); create_error_ = std::move(error); }

    std::vector<EmittedEvent> events();
    std::vector<EmittedEvent> events_named(std::string_view name);
    std::vector<std::string> opened_urls();
    int windows_created();
    // The exit code asked for, waiting up to `wait` for one.
    std::optional<int> exit_code(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

private:
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread::id main_id_;
    std::thread main_;

    std::vector<EmittedEvent> events_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
    std::vector<std::string> window_order_;
    std::vector<std::string> unreadable_;
    std::vector<std::string> opened_;
    std::optional<std::string> open_error_, create_error_;
    int created_ = 0;
    std::optional<int> exit_code_;
};

}  // namespace corv::test
