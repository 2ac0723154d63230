// Semantic versions (semver.org 2.0.0): parsing and precedence, for deciding
// whether the update feed offers a newer launcher.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv::update {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers, in order
    std::string build;             // build metadata: kept, never compared

    std::string text() const;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with the grammar's rules: no leading zero
// in a number or numeric identifier, no empty identifier. Nothing otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a release above its pre-releases, then the
// pre-release identifiers one by one. Build metadata is ignored.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace corv::update
