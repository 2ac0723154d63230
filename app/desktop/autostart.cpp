#include "app/desktop/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib::desktop";

// One argument of an entry's Exec key (Desktop Entry Specification, "The Exec
// key"): quoted whole, with `"`, `` ` ``, `$` and `\` escaped inside the
// quotes; then the string-value escape doubles every backslash, and a literal
// `%` is written `%%` so that it is not read as a field code.
std::string exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

void warn(bool want, std::string_view error) {
    log::warn(kTarget, fmt::format("cannot set launch at login to {}: {}", want, error));
}

}  // namespace

std::optional<std::string> autostart_entry_text(const std::filesystem::path& executable) {
    const std::string& exe = executable.native();
    if (!executable.is_absolute()) return std::nullopt;
    if (!is_utf8(exe)) return std::nullopt;  // desktop entries are UTF-8 text
    for (unsigned char c : exe) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Corvath Launcher\n"
        "Exec={} {}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_argument(exe), kMinimizedSwitch);
}

std::optional<IoError> remove_autostart_entry(const DesktopEnv& desktop) {
    const auto& entry = desktop.autostart_entry;
    if (entry.empty() || ::unlink(entry.c_str()) == 0 || errno == ENOENT) return std::nullopt;
    return IoError::from_errno(errno);
}

void sync_launch_at_login(const DesktopEnv& desktop, bool want, const NamesFor& names) {
    const auto& entry = desktop.autostart_entry;
    if (entry.empty()) return warn(want, "no autostart folder for this user");
    // A killed write of the entry left its temporary; the folder is every
    // program's, so only the entry's own, named for this data folder, are
    // taken.
    const std::string name = entry.filename().native();
    sweep_temporaries_of(entry.parent_path(), {&name, 1}, names);
    if (!want) {
        if (auto err = remove_autostart_entry(desktop)) warn(want, io_error_at(entry, *err).message());
        return;
    }
    auto text = autostart_entry_text(desktop.executable);
    if (!text) return warn(want, fmt::format("{}: not a path an autostart entry can start", path_text(desktop.executable)));
    // An entry already in place with this text is left alone; one that starts
    // another program (a moved launcher) is rewritten.
    auto current = read_file_if_exists(entry);
    if (current && current->has_value() && **current == *text) return;
    if (auto written = write_atomic(entry, *text, false, names); !written) warn(want, written.error().message());
}

void sync_launch_at_login(App& app, bool want) {
    sync_launch_at_login(app.desktop(), want, app.names_outside());
}

}  // namespace corv::app
