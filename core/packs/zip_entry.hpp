// Reading archive entries with a cap. The size an entry declares is the
// archive's word only: every read is held to the caller's cap as the bytes
// come out, and the library checks the CRC once the declared size is read,
// so damaged data fails on the last read.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corv::packs {

struct ZipFileClose {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

// How a capped read of one entry failed, for the caller to name.
struct ZipReadErrors {
    std::function<CoreError(std::string_view reason)> unreadable;  // the library's text, "CRC error" among them
    std::function<CoreError()> too_large;                          // more than the cap came out
};

// Streams the open entry `file` to `sink` in pieces and gives the number of
// bytes read; an error of the sink ends the read and is returned as it is.
Result<std::uint64_t> stream_zip_entry(zip_file_t* file, std::uint64_t cap,
                                       const std::function<Status(std::string_view)>& sink,
                                       const ZipReadErrors& errors);

// One entry read whole into memory, for the small text files that packs
// and the game's jar carry ("pack.mcmeta", "pack.png", "version.json").
// None when the archive has no entry `name` or it cannot be opened. Past
// `cap` bytes: `InvalidData` "{name} in {archive} is larger than {cap}".
// Data that cannot be read (a CRC error included): `Io` at `archive`.
Result<std::optional<std::string>> read_zip_entry(zip_t* zip, const char* name, std::uint64_t cap,
                                                  const std::filesystem::path& archive);

}  // namespace corv::packs
