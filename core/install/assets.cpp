#include "core/install/assets.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/paths.hpp"

namespace corv::install {

Status clear_asset_markers(const std::filesystem::path& data_root) {
    namespace fs = std::filesystem;
    const fs::path folder = asset_indexes_dir(data_root);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return io_error_at(folder, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        // ".complete" alone is a hidden name with no extension.
        if (entry.extension() != ".complete") continue;
        // Removed as a file: a link goes as a link, a folder is an error.
        if (::unlink(entry.c_str()) != 0) return io_error_at_errno(entry, errno);
    }
    if (ec) return io_error_at(folder, ec);
    return {};
}

}  // namespace corv::install
