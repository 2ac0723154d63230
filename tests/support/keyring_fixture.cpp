#include "tests/support/keyring_fixture.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
constexpr auto kPollStep = std::chrono::milliseconds(20);

std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    throw std::runtime_error("program not found in PATH: " + name);
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

// Starts `argv` with the given descriptors as its stdin, stdout and stderr. The
// child is sent SIGTERM if this process ends before it does.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
    const std::string program = find_program(argv.at(0));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        if (in_fd >= 0) ::dup2(in_fd, 0);
        if (out_fd >= 0) ::dup2(out_fd, 1);
        if (err_fd >= 0) ::dup2(err_fd, 2);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    return pid;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // the child stopped reading; its exit status tells the rest
        }
        done += static_cast<std::size_t>(w);
    }
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop_process(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    pid = -1;
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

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
            std::string msg = err ? err->message : "unknown error";
            if (err) g_error_free(err);
            throw std::runtime_error("cannot connect to the test bus: " + msg);
        }
    }
    ~Connection() {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }

    GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                   const char* reply_type) {
        return g_dbus_connection_call_sync(c, dest, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    }

    bool name_has_owner(const char* name) {
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name), "(b)");
        if (!r) return false;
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
        g_variant_get(r, "(&o)", &path);
        bool found = path && std::strcmp(path, "/") != 0;
        g_variant_unref(r);
        return found;
    }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
    Pipe in, out, err;
    pid_t pid = spawn(argv, in.read, out.write, err.write);
    in.close_read();
    out.close_write();
    err.close_write();
    // Small inputs only: written whole before the output is read.
    write_all(in.write, input);
    in.close_write();

    ProcessResult result;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    result.exit_code = wait_exit(pid);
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
    set_env("GNOME_KEYRING_CONTROL", std::nullopt);
}

KeyringFixture::~KeyringFixture() {
    stop_bus();
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

void KeyringFixture::set_env(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

std::filesystem::path KeyringFixture::data_dir() const {
    auto dir = data_home() / "CorvLauncher";
    std::filesystem::create_directories(dir);
    return dir;
}

void KeyringFixture::start_bus() {
    if (bus_pid_ > 0) return;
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
    const auto log = root() / "daemons.log";
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Pipe address;
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, -1,
                     address.write, log_fd);
    ::close(log_fd);
    address.close_write();
    // The address is printed once the bus listens.
    std::string line;
    char c;
    while (::read(address.read, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.empty()) {
        stop_process(bus_pid_);
        throw std::runtime_error("dbus-daemon did not start: " + daemon_log());
    }
    bus_address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

void KeyringFixture::stop_bus() {
    stop_keyring();
    if (bus_pid_ > 0) {
        stop_process(bus_pid_);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        bus_address_.clear();
    }
}

void KeyringFixture::start_keyring(KeyringMode mode) {
    if (keyring_pid_ > 0) throw std::runtime_error("keyring daemon already running");
    start_bus();
    const auto log = root() / "daemons.log";
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Pipe password;
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    argv.push_back(mode == KeyringMode::unlocked ? "--unlock" : "--start");
    keyring_pid_ = spawn(argv, password.read, log_fd, log_fd);
    ::close(log_fd);
    password.close_read();
    if (mode == KeyringMode::unlocked) write_all(password.write, kPassword);
    password.close_write();

    Connection bus(bus_address_);
    const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
    for (;;) {
        bool ready = bus.name_has_owner("org.freedesktop.secrets") &&
                     (mode == KeyringMode::locked || bus.has_default_collection());
        if (ready) return;
        if (exited(keyring_pid_)) {
            keyring_pid_ = -1;
            throw std::runtime_error("gnome-keyring-daemon exited: " + daemon_log());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop_process(keyring_pid_);
            throw std::runtime_error("gnome-keyring-daemon did not come up: " + daemon_log());
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

void KeyringFixture::stop_keyring() { stop_process(keyring_pid_); }

std::optional<std::string> KeyringFixture::lookup(const std::string& service, const std::string& user) const {
    auto r = run_process({"secret-tool", "lookup", "service", service, "username", user});
    if (r.exit_code != 0 || r.out.empty()) return std::nullopt;
    return r.out;
}

void KeyringFixture::store(const std::string& service, const std::string& user, const std::string& secret) const {
    auto r = run_process({"secret-tool", "store", "--label=test entry", "service", service, "username", user}, secret);
    if (r.exit_code != 0) throw std::runtime_error("secret-tool store failed: " + r.err);
}

std::string KeyringFixture::daemon_log() const {
    std::error_code ec;
    if (!std::filesystem::exists(root() / "daemons.log", ec)) return {};
    return read_file(root() / "daemons.log");
}

}  // namespace corv::test
