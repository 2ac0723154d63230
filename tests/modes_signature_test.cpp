// The manifest signature: the companion text rules, the exact error texts,
// and the strict Ed25519 rules (a lax verifier would accept the forgeries
// built here).
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/modes/signature.hpp"
#include "tests/support/manifest_signer.hpp"

namespace {

using KeyPair = corv::test::ManifestSigner;

using corv::modes::VerifyingKey;
using corv::modes::verify_modes_signature;

constexpr std::string_view kManifest = "{\n  \"schema\": 1,\n  \"modes\": []\n}\n";

// The little-endian order of the group, L = 2^252 + 27742317777372353535851937790883648493.
constexpr unsigned char kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};


std::string verify_text(std::string_view manifest, std::string_view signature, const VerifyingKey& key) {
    auto st = verify_modes_signature(manifest, signature, key);
    if (st.ok()) return "ok";
    EXPECT_TRUE(st.error().is(corv::CoreError::Kind::InvalidData));
    EXPECT_EQ(st.error().code(), "invalid_data");
    return st.error().message();
}

const std::string kNotText = "invalid data: modes manifest signature is not text";
const std::string kNotBase64 = "invalid data: modes manifest signature is not base64";
const std::string kNot64 = "invalid data: modes manifest signature is not 64 bytes";
const std::string kNoMatch = "invalid data: modes manifest signature does not match";

TEST(ModesSignature, CompanionTextRules) {
    KeyPair kp;
    // A message whose signature uses both '+' and '/' so the URL-safe
    // alphabet really differs.
    std::string manifest(kManifest), sig;
    for (int i = 0;; ++i) {
        manifest = std::string(kManifest) + std::string(static_cast<std::size_t>(i), ' ');
        sig = kp.sign(manifest);
        if (sig.find('+') != std::string::npos && sig.find('/') != std::string::npos) break;
    }
    ASSERT_EQ(sig.size(), 88u);
    ASSERT_TRUE(sig.ends_with("=="));

    std::string url_safe = kp.base64(kp.sign_raw(manifest), sodium_base64_VARIANT_URLSAFE);
    std::string non_canonical = sig;
    // The last data symbol carries 2 bits and 4 unused ones: set an unused bit.
    char& last = non_canonical[85];
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    last = alphabet[alphabet.find(last) | 1];

    struct Case {
        std::string companion;
        std::string expected;
    };
    const Case cases[] = {
        {sig, "ok"},
        {sig + "\n", "ok"},
        {sig + "\r\n", "ok"},
        {"  \t" + sig + "  \n\n", "ok"},
        {"\xc2\xa0" + sig + "\xe2\x80\xa8", "ok"},  // no-break space, line separator
        {"\xe3\x80\x80" + sig + "\x0b\x0c", "ok"},  // ideographic space, vertical tab, form feed
        {"", kNot64},
        {" \r\n\t", kNot64},
        {sig.substr(0, 86), kNotBase64},  // padding left out
        {sig + "=", kNotBase64},
        {sig.substr(0, 87), kNotBase64},
        {url_safe, kNotBase64},
        {sig.substr(0, 44) + "\n" + sig.substr(44), kNotBase64},
        {sig.substr(0, 44) + " " + sig.substr(44), kNotBase64},
        {"\xef\xbb\xbf" + sig, kNotBase64},  // byte-order mark
        {sig + "\xe2\x80\x8b", kNotBase64},  // zero-width space is not white space
        {"\"" + sig + "\"", kNotBase64},
        {non_canonical, kNotBase64},
        {kp.base64(std::string(63, 'x')), kNot64},
        {kp.base64(std::string(65, 'x')), kNot64},
        {kp.base64(kp.sign_raw(manifest) + "\n"), kNot64},
        {"\xff" + sig, kNotText},
        {sig + "\xc3", kNotText},
        {"\xc0\xaf" + sig, kNotText},        // overlong '/'
        {"\xed\xa0\x80" + sig, kNotText},    // a surrogate
        {kp.sign_raw(manifest) + "\x80", kNotText},
    };
    const VerifyingKey key = kp.key();
    for (const auto& c : cases) EXPECT_EQ(verify_text(manifest, c.companion, key), c.expected) << c.companion;
}

TEST(ModesSignature, OnlyTheExactBytesUnderTheRightKeyVerify) {
    KeyPair kp, other;
    const std::string manifest(kManifest);
    const std::string sig = kp.sign(manifest);
    std::string crlf;
    for (char c : manifest) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::string one_byte = manifest;
    one_byte[5] ^= 0x01;
    struct Case {
        std::string manifest;
        std::string companion;
        VerifyingKey key;
        std::string expected;
    };
    const Case cases[] = {
        {manifest, sig, kp.key(), "ok"},
        {one_byte, sig, kp.key(), kNoMatch},
        {crlf, sig, kp.key(), kNoMatch},
        {manifest + " ", sig, kp.key(), kNoMatch},
        {manifest.substr(0, manifest.size() - 1), sig, kp.key(), kNoMatch},
        {"", sig, kp.key(), kNoMatch},
        {manifest, other.sign(manifest), kp.key(), kNoMatch},
        {manifest, sig, other.key(), kNoMatch},
        {manifest, kp.base64(std::string(64, '\0')), kp.key(), kNoMatch},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_text(c.manifest, c.companion, c.key), c.expected);
}

