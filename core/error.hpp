// The one error type of the core, its stable codes and English messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace corv {

// An operating-system I/O failure. `os_errno` is 0 when the failure carries no
// errno (a failed blocking task, a custom condition).
struct IoError {
    int os_errno = 0;
    std::string text;  // the platform's own description

    static IoError from_errno(int err);
    static IoError from_error_code(const std::error_code& ec);
    static IoError other(std::string text);  // no OS error number

    bool not_found() const { return os_errno == ENOENT; }
    std::string message() const;  // "No such file or directory (os error 2)"
    std::string debug() const;
};

// An error of the HTTP client: a transfer that could not be made or read.
struct NetError {
    int code = 0;  // the client's own error number (0: decoding / other)
    std::string text;
    std::string debug() const;
};

// Why work another holds keeps this work from beginning: each cause asks
// the player for its own action (play again, wait, close a game).
enum class BusyCause {
    // A switch of a Java runtime's build holds the starts of games on it.
    RuntimeSwitching,
    // The build a game was starting on went, or was switched, meanwhile.
    RuntimeChanged,
    // A repair found a runtime wrong that a running game uses.
    RuntimeInUse,
    // Another process switches, or holds for its switch, a game version.
    VersionSwitching,
    // A game, or another install reading it, holds the version a switch needs.
    VersionInUse,
    // Another process changes the mode.
    ModeElsewhere,
    // The mode's game runs in, or is watched by, another process.
    GameElsewhere,
};

class CoreError {
public:
    enum class Kind {
        Network,
        HttpStatus,
        Unreachable,
        Integrity,
        Io,
        InvalidData,
        UnknownVersion,
        JavaUnavailable,
        Account,
        Keyring,
        Launch,
        Mods,
        DiskFull,
        Antivirus,
        Cancelled,
        Busy,
    };

    static CoreError network(NetError e);
    static CoreError http_status(std::string url, std::uint16_t status);
    static CoreError unreachable(std::string text);
    static CoreError integrity(std::filesystem::path path, std::string expected, std::string actual);
    static CoreError io(std::filesystem::path path, IoError source);
    static CoreError invalid_data(std::string text);
    static CoreError unknown_version(std::string id);
    static CoreError java_unavailable(std::string component);
    static CoreError account(std::string text);
    static CoreError keyring(std::string text);
    static CoreError launch(std::string text);
    static CoreError mods(std::string text);
    static CoreError disk_full(std::uint64_t needed_mb, std::uint64_t free_mb);
    static CoreError antivirus(std::filesystem::path path);
    static CoreError cancelled();
    // Work another process holds keeps this work from beginning.
    static CoreError busy(BusyCause cause, std::string text);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // An Io error because the file or folder was not there.
    bool not_found() const { return kind_ == Kind::Io && io_.not_found(); }

    // Fields; which ones are meaningful depends on the kind.
    const std::string& text() const { return text_; }
    const std::string& url() const { return text_; }
    std::uint16_t status() const { return status_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& expected() const { return expected_; }
    const std::string& actual() const { return actual_; }
    const IoError& io_source() const { return io_; }
    const NetError& net_source() const { return net_; }
    std::uint64_t needed_mb() const { return needed_mb_; }
    std::uint64_t free_mb() const { return free_mb_; }
    BusyCause busy_cause() const { return busy_cause_; }

    std::string message() const;           // error_message
    std::string_view code() const;          // error_code
    std::string debug() const;              // diagnostic form: variant name and fields
    std::string_view variant_name() const;

private:
    explicit CoreError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string text_;
    std::uint16_t status_ = 0;
    std::filesystem::path path_;
    std::string expected_, actual_;
    IoError io_;
    NetError net_;
    std::uint64_t needed_mb_ = 0, free_mb_ = 0;
    BusyCause busy_cause_ = BusyCause::ModeElsewhere;
};

inline std::string error_message(const CoreError& e) { return e.message(); }
inline std::string_view error_code(const CoreError& e) { return e.code(); }

// Every file operation of the core reports its failures through this, so the
// message always names the file.
CoreError io_error_at(const std::filesystem::path& path, IoError source);
CoreError io_error_at(const std::filesystem::path& path, const std::error_code& ec);
CoreError io_error_at_errno(const std::filesystem::path& path, int err);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// Text in double quotes with escapes, as the diagnostic form writes it.
std::string debug_quoted(std::string_view s);

// The two-character escape that both the diagnostic form and JSON give a
// quote, a backslash, a line feed, a carriage return and a tab; empty for
// any other byte, which each form escapes in its own way or not at all.
std::string_view short_escape(unsigned char c);

}  // namespace corv
