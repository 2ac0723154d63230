// The second step of a pack update: what the check decided to put in place
// (update_check.hpp) fetched and extracted into the instance's staging
// folder and verified, for the journal that applies it (journal.hpp). A
// failure leaves the instance as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/mods/context.hpp"
#include "core/mods/update_check.hpp"
#include "core/net/progress.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::mods {

// The staging folder made afresh, the check's fetches downloaded into it
// (each verified against its digests: a pack file's against both its index
// names, `pack_sha512`), and, when `overrides_of`, the pack's overrides
// extracted there and each checked against the digest the check read. Gives
// the staged files whose bytes are on disk already (flushed behind the
// downloads).
Task<Result<std::vector<std::filesystem::path>>> stage_update(const ModsContext& ctx, const ProgressSink& progress,
                                                              const std::filesystem::path& instance,
                                                              const std::filesystem::path& staging,
                                                              const CheckedUpdate& checked,
                                                              const std::map<std::string, std::string>& pack_sha512,
                                                              const std::filesystem::path* overrides_of);

}  // namespace corv::mods
