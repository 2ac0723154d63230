/*
 * Runs a virtual display, a private D-Bus session and WebKitWebDriver as one process group, and
 * gives tests the calls that drive pages through it. The constructor builds a cleaned environment,
 * writes a shell script that brings the services up in order, and polls the driver until it
 * answers. Only then can it copy the display and bus addresses, which the script dumped to a file,
 * into the environment meant for further children. The page helpers take a driver that already has
 * a browser session, and those that poll give up after the same limit as the start.
 */
#include "tests/support/window_session.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <variant>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/version.hpp"
#include "tests/support/build_paths.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace corv::json {
// It stands in the namespace of `Value` because GoogleTest finds it by argument-dependent lookup.
void PrintTo(const Value& v, std::ostream* os) {
    Writer w;
    w.value(v);
    *os << w.take();
}
}  // namespace corv::json

namespace corv::test {

namespace fs = std::filesystem;
using json::Value;

namespace {

// A few fields of one /proc/<pid>/stat line. The kernel cuts `command` to 15 characters, which
// "WebKitWebDriver" just fits; a longer name would have to be compared in its cut form.
struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    std::string command;
};

// Every process of the machine, from /proc; one that ends meanwhile is left out.
std::vector<Process> processes() {
    std::vector<Process> out;
    std::error_code ec;
    // With `ec`, a /proc that cannot be opened gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are processes, and `std::stol` below relies on that.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_file(entry.path() / "stat");
        } catch (const std::exception&) {
            continue;
        }
        // "pid (command) state parent group ...", the command in parentheses of its own.
        auto open = stat.find('('), close = stat.rfind(')');
        // A command may itself hold parentheses, so it runs from the first "(" to the last ")": "7
        // (a) b) S 1 7" gives the command "a) b", then state S, parent 1 and group 7.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        Process p;
        p.pid = static_cast<pid_t>(std::stol(name));
        p.command = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        rest >> p.state >> p.parent >> p.group;
        if (rest) out.push_back(std::move(p));
    }
    return out;
}

