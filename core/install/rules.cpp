/*
 * Evaluates rule lists by folding them into one verdict: a rule takes part only when both its os
 * and its features conditions match, and a condition it leaves out matches everything. The
 * quick-play check shares the feature's name but evaluates no rule.
 */
#include "core/install/rules.hpp"

namespace corv::install {

namespace {

constexpr std::string_view kQuickPlayFeature = "is_quick_play_multiplayer";

bool feature_flag(const RuleFeatures& features, std::string_view name) {
    if (name == "is_demo_user") return features.is_demo_user;
    if (name == "has_custom_resolution") return features.has_custom_resolution;
    if (name == kQuickPlayFeature) return features.is_quick_play_multiplayer;
    // A rule that wants an unknown feature to be false therefore still matches.
    return false;
}

bool os_matches(const std::optional<OsRule>& os, const HostPlatform& platform) {
    if (!os) return true;
    if (os->name && *os->name != os_rule_name(platform.os)) return false;
    return !os->arch || *os->arch == platform.arch;
}

bool features_match(const std::optional<std::map<std::string, bool>>& asked, const RuleFeatures& features) {
    if (!asked) return true;
    for (const auto& [name, wanted] : *asked)
        if (feature_flag(features, name) != wanted) return false;
    return true;
}

}  // namespace

std::string_view os_rule_name(OsKind os) {
    switch (os) {
        case OsKind::Windows: return "windows";
        case OsKind::Mac: return "osx";
        case OsKind::Linux: return "linux";
    }
    return "linux";
}

bool rules_allow(const std::vector<Rule>& rules, const HostPlatform& platform, const RuleFeatures& features) {
    if (rules.empty()) return true;
    // With allow, then disallow for "osx", Linux ends true and Mac false; the disallow alone would
    // leave Linux false too, since nothing matched.
    bool allowed = false;
    for (const Rule& rule : rules)
        if (os_matches(rule.os, platform) && features_match(rule.features, features))
            allowed = rule.action == RuleAction::Allow;
    return allowed;
}

bool supports_quick_play(const std::vector<Argument>& arguments) {
    for (const Argument& argument : arguments) {
        const ConditionalArgument* conditional = argument.conditional();
        if (!conditional) continue;
        // The map's default comparator takes only its own key type, hence the std::string built
        // for the lookup.
        for (const Rule& rule : conditional->rules)
            if (rule.features && rule.features->contains(std::string(kQuickPlayFeature))) return true;
    }
    return false;
}

}  // namespace corv::install
