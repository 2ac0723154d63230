// The install of the Fabric loader a mode's mods run on: its launch profile
// from Fabric's metadata service, saved in the shared versions folder, and
// its libraries in the shared libraries folder, every jar checked against a
// SHA-1 before the game may put it on its classpath.
#pragma once

#include <filesystem>
#include <string>

#include "core/net/batch.hpp"
#include "core/net/download.hpp"
#include "core/net/progress.hpp"
#include "core/net/url_policy.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::install {

// The profile saved under the launcher's id, then its libraries in the
// shared folder, each verified by the SHA-1 the profile gives, else the one
// kept from an earlier install for a jar in place, else the one its
// repository publishes beside it. A published digest is kept with the saved
// profile once its jar has been verified, so a later install (offline too)
// checks the jar without a request. When the service cannot give the
// profile, the saved one stands in for it (with a warning). Reports stage
// `loader`, then the library batch. `fabric_meta_base` has no trailing
// slash; `urls` says which library repositories are followed. Gives the
// files a record of the install vouches for: the libraries as the batch left
// them, and the saved profile.
Task<Result<Fetched>> install_loader(Downloader network, std::string fabric_meta_base,
                                     std::filesystem::path data_root, UrlPolicy urls, std::string minecraft,
                                     std::string loader, ProgressSink progress);

}  // namespace corv::install