// S + L still satisfies the group equation ([S+L]B = [S]B), so only the
// canonical-S rule refuses it.
TEST(ModesSignature, ScalarNotBelowTheGroupOrderIsRefused) {
    KeyPair kp;
    std::string raw = kp.sign_raw(kManifest);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned v = static_cast<unsigned char>(raw[32 + i]) + kGroupOrder[i] + carry;
        raw[32 + i] = static_cast<char>(v & 0xff);
        carry = v >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_EQ(verify_text(kManifest, kp.base64(raw), kp.key()), kNoMatch);
}

// R = the identity (order 1) with S = k·a, where k = H(R || A || M) and a is
// the secret scalar: [S]B = R + [k]A holds, so a verifier without the
// small-order rule would accept this signature nobody made with the key.
TEST(ModesSignature, SmallOrderRIsRefused) {
    KeyPair kp;
    unsigned char h[64];
    crypto_hash_sha512(h, kp.sk.data(), 32);  // the secret key starts with the seed
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    unsigned char wide[64] = {}, a[32];
    std::memcpy(wide, h, 32);
    crypto_core_ed25519_scalar_reduce(a, wide);

    unsigned char r[32] = {1};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r, 32);
    crypto_hash_sha512_update(&st, kp.pk.data(), 32);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(kManifest.data()), kManifest.size());
    unsigned char k64[64], k[32], s[32];
    crypto_hash_sha512_final(&st, k64);
    crypto_core_ed25519_scalar_reduce(k, k64);
    crypto_core_ed25519_scalar_mul(s, k, a);

    unsigned char lhs[32], rhs[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(lhs, s), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(rhs, k, kp.pk.data()), 0);
    ASSERT_EQ(std::memcmp(lhs, rhs, 32), 0) << "the forgery satisfies the cofactorless equation";

    std::string raw(reinterpret_cast<const char*>(r), 32);
    raw.append(reinterpret_cast<const char*>(s), 32);
    EXPECT_EQ(verify_text(kManifest, KeyPair::base64(raw), kp.key()), kNoMatch);
}

// With a small-order public key, R = identity and S = 0 satisfy the equation
// for every message.
TEST(ModesSignature, SmallOrderPublicKeyIsRefused) {
    VerifyingKey::Bytes identity{};
    identity[0] = 1;
    VerifyingKey::Bytes order_two;
    order_two.fill(0xff);
    order_two[0] = 0xec;
    order_two[31] = 0x7f;
    std::string forged(64, '\0');
    forged[0] = 1;
    for (const auto& bytes : {identity, order_two}) {
        auto key = VerifyingKey::from_bytes(bytes);
        ASSERT_TRUE(key) << "a small-order point is still a curve point";
        EXPECT_EQ(verify_text(kManifest, KeyPair::base64(forged), *key), kNoMatch);
        EXPECT_EQ(verify_text("", KeyPair::base64(forged), *key), kNoMatch);
    }
}

TEST(ModesSignature, VerifyingKeyDecoding) {
    KeyPair kp;
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, kp.pk.data(), kp.pk.size());
    std::string lower(hex), upper(hex);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    for (const std::string& text : {lower, upper}) {
        auto bytes = VerifyingKey::decode_hex(text);
        ASSERT_TRUE(bytes) << text;
        EXPECT_EQ(std::memcmp(bytes->data(), kp.pk.data(), 32), 0);
        auto key = VerifyingKey::from_bytes(*bytes);
        ASSERT_TRUE(key);
        EXPECT_EQ(verify_text(kManifest, kp.sign(kManifest), *key), "ok");
    }
    for (const std::string& bad : {lower.substr(2), lower + "00", lower.substr(1) + "g", " " + lower.substr(1),
                                   std::string(), lower.substr(0, 32) + ":" + lower.substr(33)})
        EXPECT_FALSE(VerifyingKey::decode_hex(bad)) << bad;

    // y = 2 is not the ordinate of any curve point.
    VerifyingKey::Bytes not_a_point{};
    not_a_point[0] = 2;
    EXPECT_FALSE(VerifyingKey::from_bytes(not_a_point));

    // The built-in key decodes (a bad constant would stop the program here).
    auto builtin = corv::modes::modes_public_key();
    EXPECT_EQ(builtin, corv::modes::modes_public_key());
}

TEST(ModesSignature, SignaturePathAppendsToTheName) {
    EXPECT_EQ(corv::modes::signature_path("/data/cache/modes.json"), "/data/cache/modes.json.sig");
    EXPECT_EQ(corv::modes::signature_path("cache/archive.tar"), "cache/archive.tar.sig");
    EXPECT_EQ(corv::modes::signature_path("noext"), "noext.sig");
}

}  // namespace
