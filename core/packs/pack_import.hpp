// Copying chosen packs into a mode's instance and switching on there the
// ones that were switched on where they came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/packs/pack_kind.hpp"
#include "core/result.hpp"

namespace corv::packs {

struct ImportFailure {
    std::string name;
    std::string code;
};

struct ImportResult {
    std::vector<std::string> copied;
    std::vector<std::string> kept;
    std::vector<std::string> enabled;
    std::vector<ImportFailure> failed;
};


// The most one call copies, all packs together; a pack that would go past
// it fails with `InvalidData`.
inline constexpr std::uint64_t kPackImportSizeCap = std::uint64_t{4} << 30;

// Each path must be a pack directly in the kind folder of an offered game
// folder, really lying (links followed) in an offered folder; per-pack
// problems go into "failed". Nothing in the instance is reached through a
// link, FIFOs and devices inside a folder pack are skipped, and a pack the
// mode already has is never replaced. Only preparing the kind folder and the
// switching on fail the whole call.
Result<ImportResult> import_packs(const std::filesystem::path& data_root, std::string_view mode_id, PackKind kind,
                                  const std::vector<std::filesystem::path>& paths);

// Neither "shaderPack=" nor "enableShaders=" at its start.
bool is_other_iris_line(std::string_view line);

}  // namespace corv::packs

template <>
struct corv::json::Record<corv::packs::ImportFailure> {
    using T = corv::packs::ImportFailure;
    static constexpr std::string_view name = "ImportFailure";
    static constexpr auto fields = std::make_tuple(required("name", &T::name), required("code", &T::code));
};

template <>
struct corv::json::Record<corv::packs::ImportResult> {
    using T = corv::packs::ImportResult;
    static constexpr std::string_view name = "ImportResult";
    static constexpr auto fields = std::make_tuple(required("copied", &T::copied), required("kept", &T::kept),
                                                   required("enabled", &T::enabled), required("failed", &T::failed));
};
