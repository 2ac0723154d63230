// minisign's public-key and signature files, and the verification of a
// prehashed signature ("ED": Ed25519 over the BLAKE2b-512 digest of the file)
// together with its global signature, which binds the trusted comment.
//
// Public-key file: "untrusted comment: ..." then base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 key. Signature file: "untrusted comment:
// ...", base64 of the 2-byte algorithm, the key id and the 64-byte signature,
// "trusted comment: <text>", then base64 of the 64-byte signature over the
// signature bytes followed by the comment text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "core/result.hpp"

namespace corv::update {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;

struct MinisignKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<char, 2> algorithm{};  // "ED" prehashed, "Ed" the whole file (refused)
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file. `InvalidData` when it is not one.
Result<MinisignKey> parse_public_key(std::string_view file);
// The same file given as base64 of its text, as the configuration holds it.
Result<MinisignKey> decode_public_key(std::string_view base64_of_file);

// The text of a signature file. `InvalidData` when it is not one.
Result<MinisignSignature> parse_signature(std::string_view file);
Result<MinisignSignature> decode_signature(std::string_view base64_of_file);

// BLAKE2b-512 over data given piece by piece, for hashing a download as it arrives.
class Blake2b512 {
public:
    Blake2b512();
    void update(const void* data, std::size_t len);
    Digest finish();

private:
    crypto_generichash_state state_;
};

// Checks, in order: the prehashed algorithm, the key id, the signature over
// `digest`, the global signature over the signature and trusted comment.
// `InvalidData` naming the first rule broken.
Status verify_prehashed(const MinisignKey& key, const MinisignSignature& sig, const Digest& digest);

}  // namespace corv::update
