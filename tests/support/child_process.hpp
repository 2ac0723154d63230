// Child processes of the tests: a program (or a function run in a forked copy
// of the test) started with the arguments, environment, working folder and
// standard streams it needs, waited for within a deadline (a hang guard: a
// child still running at the deadline is killed), and killed and reaped when
// its handle goes out of scope, so that a failed assertion leaves no process
// behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv::test {

// Where a standard output stream of the child goes.
enum class ChildOutput {
    inherit,  // the test's own
    null,     // /dev/null
    pipe,     // a pipe, read into `ChildExit::out` (standard error: `ChildExit::err`)
    file,     // `ChildOptions::log`, truncated first
    append,   // `ChildOptions::log`, after what it holds
};

// Where the child's standard input comes from.
enum class ChildInput {
    inherit,
    null,
    pipe,  // written through `Child::write_input`
};

struct ChildOptions {
    // Exactly these NAME=value lines; none: the test's own environment.
    std::optional<std::vector<std::string>> env;
    std::filesystem::path cwd;  // empty: the test's working folder
    ChildOutput output = ChildOutput::inherit;  // standard output
    // Standard error; none: wherever standard output goes (the same pipe, when a pipe).
    std::optional<ChildOutput> errors;
    std::filesystem::path log;  // for `file` and `append`
    ChildInput input = ChildInput::inherit;
    // A process group of its own: the child and whatever it starts are
    // signalled and killed together.
    bool own_group = false;
    // Sent SIGTERM when the thread that started it ends first.
    bool die_with_parent = false;
    // Runs as this user (its group unchanged) instead of the test's.
    std::optional<uid_t> uid;
};

struct ChildExit {
    std::optional<int> code;  // the exit code, when it exited on its own
    int signal = 0;           // the signal that ended it
    bool late = false;        // still running at the deadline, then killed
    std::string out;          // what the output pipe(s) gave
    std::string err;
    std::uint64_t peak_rss_kib = 0;  // its peak resident memory, as the kernel counted it
};

class Child {
public:
    // Starts `program`: a path, or a name looked up in the test's PATH. The
    // child's arguments are `program` then `args`. A failed start gives a
    // child that exits 127 (or no child at all: `started()` is false).
    static Child start(const std::string& program, const std::vector<std::string>& args, ChildOptions options = {});
    // Runs `body` in a forked copy of the test; its result is the exit code.
    // Only the forking thread exists there: the body keeps to what needs no
    // other thread (no locks another thread may hold).
    static Child fork(const std::function<int()>& body, ChildOptions options = {});

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True while it runs; an ended child is reaped here.
    bool running();
    // Sends `sig` to the child (to its group, when it has one of its own).
    void signal(int sig);
    // The next line of the output pipe (without its end), read as far as a
    // line end, the pipe's end or the deadline.
    std::string read_line(std::chrono::milliseconds limit);
    // Writes to the input pipe; false when the child no longer reads it.
    bool write_input(std::string_view bytes);
    void close_input();
    // Reads the output pipes until they close, then waits for the exit, both
    // within `limit`; a child still running then is killed (with its group).
    ChildExit wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;  // readable once the child has ended
    bool own_group_ = false;
    bool reaped_ = false;
    int in_ = -1, out_ = -1, err_ = -1;
    ChildExit end_;

    static Child launch(const std::function<void()>& in_child, const ChildOptions& options);
    void reap(bool block);
    void end();  // kills and reaps a child still there, closes the pipes
};

// `program` with exactly `env`, both outputs read apart, within `deadline`.
ChildExit run_child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::chrono::seconds deadline = std::chrono::seconds(120));

}  // namespace corv::test
