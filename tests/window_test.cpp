// The GTK shell in real windows: a probe program around the shell (tests/window/)
// runs under Xvfb on a private D-Bus session with a private home, and
// WebKitWebDriver drives its pages. DOM state and the replies the pages get are
// the oracle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <sodium.h>

#include "app/config/assets.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "tests/support/fake_game.hpp"
#include "tests/support/fake_server.hpp"
#include "tests/support/play_servers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

// Drives a probe program, and later the real launcher, through a WebDriver session that the tests
// share. Suite set-up starts one process group holding the display, the bus and the driver, then
// opens the probe; if any step fails it leaves a skip reason, and each test then skips. A test
// calls a command by running a script in a page, which posts to the ipc scheme and hands status
// and body back as JSON text. The home folder, the windows and the session outlive a test, so
// order counts: the later launcher tests end the running session and start their own.
extern char** environ;

namespace fs = std::filesystem;
using corv::json::Value;

namespace corv::json {
// Failure messages show values as JSON.
void PrintTo(const Value& v, std::ostream* os) {
    // GoogleTest finds PrintTo by argument-dependent lookup, which is why this overload sits in
    // the namespace of Value and not in the unnamed one below.
    Writer w;
    w.value(v);
    *os << w.take();
}
}  // namespace corv::json

