// The asset files shared by every mode: index documents, their completion
// markers and the objects.
#pragma once

#include <filesystem>

#include "core/result.hpp"

namespace corv::install {

// Removes every completion marker (a name with the extension "complete")
// from the asset indexes folder, so the next install checks every object
// again; index documents and objects stay. No folder: nothing to do. The
// first failure ends the walk (`Io`); markers already removed stay removed.
Status clear_asset_markers(const std::filesystem::path& data_root);

}  // namespace corv::install
