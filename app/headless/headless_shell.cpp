/*
 * One thread takes closures from a queue and runs them one at a time, so work posted from several
 * threads is serialised in posting order. A single mutex guards the queue, the stop flag and the
 * exit code. Events bypass the queue and reach the listener on the thread that sent them, while
 * window queries and requests answer as if no window existed.
 */
#include "app/headless/headless_shell.hpp"

namespace corv::app {

HeadlessShell::HeadlessShell(EventListener listener) : listener_(std::move(listener)) {
    std::promise<std::thread::id> id;
    auto ready = id.get_future();
    main_ = std::thread([this, &id] {
        id.set_value(std::this_thread::get_id());
        loop();
    });
    // Waiting for the id fills main_id_ before the constructor returns, so on_main_thread() has a
    // real id to compare with.
    main_id_ = ready.get();
}

HeadlessShell::~HeadlessShell() { stop(); }

void HeadlessShell::stop() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (main_.joinable()) main_.join();
}

void HeadlessShell::loop() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
            // The stop flag alone does not end the loop: with three closures queued at stop(), all
            // three still run.
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called with the mutex released, so the closure can itself post work or call exit().
        fn();
    }
}

void HeadlessShell::post_main(std::function<void()> fn) {
    {
        std::lock_guard l(mu_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

Result<void, std::string> HeadlessShell::send_event(std::string_view event, std::string payload_json, EventTarget target) {
    if (listener_) listener_(event, payload_json, target);
    return {};
}

std::vector<std::string> HeadlessShell::window_labels() { return {}; }
bool HeadlessShell::window_exists(std::string_view) { return false; }
std::optional<bool> HeadlessShell::is_visible(std::string_view) { return std::nullopt; }
void HeadlessShell::show(std::string_view) {}
void HeadlessShell::hide(std::string_view) {}
void HeadlessShell::unminimize(std::string_view) {}
void HeadlessShell::focus(std::string_view) {}

Result<void, std::string> HeadlessShell::create_window(const WindowSpec&) { return std::string("no windows in a headless run"); }

Result<void, std::string> HeadlessShell::open_url(const std::string&) {
    return std::string("no desktop to open addresses with in a headless run");
}

void HeadlessShell::exit(int code) {
    {
        std::lock_guard l(mu_);
        // The first code wins: exit(0) followed by exit(3) leaves 0.
        if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
}

std::optional<int> HeadlessShell::exit_code(std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, wait, [&] { return exit_code_.has_value(); });
    return exit_code_;
}

}  // namespace corv::app
