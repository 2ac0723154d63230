#include "app/desktop/purge.hpp"

#include <algorithm>

#include "app/desktop/autostart.hpp"

namespace corv::app {

std::vector<LeftPath> purge_everything(const std::filesystem::path& data_root, const DesktopEnv& desktop,
                                       std::chrono::milliseconds pause) {
    std::vector<LeftPath> left = purge_data_dir(data_root, pause);
    // Left behind, the entry would start the launcher again at the next login.
    if (auto err = remove_autostart_entry(desktop)) left.push_back({desktop.autostart_entry, *err});
    std::vector<std::filesystem::path> done;
    for (const auto& folder : desktop.shell_folders) {
        // A folder that cannot be resolved is skipped; the shell names one
        // folder for two of its roles.
        if (folder.empty() || std::find(done.begin(), done.end(), folder) != done.end()) continue;
        done.push_back(folder);
        for (auto& l : remove_dir_with_retries(folder, pause)) left.push_back(std::move(l));
    }
    return left;
}

}  // namespace corv::app
