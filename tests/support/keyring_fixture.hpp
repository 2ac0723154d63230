// A private desktop session for tests that meet the secret service: a fresh
// HOME, XDG_RUNTIME_DIR and XDG_DATA_HOME, optionally a private session bus
// and a real gnome-keyring-daemon on it. The environment of this process is
// pointed at them for the fixture's lifetime and restored afterwards; every
// daemon started here is stopped by the destructor (and dies with the test
// process if that ends first).
//
// Without `start_bus()` there is no session bus at all: DBUS_SESSION_BUS_ADDRESS
// and DISPLAY are unset, so nothing can be reached or auto-launched.
// The bus offers no service activation: only the daemons started here answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs a program (looked up in PATH) with this process's environment, feeds it
// `input` on stdin and waits for it to end.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {});

enum class KeyringMode {
    // Started with the test password: the login collection exists (created on
    // the first start) and is unlocked.
    unlocked,
    // Started without a password: a login collection made by an earlier
    // `unlocked` start stays locked; on a fresh HOME there is no collection at all.
    locked,
};

class KeyringFixture {
public:
    static constexpr const char* kPassword = "test-password";

    KeyringFixture();
    ~KeyringFixture();
    KeyringFixture(const KeyringFixture&) = delete;
    KeyringFixture& operator=(const KeyringFixture&) = delete;

    // A private session bus; sets DBUS_SESSION_BUS_ADDRESS for this process.
    void start_bus();
    void stop_bus();  // also stops the keyring daemon
    // gnome-keyring-daemon with the secrets component, on the bus (started if
    // needed); returns once it answers on the bus (and, when unlocked, once the
    // default collection exists).
    void start_keyring(KeyringMode mode);
    void stop_keyring();
    void restart_keyring(KeyringMode mode) {
        stop_keyring();
        start_keyring(mode);
    }

    const std::filesystem::path& root() const { return tmp_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path data_home() const { return root() / "data"; }
    // The launcher's data folder under the private XDG_DATA_HOME (created).
    std::filesystem::path data_root() const;
    const std::string& bus_address() const { return bus_address_; }

    // The keyring through secret-tool, an implementation independent of the
    // launcher's own keyring code (the collection must be unlocked).
    std::optional<std::string> lookup(const std::string& service, const std::string& user) const;
    void store(const std::string& service, const std::string& user, const std::string& secret) const;

    // Daemon output, for failure messages.
    std::string daemon_log() const;

private:
    TempDir tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    Child bus_;
    Child keyring_;
    std::string bus_address_;

    void set_env(const char* name, const std::optional<std::string>& value);
};

}  // namespace corv::test
