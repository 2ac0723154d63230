/*
 * Ties a leftover's name to the data folder that made it through its first 12 digits.
 * `name_id_for` puts them there, `mark_in` accepts a mark only when the 4 digits after it match
 * `check_of`, and `owns` compares that mark with its own identity before it turns to the recorded
 * leftovers. A change to `check_of` would leave the names already on disk without a readable mark.
 */
#include "core/fs/data_identity.hpp"

#include <algorithm>
#include <random>

#include <openssl/rand.h>

#include "core/digest/digest.hpp"

namespace corv {

namespace {

constexpr std::size_t kHexDigits = 32;
constexpr std::size_t kMarkDigits = 8;
constexpr std::size_t kCheckDigits = 4;

// The check digits that follow a mark: a name whose first 8 digits are not
// followed by its mark's check digits carries no mark (one in 65,536 random
// ones seems to, and is then nobody's we know: it stays).
std::string check_of(std::string_view mark) {
    return sha1_hex(std::string("data folder mark ").append(mark)).substr(0, kCheckDigits);
}

}  // namespace

bool DataIdentity::owns(std::string_view leftover_id, std::uint64_t inode) const {
    if (marked(leftover_id)) return true;
    return std::any_of(inherited.begin(), inherited.end(), [&](const InheritedLeftover& left) {
        return left.id == leftover_id && left.inode == inode;
    });
}

bool DataIdentity::marked(std::string_view leftover_id) const {
    const auto mark = mark_in(leftover_id);
    // An id whose check digits do not fit has no mark, so it never matches here, even when its
    // first 8 digits equal this identity's.
    return mark && *mark == mark_of(id);
}

bool DataIdentity::may_have_inherited(std::string_view leftover_id) const {
    return std::any_of(inherited.begin(), inherited.end(),
                       [&](const InheritedLeftover& left) { return left.id == leftover_id; });
}

std::string random_hex_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // Taken when OpenSSL gives no random bytes. Each thread seeds its own generator once, so
        // no lock is needed; each draw gives one byte.
        thread_local std::mt19937_64 gen{std::random_device{}()};
        for (auto& x : b) x = static_cast<unsigned char>(gen());
    }
    return to_hex(b, sizeof b);
}

bool is_hex_id(std::string_view id) {
    if (id.size() != kHexDigits) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string_view> mark_in(std::string_view leftover_id) {
    // Must come before the cut at digit 8: `substr` throws when its start lies past the end.
    if (leftover_id.size() < kMarkDigits + kCheckDigits) return std::nullopt;
    const auto mark = leftover_id.substr(0, kMarkDigits);
    if (leftover_id.substr(kMarkDigits, kCheckDigits) != check_of(mark)) return std::nullopt;
    // A view into `leftover_id`, valid only as long as the caller's text.
    return mark;
}

std::string_view mark_of(std::string_view id) { return id.substr(0, kMarkDigits); }

std::string name_id_for(const DataIdentity& owner) {
    const std::string mark(mark_of(owner.id));
    // 8 mark digits, 4 check digits and the last 20 of 32 random ones make 32 again.
    return mark + check_of(mark) + random_hex_id().substr(kMarkDigits + kCheckDigits);
}

std::string unmarked_name_id() {
    for (;;)
        if (std::string id = random_hex_id(); !mark_in(id)) return id;
}

}  // namespace corv
