/*
 * Gives a test its own session bus and secret service, apart from those of the user running it.
 * The environment is pointed at folders under a temporary root, then dbus-daemon and
 * gnome-keyring-daemon run as child processes. The order is environment, bus, keyring, since the
 * daemons learn of the folders and the keyring of its bus through the environment; teardown goes
 * the other way. Readiness is asked of the bus itself, and entries are written and read by
 * secret-tool, a separate process. The environment belongs to the whole process, so two fixtures
 * alive at once would overwrite each other's settings.
 */
#include "tests/support/keyring_fixture.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace corv::test {
namespace {

// How long a daemon may take to come up before the fixture gives up. Only a
// bound against hanging forever; nothing is measured against it.
constexpr auto kStartupLimit = std::chrono::seconds(30);
// The pause between two looks at whether the keyring is ready.
constexpr auto kPollStep = std::chrono::milliseconds(20);
// A hang guard for the short tools (secret-tool, python).
constexpr auto kRunLimit = std::chrono::seconds(120);

// Asks a daemon to end, and kills it when it has not within the limit.
void stop_process(Child& child) {
    // A daemon that never ran is no error, so teardown can call this in any state.
    if (!child.started()) return;
    child.signal(SIGTERM);
    child.wait(std::chrono::seconds(10));
    // An empty `Child` counts as not started, which lets the same daemon be started again later.
    child = Child();
}

// A daemon of the fixture: its output appended to `log`, its input from a
// pipe, sent SIGTERM if the test ends before it does.
Child start_daemon(const std::vector<std::string>& argv, const std::filesystem::path& log, ChildOutput output) {
    ChildOptions options;
    options.input = ChildInput::pipe;
    options.output = output;
    options.errors = ChildOutput::append;
    options.log = log;
    options.die_with_parent = true;
    // `at(0)` throws on an empty list, before `begin() + 1` could step past its end.
    return Child::start(argv.at(0), {argv.begin() + 1, argv.end()}, std::move(options));
}

// A connection of its own rather than GIO's shared one, which is kept for the whole process and
// would outlast the bus of a single test.
struct Connection {
    GDBusConnection* c = nullptr;
    explicit Connection(const std::string& address) {
        GError* err = nullptr;
        c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!c) {
            // Copied first, as the text belongs to the error freed on the next line.
            std::string msg = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            throw std::runtime_error("cannot connect to the test bus: " + msg);
        }
    }
    ~Connection() {
        // Never null here: a constructor that throws leaves no object to destroy. Closing first
        // makes the bus see the client leave now, not when the last reference goes.
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }

    GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                   const char* reply_type) {
        // Null on failure, with no reason given, also when the reply has another type than
        // `reply_type`; otherwise the caller must unref it. Without auto-start, asking about a
        // service can't make the bus launch one.
        return g_dbus_connection_call_sync(c, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    }

    bool name_has_owner(const char* name) {
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name), "(b)");
        if (!r) return false;
        // `g_variant_get` writes a `gboolean`, which is as wide as an int; a `bool` would be too
        // small for it.
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }

    bool has_default_collection() {
        GVariant* r = call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (!r) return false;
        const gchar* path = nullptr;
        // "&o" lends a pointer into the reply, so the path must be compared before the unref.
        g_variant_get(r, "(&o)", &path);
        // The secret service answers "/" when no collection has the alias.
        bool found = path && std::strcmp(path, "/") != 0;
        g_variant_unref(r);
        return found;
    }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
    ChildOptions options;
    options.input = ChildInput::pipe;
    options.output = ChildOutput::pipe;
    options.errors = ChildOutput::pipe;
    Child child = Child::start(argv.at(0), {argv.begin() + 1, argv.end()}, std::move(options));
    // Small inputs only: written whole before the output is read.
    child.write_input(input);
    ChildExit end = child.wait(kRunLimit);
    ProcessResult result;
    // A process that ended without an exit code gets -1, so a caller's test against 0 counts it as
    // failed.
    result.exit_code = end.code.value_or(-1);
    result.out = std::move(end.out);
    result.err = std::move(end.err);
    return result;
}

KeyringFixture::KeyringFixture() : tmp_("corv-keyring") {
    for (const char* dir : {"home", "run", "data", "config", "cache"}) std::filesystem::create_directories(root() / dir);
    // The keyring daemon refuses a runtime folder that others can enter.
    ::chmod((root() / "run").c_str(), 0700);
    set_env("HOME", home().string());
    set_env("XDG_RUNTIME_DIR", (root() / "run").string());
    set_env("XDG_DATA_HOME", data_home().string());
    set_env("XDG_CONFIG_HOME", (root() / "config").string());
    set_env("XDG_CACHE_HOME", (root() / "cache").string());
    // No bus until one is started: nothing to find, nothing to auto-launch.
    set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    set_env("DISPLAY", std::nullopt);
    // Left set, it could lead a new daemon to the control folder of the one already running in the
    // user's session.
    set_env("GNOME_KEYRING_CONTROL", std::nullopt);
}

