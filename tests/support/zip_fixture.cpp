/*
 * Writes test archives with libzip and then, for entries that must look corrupt, alters the
 * finished bytes. libzip computes each CRC itself, so the damage has to wait until the archive is
 * closed: `write_zip` reads the file back, has `break_crc` change the headers of each marked
 * entry, and writes the result over it. Failures along the way are thrown as `std::runtime_error`.
 */
#include "tests/support/zip_fixture.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace corv::test {
namespace {

// Zip numbers are little-endian: the bytes 0x2C 0x01 give 300. The unsigned casts keep bytes from
// 0x80 up from turning negative. `at + 1` must lie within `bytes`.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Flips the CRC that the local and the central header of the entry `name`
// give, alike in both, so the archive still opens and the entry fails only
// once its data has been read.
void break_crc(std::string& bytes, const std::string& name) {
    // Offsets are counted from the signature's first byte.
    struct Header {
        std::string_view signature;
        std::size_t crc, name_length, name;
    };
    for (const Header h : {Header{std::string_view("PK\x03\x04", 4), 14, 26, 30},
                           Header{std::string_view("PK\x01\x02", 4), 16, 28, 46}}) {
        bool found = false;
        // The signature may also turn up inside an entry's data, so a hit counts only when the
        // name fits too. The size test comes first and keeps the reads of the name length in
        // bounds.
        for (std::size_t at = bytes.find(h.signature); at != std::string::npos; at = bytes.find(h.signature, at + 1)) {
            if (at + h.name > bytes.size() || bytes.compare(at + h.name, le16(bytes, at + h.name_length), name) != 0 ||
                le16(bytes, at + h.name_length) != name.size())
                continue;
            // XOR with a nonzero value changes every byte, so the stored CRC is sure to differ.
            for (std::size_t i = 0; i < 4; ++i) bytes[at + h.crc + i] = static_cast<char>(bytes[at + h.crc + i] ^ 0x5A);
            found = true;
        }
        if (!found) throw std::runtime_error("no header for " + name);
    }
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        // Read at zip_close, while `entries` still holds the bytes.
        zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
        if (!src) throw std::runtime_error("zip_source_buffer failed");
        zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        // libzip owns the source once the add succeeds; only after a failure is it freed here.
        if (idx < 0) {
            zip_source_free(src);
            throw std::runtime_error("zip_file_add failed: " + e.name);
        }
        if (e.encrypted && zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "password") != 0)
            throw std::runtime_error("zip_file_set_encryption failed: " + e.name);
        // The upper 16 bits of the external attributes carry the Unix mode, where S_IFLNK marks a
        // link.
        if (e.symlink)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
    bool damaged = false;
    std::string bytes;
    for (const auto& e : entries)
        if (e.bad_crc) {
            // Read once, so that the damage to several entries adds up in the same bytes.
            if (!damaged) bytes = read_file(path);
            break_crc(bytes, e.name);
            damaged = true;
        }
    if (damaged) write_file(path, bytes);
}

}  // namespace corv::test
