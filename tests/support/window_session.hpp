// Real windows for the tests: Xvfb, a private D-Bus session with an unlocked
// keyring and WebKitWebDriver, started together under a private home, and the
// calls a page makes, driven through the driver. DOM state and the replies the
// pages get are the oracle.
#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace corv::json {
// Failure messages show values as JSON.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace corv::json

namespace corv::test {


using WindowEnv = std::map<std::string, std::string>;

class WindowSession {
public:
    // Starts the display, the bus and the driver in a temporary folder named
    // after `name`. When a tool is missing or the driver does not come up,
    // `skip_reason` says why and nothing else is usable.
    explicit WindowSession(const std::string& name);
    // Ends the driver's session, then the display, the bus and the driver.
    ~WindowSession();
    WindowSession(const WindowSession&) = delete;
    WindowSession& operator=(const WindowSession&) = delete;

    const std::string& skip_reason() const { return skip_reason_; }
    WebDriver& driver() { return *driver_; }
    const TempDir& dir() const { return dir_; }
    // The private home of the programs the driver starts.
    std::filesystem::path home() const { return dir_ / "home"; }
    // The environment of a program started beside the driven one: the test's
    // own without its display, bus and XDG folders, then the session's
    // display, bus and home, and proxies that hold outside requests on loopback.
    const WindowEnv& env() const { return env_; }
    // What the display, the bus and the driver printed.
    std::string log() const;

private:
    TempDir dir_;
    WindowEnv env_;
    std::optional<WebDriver> driver_;
    Child group_;
    std::string skip_reason_;
};

// `argv` (the program first) with exactly `env`, in a process group of its
// own, both outputs appended to `log`.
Child start_in_group(const std::vector<std::string>& argv, const WindowEnv& env, const std::filesystem::path& log);

// A child's exit code (128 + the signal when a signal ended it), or none when
// it had not ended within `limit` (it is then killed, with its group).
std::optional<int> wait_exit(Child& child, std::chrono::milliseconds limit);
inline std::optional<int> wait_exit(Child&& child, std::chrono::milliseconds limit) { return wait_exit(child, limit); }

// The first program of that name in PATH.
std::optional<std::string> find_in_path(const std::string& name);

json::Value parse_json(const std::string& text);  // a failure when not JSON
std::string compact(const json::Value& v);

// The launcher's version as a JSON string, as get_launcher_version answers it.
std::string launcher_version_json();

// Polls a script until it returns something truthy (start-up of pages only).
json::Value wait_for_script(WebDriver& driver, const std::string& script);

// A page's reply to a command.
struct PageReply {
    long status = 0;
    json::Value body;
};

// The current page's call of a command, written as the front-end's bridge sends it.
PageReply invoke(WebDriver& driver, const std::string& command, const std::string& args_json = "{}");

// The handle of the window whose page has `url` (it switches to that window).
std::string handle_of(WebDriver& driver, const std::string& url);

// A test suite's one window session, shared by its tests: started before the
// first, ended after the last. Every test is skipped, with the reason, when
// the session could not start. A suite that does more at its start calls
// `open_session` from its own `SetUpTestSuite`.
class WindowSuite : public ::testing::Test {
protected:
    static inline WindowSession* session = nullptr;
    static inline const TempDir* dir = nullptr;
    static inline WebDriver* driver = nullptr;
    static inline WindowEnv child_env;
    static inline std::string skip_reason;

    // False when the session could not start (`skip_reason` says why).
    static bool open_session() {
        session = new WindowSession("corv-window");
        dir = &session->dir();
        child_env = session->env();
        skip_reason = session->skip_reason();
        if (!skip_reason.empty()) return false;
        driver = &session->driver();
        return true;
    }

    static void SetUpTestSuite() { open_session(); }

    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
        dir = nullptr;
        driver = nullptr;
    }

    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    }

    // A failed test shows the end of what the display, the bus, the driver
    // and the programs the driver started printed: a web process that ended
    // under a page says so there, and the folder goes with the suite.
    void TearDown() override {
        if (!HasFailure() || session == nullptr) return;
        constexpr std::size_t kTail = 8000;
        std::string log = session->log();
        if (log.size() > kTail) log.erase(0, log.size() - kTail);
        std::cerr << "--- the end of the window session's log ---\n" << log << "\n--- end ---\n";
    }

    static json::Value wait_for_script(const std::string& script) { return test::wait_for_script(*driver, script); }

    static PageReply invoke(const std::string& command, const std::string& args_json = "{}") {
        return test::invoke(*driver, command, args_json);
    }

    static std::string handle_of(const std::string& url) { return test::handle_of(*driver, url); }
};

}  // namespace corv::test
