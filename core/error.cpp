/*
 * Builds the launcher's errors and puts them into words. A failure enters through a CoreError
 * factory, with operating system errors first wrapped as an IoError by the io_error_at helpers,
 * and is then read in three ways: code gives the stable word that to_command_error hands to the
 * front-end, message an English sentence, and debug a structured form with quoted fields. All
 * three choose by kind_, so a new kind needs a case in code and message, a name in variant_name,
 * and one in debug unless its text alone will do.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "core/utf8.hpp"

namespace corv {
namespace {

// Rust-like kind names make the diagnostic form of an I/O error readable.
std::string_view errno_kind(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        // Both errno values mean a refused access, so they share one name; the code in the debug
        // text still tells them apart.
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case ENOSPC: return "StorageFull";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EBUSY: return "ResourceBusy";
        default: return "Uncategorized";
    }
}

std::string strerror_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer.
    const char* s = strerror_r(err, buf, sizeof buf);
    // The pointer may lead into buf, so the text has to be copied into the returned string before
    // buf goes out of scope.
    return s;
}

std::string_view busy_cause_name(BusyCause cause) {
    switch (cause) {
        case BusyCause::RuntimeSwitching: return "RuntimeSwitching";
        case BusyCause::RuntimeChanged: return "RuntimeChanged";
        case BusyCause::RuntimeInUse: return "RuntimeInUse";
        case BusyCause::VersionSwitching: return "VersionSwitching";
        case BusyCause::VersionInUse: return "VersionInUse";
        case BusyCause::ModeElsewhere: return "ModeElsewhere";
        case BusyCause::GameElsewhere: return "GameElsewhere";
    }
    // Reached only by a value that is none of the enumerators; debug then prints an empty cause.
    return {};
}

}  // namespace

IoError IoError::from_errno(int err) { return IoError{err, strerror_text(err)}; }

IoError IoError::from_error_code(const std::error_code& ec) {
    // In these two categories the value is an errno number, so the kind name and the "os error"
    // suffix can be derived from it. Numbers of other categories mean something else, so only
    // their text is kept.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return from_errno(ec.value());
    return other(ec.message());
}

// An os_errno of 0 marks an error that has no system number; message and debug choose their form
// by it.
IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }

std::string IoError::message() const {
    // For ENOENT this gives "No such file or directory (os error 2)".
    if (os_errno != 0) return fmt::format("{} (os error {})", text, os_errno);
    return text;
}

std::string IoError::debug() const {
    if (os_errno != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_errno, errno_kind(os_errno),
                           debug_quoted(text));
    return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quoted(text));
}

std::string NetError::debug() const {
    return fmt::format("NetError {{ code: {}, message: {} }}", code, debug_quoted(text));
}

// A native path is plain bytes and need not be valid UTF-8, so it is scrubbed before it enters a
// message.
std::string path_text(const std::filesystem::path& p) { return utf8_scrub(p.native()); }

// An empty result means that the character has no two-character escape; the caller must then deal
// with it, as debug_quoted does for the other control characters.
std::string_view short_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: return {};
    }
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (auto escape = short_escape(c); !escape.empty()) out += escape;
        else if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
        else out += char(c);
    }
    out += '"';
    return out;
}

// Each factory fills only the fields that its kind uses. The readers below pick fields by kind_,
// so a field set here and the cases that read it have to change together.
CoreError CoreError::network(NetError e) { CoreError r(Kind::Network); r.net_ = std::move(e); return r; }
CoreError CoreError::http_status(std::string url, std::uint16_t status) {
    // text_ serves many kinds: here it holds the URL, for UnknownVersion the version id, and for
    // JavaUnavailable the name put into the runtime message.
    CoreError r(Kind::HttpStatus); r.text_ = std::move(url); r.status_ = status; return r;
}
CoreError CoreError::unreachable(std::string text) { CoreError r(Kind::Unreachable); r.text_ = std::move(text); return r; }
CoreError CoreError::integrity(std::filesystem::path path, std::string expected, std::string actual) {
    CoreError r(Kind::Integrity); r.path_ = std::move(path); r.expected_ = std::move(expected); r.actual_ = std::move(actual); return r;
}
CoreError CoreError::io(std::filesystem::path path, IoError source) {
    CoreError r(Kind::Io); r.path_ = std::move(path); r.io_ = std::move(source); return r;
}
CoreError CoreError::invalid_data(std::string text) { CoreError r(Kind::InvalidData); r.text_ = std::move(text); return r; }
CoreError CoreError::unknown_version(std::string id) { CoreError r(Kind::UnknownVersion); r.text_ = std::move(id); return r; }
CoreError CoreError::java_unavailable(std::string c) { CoreError r(Kind::JavaUnavailable); r.text_ = std::move(c); return r; }
CoreError CoreError::account(std::string text) { CoreError r(Kind::Account); r.text_ = std::move(text); return r; }
CoreError CoreError::keyring(std::string text) { CoreError r(Kind::Keyring); r.text_ = std::move(text); return r; }
CoreError CoreError::launch(std::string text) { CoreError r(Kind::Launch); r.text_ = std::move(text); return r; }
CoreError CoreError::mods(std::string text) { CoreError r(Kind::Mods); r.text_ = std::move(text); return r; }
CoreError CoreError::disk_full(std::uint64_t needed, std::uint64_t free) {
    // Both amounts are in MiB, as message prints them; nothing is converted here, so the caller
    // must pass MiB and not bytes.
    CoreError r(Kind::DiskFull); r.needed_mb_ = needed; r.free_mb_ = free; return r;
}
CoreError CoreError::antivirus(std::filesystem::path path) { CoreError r(Kind::Antivirus); r.path_ = std::move(path); return r; }
CoreError CoreError::cancelled() { return CoreError(Kind::Cancelled); }
CoreError CoreError::busy(BusyCause cause, std::string text) {
    CoreError r(Kind::Busy); r.busy_cause_ = cause; r.text_ = std::move(text); return r;
}

std::string CoreError::message() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("network error: {}", net_.text);
        case Kind::HttpStatus: return fmt::format("HTTP {} for {}", status_, text_);
        case Kind::Unreachable: return fmt::format("unreachable: {}", text_);
        case Kind::Integrity:
            return fmt::format("integrity check failed for {}: expected {}, got {}", path_text(path_), expected_, actual_);
        case Kind::Io: return fmt::format("io error at {}: {}", path_text(path_), io_.message());
        case Kind::InvalidData: return fmt::format("invalid data: {}", text_);
        case Kind::UnknownVersion: return fmt::format("unknown Minecraft version: {}", text_);
        case Kind::JavaUnavailable: return fmt::format("java runtime '{}' is not available for this platform", text_);
        case Kind::Account: return fmt::format("account error: {}", text_);
        case Kind::Keyring: return fmt::format("keyring unavailable: {}", text_);
        case Kind::Launch: return fmt::format("launch error: {}", text_);
        case Kind::Mods: return fmt::format("mods error: {}", text_);
        case Kind::DiskFull: return fmt::format("not enough disk space: {} MiB needed, {} MiB free", needed_mb_, free_mb_);
        case Kind::Antivirus: return fmt::format("blocked by antivirus: {}", path_text(path_));
        case Kind::Cancelled: return "cancelled";
        // The text is shown without a prefix, unlike that of the other kinds with a text, so a
        // Busy error must be given a complete sentence.
        case Kind::Busy: return text_;
    }
    return {};
}

std::string_view CoreError::code() const {
    switch (kind_) {
        case Kind::Network: return "network";
        case Kind::HttpStatus:
            // The two single statuses have to be tested before the 4xx range, which would
            // otherwise claim them. So 404 gives "not_found", 429 "network" and 403
            // "invalid_data", while whatever lies outside 400 to 499, such as 503, falls through
            // to "network".
            if (status_ == 404) return "not_found";
            if (status_ == 429) return "network";
            if (status_ >= 400 && status_ <= 499) return "invalid_data";
            return "network";
        case Kind::Unreachable: return "network";
        case Kind::Integrity: return "integrity";
        // A write that failed with ENOSPC gets the same code as a DiskFull error, so the front-end
        // sees one cause whether the shortage was found beforehand or during the write. Other
        // errno values stay "io".
        case Kind::Io: return io_.os_errno == ENOSPC ? "disk_full" : "io";
        case Kind::InvalidData: return "invalid_data";
        case Kind::UnknownVersion: return "unknown_version";
        case Kind::JavaUnavailable: return "java";
        case Kind::Account: return "account";
        case Kind::Keyring: return "keyring_unavailable";
        case Kind::Launch: return "launch";
        case Kind::Mods: return "mods";
        case Kind::DiskFull: return "disk_full";
        case Kind::Antivirus: return "antivirus";
        case Kind::Cancelled: return "cancelled";
        case Kind::Busy: return "busy";
    }
    // Fallback for a value outside the enumerators, so that the front-end still gets a code that
    // is not empty.
    return "internal";
}

std::string_view CoreError::variant_name() const {
    // Indexed by the numeric value of kind_, so the names must stand in the order in which Kind
    // declares its enumerators. A kind without a name here would read past the end, and one
    // inserted out of order would shift the names after it.
    static constexpr std::string_view names[] = {
        "Network", "HttpStatus", "Unreachable", "Integrity", "Io", "InvalidData", "UnknownVersion",
        "JavaUnavailable", "Account", "Keyring", "Launch", "Mods", "DiskFull", "Antivirus", "Cancelled", "Busy"};
    return names[static_cast<int>(kind_)];
}

std::string CoreError::debug() const {
    auto name = variant_name();
    switch (kind_) {
        case Kind::Network: return fmt::format("{}({})", name, net_.debug());
        case Kind::HttpStatus: return fmt::format("{} {{ url: {}, status: {} }}", name, debug_quoted(text_), status_);
        case Kind::Integrity:
            return fmt::format("{} {{ path: {}, expected: {}, actual: {} }}", name, debug_quoted(path_text(path_)),
                               debug_quoted(expected_), debug_quoted(actual_));
        case Kind::Io: return fmt::format("{} {{ path: {}, source: {} }}", name, debug_quoted(path_text(path_)), io_.debug());
        case Kind::DiskFull: return fmt::format("{} {{ needed_mb: {}, free_mb: {} }}", name, needed_mb_, free_mb_);
        case Kind::Antivirus: return fmt::format("{} {{ path: {} }}", name, debug_quoted(path_text(path_)));
        case Kind::Cancelled: return std::string(name);
        case Kind::Busy:
            return fmt::format("{} {{ cause: {}, text: {} }}", name, busy_cause_name(busy_cause_), debug_quoted(text_));
        // Covers the kinds that carry nothing but text_, for example InvalidData("bad header").
        default: return fmt::format("{}({})", name, debug_quoted(text_));
    }
}

CoreError io_error_at(const std::filesystem::path& path, IoError source) { return CoreError::io(path, std::move(source)); }
CoreError io_error_at(const std::filesystem::path& path, const std::error_code& ec) {
    return CoreError::io(path, IoError::from_error_code(ec));
}
// Takes the number as an argument instead of reading errno, so a caller has to save errno before
// another call can overwrite it.
CoreError io_error_at_errno(const std::filesystem::path& path, int err) { return CoreError::io(path, IoError::from_errno(err)); }

}  // namespace corv