KeyringFixture::~KeyringFixture() {
    // Must come before the restore: it unsets the bus address, and would otherwise wipe the value
    // just put back.
    stop_bus();
    // Newest first, so the oldest value wins for a variable set twice: with A replaced by B and
    // then C, the list holds A, B, and the restore writes B, then A.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void KeyringFixture::set_env(const char* name, const std::optional<std::string>& value) {
    // Copied into the list before `setenv`, which may invalidate this pointer. None means the
    // variable was unset, which differs from empty.
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

std::filesystem::path KeyringFixture::data_root() const {
    auto dir = data_home() / "CorvLauncher";
    std::filesystem::create_directories(dir);
    return dir;
}

void KeyringFixture::start_bus() {
    // Makes a second call harmless, so `start_keyring` can call this without asking whether a bus
    // is up.
    if (bus_.started()) return;
    const auto config = root() / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" + (root() / "bus.sock").string() + "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    // Without forking, the daemon stays our direct child, so signals and waits reach it. Its
    // address goes to descriptor 1, the pipe read below.
    bus_ = start_daemon({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
                        root() / "daemons.log", ChildOutput::pipe);
    bus_.close_input();
    // The address is printed once the bus listens.
    std::string line = bus_.read_line(kStartupLimit);
    // No address came. The daemon is ended before the throw, so a later call starts afresh.
    if (line.empty()) {
        stop_process(bus_);
        throw std::runtime_error("dbus-daemon did not start: " + daemon_log());
    }
    // The variable is then set directly, not through `set_env`: the constructor has saved the
    // earlier value, and the destructor puts that one back.
    bus_address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

void KeyringFixture::stop_bus() {
    // The keyring goes first, while the bus it is connected to still stands.
    stop_keyring();
    if (bus_.started()) {
        stop_process(bus_);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        bus_address_.clear();
    }
}

void KeyringFixture::start_keyring(KeyringMode mode) {
    if (keyring_.started()) throw std::runtime_error("keyring daemon already running");
    // Sets the bus address in the environment, where the keyring daemon looks for it, so it must
    // precede the start.
    start_bus();
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    argv.push_back(mode == KeyringMode::unlocked ? "--unlock" : "--start");
    keyring_ = start_daemon(argv, root() / "daemons.log", ChildOutput::append);
    // A daemon that stopped reading shows in its exit below.
    if (mode == KeyringMode::unlocked) keyring_.write_input(kPassword);
    // With `--unlock` the daemon reads the password up to the end of input, so it would wait on if
    // the pipe stayed open.
    keyring_.close_input();

    // One connection serves all the polls and is closed on every way out, the throws included.
    Connection bus(bus_address_);
    const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
    for (;;) {
        // Owning the name is not enough when unlocked: the default collection, where entries are
        // stored, may come later. A locked start was given no password, so there only the name is
        // awaited.
        bool ready = bus.name_has_owner("org.freedesktop.secrets") &&
                     (mode == KeyringMode::locked || bus.has_default_collection());
        if (ready) return;
        // Reports an early exit at once instead of polling on to the limit. The reset lets a later
        // start pass the check at the top.
        if (!keyring_.running()) {
            keyring_ = Child();
            throw std::runtime_error("gnome-keyring-daemon exited: " + daemon_log());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop_process(keyring_);
            throw std::runtime_error("gnome-keyring-daemon did not come up: " + daemon_log());
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void KeyringFixture::stop_keyring() { stop_process(keyring_); }

std::optional<std::string> KeyringFixture::lookup(const std::string& service, const std::string& user) const {
    auto r = run_process({"secret-tool", "lookup", "service", service, "username", user});
    // A missing entry, an empty secret and a failed tool all give none.
    if (r.exit_code != 0 || r.out.empty()) return std::nullopt;
    return r.out;
}

void KeyringFixture::store(const std::string& service, const std::string& user, const std::string& secret) const {
    // The secret goes in through standard input, which keeps it off the command line. The
    // attribute names must match those in `lookup`, or the entry would not be found.
    auto r = run_process({"secret-tool", "store", "--label=test entry", "service", service, "username", user}, secret);
    if (r.exit_code != 0) throw std::runtime_error("secret-tool store failed: " + r.err);
}

std::string KeyringFixture::daemon_log() const {
    std::error_code ec;
    // Empty before the first daemon has run. Afterwards it holds the output of all runs so far,
    // since each daemon appends.
    if (!std::filesystem::exists(root() / "daemons.log", ec)) return {};
    return read_file(root() / "daemons.log");
}

}  // namespace corv::test
