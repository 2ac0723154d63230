// A client of W3C WebDriver over HTTP (WebKitWebDriver on a loopback port),
// as much of it as the window tests use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace corv::test {

class WebDriver {
public:
    explicit WebDriver(int port);

    struct Response {
        long status = 0;
        json::Value value;
    };

    Response request(const std::string& method, const std::string& path, const std::optional<json::Value>& body = {});

    // True once the driver answers that it takes sessions.
    bool ready();

    // A session of `binary` started with `args`; its id, empty when refused.
    std::string start_session(const std::string& binary, const std::vector<std::string>& args = {});
    void end_session();
    const std::string& session() const { return session_; }

    // Runs `script` in the current page; it ends by calling its last argument.
    json::Value execute_async(const std::string& script, json::Value args = json::Value::array());
    json::Value execute(const std::string& script);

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
};

}  // namespace corv::test
