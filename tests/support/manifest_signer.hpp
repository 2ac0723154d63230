// A fresh Ed25519 key pair for signing test manifests; the launcher only ever
// sees the public half.
#pragma once

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sodium.h>

#include "core/modes/signature.hpp"

namespace corv::test {

struct ManifestSigner {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

    ManifestSigner() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(pk.data(), sk.data());
    }

    modes::VerifyingKey key() const {
        modes::VerifyingKey::Bytes b;
        std::memcpy(b.data(), pk.data(), b.size());
        return modes::VerifyingKey::from_bytes(b).value();
    }

    std::string sign_raw(std::string_view message) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
        return sig;
    }

    // The signature as base64 text.
    std::string sign(std::string_view message) const { return base64(sign_raw(message)); }

    // The companion file as the launcher site serves it: base64 and a line feed.
    std::string signature_file(std::string_view message) const { return sign(message) + "\n"; }

    static std::string base64(std::string_view raw, int variant = sodium_base64_VARIANT_ORIGINAL) {
        std::string out(sodium_base64_ENCODED_LEN(raw.size(), variant), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                          variant);
        out.resize(std::strlen(out.c_str()));
        return out;
    }
};

}  // namespace corv::test
