// A desktop shell without a desktop, for running the command layer with no
// window: the "main thread" is a thread of its own that runs posted work in
// order, as the toolkit's loop would; events go to a callback; there are no
// windows and nothing to open addresses with. Test shells build on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/shell.hpp"

namespace corv::app {

// Receives every event the application emits; any thread.
using EventListener = std::function<void(std::string_view event, const std::string& payload_json, EventTarget target)>;

class HeadlessShell : public Shell {
public:
    explicit HeadlessShell(EventListener listener = {});
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    // ---- Shell ----
    void post_main(std::function<void()> fn) override;
    Result<void, std::string> send_event(std::string_view event, std::string payload_json, EventTarget target) override;
    std::vector<std::string> window_labels() override;
    bool window_exists(std::string_view label) override;
    std::optional<bool> is_visible(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void focus(std::string_view label) override;
    Result<void, std::string> create_window(const WindowSpec& spec) override;
    Result<void, std::string> open_url(const std::string& url) override;
    void exit(int code) override;

    // Runs `fn` on the main thread and waits for its result (from any other thread).
    template <class F>
    auto run_on_main(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto result = task->get_future();
        post_main([task] { (*task)(); });
        return result.get();
    }
    bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

    // The first exit code asked for, waiting up to `wait` for one.
    std::optional<int> exit_code(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Runs what is queued, then ends the main thread; work posted later is
    // kept, never run, and goes with the shell. Its owner calls it before the
    // runtime goes, since posted work resumes tasks on the runtime; the shell
    // itself stays until the runtime's threads, which post to it, are joined.
    // A derived shell also calls it from its own destructor, so that no posted
    // work runs into its members after they are gone. Later calls do nothing.
    void stop();

private:
    void loop();

    EventListener listener_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::optional<int> exit_code_;
    std::thread::id main_id_;
    std::thread main_;
};

}  // namespace corv::app
