// Rule lists of the version metadata, evaluated for this machine: which
// libraries apply and which conditional launch arguments are used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/install/version.hpp"
#include "core/system/platform.hpp"

namespace corv::install {

// The operating system's name in rules: "windows", "osx" or "linux".
std::string_view os_rule_name(OsKind os);

// The launcher features a rule may ask about; any other name counts as false.
struct RuleFeatures {
    bool is_demo_user = false;
    bool has_custom_resolution = false;
    bool is_quick_play_multiplayer = false;
};

// Every rule is visited in order and the last one that matches decides; an
// empty list allows, a list in which nothing matches disallows. A rule's
// "os" version pattern is not evaluated.
bool rules_allow(const std::vector<Rule>& rules, const HostPlatform& platform, const RuleFeatures& features);

// Whether the version's game arguments know the quick-play join: some
// conditional entry has a rule that asks about "is_quick_play_multiplayer",
// whatever the value asked for and whatever the rule's action.
bool supports_quick_play(const std::vector<Argument>& arguments);

}  // namespace corv::install