namespace {

// Both paths are macros that the build has to define. The probe answers the probe_ commands the
// shell tests rely on, while the launcher is started where accounts, modes and installs are
// tested.
constexpr const char* kProbe = CORV_SHELL_PROBE;
constexpr const char* kLauncher = CORV_LAUNCHER_PROBE;
// Upper bounds for start-up only; no assertion is about speed.
constexpr auto kStartLimit = std::chrono::seconds(90);

// Looks a tool up the way a shell does and returns a path that spawn can hand to execve, which
// does no PATH search itself. An unset PATH falls back to two common folders, and a name found
// nowhere gives nullopt, which suite set-up turns into a skip.
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The comparison is <= so that an empty last entry still gets its turn: for "/bin:" (5
    // characters) the second round starts at 5, takes an empty name and looks in the current
    // folder, as PATH rules have it. The loop then leaves through the break, because no further
    // colon is found.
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

// Picks the port for WebKitWebDriver. The socket is closed again before returning, since the
// driver has to bind the number itself.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose an unused port at bind time. The choice is known only
    // afterwards, so getsockname reads it back, and the result is in network byte order until
    // ntohs turns it round.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

using Env = std::map<std::string, std::string>;

// A child in a process group of its own, so that it and everything it starts
// (Xvfb, the bus daemon, the driver, the probe) can be ended together.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& output) {
    // After the fork the parent returns at once with the child's pid. The child makes itself a
    // group leader, so that pid is also the group id, and this is what lets wait_exit and the
    // fixture signal the negative pid.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    // Append mode keeps what the file already holds, so starts that must be told apart need log
    // files of their own. Standard output and standard error both go there; if the file cannot be
    // opened the child goes on with the streams it inherited.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    // The lines are complete before a pointer to one is taken. Growing the vector afterwards could
    // move the strings and leave execve with dangling pointers, so the two loops must not be
    // merged.
    std::vector<std::string> env_lines;
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
    // execve wants arrays that end in a null pointer, hence the extra nullptr on both. The first
    // argument must be a full path, and the environment is exactly the given map with nothing
    // added from this process. When execve returns it has failed, and the child leaves with 127,
    // which wait_exit then reports.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : env_lines) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// The exit status of a child, or nullopt if it had not ended within the limit (it is then killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
    // A steady clock keeps the limit right when the system time is changed during the wait. The
    // child is polled every 50 ms, because a blocking waitpid has no time limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Death by signal is folded into the number as shells do: a child that calls exit(5) gives
        // 5, one ended by an unhandled TERM (15) gives 143, one ended by KILL (9) gives 137. A
        // test that expects 0 therefore also rules out an end by signal.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // On a timeout the whole group is killed, so the pid has to come from spawn, which makes
        // it a group leader. The blocking waitpid that follows reaps the child, and no zombie is
        // left behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Bad JSON marks the running test as failed but does not stop it: the caller goes on with a null
// Value, and later expectations then show what was missing.
Value parse(const std::string& text) {
    auto parsed = corv::json::parse(text);
    if (auto* v = std::get_if<Value>(&parsed)) return *v;
    ADD_FAILURE() << "not JSON: " << text;
    return {};
}

// Serves as the body of driver requests and as the text that many expectations compare with. Those
// comparisons depend on the writer's exact form, for instance no spaces, as in "[1280,800]", and
// on the order of the keys in an object.
std::string compact(const Value& v) {
    corv::json::Writer w;
    w.value(v);
    return w.take();
}

// The launcher's version as a JSON string, as get_launcher_version answers it.
std::string version_json() {
    corv::json::Writer w;
    w.string(corv::kLauncherVersion);
    return w.take();
}

// W3C WebDriver over HTTP, as much of it as these tests use.
class WebDriver {
public:
    explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

    // Status 0 means that no HTTP answer came at all. The value is the content of the "value"
    // member in which WebDriver wraps its answers, so error details end up there too, and it stays
    // null when the answer was not JSON.
    struct Response {
        long status = 0;
        Value value;
    };

    // One curl handle is made, used and freed for each request, so no state passes from one call
    // to the next. Nothing is thrown or asserted here; callers read the status where it matters to
    // them.
    Response request(const std::string& method, const std::string& path, const std::optional<Value>& body = {}) {
        CURL* curl = curl_easy_init();
        std::string url = base_ + path, in, out;
        if (body) in = compact(*body);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // curl keeps only a pointer to the POST data, so the string must live until the transfer
        // is over, which is why it is declared outside this branch. A POST without a body sends an
        // empty one.
        if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, in.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt is
        // variadic and would otherwise receive the closure object itself. Returning fewer bytes
        // than were handed over would make curl abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(p, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
        Response r;
        if (curl_easy_perform(curl) == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
            auto parsed = corv::json::parse(out);
            if (auto* v = std::get_if<Value>(&parsed))
                if (const Value* value = v->find("value")) r.value = *value;
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return r;
    }

    // Polled during start-up, when the port may not answer yet. A failed connection leaves status
    // 0 and simply counts as not ready, as does a driver that answers but says it cannot take a
    // session.
    bool ready() {
        Response r = request("GET", "/status");
        const Value* ready = r.value.find("ready");
        return r.status == 200 && ready != nullptr && ready->is_bool() && ready->as_bool();
    }

    // Asks the driver to start the given binary and remembers the session id for the later calls.
    // An empty result means that the session was refused, and callers must check it, because the
    // other requests build their paths from that id.
    std::string start_session(const std::string& binary, const std::vector<std::string>& args = {}) {
        Value options = Value::object();
        options.set("binary", binary);
        Value arguments = Value::array();
        for (const auto& a : args) arguments.push_back(Value(a));
        options.set("args", std::move(arguments));
        // The body ends up as capabilities, then alwaysMatch, then webkitgtk:browserOptions with
        // binary and args. That last key is the vendor option by which WebKitGTK's driver is told
        // which program to run in place of its default browser.
        Value match = Value::object();
        match.set("webkitgtk:browserOptions", options);
        Value caps = Value::object();
        caps.set("alwaysMatch", match);
        Value body = Value::object();
        body.set("capabilities", caps);
        Response r = request("POST", "/session", body);
        const Value* id = r.value.find("sessionId");
        session_ = id != nullptr && id->is_string() ? id->as_string() : "";
        return session_;
    }

    // Clearing the id makes a second call harmless: tests end the session before starting another,
    // and suite tear-down calls this again. Deleting the session also ends the program the driver
    // started for it.
    void end_session() {
        if (!session_.empty()) request("DELETE", "/session/" + session_);
        session_.clear();
    }

    // Runs `script` in the current page; it ends by calling its last argument.
    Value execute_async(const std::string& script, Value args = Value::array()) {
        // The driver appends a callback to the script's arguments and answers once the page calls
        // it. With two arguments passed, the script finds the callback as its third, which is how
        // the "done" parameters in the scripts below come about.
        Value body = Value::object();
        body.set("script", script);
        body.set("args", std::move(args));
        Response r = request("POST", "/session/" + session_ + "/execute/async", body);
        EXPECT_EQ(r.status, 200) << compact(r.value);
        return r.value;
    }

    // For scripts that return their result at once. A script that throws gives a status other than
    // 200, so a missing element that a script dereferences shows up as a failed expectation here,
    // with the driver's error text.
    Value execute(const std::string& script) {
        Value body = Value::object();
        body.set("script", script);
        body.set("args", Value::array());
        Response r = request("POST", "/session/" + session_ + "/execute/sync", body);
        EXPECT_EQ(r.status, 200) << compact(r.value);
        return r.value;
    }

    // Lists the windows of the session, one opaque handle for each. Handles belong to their
    // session, so a test that starts a new one has to ask again.
    std::vector<std::string> handles() {
        std::vector<std::string> out;
        Response r = request("GET", "/session/" + session_ + "/window/handles");
        if (r.value.is_array())
            for (const Value& h : r.value.as_array()) out.push_back(h.as_string());
        return out;
    }

    // The calls that follow act on the chosen window until the next switch. The answer is dropped,
    // so a caller that has to be sure where it landed checks the page, as handle_of does with the
    // url.
    void switch_to(const std::string& handle) {
        Value body = Value::object();
        body.set("handle", handle);
        request("POST", "/session/" + session_ + "/window", body);
    }

    const std::string& session() const { return session_; }

    std::string url() { return request("GET", "/session/" + session_ + "/url").value.as_string(); }

    void set_page_load_timeout(std::int64_t ms) {
        Value body = Value::object();
        body.set("pageLoad", ms);
        request("POST", "/session/" + session_ + "/timeouts", body);
    }

    // The window's picture, as PNG bytes.
    std::string screenshot() {
        Response r = request("GET", "/session/" + session_ + "/screenshot");
        if (r.status != 200 || !r.value.is_string()) return {};
        const std::string& text = r.value.as_string();
        // Base64 writes 4 characters for at most 3 bytes, so a buffer as long as the text always
        // suffices: 400 characters decode to 300 bytes or fewer. The string is cut to the real
        // size afterwards, and a decoding error gives an empty result.
        std::string png(text.size(), '\0');
        std::size_t size = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), text.data(), text.size(), nullptr,
                              &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
            return {};
        png.resize(size);
        return png;
    }

    // The driver answers only when the page has loaded or the page-load limit has run out. Tests
    // that expect a navigation to be refused shorten that limit first and then look at the url,
    // not at this response.
    Response navigate(const std::string& url) {
        Value body = Value::object();
        body.set("url", url);
        return request("POST", "/session/" + session_ + "/url", body);
    }

private:
    std::string base_;
    std::string session_;
};

// What a command gave the page. Status 0 stands for a call that got no HTTP answer, with the error
// text as the body; an empty reply body arrives as null.
struct Reply {
    long status = 0;
    Value body;
};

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

class ShellWindows : public ::testing::Test {
protected:
    // The members are static because the session is costly to start and the tests share it. They
    // are raw pointers so that tear-down decides the order of destruction: the driver first, then
    // the processes, and the folder they write to last.
    static inline corv::test::TempDir* dir = nullptr;
    // Process id and group id at once, as spawn makes the child a leader. Zero means that nothing
    // was started, and it must never be negated and passed to kill, where 0 would address the
    // test's own group.
    static inline pid_t group = 0;
    static inline WebDriver* driver = nullptr;
    // The environment for programs the tests spawn directly. Set-up first fills it from this
    // process and later adds the private display and bus, so from then on a spawned program
    // appears beside the driven one.
    static inline Env child_env;
    static inline std::string main_handle;
    // Taken at the end of set-up, before a test can show the window, since the hidden start cannot
    // be observed later on.
    static inline std::optional<Value> first_state;
    // Set-up cannot skip the tests itself, so it leaves the reason here and SetUp acts on it. An
    // empty string means that the session is up.
    static inline std::string skip_reason;

    static void SetUpTestSuite() {
        // The tools are looked for before anything is created. A machine without one of them skips
        // the suite with the driver still null, and the dereferences of find_program further down
        // rely on this check.
        for (const char* tool : {"WebKitWebDriver", "xvfb-run", "dbus-run-session"}) {
            if (!find_program(tool)) {
                skip_reason = std::string(tool) + " is not installed";
                return;
            }
        }
        dir = new corv::test::TempDir("corv-window");
        fs::path home = *dir / "home", runtime = *dir / "run";
        fs::create_directories(home);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);

        for (char** e = environ; *e != nullptr; ++e) {
            std::string line = *e;
            auto eq = line.find('=');
            if (eq != std::string::npos) child_env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // Without the display and bus variables nothing can reach the user's own desktop. Dropping
        // the XDG folders makes programs fall back to the defaults below HOME, which is why the
        // tests find their data under .local/share in the private home.
        for (const char* drop : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            child_env.erase(drop);
        // The runtime folder was made private with mode 0700, as the XDG rules demand of it.
        // Forcing the x11 backend keeps GTK on Xvfb, and NO_AT_BRIDGE stops it from looking for
        // the accessibility bus.
        child_env["HOME"] = home.string();
        child_env["XDG_RUNTIME_DIR"] = runtime.string();
        child_env["GDK_BACKEND"] = "x11";
        child_env["NO_AT_BRIDGE"] = "1";
        // Whatever the programs under test ask of the outside (the launcher's
        // modes refresh, say) ends at a closed loopback port; loopback servers
        // of the tests stay reachable.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            child_env[proxy] = "http://127.0.0.1:9";
        child_env["no_proxy"] = child_env["NO_PROXY"] = "127.0.0.1,localhost,::1";

        // The session's own variables (display, bus) are written down for the
        // second start, which runs beside the driven instance.
        int port = free_port();
        fs::path script = *dir / "session.sh";
        corv::test::write_file(script, "#!/bin/sh\n"
                                           // An unlocked keyring, for the launcher's secret store.
                                           "eval \"$(printf '%s' test-password | gnome-keyring-daemon --unlock "
                                           "--components=secrets)\"\n"
                                           "env > '" + (*dir / "session.env").string() +
                                           "'\nexec WebKitWebDriver --port=" + std::to_string(port) + "\n");
        ::chmod(script.c_str(), 0700);
        // Each program starts the next: xvfb-run picks a free display number (-a),
        // dbus-run-session adds a private bus, and the script runs inside both. All of them stay
        // in the group of the first, so one signal reaches the chain.
        group = spawn({*find_program("xvfb-run"), "-a", *find_program("dbus-run-session"), "--", script.string()},
                      child_env, *dir / "session.log");

        driver = new WebDriver(port);
        auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        // A process that failed to start is noticed only through the limit, as the loop looks at
        // the port and not at the child. The session log goes into the skip reason, because the
        // folder is gone once the suite ends.
        while (!driver->ready()) {
            if (std::chrono::steady_clock::now() > deadline) {
                skip_reason = "WebKitWebDriver did not start: " + corv::test::read_file(*dir / "session.log");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The script writes its environment before it becomes the driver, so an answering driver
        // proves that the file is complete. Only the three variables that lead to the display and
        // the bus are taken over; the rest of child_env stays as it was set above.
        for (const std::string& line : split_lines(corv::test::read_file(*dir / "session.env"))) {
            auto eq = line.find('=');
            std::string key = line.substr(0, eq);
            if (key == "DISPLAY" || key == "XAUTHORITY" || key == "DBUS_SESSION_BUS_ADDRESS")
                child_env[key] = line.substr(eq + 1);
        }
        // The driver runs inside the private session, so the program it starts opens its windows
        // on the Xvfb display. The handle is kept because that window is the one commands are
        // mostly called from.
        if (driver->start_session(kProbe).empty()) {
            skip_reason = "no WebDriver session: " + corv::test::read_file(*dir / "session.log");
            return;
        }
        main_handle = driver->handles().at(0);
        // A call made before the page has finished loading could be lost with the document, so
        // set-up waits for it first and then takes the snapshot of the starting state.
        wait_for_script("return document.readyState === 'complete' && location.href;");
        first_state = invoke("probe_state").body;
    }

    static void TearDownTestSuite() {
        // The session is ended while the driver still runs, since deleting it is a request to that
        // process. The null checks cover a set-up that stopped early.
        if (driver != nullptr) {
            driver->end_session();
            delete driver;
            driver = nullptr;
        }
        // The group gets a TERM first so that the wrappers can clean up after themselves, such as
        // the X server's temporary files. Only a leader that outlives 20 seconds leads to the hard
        // kill.
        if (group > 0) {
            ::kill(-group, SIGTERM);
            if (!wait_exit(group, std::chrono::seconds(20))) ::kill(-group, SIGKILL);
            group = 0;
        }
        delete dir;
        dir = nullptr;
    }

    // A skip in SetUp keeps the test body from running, so the body may use the driver without a
    // check. Switching back to the main window undoes whatever window the test before left
    // selected.
    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        driver->switch_to(main_handle);
    }

    // Splits at newlines without inventing a last empty line: "a\nb\n" gives two lines, and so
    // does "a\nb". Empty lines in the middle are kept.
    static std::vector<std::string> split_lines(const std::string& text) {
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

    // Polls a script until it returns something truthy (start-up of pages only).
    static Value wait_for_script(const std::string& script) {
        auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        for (;;) {
            Value v = driver->execute(script);
            // Null, false and the empty string keep the loop going; any other value ends it,
            // including the number 0 and an empty array. When the limit runs out the last value is
            // returned without a failure, so a test that depends on the condition must compare the
            // result.
            bool truthy = !(v.is_null() || (v.is_bool() && !v.as_bool()) || (v.is_string() && v.as_string().empty()));
            if (truthy || std::chrono::steady_clock::now() > deadline) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Runs the bridge script in whatever window is selected, so the command sees that window as
    // its caller. The arguments are given as JSON text and parsed first, which makes a typing
    // error in a test fail here.
    static Reply invoke(const std::string& command, const std::string& args_json = "{}") {
        Value args = Value::array();
        args.push_back(command);
        args.push_back(parse(args_json));
        // The script calls back with a string of JSON, not with an object, so the reply is decoded
        // twice: once by the driver's answer and once here. A result that is no string becomes
        // null and leaves the Reply at status 0.
        Value result = driver->execute_async(kInvokeScript, std::move(args));
        Value reply = parse(result.is_string() ? result.as_string() : "null");
        Reply r;
        if (const Value* s = reply.find("status")) r.status = static_cast<long>(s->as_i64().value_or(0));
        if (const Value* b = reply.find("body")) r.body = *b;
        return r;
    }

    // The handle of the window whose page has `url`.
    static std::string handle_of(const std::string& url) {
        // New windows take a moment to appear in the list and to get their url, so the whole list
        // is searched again every 100 ms. A url can be read only for the selected window, hence
        // the switch before each look.
        auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& h : driver->handles()) {
                driver->switch_to(h);
                // The driver stays on the window that was found. After a timeout it is left on
                // whichever was looked at last, and the empty result tells the caller that there
                // is none.
                if (driver->url() == url) return h;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }

    // Opens a window through the stub's command (or finds it open from an
    // earlier test), then waits for its probe page.
    static std::string open_probe_window(const std::string& label, const std::string& url) {
        // The opening command is called from the main page, so the driver is brought back there
        // first. On return the driver is on the probe window, ready for probe_invoke.
        driver->switch_to(main_handle);
        // The JSON is put together from plain text, so label and url must not hold quotes or
        // backslashes.
        Reply r = invoke("probe_open_window", R"({"label":")" + label + R"(","url":")" + url + R"(","title":"probe"})");
        bool open = r.status == 200 || r.body == Value("a window with label `" + label + "` already exists");
        EXPECT_TRUE(open) << compact(r.body);
        std::string full = url.find(':') == std::string::npos ? "corv://localhost/" + url : url;
        std::string handle = handle_of(full);
        EXPECT_FALSE(handle.empty()) << "no window shows " << url;
        driver->switch_to(handle);
        // The page's file script defines this function, so its presence shows that the script has
        // run and that calls and events can be handled.
        wait_for_script("return typeof window.probeInvoke === 'function';");
        return handle;
    }

    // A call made by the probe page of the current window.
    static Reply probe_invoke(const std::string& command, const std::string& args_json = "{}") {
        Value args = Value::array();
        args.push_back(command);
        args.push_back(parse(args_json));
        // Goes through the function the probe page offers, which already resolves to an object
        // with status and body. A rejected promise is mapped to status 0 with its text, the same
        // shape that invoke gives for a network error.
        Value result = driver->execute_async(
            "const [c, a, done] = arguments; window.probeInvoke(c, a).then((r) => done(JSON.stringify(r)),"
            " (e) => done(JSON.stringify({ status: 0, body: String(e) })));",
            std::move(args));
        Value reply = parse(result.is_string() ? result.as_string() : "null");
        Reply r;
        if (const Value* s = reply.find("status")) r.status = static_cast<long>(s->as_i64().value_or(0));
        if (const Value* b = reply.find("body")) r.body = *b;
        return r;
    }

    // The page collects what it receives in one array that grows for as long as the window is
    // open. Tests sharing a window therefore note the length first and look only at what comes
    // after it.
    static Value probe_events() { return parse(driver->execute("return JSON.stringify(window.__probeEvents);").as_string()); }

    // Waits until the probe page of the current window has received `count` events.
    static Value wait_for_events(std::size_t count) {
        // Waits for at least that many, so a surplus does not stop it. Tests that must rule out
        // extra events compare the exact size afterwards.
        wait_for_script("return window.__probeEvents.length >= " + std::to_string(count) + ";");
        return probe_events();
    }

    static fs::path probe_home() { return *dir / "home"; }

    // Signs in offline as `name` through the dialog a window without an account shows.
    static void sign_in_offline(const std::string& name) {
        // Finding and clicking happen in the same script, so the poll ends with the first
        // successful click and the button is not pressed twice. The assertions leave only this
        // helper, so callers must check HasFatalFailure before they go on.
        ASSERT_EQ(compact(wait_for_script(
                      "const b = [...document.querySelectorAll('button')].find((e) => "
                      "e.textContent.trim() === 'Jouer hors ligne' && !e.disabled); if (b) b.click(); return !!b;")),
                  "true");
        ASSERT_EQ(compact(wait_for_script("return !!document.querySelector(\"input[placeholder='Pseudo']\");")), "true");
        // Writes through the prototype's own value setter and then fires a bubbling input event,
        // so the page's handler hears of the change as it would with typing. The name is written
        // as a JSON string, which makes it a properly quoted script literal.
        driver->execute("const i = document.querySelector(\"input[placeholder='Pseudo']\");"
                        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
                        compact(Value(name)) + ");i.dispatchEvent(new Event('input', { bubbles: true })); return true;");
        // The button counts only once it is enabled. Polling covers the moment between the input
        // event and the page accepting the name.
        ASSERT_EQ(compact(wait_for_script("const b = [...document.querySelectorAll('button')].find((e) => "
                                          "e.textContent.trim() === 'Continuer' && !e.disabled); if (b) b.click(); return !!b;")),
                  "true");
        // Success has two signs: the dialog is gone and the header shows the name. Checking both
        // avoids going on while the dialog still covers the window.
        ASSERT_EQ(compact(wait_for_script("return document.querySelector('[role=dialog]') === null && "
                                          "document.querySelector('header').innerText.includes(" +
                                          compact(Value(name)) + ");")),
                  "true");
    }
};

TEST_F(ShellWindows, MainWindowStartsHiddenAfterSetupAndShowsOnShow) {
    // Uses the snapshot from set-up and not a fresh call, as the window must be judged before
    // anything has shown it.
    ASSERT_TRUE(first_state.has_value());
    EXPECT_EQ(compact(*first_state->find("setupRan")), "true");
    EXPECT_EQ(compact(*first_state->find("mainVisible")), "false") << "the configuration creates the window hidden";
    EXPECT_EQ(driver->url(), "corv://localhost/index.html");

    EXPECT_EQ(invoke("probe_show").status, 200);
    Value state = invoke("probe_state").body;
    EXPECT_EQ(compact(*state.find("mainVisible")), "true");
    // The configured size, as the page sees it.
    EXPECT_EQ(compact(driver->execute("return [window.innerWidth, window.innerHeight];")), "[1280,800]");

    // It cannot be made smaller than its minimum size.
    Value rect = Value::object();
    // 600 by 400 lies below the minimum on both axes, so the result should be the minimum and not
    // the request.
    rect.set("width", 600);
    rect.set("height", 400);
    driver->request("POST", "/session/" + driver->session() + "/window/rect", rect);
    // The script returns false while the width is still 1280, which keeps the poll running until
    // the resize has reached the page. Only then does it return the pair that is compared, here
    // 1024 by 680.
    EXPECT_EQ(compact(wait_for_script("return window.innerWidth !== 1280 && [window.innerWidth, window.innerHeight];")),
              "[1024,680]");
}

TEST_F(ShellWindows, CommandsFromTheMainPageGetTheirReplies) {
    // Arguments and expected bodies are JSON text, so an expected string carries its own quotes
    // inside the raw literal. The status tells the kinds of answer apart: 400 for a refused or
    // unknown command, 403 for one the window was not granted, 500 for a handler that gave no
    // answer.
    struct Case {
        std::string command, args;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"get_launcher_version", "{}", 200, version_json()},
        {"probe_fail", "{}", 400, R"({"code":"internal","message":"probe failure"})"},
        // Answered later from another thread.
        {"probe_async", "{}", 200, R"("async-ok")"},
        // The handler kept no reply: the call still settles.
        {"probe_drop", "{}", 500, R"("command probe_drop gave no answer")"},
        {"no_such_command", "{}", 400, R"("command no_such_command not found")"},
        {"probe_echo", R"({"modeId":"skyblock","list":[1,2],"t":"é \"q\""})", 200,
         R"({"window":"main","args":{"modeId":"skyblock","list":[1,2],"t":"é \"q\""}})"},
        // Shell commands, after the window's grants.
        {"plugin:window|is_maximized", "{}", 200, "false"},
        {"plugin:app|version", "{}", 200, version_json()},
        {"plugin:event|listen", "{}", 400, R"("missing event name")"},
        {"plugin:dialog|save", "{}", 403, R"("Command plugin:dialog|save not allowed by ACL")"},
        {"plugin:window|show", "{}", 403, R"("Command plugin:window|show not allowed by ACL")"},
        {"plugin:autostart|enable", "{}", 403, R"("Command plugin:autostart|enable not allowed by ACL")"},
        {"plugin:opener|open_url", R"({"url":"https://example.org"})", 403,
         R"("Command plugin:opener|open_url not allowed by ACL")"},
        // Granted, not the shell's own: offered to the application, which may decline.
        {"plugin:log|log", R"({"level":3,"message":"m"})", 200, R"("logged")"},
        {"plugin:updater|check", "{}", 400, R"("plugin:updater|check is not supported")"},
    };
    // The bodies are compared as parsed values, so the spacing of the expected text plays no part.
    // The command name is added to each failure, since the loop would otherwise not say which row
    // it was.
    for (const Case& c : cases) {
        Reply r = invoke(c.command, c.args);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.body, parse(c.body)) << c.command << ": " << compact(r.body);
    }
}

TEST_F(ShellWindows, PagesCarryThePolicyAndInlineScriptsDoNotRun) {
    Value got = parse(driver
                          ->execute_async(R"(
const done = arguments[0];
const head = async (p) => { const r = await fetch(p); return { status: r.status,
  csp: r.headers.get('Content-Security-Policy'), type: r.headers.get('Content-Type'), text: await r.text() }; };
Promise.all(['/index.html', '/console.html', '/', '/some/route', '/assets/missing.js', '/missing.css']
  .map(head)).then((rs) => done(JSON.stringify(rs)), (e) => done(JSON.stringify(String(e))));
)")
                          .as_string());
    // A rejected fetch reaches the test as a JSON string in place of the array, so this check
    // reports the page's error text before the entries are indexed.
    ASSERT_TRUE(got.is_array()) << compact(got);
    ASSERT_EQ(got.as_array().size(), 6u);
    // Turns an absent member into a null value. It is indexed by the order of the paths in the
    // script: 0 to 3 are pages that exist or are routes, 4 and 5 are files that do not exist.
    auto field = [&](std::size_t i, const char* name) {
        const Value* v = got.as_array()[i].find(name);
        return v != nullptr ? *v : Value{};
    };
    // The expected header comes from the application's own function, so the test follows a change
    // of policy without an edit. What it checks is that each of the first four answers carries the
    // main page's policy, the console page included.
    std::string policy = corv::app::content_security_policy_header("/index.html");
    for (std::size_t i : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(field(i, "status"), Value(200)) << i;
        EXPECT_EQ(field(i, "csp"), Value(policy)) << i;
    }
    EXPECT_NE(field(3, "text").as_string().find("<div id=\"root\">"), std::string::npos) << "a route is the main page";
    // A missing file is missing: never the main page in place of a script or style.
    EXPECT_EQ(field(4, "status"), Value(404));
    // The page's headers.get gives null for an absent header, which arrives as a null value: the
    // 404 answer for a script has no policy.
    EXPECT_EQ(field(4, "csp"), Value{});
    EXPECT_EQ(field(5, "status"), Value(404));

    // An inline script added to the main page is blocked by the policy.
    Value blocked = driver->execute_async(R"(
const done = arguments[0];
let violation = '';
document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
const s = document.createElement('script');
s.textContent = 'window.__inlineRan = true;';
document.head.appendChild(s);
setTimeout(() => done(JSON.stringify({ ran: window.__inlineRan === true, violation })), 0);
)");
    // The reply was sent from a timeout, a later task than the insertion, so the violation event
    // has had its turn. The test wants both signs: the script did not run, and the blocked
    // directive was reported as one of the script-src family.
    Value blocked_v = parse(blocked.as_string());
    EXPECT_EQ(*blocked_v.find("ran"), Value(false));
    EXPECT_NE(blocked_v.find("violation")->as_string().find("script-src"), std::string::npos);

    // The probe page's own inline script stays inert while its file script runs.
    open_probe_window("console", "probe.html");
    // One array answers both questions at once: the file script ran, because its function exists,
    // and the inline one did not, because its marker is still undefined.
    EXPECT_EQ(driver->execute("return [typeof window.probeInvoke, window.__inlineRan === undefined];"),
              parse(R"(["function",true])"));
}

TEST_F(ShellWindows, EventsReachTheAppWindowsThatListen) {
    std::string console = open_probe_window("console", "probe.html");
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"corv://probe"})").status, 200);
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"corv://game-log"})").status, 200);
    // The console window may already be open from another test with events in its list. Positions
    // below are counted from this length, so the test does not depend on what ran before it.
    std::size_t seen = probe_events().as_array().size();

    // A payload that must arrive intact: quotes, backslashes, a closing script
    // tag, a line separator and non-ASCII text.
    const std::string payload = R"({"n":1,"text":"</script> \" \\ ' \u2028 é","list":[true,null]})";
    // The payload travels as a string holding JSON and is expected on the other side as the parsed
    // value, so the comparison below goes through parse(payload). The target is either "all" or a
    // window's label.
    struct Emit {
        std::string event, target;
        bool thread;
    };
    const Emit emits[] = {
        {"corv://not-listened", "all", false},  // nobody listens: dropped
        {"corv://probe", "all", false},
        {"corv://game-log", "console", false},
        {"corv://probe", "all", true},          // emitted from another thread
    };
    driver->switch_to(main_handle);
    // Four events are emitted and three are expected. The first has no listener, so it must not
    // show up in the list at all.
    for (const Emit& e : emits) {
        Value args = Value::object();
        args.set("event", e.event);
        args.set("payload", payload);
        args.set("target", e.target);
        args.set("thread", e.thread);
        ASSERT_EQ(invoke("probe_emit", compact(args)).status, 200);
    }
    driver->switch_to(console);
    // Waiting for three more and then asking for exactly three finds both a lost event and one too
    // many. Since the unlistened one was sent first, it would already be in the list by the time
    // the last has arrived.
    Value events = wait_for_events(seen + 3);
    ASSERT_EQ(events.as_array().size(), seen + 3) << compact(events);
    // The order is part of the expectation: the event from another thread was requested last and
    // must also arrive last.
    const char* expected[] = {"corv://probe", "corv://game-log", "corv://probe"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Value& got = events.as_array()[seen + i];
        EXPECT_EQ(*got.find("event"), Value(expected[i]));
        EXPECT_EQ(*got.find("payload"), parse(payload));
    }

    // After unlisten the event no longer arrives; a second event marks the point.
    ASSERT_EQ(probe_invoke("plugin:event|unlisten", R"({"event":"corv://probe"})").status, 200);
    // Proving that something does not arrive needs an end point. The probe event is sent first and
    // the log event second, so once the log event is there, a list grown by exactly one shows that
    // the first was not delivered.
    driver->switch_to(main_handle);
    ASSERT_EQ(invoke("probe_emit", R"({"event":"corv://probe","payload":"1","target":"all"})").status, 200);
    ASSERT_EQ(invoke("probe_emit", R"({"event":"corv://game-log","payload":"2","target":"console"})").status, 200);
    driver->switch_to(console);
    events = wait_for_events(seen + 4);
    ASSERT_EQ(events.as_array().size(), seen + 4) << compact(events);
    EXPECT_EQ(*events.as_array().back().find("event"), Value("corv://game-log"));
    EXPECT_EQ(*events.as_array().back().find("payload"), Value(2));

    // A channel of a shell command reaches the calling page in the order sent.
    ASSERT_EQ(probe_invoke("plugin:updater|download", R"({"onEvent":"__CHANNEL__:4000000000"})").status, 200);
    // The download sends three messages on its channel, which brings the total from seen + 4 to
    // seen + 7. They are checked at the positions seen + 4 to seen + 6.
    events = wait_for_events(seen + 7);
    ASSERT_EQ(events.as_array().size(), seen + 7) << compact(events);
    const char* sent[] = {R"({"event":"Started","data":{"contentLength":2}})",
                          R"({"event":"Progress","data":{"chunkLength":2}})", R"({"event":"Finished"})"};
    // The id 4000000000 is above the largest signed 32-bit number, 2147483647, so a conversion
    // through int on the way would change it. The index counts up from 0 within the channel and
    // shows that no message was swapped.
    for (std::size_t i = 0; i < 3; ++i) {
        const Value& got = events.as_array()[seen + 4 + i];
        EXPECT_EQ(*got.find("event"), Value("channel"));
        EXPECT_EQ(got.find("id")->as_u64(), 4000000000u);
        EXPECT_EQ(got.find("index")->as_u64(), i);
        EXPECT_EQ(*got.find("payload"), parse(sent[i]));
    }

    // The shell's own resize event goes to the resized window's page.
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"window://resized"})").status, 200);
    // The rect request goes to the selected window, which is still the console, so the same page
    // both listens and is resized.
    Value rect = Value::object();
    rect.set("width", 700);
    rect.set("height", 500);
    driver->request("POST", "/session/" + driver->session() + "/window/rect", rect);
    // A resize can produce several events with sizes in between. The filter waits for one with the
    // final 700 by 500 and returns false until it is there, so a timeout gives a boolean and fails
    // the check below.
    Value found = wait_for_script(
        "const r = window.__probeEvents.filter((e) => e.event === 'window://resized'"
        " && e.payload.width === 700 && e.payload.height === 500); return r.length > 0 && JSON.stringify(r);");
    ASSERT_TRUE(found.is_string()) << "no window://resized event with the new size";
}

TEST_F(ShellWindows, PagesOfOtherOriginsAndWebWindowsAreRefused) {
    // A web window showing a document of the application's other scheme.
    std::string web = open_probe_window("web-probe", "corv-art://localhost/probe.html");
    struct Case {
        std::string command, args;
    };
    const Case cases[] = {
        {"get_launcher_version", "{}"},
        {"probe_state", "{}"},
        {"plugin:event|listen", R"({"event":"corv://probe"})"},
        {"plugin:window|is_maximized", "{}"},
        {"plugin:process|exit", R"({"code":3})"},
    };
    // The web window is the selected one here, so these calls come from a page of another origin.
    // The exit command is on the list because its refusal has an effect one can see: were it
    // carried out, the session would end with it.
    for (const Case& c : cases) {
        Reply r = probe_invoke(c.command, c.args);
        EXPECT_EQ(r.status, 403) << c.command;
        EXPECT_EQ(r.body, Value("Command " + c.command + " not allowed by ACL")) << c.command;
    }

    // Events never go to a web window, even one that installed a receiver.
    std::string console = open_probe_window("console", "probe.html");
    ASSERT_EQ(probe_invoke("plugin:event|listen", R"({"event":"corv://mark"})").status, 200);
    // The console serves as the witness. It listens for the mark and is counted from its present
    // length, while the web window must keep an empty list.
    std::size_t seen = probe_events().as_array().size();
    driver->switch_to(main_handle);
    // The event is addressed to all windows, so the web window is left out by the shell and not by
    // the choice of target. Once the console has received it the delivery has taken place, and
    // only then is the web page's list read.
    ASSERT_EQ(invoke("probe_emit", R"({"event":"corv://mark","payload":"{}","target":"all"})").status, 200);
    driver->switch_to(console);
    wait_for_events(seen + 1);
    driver->switch_to(web);
    EXPECT_EQ(compact(probe_events()), "[]");
    EXPECT_EQ(driver->url(), "corv-art://localhost/probe.html");

    // The main window does not leave the application's origin, and opens no
    // window. A refused navigation never finishes loading: the driver gives up
    // after the page-load limit, long after an allowed one would have loaded.
    driver->switch_to(main_handle);
    driver->set_page_load_timeout(3000);
    // The three targets cover the application's other scheme, an outside http address and a blank
    // page. After each the url must still be that of the main page.
    for (const char* url : {"corv-art://localhost/probe.html", "http://127.0.0.1:9/", "about:blank"}) {
        driver->navigate(url);
        EXPECT_EQ(driver->url(), "corv://localhost/index.html") << url;
    }
    // Puts back 300000 ms, the standard's default, because the limit belongs to the session and
    // later tests navigate and load pages in the same one.
    driver->set_page_load_timeout(300000);
    EXPECT_EQ(driver->execute("return window.open('corv://localhost/probe.html') === null;"), Value(true));
    EXPECT_EQ(compact(invoke("get_launcher_version").body), version_json())
        << "the main page is still the application's";
}

TEST_F(ShellWindows, CloseRequestOfTheMainWindowGoesThroughTheCloseHandler) {
    ASSERT_EQ(invoke("plugin:window|close").status, 200);
    Value state;
    // The close request may be handled after the command has been answered, so the state is asked
    // for repeatedly. There is no sleep, since each round is a full trip through driver, page and
    // shell; 200 rounds are the limit.
    for (int i = 0; i < 200; ++i) {
        state = invoke("probe_state").body;
        if (state.find("closeRequests")->as_i64() >= 1) break;
    }
    EXPECT_EQ(state.find("closeRequests")->as_i64(), 1);
    // The handler kept the window.
    EXPECT_EQ(invoke("get_launcher_version").status, 200);
    // The counter shows that the handler was asked once. The window list and the answered command
    // show that the request alone did not destroy the window.
    bool main_listed = false;
    for (const Value& label : state.find("windows")->as_array()) main_listed |= label.as_string() == "main";
    EXPECT_TRUE(main_listed);
}

TEST_F(ShellWindows, SecondStartHandsItsArgumentsToTheFirstAndExitsZero) {
    // child_env holds the bus address of the session, so the new process finds the name already
    // taken by the driven probe. It then passes its arguments on and has to end by itself, with
    // code 0.
    pid_t second = spawn({kProbe, "--minimized", "second-start"}, child_env, *dir / "second.log");
    std::optional<int> code = wait_exit(second, kStartLimit);
    ASSERT_TRUE(code.has_value()) << "the second start did not end";
    EXPECT_EQ(*code, 0) << corv::test::read_file(*dir / "second.log");

    Value state = invoke("probe_state").body;
    const Value& starts = *state.find("secondStarts");
    // The list must hold exactly one start with three arguments, the first being the program's own
    // path, which is not compared.
    ASSERT_EQ(starts.as_array().size(), 1u) << compact(state);
    const Value::Array& args = starts.as_array()[0].as_array();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], Value("--minimized"));
    EXPECT_EQ(args[2], Value("second-start"));
}

TEST_F(ShellWindows, RestartReplacesTheProcessWhichTakesTheNameAgain) {
    // Its own name on the bus, beside the driven instance. The restarted
    // process exits 5 only when it ran its setup, that is, when it became the
    // primary instance again instead of handing its arguments to a ghost.
    pid_t pid = spawn({kProbe, "--app-id", "com.corvath.probe.restart", "--restart-once"}, child_env,
                      *dir / "restart.log");
    // wait_exit watches a single pid, so the 5 has to come from the process that spawn started. A
    // program that launched a successor and left would report its own exit code here.
    std::optional<int> code = wait_exit(pid, kStartLimit);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 5) << corv::test::read_file(*dir / "restart.log");
}

TEST_F(ShellWindows, TrayIsBuiltWhenAnIndicatorLibraryLoads) {
    // The probe reports the tray's state as text. "unsupported" leads to a skip, because the
    // library is loaded at run time and its absence is a property of the machine, not a failure of
    // the shell.
    Value state = invoke("probe_state").body;
    std::string tray = state.find("tray")->as_string();
    if (tray == "unsupported") GTEST_SKIP() << "no app-indicator library on this machine";
    EXPECT_EQ(tray, "built");
    EXPECT_TRUE(fs::exists(*dir / "run" / "com.corvath.launcher" / "corv-tray.png"));
}

TEST_F(ShellWindows, FilePickerOpensOverTheWindowWithoutHoldingTheShell) {
    // The picker waits for the player; the page's call stays pending meanwhile
    // and the shell goes on answering. (Last of the driven tests: it stays open.)
    driver->execute(R"(
window.__picked = 'pending';
fetch('ipc://localhost/' + encodeURIComponent('plugin:dialog|open'), { method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ options: { title: 'Choisir options.txt', multiple: false,
    filters: [{ name: 'Options', extensions: ['txt', '*.bad'] }] } }) })
  .then((r) => r.text()).then((t) => { window.__picked = t; });
return true;)");
    // The script above returned without awaiting its fetch, otherwise the driver would have waited
    // for the picker as well. The shell is then asked for the titles of the windows it shows, up
    // to 400 times without a sleep, until the picker's title is among them.
    Value state;
    bool shown = false;
    for (int i = 0; i < 400 && !shown; ++i) {
        state = invoke("probe_state").body;
        for (const Value& title : state.find("shownTitles")->as_array()) shown |= title == Value("Choisir options.txt");
    }
    EXPECT_TRUE(shown) << compact(state);
    // A value still pending shows that the page's call was neither refused nor answered. The
    // command after it proves that the shell serves other calls while the picker is open.
    EXPECT_EQ(driver->execute("return window.__picked;"), Value("pending"));
    EXPECT_EQ(compact(invoke("get_launcher_version").body), version_json());
}

TEST_F(ShellWindows, WithoutASessionBusTheProgramRunsOnItsOwn) {
    // No bus to find the running instance on: this start is an instance of its own.
    Env env = child_env;
    // The address names a socket inside the test folder that nothing creates, so connecting fails.
    // Only the copy is changed, and the other tests keep the working bus.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (*dir / "no-such-bus").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string stderr_text;
    };
    // Neither case could pass if the start were handed to the driven probe, which would give code
    // 0: one expects the requested 7, the other 1 together with the message of the failed set-up.
    const Case cases[] = {
        {{kProbe, "--exit-code", "7"}, 7, ""},
        {{kProbe, "--fail-setup"}, 1, "probe setup failed on purpose"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case writes to its own file, alone-0.log and then alone-1.log. spawn appends, so a
        // shared file would let the first case's output count for the second.
        fs::path log = *dir / ("alone-" + std::to_string(n++) + ".log");
        std::optional<int> code = wait_exit(spawn(c.args, env, log), kStartLimit);
        ASSERT_TRUE(code.has_value());
        std::string output = corv::test::read_file(log);
        EXPECT_EQ(*code, c.code) << output;
        if (!c.stderr_text.empty()) {
            EXPECT_NE(output.find(c.stderr_text), std::string::npos) << output;
        }
    }
}

// A folder, FIFOs and a huge sparse file in place of the data files: the real
// program moves them aside and comes up with its window, its main thread
// never waiting on a FIFO.
TEST_F(ShellWindows, TheLauncherStartsWhateverStandsInPlaceOfItsDataFiles) {
    const fs::path home = *dir / "odd-files-home";
    const fs::path data = home / ".local/share/CorvLauncher";
    // Creating the folders accounts.json and cache also creates the data folder above them, which
    // must exist before the FIFOs are made in it. Opening a FIFO for reading blocks while it has
    // no writer, and nothing here writes to them.
    fs::create_directories(data / "accounts.json");
    fs::create_directories(data / "cache");
    ASSERT_EQ(::mkfifo((data / "config.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((data / "running.json").c_str(), 0600), 0);
    corv::test::write_file(data / "cache/modes.json", "");
    // Resizing makes the file 2 to the 40th bytes long, that is 1099511627776, without using that
    // much disk, as the added part is a hole. The 1 is widened before the shift because 40 is
    // beyond the width of an int.
    fs::resize_file(data / "cache/modes.json", std::uintmax_t{1} << 40);

    Env env = child_env;
    env["HOME"] = home.string();
    // An instance of its own (the fixture's proxy variables hold its requests on loopback).
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (*dir / "no-such-bus").string();
    const fs::path output = *dir / "odd-files.log";
    pid_t pid = spawn({kLauncher}, env, output);
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string text;
    // The start line in the program's output is the sign that it got through its data files. The
    // file may not exist for the first rounds, and a start that hangs leaves the loop through the
    // limit with the text read so far.
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(output, ec)) text = corv::test::read_file(output);
        if (text.find("start: minimized=false") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still alive. This has to be asked before
    // the kill, and the group is killed before the assertions, so that a failing check does not
    // leave the launcher running.
    const bool running = ::waitpid(pid, &status, WNOHANG) == 0;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ASSERT_NE(text.find("start: minimized=false"), std::string::npos) << text;
    EXPECT_TRUE(running);
    // Warnings reach the log file at once.
    const std::string log = corv::test::read_file(home / ".local/share/com.corvath.launcher/logs/Corvath.log");
    // The status is taken without following links or opening the file, which matters for the moved
    // FIFOs. For each of the four names the log must also state where it went, for example
    // config.json to config.json.broken.
    for (const char* name : {"config.json", "accounts.json", "running.json", "cache/modes.json"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(data / (std::string(name) + ".broken")))) << name;
        EXPECT_NE(log.find("; moved to " + (data / name).string() + ".broken and"), std::string::npos)
            << name << "\n" << log;
    }
}

// A TERM ends the launcher as its quit does, from the main loop: exit code
// 0, and the log file holds the info lines written before it (which no
// warning flushed) and the launcher's own note of the TERM.
TEST_F(ShellWindows, ATermEndsTheLauncherWithItsLogLinesInTheFile) {
    const fs::path home = *dir / "term-home";
    Env env = child_env;
    // A home of its own keeps this start away from the accounts and the log of the other tests,
    // and the dead bus address makes it an instance by itself.
    env["HOME"] = home.string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (*dir / "no-such-bus").string();
    const fs::path output = *dir / "term.log";
    pid_t pid = spawn({kLauncher}, env, output);
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string text;
    // The TERM may only be sent once the start line is out. Earlier, the program might not have
    // its handler in place, and the signal would end it in the default way.
    while (text.find("start: minimized=false") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(output, ec)) text = corv::test::read_file(output);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(text.find("start: minimized=false"), std::string::npos) << text;
    ::kill(pid, SIGTERM);
    // The signal went to the launcher alone and not to its group. An unhandled TERM would give 143
    // here and a timeout gives nullopt, so only an orderly exit equals 0.
    EXPECT_EQ(wait_exit(pid, kStartLimit), 0) << corv::test::read_file(output);
    const std::string log = corv::test::read_file(home / ".local/share/com.corvath.launcher/logs/Corvath.log");
    EXPECT_NE(log.find("[info] corv_launcher_lib: start: minimized=false"), std::string::npos) << log;
    EXPECT_NE(log.find("[info] corv_launcher_lib: terminated: quitting"), std::string::npos) << log;
}

}  // namespace

namespace {

// Declared after the probe's tests: it replaces the probe's session with one of the real program.
TEST_F(ShellWindows, TheLauncherAddsAnOfflineAccountAndReadsItBack) {
    // The probe is ended first, as the WebDriver object remembers only one session id. The handle
    // kept in main_handle belonged to that session, and the new one starts with its own main
    // window selected.
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher).empty()) << corv::test::read_file(*dir / "session.log");
    wait_for_script("return document.readyState === 'complete' && location.href;");
    EXPECT_EQ(driver->url(), "corv://localhost/index.html");

    Reply version = invoke("get_launcher_version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(compact(version.body), version_json());

    // The expected id is name-based: the 3 that leads its third group marks a version 3 UUID, so
    // the same name gives the same id on each run and the text can be written down here.
    Reply added = invoke("add_offline_account", R"({"username":"Steve"})");
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(compact(added.body), R"({"kind":"offline","username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"})");

    Reply accounts = invoke("get_accounts");
    EXPECT_EQ(accounts.status, 200);
    EXPECT_EQ(compact(accounts.body),
              R"({"active":"5627dd98-e6be-3c21-b8a8-e92344183641","accounts":[{"kind":"offline","username":"Steve","uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"}]})");

    // Two kinds of refusal are told apart. A name the launcher rejects comes back as an object
    // with a code, whereas a missing argument is caught before the command runs and comes back as
    // plain text.
    Reply refused = invoke("add_offline_account", R"({"username":"x"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(compact(*refused.body.find("code")), R"("account")");

    Reply missing = invoke("add_offline_account", "{}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.body.is_string()) << "the bridge's own refusal names the key";

    Reply modes = invoke("get_modes");
    EXPECT_EQ(modes.status, 200);
    EXPECT_EQ(modes.body.as_array().size(), 7u);

    // Well formed but not in the list, so the refusal is about the account and not about the
    // spelling. The call after it gives the same id as the added account without dashes and is
    // accepted.
    Reply unknown = invoke("set_active_account", R"({"uuid":"00000000-0000-3000-8000-000000000001"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(compact(*unknown.body.find("code")), R"("account")");
    EXPECT_EQ(invoke("set_active_account", R"({"uuid":"5627dd98e6be3c21b8a8e92344183641"})").status, 200);
    EXPECT_EQ(compact(invoke("cancel_microsoft_login").body), "null");

    // The accounts file was written where the player's data lives.
    auto accounts_file = probe_home() / ".local/share/CorvLauncher/accounts.json";
    EXPECT_NE(corv::test::read_file(accounts_file).find("\"Steve\""), std::string::npos);

    // Puts the home back to having no account, because later tests share it and expect the sign-in
    // dialog. The active id has to become null together with the emptied list.
    Reply removed = invoke("remove_account", R"({"uuid":"5627dd98-e6be-3c21-b8a8-e92344183641"})");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(compact(invoke("get_accounts").body), R"({"active":null,"accounts":[]})");
}

// The test build of the real program runs on the modes file it is given,
// read before the window opens.
TEST_F(ShellWindows, TheLauncherTakesItsModesFromTheGivenFile) {
    const std::string modes = std::string(CORV_TEST_DATA) + "/modes/one-mode.json";
    fs::path endpoints = *dir / "endpoints.json";
    // Sends the network's API to the closed loopback port, so nothing but the given file can
    // supply modes.
    corv::test::write_file(endpoints, R"({"networkApi": "http://127.0.0.1:9"})");
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    wait_for_script("return document.readyState === 'complete' && location.href;");

    Reply listed = invoke("get_modes");
    EXPECT_EQ(listed.status, 200);
    // The list must hold just the one mode of the file. The test before this one saw seven without
    // the option, so the given file replaces the built-in list and does not add to it.
    ASSERT_EQ(listed.body.as_array().size(), 1u);
    EXPECT_EQ(compact(*listed.body.as_array()[0].find("id")), R"("essai")");
}

}  // namespace

namespace {

// Screenshots of the real window, kept with the build as test artifacts (looked
// at, not compared).
const fs::path kScreenshots = fs::path(CORV_BINARY_DIR) / "screenshots" / "window";

// Expects that a picture could be taken but does not judge what it shows. The window must be
// selected by the caller, and a failure to create the folder is not thrown from here.
void save_screenshot(WebDriver& driver, const std::string& name) {
    std::error_code ec;
    fs::create_directories(kScreenshots, ec);
    // A frame for the last animation to settle: pictures can lag the DOM.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string png = driver.screenshot();
    EXPECT_FALSE(png.empty()) << name;
    corv::test::write_file(kScreenshots / (name + ".png"), png);
}

// A script that clicks the button whose text is `text` and says whether there was one.
std::string click_button(const std::string& text, const std::string& scope = "document") {
    return "const b = [..." + scope + ".querySelectorAll('button')].find((e) => e.textContent.trim() === " +
           compact(Value(text)) + " && !e.disabled); if (b) b.click(); return !!b;";
}

// innerText covers the text as rendered, so words in hidden parts of the page do not count. The
// match is a substring, and quotes in the text are escaped by the JSON form.
std::string text_shown(const std::string& text) {
    return "return document.body.innerText.includes(" + compact(Value(text)) + ");";
}

// Declared last: it runs in a session of the real program of its own.
TEST_F(ShellWindows, TheMainWindowAddsAnAccountAndShowsItsModesAndSettings) {
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher).empty()) << corv::test::read_file(*dir / "session.log");
    // The fixture's main_handle belongs to an ended session, so this test keeps the handle of its
    // own main window to return to from the console.
    const std::string main_window = driver->handles().at(0);
    // Without an account, the sign-in dialog asks for one.
    ASSERT_EQ(compact(wait_for_script(text_shown("Connecte-toi pour jouer sur les serveurs Corvath Studios."))), "true");
    save_screenshot(*driver, "main-no-account");
    EXPECT_EQ(compact(driver->execute(click_button("Jouer hors ligne"))), "true");
    EXPECT_EQ(compact(wait_for_script("return !!document.querySelector(\"input[placeholder='Pseudo']\");")), "true")
        << compact(driver->execute("return document.body.innerText;"));
    // Typed as the page sees typing: the field's own value setter, then an input event.
    EXPECT_EQ(compact(driver->execute(
                  "const i = document.querySelector(\"input[placeholder='Pseudo']\");"
                  "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'Alex_2');"
                  "i.dispatchEvent(new Event('input', { bubbles: true })); return true;")),
              "true");
    EXPECT_EQ(compact(wait_for_script("const b = [...document.querySelectorAll('button')].find((e) => "
                                      "e.textContent.trim() === 'Continuer'); return !!b && !b.disabled;")),
              "true");
    EXPECT_EQ(compact(driver->execute(click_button("Continuer"))), "true");
    EXPECT_EQ(compact(wait_for_script("return document.querySelector('[role=dialog]') === null && "
                                      "document.querySelector('header').innerText.includes('Alex_2');")),
              "true");
    // Asks the backend as well, so the name in the header is known to be a stored account and not
    // only the page's own state.
    EXPECT_NE(compact(invoke("get_accounts").body).find("\"Alex_2\""), std::string::npos);

    // The built-in modes fill the rail; without the network every open mode reads offline.
    EXPECT_EQ(compact(wait_for_script("return document.querySelectorAll('nav [data-mode-id]').length;")), "7");
    EXPECT_EQ(compact(driver->execute(
                  "return [...document.querySelectorAll('nav [data-mode-id]')].every((b) => "
                  "/Hors ligne|Pas encore ouvert/.test(b.innerText));")),
              "true");
    save_screenshot(*driver, "main-signed-in");

    // The second mode, then its first install: nothing to take over on this machine, so the
    // first-install flow starts the game install at once, and shows how it ended.
    EXPECT_EQ(compact(driver->execute("const b = document.querySelectorAll('nav [data-mode-id]')[1]; b.click(); "
                                      "return b.getAttribute('aria-current') === 'true' || "
                                      "b.closest('li') !== null;")),
              "true");
    Value install = wait_for_script("const b = document.querySelector('[data-play-button]');"
                                    "return b && b.getAttribute('data-play-button');");
    // The install part runs only when the button offers an install. Three outcomes are accepted:
    // an error in the status line, a busy button or a summary, since the ending depends on what
    // the services answer.
    if (install == Value("install")) {
        EXPECT_EQ(compact(driver->execute("document.querySelector('[data-play-button]').click(); return true;")), "true");
        EXPECT_EQ(compact(wait_for_script("return document.querySelector('[data-status-line] [role=alert]') !== null || "
                                          "document.querySelector('[data-play-button=busy]') !== null || "
                                          "/Pas cette fois\\.|C'est prêt\\./.test(document.body.innerText);")),
                  "true");
        save_screenshot(*driver, "main-install-answer");
        // Closes the flow's summary, or lets it run on behind the window.
        EXPECT_EQ(compact(driver->execute(
                      "const b = [...document.querySelectorAll('[role=dialog] button')].find((e) => "
                      "/^(Fermer|Continuer en arrière-plan)$/.test(e.innerText.trim())); if (b) b.click(); return true;")),
                  "true");
    }

    EXPECT_EQ(compact(driver->execute("const b = document.querySelector('header button[aria-label=\"Paramètres\"]');"
                                      "if (b) b.click(); return !!b;")),
              "true");
    EXPECT_EQ(compact(wait_for_script(text_shown("Mémoire automatique"))), "true");
    EXPECT_EQ(compact(wait_for_script("return /Corvath \\d/.test(document.body.innerText);")), "true");
    save_screenshot(*driver, "main-settings");
    EXPECT_EQ(compact(driver->execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                                      "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true;")),
              "true");

    // The console window, opened by the backend, shows its empty page.
    Reply opened = invoke("open_console");
    // The console is a second window of the same session, so it is found by its url and selected.
    // The last line goes back to the main window.
    EXPECT_EQ(opened.status, 200) << compact(opened.body);
    std::string console = handle_of("corv://localhost/console.html");
    ASSERT_FALSE(console.empty());
    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script(text_shown("En attente de la sortie du jeu…"))), "true");
    save_screenshot(*driver, "console");
    driver->switch_to(main_window);
}

// The network's content in the real window: a loopback fake of the network's
// API and of the Discord invite endpoint stands in for the outside services.
TEST_F(ShellWindows, TheMainWindowShowsTheNetworksLiveCountsNewsAndEvents) {
    using corv::test::FakeServer;
    using corv::test::Reply;
    // Inside this test, Reply means the fake server's answer and hides the struct of the same name
    // declared further up. The server is a local object and must outlive the requests the page
    // makes.
    FakeServer network;
    network.on("GET", "/players", Reply::ok(R"({"success":true,"onlinePlayers":1234,"modes":[]})"));
    // Both base addresses in the endpoints file lead to this one server, so the paths alone keep
    // the two services apart.
    network.on("GET", "/api/v10/invites/corvath?with_counts=true", Reply::ok(R"({"approximate_presence_count":4321})"));
    network.on("GET", "/feed", Reply::ok(R"({"success":true,"events":[)"
                                         R"({"id":"e1","type":"SHOP_PURCHASE","at":"2026-12-14T20:00:00Z","player":{"name":"Steve"},"data":{"label":"Grade H\u00e9ros"}},)"
                                         R"({"id":"e2","type":"CLAN_CREATED","at":"2026-12-14T19:00:00Z","data":{"name":"Corbeaux"}},)"
                                         R"({"id":"e3","type":"VOTE","at":"2026-12-14T18:00:00Z","player":{"name":"Alex"},"data":{"service":"site"}}]})"));
    network.on("GET", "/news?tag=general&limit=20",
               Reply::ok(R"({"success":true,"updatedAt":"2026-12-14T20:00:00Z","news":[)"
                         R"({"id":"p1","category":"news","kind":"announcement","title":"Saison 4","excerpt":"Elle commence ce soir.",)"
                         R"("content":"La **saison 4** commence ce soir.","publishedAt":"2099-01-01T00:00:00Z","images":[]},)"
                         R"({"id":"p2","category":"changelog","kind":"update","title":"Patch 4.0.2","excerpt":"Corrections.",)"
                         R"("content":"- Les coffres ne disparaissent plus","publishedAt":"2024-03-01T00:00:00Z","images":[]}]})"));

    const std::string modes = std::string(CORV_TEST_DATA) + "/modes/one-mode.json";
    fs::path endpoints = *dir / "endpoints-live.json";
    corv::test::write_file(endpoints, R"({"networkApi": ")" + network.url("") + R"(", "discordApi": ")" + network.url("") + "\"}");
    driver->end_session();
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    wait_for_script("return document.readyState === 'complete' && location.href;");
    // An account, so that no sign-in dialog covers the window; the page then starts again with it.
    invoke("add_offline_account", R"({"username":"Steve"})");
    driver->execute("location.reload(); return true;");
    wait_for_script("return document.readyState === 'complete' && !!document.querySelector('nav [data-mode-id]');");

    // Takes the white space out of a number before it is compared. A count shown with a gap
    // between the thousands, as in "1 234", is then equal to the 1234 the fake server sends.
    const std::string digits = ".textContent.replace(/\\s/g, '')";
    // Returns null until the element exists, and the wait goes on for as long as it does. The
    // expected text has quotes because compact writes a string as JSON.
    EXPECT_EQ(compact(wait_for_script("const e = document.querySelector('nav [data-mode-id=\"essai\"] .sr-only');"
                                      "return e && e" + digits + ";")),
              R"("1234")");
    EXPECT_EQ(compact(wait_for_script("const e = document.querySelector('[title=\"Membres connect\u00e9s sur Discord\"] .sr-only');"
                                      "return e && e" + digits + ";")),
              R"("4321")");
    EXPECT_EQ(compact(wait_for_script("return document.querySelectorAll('[data-feed-ticker] li').length === 3;")), "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute("return document.querySelector('[data-feed-ticker] li').textContent;")),
              compact(Value("Steve a achet\u00e9 Grade H\u00e9ros")));
    // Joins the labels into one text, so a single comparison covers number, order and wording. The
    // first item is dated far ahead and must be marked as new; the second, older one must not.
    EXPECT_EQ(compact(wait_for_script("return [...document.querySelectorAll('[data-news-id]')].map((e) => "
                                      "e.getAttribute('aria-label')).join(' | ');")),
              compact(Value("Nouveau : Annonce, Saison 4 | Mise \u00e0 jour, Patch 4.0.2")));
    save_screenshot(*driver, "main-live-counts");
    // At least one request is asked for and no exact number, as the program may fetch the counts
    // more than once.
    EXPECT_GE(network.count("/players"), 1u);
}

}  // namespace

namespace {

// The endpoints file that points the program at `servers`, the network's API at nothing.
fs::path write_play_endpoints(const corv::test::PlayServers& servers, const fs::path& file) {
    // The JSON is joined from plain strings, which works because the servers' addresses contain
    // nothing that needs escaping. The file must be written before the launcher starts, since it
    // gets only the path.
    const auto e = servers.endpoints();
    corv::test::write_file(file, "{\"versionManifest\": \"" + e.game.version_manifest + "\", \"assetObjects\": \"" +
                                     e.game.asset_objects + "\", \"javaRuntimeIndex\": \"" + e.game.java_runtime_index +
                                     "\", \"modrinthApi\": \"" + e.modrinth_base + "\", \"fabricMeta\": \"" +
                                     e.fabric_meta_base + "\", \"networkApi\": \"http://127.0.0.1:9\"}");
    return file;
}

// A folder made for one test in the shared home, gone when the test ends.
struct RemovedAtEnd {
    // The removal happens in the destructor so that it also takes place when a failed assertion
    // leaves the test early. Left behind, the folder would change what later first installs offer.
    // It has to be a named local, as a temporary would delete the folder at once.
    fs::path path;
    ~RemovedAtEnd() {
        // The error is taken as a code and dropped, because an exception leaving a destructor
        // would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The main flow in the real window against loopback fakes of every service an
// install reaches: a first install from scratch, a play of the fake game with
// its lines in the console window, a stop, a crash, then the settings.
TEST_F(ShellWindows, TheMainWindowInstallsAModeAndPlaysTheGameInTheConsole) {
    corv::test::PlayServers servers("1.21.4");
    servers.publish();
    // The pack's mod waits for the test, so the install can be seen under way.
    auto mod = std::make_shared<corv::test::Gate>();
    auto held = corv::test::Reply::ok(servers.pack.files.at("mods/a.jar"));
    // The gate is shared by the reply and the test. The download of this one file stays open until
    // the test opens the gate, and everything checked before that sees the install under way,
    // however fast the machine is.
    held.hold = mod;
    servers.server.on("GET", "/cdn/mods/a.jar", held);
    const fs::path endpoints = write_play_endpoints(servers, *dir / "endpoints-play.json");
    const std::string modes = std::string(CORV_TEST_DATA) + "/modes/one-mode.json";

    // No account yet, and the settings of another launcher to take over, so the
    // first install asks before it starts.
    driver->end_session();
    const fs::path data = probe_home() / ".local/share/CorvLauncher";
    // The file is removed while no launcher is running on this home, so the next start finds no
    // account and shows the sign-in dialog. A file that is not there is no error.
    fs::remove(data / "accounts.json");
    const fs::path other = probe_home() / ".minecraft";
    corv::test::write_file(other / "options.txt", "lang:fr_fr\n");
    const RemovedAtEnd cleanup{other};
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    const std::string main_window = driver->handles().at(0);

    sign_in_offline("Joueur_1");
    // The helper's assertions end only the helper, so a failed sign-in has to be turned into an
    // end of this test here.
    if (HasFatalFailure()) return;

    ASSERT_EQ(compact(wait_for_script("const b = document.querySelector('nav [data-mode-id=\"essai\"]');"
                                      "if (b) b.click(); return !!b;")),
              "true");
    ASSERT_EQ(compact(wait_for_script("const b = document.querySelector('[data-play-button=install]');"
                                      "if (b && !b.disabled) { b.click(); return true; } return false;")),
              "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Tes affaires sont là."))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute(
                  "const b = [...document.querySelectorAll('[role=dialog] button')].find((e) => "
                  "e.textContent.trim() === 'Partir de zéro'); if (b) b.click(); return !!b;")),
              "true");
    // The held mod keeps the game task in its running state, which makes this moment certain to be
    // seen. The list of tasks must then hold that one entry and none for taking over settings.
    ASSERT_EQ(compact(wait_for_script("return document.querySelector('[data-task=game][data-state=running]') !== null;")),
              "true");
    EXPECT_EQ(compact(driver->execute("return [...document.querySelectorAll('[data-task]')].map((e) => e.dataset.task);")),
              R"(["game"])")
        << "from scratch takes nothing over";
    save_screenshot(*driver, "install-flow-downloading");
    // Behind the flow, the main window shows the install as it goes.
    EXPECT_EQ(compact(driver->execute(click_button("Continuer en arrière-plan"))), "true");
    // Two things have to be true together: the flow has closed, and the main window shows a
    // percentage. The number itself is left open, as it depends on how far the other downloads
    // have come.
    EXPECT_EQ(compact(wait_for_script("return document.querySelector('[role=dialog]') === null && "
                                      "/Installation · \\d+ %/.test(document.body.innerText);")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "main-installing");
    // From here the held download can finish. Everything that needs the install to be unfinished
    // must stand above this line.
    mod->open();
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-play-button=play]:not([disabled])');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    // The jar in the instance must have the content the fake server sent, so the file is known to
    // have been installed and not only reported as done.
    EXPECT_EQ(corv::test::read_file(corv::instance_dir(data, "essai") / "mods" / "a.jar"), "pack mod");

    // The console is open before the play, so it shows the game from its first line.
    const fs::path instance = corv::instance_dir(data, "essai");
    corv::test::set_fake_game(instance, "lines=3\nsleep_ms=-1\n");
    Reply opened = invoke("open_console");
    ASSERT_EQ(opened.status, 200) << compact(opened.body);
    const std::string console = handle_of("corv://localhost/console.html");
    ASSERT_FALSE(console.empty());
    // Its page listens once it shows; lines printed before that are not its to show.
    driver->switch_to(console);
    ASSERT_EQ(compact(wait_for_script(text_shown("En attente de la sortie du jeu…"))), "true");
    // The play button lives in the main window, so the driver goes back there once the console is
    // known to be listening.
    driver->switch_to(main_window);
    EXPECT_EQ(compact(driver->execute("document.querySelector('[data-play-button=play]').click(); return true;")), "true");
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-play-button=stop]');")), "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "main-running");

    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script("const t = document.querySelector('[data-console-body]').innerText;"
                                      "return t.includes('fake game started') && t.includes('arg: --server\\narg: 127.0.0.1') && "
                                      "t.includes('line 3');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute("return document.querySelector('[data-console-state]').innerText;")),
              compact(Value("En jeu")));
    save_screenshot(*driver, "console-game-lines");

    driver->switch_to(main_window);
    EXPECT_EQ(compact(driver->execute("document.querySelector('[data-play-button=stop]').click(); return true;")), "true");
    // A play button that is enabled again means that the launcher has seen the game end. The
    // status line must hold no error at that point, which also makes sure that the alert found
    // later belongs to the crash.
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-play-button=play]:not([disabled])');")),
              "true");
    EXPECT_EQ(compact(driver->execute("return document.querySelector('[data-status-line] [role=alert]') === null;")),
              "true")
        << "a stop is no error";
    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script("return document.querySelector('[data-console-state]').innerText === 'Arrêté';")),
              "true");

    // A game that fails on its own leaves its error on the main window.
    corv::test::set_fake_game(instance, "throw=plus de blocs\n");
    driver->switch_to(main_window);
    EXPECT_EQ(compact(wait_for_script("const b = document.querySelector('[data-play-button=play]');"
                                      "if (b && !b.disabled) { b.click(); return true; } return false;")),
              "true");
    // The alert has three lines: what happened, the exception with its message, and the text of
    // the link to the console. The script gives null until the alert exists, and that keeps the
    // wait going.
    EXPECT_EQ(compact(wait_for_script("const a = document.querySelector('[data-status-line] [role=alert]');"
                                      "return a && a.innerText;")),
              compact(Value("Le jeu s'est fermé tout seul.\nIllegalStateException: plus de blocs\nOuvrir la console")));
    save_screenshot(*driver, "main-game-crashed");
    driver->switch_to(console);
    EXPECT_EQ(compact(wait_for_script(text_shown("IllegalStateException: plus de blocs"))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "console-game-crashed");

    driver->switch_to(main_window);
    EXPECT_EQ(compact(driver->execute("const b = document.querySelector('header button[aria-label=\"Paramètres\"]');"
                                      "if (b) b.click(); return !!b;")),
              "true");
    EXPECT_EQ(compact(wait_for_script(text_shown("Mémoire automatique"))), "true");
    save_screenshot(*driver, "main-settings-after-play");
}

