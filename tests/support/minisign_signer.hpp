// A fresh minisign key made at test time, and signatures in minisign's file
// format, with switches for the forms the updater must refuse. The launcher
// only ever sees the public half.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sodium.h>

#include "tests/support/manifest_signer.hpp"

namespace corv::test {

using MinisignKeyId = std::array<unsigned char, 8>;

// How a signature is made, for the forms that must be refused.
struct SignatureForm {
    std::string algorithm = "ED";              // "Ed": the legacy form over the whole file
    std::optional<MinisignKeyId> key_id;       // another id than the key's
    bool break_global = false;                 // a global signature that does not match
    std::optional<std::string> shown_comment;  // a trusted comment other than the one signed
};

class MinisignSigner {
public:
    using KeyId = MinisignKeyId;
    using Form = SignatureForm;

    MinisignSigner() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(pk_.data(), sk_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    const KeyId& key_id() const { return key_id_; }

    std::string public_key_file() const {
        std::string raw = "Ed" + bytes(key_id_) + bytes(pk_);
        return "untrusted comment: minisign public key\n" + ManifestSigner::base64(raw) + "\n";
    }
    // As the configuration holds it: base64 of the whole file.
    std::string public_key() const { return ManifestSigner::base64(public_key_file()); }

    std::string signature_file(std::string_view data, const std::string& comment, const Form& form = Form()) const {
        std::string signed_part;
        if (form.algorithm == "ED") {
            std::array<unsigned char, 64> digest{};
            crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
            signed_part = bytes(digest);
        } else {
            signed_part = std::string(data);
        }
        std::string sig = sign(signed_part);
        std::string global = sign(sig + comment);
        if (form.break_global) global[0] = static_cast<char>(global[0] ^ 1);
        std::string line = form.algorithm + bytes(form.key_id.value_or(key_id_)) + sig;
        return "untrusted comment: signature from minisign secret key\n" + ManifestSigner::base64(line) +
               "\ntrusted comment: " + form.shown_comment.value_or(comment) + "\n" + ManifestSigner::base64(global) +
               "\n";
    }
    // As the feed carries it: base64 of the whole file.
    std::string signature(std::string_view data, const std::string& comment, const Form& form = Form()) const {
        return ManifestSigner::base64(signature_file(data, comment, form));
    }

private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
    std::string sign(std::string_view message) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk_.data());
        return sig;
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
    KeyId key_id_{};
};

}  // namespace corv::test
