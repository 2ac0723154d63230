// A version's kept staging folders: what a failed install fetched for the
// version's switch (its document, its client jar, what else the document
// names otherwise than the one in place), kept in the versions folder under
// a temporary's name for "<id>.next" (`is_kept_staging`) until the next
// install of the version takes it up (core/install/version_folder.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace corv::install {

// The client jar of the document kept aside in one of this data folder's
// kept staging folders of version `id`, when it is whole (its SHA-1 the
// one that document names); none without one. For a reader of the jar while
// the version's own folder has no document (offline, before the version's
// first install completed). Blocking; never fails.
std::optional<std::filesystem::path> kept_aside_client(const std::filesystem::path& data_root, const std::string& id);

// Removes this data folder's kept staging folders (`LeftoverRule`) of the
// versions `named` does not hold, each unless a process holds it: no mode
// will take them up. Blocking; a folder that cannot be removed stays.
void sweep_abandoned_staging(const std::filesystem::path& data_root, std::span<const std::string> named);

}  // namespace corv::install
