// The detached Ed25519 signature that must accompany every modes manifest,
// on the launcher site and in the cache: `<manifest>.sig`, one base64 line.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace corv::modes {

// A public key that decodes to a point of the curve. Whether the point is
// acceptable for verification (not of small order) is judged when verifying.
class VerifyingKey {
public:
    using Bytes = std::array<std::uint8_t, 32>;

    static std::optional<VerifyingKey> from_bytes(const Bytes& bytes);
    // 64 hexadecimal digits, either case.
    static std::optional<Bytes> decode_hex(std::string_view hex);

    const Bytes& bytes() const { return bytes_; }
    friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

private:
    explicit VerifyingKey(const Bytes& b) : bytes_(b) {}
    Bytes bytes_;
};

// The path's text with ".sig" appended (modes.json -> modes.json.sig).
std::filesystem::path signature_path(const std::filesystem::path& manifest_path);

// The built-in key `MODES_PUBLIC_KEY`, a build setting. A constant that is
// not a key is a build fault: the program stops with a message.
VerifyingKey modes_public_key();

// Checks `signature` (the companion file's content as read or downloaded)
// over `manifest`, byte for byte as served. Fails with `InvalidData`
// "modes manifest signature ..." naming the first rule broken.
Status verify_modes_signature(std::string_view manifest, std::string_view signature, const VerifyingKey& key);

}  // namespace corv::modes
