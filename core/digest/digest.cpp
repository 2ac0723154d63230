/*
 * Computes SHA-1 and SHA-512 through OpenSSL's EVP interface, and compares and checks digests as
 * hex text. A StreamDigest is created, fed any number of pieces with update, and read once with
 * finish_hex; sha1_hex runs that sequence for data already in memory.
 */
#include "core/digest/digest.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace corv {

struct StreamDigest::Ctx {
    EVP_MD_CTX* md = nullptr;
    // EVP_MD_CTX_free accepts null, so a Ctx whose md was not yet set can be destroyed too.
    ~Ctx() { EVP_MD_CTX_free(md); }
};

StreamDigest::StreamDigest(Kind kind) : ctx_(std::make_unique<Ctx>()) {
    ctx_->md = EVP_MD_CTX_new();
    const EVP_MD* algorithm = kind == Kind::Sha1 ? EVP_sha1() : EVP_sha512();
    // Only allocation can fail here; the digests are built into libcrypto.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, algorithm, nullptr) != 1) std::abort();
}

// Defaulted here, where Ctx is complete, because unique_ptr needs the full type to delete it. A
// moved-from digest holds no Ctx, so it may only be destroyed or assigned to.
StreamDigest::~StreamDigest() = default;
StreamDigest::StreamDigest(StreamDigest&&) noexcept = default;
StreamDigest& StreamDigest::operator=(StreamDigest&&) noexcept = default;

void StreamDigest::update(const void* data, std::size_t len) {
    if (len) EVP_DigestUpdate(ctx_->md, data, len);
}

std::string StreamDigest::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Sets len to the real size of the digest: 20 bytes for SHA-1, giving 40 hex digits, and 64
    // for SHA-512, giving 128.
    EVP_DigestFinal_ex(ctx_->md, digest, &len);
    return to_hex(digest, len);
}

std::string to_hex(const unsigned char* bytes, std::size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return out;
}

std::string sha1_hex(std::string_view data) {
    Sha1 s;
    s.update(data);
    return s.finish_hex();
}

std::string lowercase_digest(std::string_view hex) {
    std::string out(hex);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool same_digest(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_sha1_hex(std::string_view text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace corv
