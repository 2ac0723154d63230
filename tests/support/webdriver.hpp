// A client of W3C WebDriver over HTTP (WebKitWebDriver on a loopback port),
// as much of it as the window tests use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace corv::test {

// Upper bound for start-ups only; no assertion is about speed.
inline constexpr auto kWindowStartLimit = std::chrono::seconds(90);

class WebDriver {
public:
    explicit WebDriver(int port);

    struct Response {
        long status = 0;
        json::Value value;
    };

    // One exchange, given up after `limit` seconds (no answer then: status 0).
    Response request(const std::string& method, const std::string& path, const std::optional<json::Value>& body = {},
                     long limit = 120);

    // True once the driver answers that it takes sessions.
    bool ready();

    // A session of `binary` started with `args`; its id, empty when refused.
    // Seldom, on busy cores, the driver never hears back from a browser it
    // started, though the browser is up and its page running: when no answer
    // came within the start limit, `on_unanswered_start`'s function ends the
    // browsers the driver started and the session is asked for once more.
    std::string start_session(const std::string& binary, const std::vector<std::string>& args = {});
    void on_unanswered_start(std::function<void()> end_browsers) { end_browsers_ = std::move(end_browsers); }
    void end_session();
    const std::string& session() const { return session_; }

    // Runs `script` in the current page; it ends by calling its last argument.
    json::Value execute_async(const std::string& script, json::Value args = json::Value::array());
    json::Value execute(const std::string& script);

    // Types `text` into the first element `css` selects, key by key through the
    // browser's own input path, as a player types. False when no element matched
    // or the driver refused.
    bool type_into(const std::string& css, const std::string& text);

    std::vector<std::string> handles();
    void switch_to(const std::string& handle);
    std::string url();
    Response navigate(const std::string& url);
    void set_page_load_timeout(std::int64_t ms);

    // The window's picture, as PNG bytes.
    std::string screenshot();

private:
    std::string base_;
    std::string session_;
    std::function<void()> end_browsers_;
};

}  // namespace corv::test
