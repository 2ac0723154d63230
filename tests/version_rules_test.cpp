// Rule lists evaluated for a platform and the launcher's feature flags, and
// the quick-play test of a version's game arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/install/rules.hpp"
#include "core/json/json.hpp"

namespace {

using namespace corv::install;
using corv::HostPlatform;
using corv::OsKind;

std::vector<Rule> rules_of(std::string_view text) {
    auto read = corv::json::from_text<std::vector<Rule>>(text);
    EXPECT_TRUE(read) << text << ": " << read.error().message();
    return read ? *read : std::vector<Rule>{};
}

const HostPlatform kLinux{OsKind::Linux, "x86_64"};
const HostPlatform kMac{OsKind::Mac, "aarch64"};
const HostPlatform kWindows{OsKind::Windows, "x86"};

TEST(VersionRules, OsAndArchTable) {
    struct Case {
        const char* rules;
        bool linux, mac, windows;
    };
    const Case cases[] = {
        {"[]", true, true, true},
        {R"([{"action":"allow"}])", true, true, true},
        {R"([{"action":"disallow"}])", false, false, false},
        {R"([{"action":"allow","os":{"name":"osx"}}])", false, true, false},
        {R"([{"action":"allow","os":{"name":"linux","version":"^never$"}}])", true, false, false},
        // The last matching rule decides.
        {R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", false, true, true},
        {R"([{"action":"disallow","os":{"name":"linux"}},{"action":"allow"}])", true, true, true},
        // Names and architectures are compared byte for byte.
        {R"([{"action":"allow","os":{"name":"Linux"}}])", false, false, false},
        {R"([{"action":"allow","os":{"name":"mac"}}])", false, false, false},
        {R"([{"action":"allow","os":{"arch":"x86"}}])", false, false, true},
        {R"([{"action":"allow","os":{"arch":"x86_64"}}])", true, false, false},
        {R"([{"action":"allow","os":{"name":"windows","arch":"x86"}}])", false, false, true},
        {R"([{"action":"allow","os":{"name":"linux","arch":"x86"}}])", false, false, false},
        {R"([{"action":"allow","os":{}}])", true, true, true},
    };
    for (const auto& c : cases) {
        auto rules = rules_of(c.rules);
        EXPECT_EQ(rules_allow(rules, kLinux, {}), c.linux) << c.rules;
        EXPECT_EQ(rules_allow(rules, kMac, {}), c.mac) << c.rules;
        EXPECT_EQ(rules_allow(rules, kWindows, {}), c.windows) << c.rules;
    }
}

TEST(VersionRules, FeaturesTable) {
    struct Case {
        const char* rules;
        RuleFeatures flags;
        bool allowed;
    };
    const RuleFeatures none;
    const RuleFeatures demo{.is_demo_user = true};
    const RuleFeatures sized{.has_custom_resolution = true};
    const RuleFeatures quick{.is_quick_play_multiplayer = true};
    const Case cases[] = {
        {R"([{"action":"allow","features":{"is_demo_user":true}}])", none, false},
        {R"([{"action":"allow","features":{"is_demo_user":true}}])", demo, true},
        {R"([{"action":"allow","features":{"is_demo_user":false}}])", none, true},
        {R"([{"action":"allow","features":{"is_demo_user":false}}])", demo, false},
        {R"([{"action":"allow","features":{"has_custom_resolution":true}}])", sized, true},
        {R"([{"action":"allow","features":{"has_custom_resolution":true}}])", quick, false},
        {R"([{"action":"allow","features":{"is_quick_play_multiplayer":true}}])", quick, true},
        // Every entry must hold; an empty map holds.
        {R"([{"action":"allow","features":{"is_demo_user":true,"has_custom_resolution":true}}])", demo, false},
        {R"([{"action":"allow","features":{}}])", none, true},
        // An unknown feature is false, whatever the launcher's flags.
        {R"([{"action":"allow","features":{"is_cloud_save":true}}])", RuleFeatures{true, true, true}, false},
        {R"([{"action":"allow","features":{"is_cloud_save":false}}])", none, true},
        // Both parts must match.
        {R"([{"action":"allow","os":{"name":"osx"},"features":{"is_demo_user":true}}])", demo, false},
        {R"([{"action":"allow"},{"action":"disallow","features":{"is_demo_user":true}}])", demo, false},
        {R"([{"action":"allow"},{"action":"disallow","features":{"is_demo_user":true}}])", none, true},
    };
    for (const auto& c : cases) EXPECT_EQ(rules_allow(rules_of(c.rules), kLinux, c.flags), c.allowed) << c.rules;
}

TEST(VersionRules, QuickPlayIsKnownFromAnyRuleThatAsksForIt) {
    auto game = [](std::string_view text) {
        auto read = corv::json::from_text<std::vector<Argument>>(text);
        EXPECT_TRUE(read) << text;
        return read ? *read : std::vector<Argument>{};
    };
    EXPECT_FALSE(supports_quick_play({}));
    EXPECT_FALSE(supports_quick_play(game(R"(["--quickPlayMultiplayer","is_quick_play_multiplayer"])")));
    EXPECT_FALSE(supports_quick_play(
        game(R"([{"rules":[{"action":"allow","features":{"is_demo_user":true}}],"value":"--demo"}])")));
    EXPECT_TRUE(supports_quick_play(game(
        R"(["--a",{"rules":[{"action":"allow","features":{"is_quick_play_multiplayer":false}}],"value":"--b"}])")));
    EXPECT_TRUE(supports_quick_play(game(
        R"([{"rules":[{"action":"allow"},{"action":"disallow","features":{"is_quick_play_multiplayer":true}}],"value":["--b"]}])")));
}

}  // namespace
