// One entry of an archive read whole into memory, for the small text files
// that packs and the game's jar carry ("pack.mcmeta", "pack.png",
// "version.json"). The size an entry declares is the archive's word only:
// the read is held to the caller's cap as the bytes come out.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace corv::packs {

// None when the archive has no entry `name` or it cannot be opened. Past
// `cap` bytes: `InvalidData` "{name} in {archive} is larger than {cap}".
// Data that cannot be read (a CRC error included): `Io` at `archive`.
Result<std::optional<std::string>> read_zip_entry(zip_t* zip, const char* name, std::uint64_t cap,
                                                  const std::filesystem::path& archive);

}  // namespace corv::packs
