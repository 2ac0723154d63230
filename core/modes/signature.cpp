#include "core/modes/signature.hpp"

#include <string>
#include <vector>

#include <sodium.h>

#include "core/error.hpp"
#include "core/failure.hpp"

#ifndef CORV_MODES_PUBLIC_KEY
#error "CORV_MODES_PUBLIC_KEY must be set by the build"
#endif

namespace corv::modes {
namespace {

constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
static_assert(kSignatureBytes == 64);

// The compressed Ed25519 base point.
constexpr unsigned char kBasePoint[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                          0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                          0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal("libsodium could not be initialised");
}

CoreError signature_error(std::string_view words) {
    return CoreError::invalid_data(std::string("modes manifest signature ").append(words));
}

struct CodePoint {
    std::size_t offset;
    std::size_t length;
    char32_t value;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool decode_utf8(std::string_view s, std::vector<CodePoint>& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if (b0 < 0x80) len = 1, cp = b0;
        else if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
        else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
        else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back({i, len, cp});
        i += len;
    }
    return true;
}

// The Unicode White_Space property. The byte-order mark is not white space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::optional<VerifyingKey> VerifyingKey::from_bytes(const Bytes& bytes) {
    ensure_sodium();
    // libsodium has no bare point decoding; adding the base point decodes
    // the operand and checks that it lies on the curve, and nothing more, so
    // small-order keys still construct and are refused when verifying.
    unsigned char sum[32];
    if (crypto_core_ed25519_add(sum, bytes.data(), kBasePoint) != 0) return std::nullopt;
    return VerifyingKey(bytes);
}

std::optional<VerifyingKey::Bytes> VerifyingKey::decode_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    Bytes out{};
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 ||
        len != out.size() || end != hex.data() + hex.size())
        return std::nullopt;
    return out;
}

std::filesystem::path signature_path(const std::filesystem::path& manifest_path) {
    std::filesystem::path out = manifest_path;
    out += ".sig";
    return out;
}

VerifyingKey modes_public_key() {
    auto bytes = VerifyingKey::decode_hex(CORV_MODES_PUBLIC_KEY);
    if (!bytes) fatal("MODES_PUBLIC_KEY is 32 hex bytes");
    auto key = VerifyingKey::from_bytes(*bytes);
    if (!key) fatal("MODES_PUBLIC_KEY is a valid Ed25519 key");
    return *key;
}

Status verify_modes_signature(std::string_view manifest, std::string_view signature, const VerifyingKey& key) {
    ensure_sodium();

    std::vector<CodePoint> cps;
    if (!decode_utf8(signature, cps)) return signature_error("is not text");

    std::size_t first = 0, last = cps.size();
    while (first < last && is_white_space(cps[first].value)) ++first;
    while (last > first && is_white_space(cps[last - 1].value)) --last;
    std::string_view b64;
    if (first < last) {
        std::size_t from = cps[first].offset;
        b64 = signature.substr(from, cps[last - 1].offset + cps[last - 1].length - from);
    }

    // The original alphabet with padding required; no characters are
    // ignored, so inner white space, missing or extra padding and stray
    // bytes after the padding all fail. libsodium also refuses non-zero
    // unused bits in the last symbol, so only the canonical encoding reads.
    // The buffer is as long as the text, enough for any decodable length, so
    // a wrong length is told apart from a wrong encoding.
    std::vector<unsigned char> raw(b64.size() + 1);
    std::size_t raw_len = 0;
    if (sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &raw_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return signature_error("is not base64");
    if (raw_len != kSignatureBytes) return signature_error("is not 64 bytes");

    // libsodium's verification is the strict one: it refuses S not below the
    // group order, a small-order R, a small-order or non-canonical public key,
    // and compares the recomputed R byte for byte (no cofactor).
    if (crypto_sign_verify_detached(raw.data(), reinterpret_cast<const unsigned char*>(manifest.data()),
                                    manifest.size(), key.bytes().data()) != 0)
        return signature_error("does not match");
    return {};
}

}  // namespace corv::modes