// Ends the browsers the driver of the session group `group` started, and
// waits until they are gone (reaped, or left as zombies of the driver).
void end_driver_browsers(pid_t group) {
    std::vector<pid_t> browsers;
    const std::vector<Process> all = processes();
    for (const Process& driver : all) {
        // The group keeps drivers of other sessions on the machine out of it. Only direct children
        // of the driver are collected, from the same snapshot, so parent and child are seen at one
        // moment.
        if (driver.group != group || driver.command != "WebKitWebDriver") continue;
        for (const Process& child : all)
            if (child.parent == driver.pid) browsers.push_back(child.pid);
    }
    for (pid_t pid : browsers) ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // A zombie counts as gone: it stays listed until the driver reaps it, and waiting for that
        // could use up the whole 30 seconds.
        bool left = false;
        for (const Process& p : processes())
            for (pid_t pid : browsers) left = left || (p.pid == pid && p.state != 'Z');
        if (!left) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Binding to port 0 lets the kernel choose a port, which `getsockname` then reads back. The socket
// is closed before the return so that the driver can bind the number itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

std::optional<std::string> find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The `<=` lets a trailing colon count: "/bin:" yields "/bin" and then an empty entry, which
    // stands for the current directory, as does an empty entry anywhere else in PATH.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// `argv` must hold at least the program. The optional environment is engaged even for an empty
// map, so that an empty `env` is not mistaken for none given.
Child start_in_group(const std::vector<std::string>& argv, const WindowEnv& env, const fs::path& log) {
    ChildOptions options;
    options.env.emplace();
    for (const auto& [k, v] : env) options.env->push_back(k + "=" + v);
    options.output = ChildOutput::append;
    options.log = log;
    options.own_group = true;
    return Child::start(argv.at(0), {argv.begin() + 1, argv.end()}, std::move(options));
}

std::optional<int> wait_exit(Child& child, std::chrono::milliseconds limit) {
    ChildExit end = child.wait(limit);
    if (end.late) return std::nullopt;
    // As in a shell, an end by SIGTERM (15) reads as 143 and one by SIGKILL (9) as 137.
    return end.code ? *end.code : 128 + end.signal;
}

// Either early return leaves a state the destructor can handle: without a tool there is neither
// driver nor group, and after a start that timed out the group is running and still gets ended.
WindowSession::WindowSession(const std::string& name) : dir_(name) {
    for (const char* tool : {"WebKitWebDriver", "xvfb-run", "dbus-run-session"}) {
        if (!find_in_path(tool)) {
            skip_reason_ = std::string(tool) + " is not installed";
            return;
        }
    }
    fs::path home = dir_ / "home", runtime = dir_ / "run";
    fs::create_directories(home);
    // The XDG base directory rules want the runtime folder open to its owner alone, hence the mode
    // set next.
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    for (char** e = environ; *e != nullptr; ++e) {
        std::string line = *e;
        auto eq = line.find('=');
        // The split is at the first "=", so a value may contain more of them: "A=b=c" stores "b=c"
        // under "A".
        if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Left in place, these would lead programs to the real desktop and bus, or to data folders
    // outside the private home, since the XDG variables win over HOME.
    for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env_.erase(drop);
    env_["HOME"] = home.string();
    env_["XDG_RUNTIME_DIR"] = runtime.string();
    // Keeps GTK on the X display that Xvfb offers.
    env_["GDK_BACKEND"] = "x11";
    env_["NO_AT_BRIDGE"] = "1";
    // Whatever the programs under test ask of the outside (the launcher's
    // modes refresh, say) ends at a closed loopback port; loopback servers
    // of the tests stay reachable.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        env_[proxy] = "http://127.0.0.1:9";
    env_["no_proxy"] = env_["NO_PROXY"] = "127.0.0.1,localhost,::1";

    // The session's own variables (display, bus) are written down for the
    // programs started beside the driven one.
    int port = free_port();
    fs::path script = dir_ / "session.sh";
    // The order matters. The environment is dumped before the driver is started, so a driver that
    // answers means the file is there to read. If the tray host does not appear within 20 seconds
    // the script exits, no driver ever answers, and the constructor ends with a skip reason.
    write_file(script, "#!/bin/sh\n"
                       // An unlocked keyring, for the launcher's secret store.
                       "eval \"$(printf '%s' test-password | gnome-keyring-daemon --unlock "
                       "--components=secrets)\"\n"
                       "env > '" + (dir_ / "session.env").string() +
                       "'\n"
                       // A panel's tray host, in place before anything shows a tray icon.
                       "'" + (binary_dir() / "tests" / "corv_tray_watcher").string() + "' &\n"
                       "gdbus wait --session --timeout 20 org.kde.StatusNotifierWatcher || exit 1\n"
                       "exec WebKitWebDriver --port=" + std::to_string(port) + "\n");
    ::chmod(script.c_str(), 0700);
    // `-a` lets xvfb-run pick a free display number, so several sessions can run side by side. The
    // script runs inside the bus session, and all of it shares the group that the destructor
    // signals.
    group_ = start_in_group({*find_in_path("xvfb-run"), "-a", *find_in_path("dbus-run-session"), "--", script.string()},
                            env_, dir_ / "session.log");

    driver_.emplace(port);
    // The child leads its own group, so its pid is also the group id that `end_driver_browsers`
    // compares.
    driver_->on_unanswered_start([group = group_.pid()] { end_driver_browsers(group); });
    auto deadline = std::chrono::steady_clock::now() + kWindowStartLimit;
    while (!driver_->ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            skip_reason_ = "WebKitWebDriver did not start: " + log();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // These values exist only once xvfb-run and the bus have started. XAUTHORITY is needed besides
    // DISPLAY because xvfb-run guards its display with an authority file of its own.
    for (const std::string& line : split_lines(read_file(dir_ / "session.env"))) {
        auto eq = line.find('=');
        std::string key = line.substr(0, eq);
        if (key == "DISPLAY" || key == "XAUTHORITY" || key == "DBUS_SESSION_BUS_ADDRESS") env_[key] = line.substr(eq + 1);
    }
}

// The browser session ends first, while the driver can still answer. `dir_` is the first member
// and so is destroyed last, after the processes that write into it.
WindowSession::~WindowSession() {
    if (driver_) driver_->end_session();
    if (group_.started()) {
        group_.signal(SIGTERM);
        wait_exit(group_, std::chrono::seconds(20));
    }
}

std::string WindowSession::log() const { return read_file(dir_ / "session.log"); }

Value parse_json(const std::string& text) {
    auto parsed = json::parse(text);
    if (auto* v = std::get_if<Value>(&parsed)) return *v;
    // This marks the test as failed but does not stop it; the caller goes on with a default value.
    ADD_FAILURE() << "not JSON: " << text;
    return {};
}

std::string compact(const Value& v) {
    json::Writer w;
    w.value(v);
    return w.take();
}

std::string launcher_version_json() {
    json::Writer w;
    w.string(kLauncherVersion);
    return w.take();
}

// Null, false and the empty string keep it polling; a 0 counts as truthy here, unlike in
// JavaScript. At the limit it returns the last value as it is, so callers must check what they
// get.
Value wait_for_script(WebDriver& driver, const std::string& script) {
    auto deadline = std::chrono::steady_clock::now() + kWindowStartLimit;
    for (;;) {
        Value v = driver.execute(script);
        bool truthy = !(v.is_null() || (v.is_bool() && !v.as_bool()) || (v.is_string() && v.as_string().empty()));
        if (truthy || std::chrono::steady_clock::now() > deadline) return v;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

namespace {
// The page's call of a command, written as the front-end's bridge sends it.
constexpr const char* kInvokeScript = R"(
const [cmd, args, done] = arguments;
fetch('ipc://localhost/' + encodeURIComponent(cmd), {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
}).then(async (r) => {
  const t = await r.text();
  done(JSON.stringify({ status: r.status, body: t === '' ? null : JSON.parse(t) }));
}).catch((e) => done(JSON.stringify({ status: 0, body: 'network error: ' + e })));
)";
}  // namespace

// The driver adds the `done` callback after the two arguments pushed here. The script hands back a
// string of JSON, which is parsed a second time; a result that is no string is read as null.
// Status 0 therefore means that no HTTP reply was had, and `body` may then hold the network
// error's text.
PageReply invoke(WebDriver& driver, const std::string& command, const std::string& args_json) {
    Value args = Value::array();
    args.push_back(command);
    args.push_back(parse_json(args_json));
    Value result = driver.execute_async(kInvokeScript, std::move(args));
    Value reply = parse_json(result.is_string() ? result.as_string() : "null");
    PageReply r;
    if (const Value* s = reply.find("status")) r.status = static_cast<long>(s->as_i64().value_or(0));
    if (const Value* b = reply.find("body")) r.body = *b;
    return r;
}

// The driver reports the URL of its current window only, so each one has to be switched to. The
// match is exact. When none matches in time the result is empty and the driver stays on the last
// window tried.
std::string handle_of(WebDriver& driver, const std::string& url) {
    auto deadline = std::chrono::steady_clock::now() + kWindowStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& h : driver.handles()) {
            driver.switch_to(h);
            if (driver.url() == url) return h;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

}  // namespace corv::test
