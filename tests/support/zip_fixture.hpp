// Zip archives made at test time (modpacks with the entries a test needs).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corv::test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool symlink = false;  // a Unix symbolic link entry whose target is `bytes`
    bool bad_crc = false;  // its headers give a CRC that its data does not have
    bool encrypted = false;  // written with a password, so it cannot be opened without one
};

// Writes the archive, entries in the order given; throws on failure.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace corv::test