// A first install that takes over another launcher's options and one of its
// resource packs, then a mod of the player's own found on Modrinth and
// installed from the mode's mods dialog.
TEST_F(ShellWindows, TheMainWindowTakesOverAnotherLaunchersSettingsThenAddsAMod) {
    corv::test::PlayServers servers("1.21.4");
    servers.publish();
    // One value describes the mod for the fake servers and for the checks: the project id LampProj
    // and the version id lampe-1 are looked for in the player's list, the jar name and its content
    // in the instance.
    const corv::test::ModMirror lamp{"LampProj", "lampe", "Lampe torche", "lampe-1", "lampe-1.0.jar", "lamp mod"};
    corv::test::publish_mod(servers.server, "1.21.4", lamp);
    // The server answers an exact target, so the query has to be written as the launcher encodes
    // it. Decoded, the facets are
    // [["project_type:mod"],["categories:fabric"],["versions:1.21.4"]], so the search asks for
    // Fabric mods of that game version.
    const std::string search = "/v2/search?query={}&facets=%5B%5B%22project_type%3Amod%22%5D%2C%5B%22categories%3Afabric%22%5D"
                               "%2C%5B%22versions%3A1.21.4%22%5D%5D&index={}&offset=0&limit=24";
    // Each replace takes the first pair of braces that is left, so the query must go in before the
    // index. search_target("lampe", "relevance") gives a target with query=lampe and
    // index=relevance; an empty query only removes its braces.
    auto search_target = [&](const std::string& query, const std::string& index) {
        std::string t = search;
        t.replace(t.find("{}"), 2, query);
        t.replace(t.find("{}"), 2, index);
        return t;
    };
    servers.server.on("GET", search_target("", "downloads"),
                      corv::test::Reply::ok(R"({"hits":[],"total_hits":0,"offset":0})"));
    servers.server.on("GET", search_target("lampe", "relevance"),
                      corv::test::Reply::ok(R"({"hits":[{"project_id":"LampProj","slug":"lampe","title":"Lampe torche",)"
                                            R"("description":"Éclaire les grottes.","downloads":4200,"author":"Corvath"}],)"
                                            R"("total_hits":1,"offset":0})"));
    const fs::path endpoints = write_play_endpoints(servers, *dir / "endpoints-mods.json");
    const std::string modes = std::string(CORV_TEST_DATA) + "/modes/one-mode.json";

    // A machine where another launcher left its settings and a resource pack,
    // and no mode installed yet.
    driver->end_session();
    const fs::path data = probe_home() / ".local/share/CorvLauncher";
    fs::remove(data / "accounts.json");
    // The test before this one may have installed the same mode in the shared home. Without its
    // instances the button offers an install again and the takeover is offered with it.
    fs::remove_all(data / "instances");
    const fs::path other = probe_home() / ".minecraft";
    // The pack is named in the options and also lies in its folder as a real zip with a
    // pack.mcmeta. The checks at the end follow both halves, the line that turns the pack on and
    // the file it points to.
    corv::test::write_file(other / "options.txt", "lang:fr_fr\nfov:0.25\nresourcePacks:[\"vanilla\",\"file/Corbeau.zip\"]\n");
    fs::create_directories(other / "resourcepacks");
    corv::test::write_zip(other / "resourcepacks" / "Corbeau.zip",
                          {{"pack.mcmeta", R"({"pack":{"pack_format":46,"description":"Corbeau"}})"},
                           {"assets/minecraft/lang/fr_fr.json", "{}"}});
    const RemovedAtEnd cleanup{other};
    ASSERT_FALSE(driver->start_session(kLauncher, {"--endpoints", endpoints.string(), "--modes", modes}).empty())
        << corv::test::read_file(*dir / "session.log");
    sign_in_offline("Joueur_2");
    if (HasFatalFailure()) return;

    ASSERT_EQ(compact(wait_for_script("const b = document.querySelector('[data-play-button=install]');"
                                      "if (b && !b.disabled) { b.click(); return true; } return false;")),
              "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Tes affaires sont là."))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    // One entry for each kind, joined into a text. The two kinds the other launcher has show 1,
    // and the two it lacks show a dash and not a zero.
    EXPECT_EQ(compact(wait_for_script("return [...document.querySelectorAll('[data-kind]')].map((e) => "
                                      "e.dataset.kind + ' ' + e.querySelector('.display').innerText).join(', ');")),
              compact(Value("options 1, resource 1, shader –, mods –")));
    // Chosen kind by kind: the options file, then the pack, which comes checked.
    const std::string flow = "document.querySelector('[role=dialog]')";
    EXPECT_EQ(compact(driver->execute(click_button("Choisir", flow))), "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Touches, son, langue, graphismes."))), "true");
    save_screenshot(*driver, "mods-flow-choose-options");
    EXPECT_EQ(compact(driver->execute(click_button("Continuer", flow))), "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Corbeau"))), "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "mods-flow-choose-resource-pack");
    EXPECT_EQ(compact(driver->execute(click_button("Installer", flow))), "true");
    // Waits for either ending, the summary or an error, so a failed install is reported at once
    // and not after the full limit. The expectation that follows then decides which of the two it
    // was.
    ASSERT_EQ(compact(wait_for_script("return document.querySelector('[data-summary]') !== null || "
                                      "document.querySelector('[role=dialog] [role=alert]') !== null;")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute("return [...document.querySelectorAll('[data-task]')].length === 0 && "
                                      "document.body.innerText.includes(\"C'est prêt.\");")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "mods-flow-done");

    // What was taken over is in the instance: the settings, the pack and the line that turns it on.
    const fs::path instance = corv::instance_dir(data, "essai");
    const std::string options = corv::test::read_file(instance / "options.txt");
    EXPECT_NE(options.find("lang:fr_fr\n"), std::string::npos) << options;
    EXPECT_NE(options.find("fov:0.25\n"), std::string::npos) << options;
    EXPECT_NE(options.find("resourcePacks:[\"vanilla\",\"file/Corbeau.zip\"]"), std::string::npos) << options;
    // Compares the two archives byte for byte, so the pack was copied and not packed anew. The
    // source folder is still there, as its cleanup runs only when the test returns.
    EXPECT_EQ(corv::test::read_file(instance / "resourcepacks" / "Corbeau.zip"),
              corv::test::read_file(other / "resourcepacks" / "Corbeau.zip"));

    // The mods dialog, from the mode's page once the flow is closed.
    EXPECT_EQ(compact(driver->execute(click_button("Fermer", flow))), "true");
    // The button may not be there yet when the flow has just closed, so the clicking script itself
    // is polled. It returns true with its first click, and the poll stops there.
    ASSERT_EQ(compact(wait_for_script(click_button("Mods"))), "true");
    ASSERT_EQ(compact(wait_for_script(text_shown("Mods · Essai"))), "true");
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('input[aria-label=\"Chercher un mod pour 1.21.4\"]');")),
              "true");
    // Entering the text this way fires one input event for the whole word, and the fake server has
    // an answer for the search "lampe" but for no shorter beginning of it.
    driver->execute("const i = document.querySelector('input[aria-label=\"Chercher un mod pour 1.21.4\"]');"
                    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'lampe');"
                    "i.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    ASSERT_EQ(compact(wait_for_script("return !!document.querySelector('[data-project=LampProj]');")), "true")
        << compact(driver->execute("return document.body.innerText;"));
    // The scope is the card of this project, since other buttons on the page may carry the same
    // text. The card must then say by itself that the mod is installed.
    EXPECT_EQ(compact(driver->execute(click_button("Installer", "document.querySelector('[data-project=LampProj]')"))), "true");
    ASSERT_EQ(compact(wait_for_script("const c = document.querySelector('[data-project=LampProj]');"
                                      "return !!c && c.innerText.includes('Installé');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    EXPECT_EQ(compact(driver->execute(
                  "const b = [...document.querySelectorAll('[role=tab]')].find((e) => e.innerText.includes('Mes mods'));"
                  "if (b) b.click(); return !!b;")),
              "true");
    ASSERT_EQ(compact(wait_for_script("const r = document.querySelector('[data-mod=LampProj]');"
                                      "return !!r && r.innerText.includes('Lampe torche');")),
              "true")
        << compact(driver->execute("return document.body.innerText;"));
    save_screenshot(*driver, "mods-dialog-my-mods-lamp");

    // The last checks leave the page and read the files. The player's list must name both the
    // project and the exact version, and the jar must lie in the instance with the mirror's
    // content.
    const std::string listed = corv::test::read_file(corv::player_mods_path(data, "essai"));
    EXPECT_NE(listed.find("\"LampProj\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"lampe-1\""), std::string::npos) << listed;
    EXPECT_EQ(corv::test::read_file(instance / "mods" / "lampe-1.0.jar"), "lamp mod");
}

}  // namespace
