// SHA-1 of files and of streamed bytes, as the 40 lowercase hex digits that
// the game's metadata and the mod sites use to name file contents.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// A running digest over pieces fed one after another (a download's body).
class StreamDigest {
public:
    enum class Kind { Sha1, Sha512 };
    explicit StreamDigest(Kind kind);
    ~StreamDigest();
    StreamDigest(StreamDigest&&) noexcept;
    StreamDigest& operator=(StreamDigest&&) noexcept;
    void update(const void* data, std::size_t len);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // The digest as lowercase hex; the state is finished afterwards.
    std::string finish_hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

class Sha1 : public StreamDigest {
public:
    Sha1() : StreamDigest(Kind::Sha1) {}
};

// Bytes as lowercase hex, most significant nibble first.
std::string to_hex(const unsigned char* bytes, std::size_t len);

std::string sha1_hex(std::string_view data);

// Whether two hex digests name the same content: same length, equal ignoring
// ASCII letter case (expected values come in either case).
bool same_digest(std::string_view a, std::string_view b);
// The digest in the one case the launcher writes: lowercase.
std::string lowercase_digest(std::string_view hex);

// Whether text can be a SHA-1 digest: exactly 40 hex digits, either case.
bool is_sha1_hex(std::string_view text);

// Blocking: reads the file through one 8 KiB buffer. `Io` naming `path` when
// it cannot be opened or read (a folder included).
Result<std::string> sha1_file(const std::filesystem::path& path);

// `sha1_file` on the blocking pool. A blocking task that fails to complete
// gives `InvalidData` "hash task failed: {}".
Task<Result<std::string>> sha1_file_async(std::filesystem::path path);

}  // namespace corv
