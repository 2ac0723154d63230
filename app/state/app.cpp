#include "app/state/app.hpp"

#include "core/fs/identity_record.hpp"
#include "core/launcher/launcher.hpp"
#include "core/paths.hpp"
#include "core/update/restart.hpp"

namespace corv::app {

DesktopEnv default_desktop_env(std::string_view identifier) {
    DesktopEnv env;
    // The path the program was started from, also after an update replaced it.
    env.executable = update::program_path();
    // The identifier names folders that the purge removes whole: anything but
    // a plain name would point them at the user's own folders.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos)
        return env;
    std::string id(identifier);
    if (auto config = xdg_base_dir(XdgBase::config)) env.autostart_entry = *config / "autostart" / (id + ".desktop");
    auto data = xdg_base_dir(XdgBase::data);
    auto cache = xdg_base_dir(XdgBase::cache);
    // On Linux the shell's data and local-data folders are the same one, and
    // its logs live inside it.
    if (data) {
        env.shell_folders.push_back(*data / id);
        env.shell_folders.push_back(*data / id);
    }
    if (cache) env.shell_folders.push_back(*cache / id);
    if (data) env.shell_folders.push_back(*data / id / "logs");
    return env;
}

App::App(Shell& shell, Runtime& runtime, DesktopEnv desktop)
    : shell_(shell), runtime_(runtime), desktop_(std::move(desktop)) {}

void App::manage(std::shared_ptr<AppState> state) {
    std::lock_guard guard(mutex_);
    state_ = std::move(state);
}

std::shared_ptr<AppState> App::state() const {
    std::lock_guard guard(mutex_);
    return state_;
}

NamesFor App::names_outside() const {
    auto managed = state();
    if (!managed) return {};
    auto data = data_folder_of(managed->launcher.data_root);
    if (!data) return {};
    return NamesFor::outside(std::move(data->identity));
}

void App::set_tray_available(bool available) {
    std::lock_guard guard(mutex_);
    tray_available_ = available;
}

std::optional<bool> App::tray_available() const {
    std::lock_guard guard(mutex_);
    return tray_available_;
}

void App::set_show_hooks(ShowHooks hooks) {
    std::lock_guard guard(mutex_);
    hooks_ = std::move(hooks);
}

ShowHooks App::show_hooks() const {
    std::lock_guard guard(mutex_);
    return hooks_;
}

void App::spawn(Task<void> task, std::string name) { runtime_.spawn(std::move(task), std::move(name)); }

}  // namespace corv::app
