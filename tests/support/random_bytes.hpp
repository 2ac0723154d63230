// Bytes that look random and are the same for the same seed: bodies for the
// download tests whose digests differ between seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corv::test {

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

}  // namespace corv::test
