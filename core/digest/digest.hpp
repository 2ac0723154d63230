// SHA-1 and SHA-512 digests of bytes, as the lowercase hex digits that the
// game's metadata and the mod sites use to name file contents.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace corv
