/*
 * Decodes minisign key and signature files and checks Ed25519 signatures against a digest computed
 * beforehand. The decode functions take off an outer layer of base64 and hand the text to the
 * parse functions, which split it into lines and cut the decoded bytes into fixed fields.
 * Blake2b512 produces the digest that verify_prehashed needs. Parsing a signature checks its form
 * only, so its fields, the trusted comment included, prove nothing until verify_prehashed has
 * succeeded.
 */
#include "core/update/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace corv::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Verification works without it; initialising picks libsodium's fastest code.
bool sodium_ready() {
    // sodium_init returns 1 when the library was already initialised, so anything from 0 up is
    // success. The static makes the call happen once, also with several threads.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

CoreError bad(std::string_view what) { return CoreError::invalid_data(fmt::format("update signature: {}", what)); }

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 cover a remainder. A 56-character key
    // line gets 56 / 4 * 3 + 3 = 45 bytes of room for its 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // No end pointer: a character that is not base64 fails the whole decoding.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The file's lines without their line ends; a final line feed is optional.
std::vector<std::string_view> lines_of(std::string_view file) {
    // "a\nb\n" gives two lines, but "a\nb\n\n" gives three, the last one empty. The parsers want
    // exact counts, so an extra blank line makes them refuse the file.
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        auto nl = file.find('\n');
        std::string_view line = file.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        file.remove_prefix(nl + 1);
    }
    return lines;
}

// N comes from the destination alone, so the caller must have checked that `from` holds that many
// bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

}  // namespace

Result<MinisignKey> parse_public_key(std::string_view file) {
    auto lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad("the public key is not a minisign key file");
    auto raw = from_base64(lines[1]);
    // 42 is 2 + 8 + 32: the key id starts at offset 2 and the key at 10.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return bad("the public key is not a minisign Ed25519 key");
    MinisignKey key;
    copy_into(key.key_id, raw->data() + 2);
    copy_into(key.key, raw->data() + 10);
    return key;
}

Result<MinisignKey> decode_public_key(std::string_view base64_of_file) {
    auto file = from_base64(base64_of_file);
    if (!file) return bad("the public key is not base64");
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> parse_signature(std::string_view file) {
    auto lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return bad("not a minisign signature file");
    auto raw = from_base64(lines[1]);
    // 74 is 2 + 8 + 64, with the key id and signature at the same offsets, 2 and 10.
    if (!raw || raw->size() != 74) return bad("the signature line is malformed");
    auto global = from_base64(lines[3]);
    if (!global || global->size() != 64) return bad("the global signature line is malformed");
    MinisignSignature sig;
    // Stored without a check, so that verify_prehashed can refuse the other algorithm with a
    // message of its own.
    sig.algorithm = {static_cast<char>((*raw)[0]), static_cast<char>((*raw)[1])};
    copy_into(sig.key_id, raw->data() + 2);
    copy_into(sig.signature, raw->data() + 10);
    // Kept byte for byte after the prefix: the global signature covers this text, and trimming
    // blanks would make it fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, global->data());
    return sig;
}

Result<MinisignSignature> decode_signature(std::string_view base64_of_file) {
    auto file = from_base64(base64_of_file);
    if (!file) return bad("the signature is not base64");
    return parse_signature(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Blake2b512::Blake2b512() {
    (void)sodium_ready();
    // No key is used, and the output is 64 bytes. BLAKE2b mixes the output length into its start
    // state, so finish has to ask for the same length.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Blake2b512::update(const void* data, std::size_t len) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), len);
}

// Call it once, after the last update: the final call ends the libsodium state.
Digest Blake2b512::finish() {
    Digest out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
}

Status verify_prehashed(const MinisignKey& key, const MinisignSignature& sig, const Digest& digest) {
    (void)sodium_ready();
    // The legacy form signs the whole file, which would have to be held in
    // memory to be checked; only the prehashed form is accepted.
    if (sig.algorithm != std::array<char, 2>{'E', 'D'}) return bad("the signature is not of the prehashed kind");
    if (sig.key_id != key.key_id) return bad("the package was signed with another key");
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        return bad("the package does not match its signature");
    // The signed message is the 64 signature bytes followed directly by the comment, so a 30-byte
    // comment makes 94 bytes. The algorithm and key id are not part of it.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return bad("the trusted comment does not match its signature");
    return {};
}

}  // namespace corv::update
