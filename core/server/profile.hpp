// The player's profile on the network (rank, balances, booster, level, clan)
// as `/launcher/me` sends it, and the network-account answer the front-end
// gets. The launcher checks the profile's shape and passes it on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/accounts/uuid.hpp"
#include "core/json/json.hpp"
#include "core/json/tagged.hpp"

namespace corv::server {

// Holds the profile and the account answer as plain structs, followed by the tables through which
// the JSON codec reads and writes them. A profile nests a rank, a boost, a leveling and perhaps a
// clan, so its table relies on theirs. The account answer pairs a state with an optional profile,
// and its `Tagged` table lets the state decide whether a profile belongs to it. A new field needs
// both a struct member and a table entry.
struct CorvathRank {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> colorHtml;
    std::optional<std::string> expiresAt;
};

struct CorvathBoost {
    bool active = false;
    std::optional<std::string> until;
};

struct CorvathLeveling {
    std::int64_t level = 0;
    std::int64_t experience = 0;
    std::int64_t requiredExperience = 0;
};

struct CorvathClan {
    std::string name;
    std::optional<std::string> tag;
};

struct CorvathProfile {
    Uuid uuid;
    std::string name;
    std::int64_t skarn = 0;
    std::int64_t credits = 0;
    CorvathRank rank;
    CorvathBoost boost;
    CorvathLeveling leveling;
    std::optional<CorvathClan> clan;
};

// What `get_corvath_account` answers for one account.
struct CorvathAccount {
    // The state a default-built answer starts in is one that carries no profile, so state and
    // profile agree from the start.
    enum class State { Offline, NotMember, Member };
    State state = State::Offline;
    std::optional<CorvathProfile> profile;  // for `Member` only

    // These factories keep the two members in step: `member` is the one that sets a profile, and
    // it cannot be called without one. Code that fills the struct by hand has to keep that rule
    // itself.
    static CorvathAccount offline() { return {State::Offline, std::nullopt}; }
    static CorvathAccount not_member() { return {State::NotMember, std::nullopt}; }
    static CorvathAccount member(CorvathProfile p) { return {State::Member, std::move(p)}; }
};


}  // namespace corv::server

template <>
struct corv::json::Record<corv::server::CorvathRank> {
    using T = corv::server::CorvathRank;
    static constexpr std::string_view name = "CorvathRank";
    // The strings are the JSON keys and stand apart from the member pointers: renaming a C++
    // member leaves the JSON as it is, changing a string does not.
    static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                   optional("colorHtml", &T::colorHtml),
                                                   optional("expiresAt", &T::expiresAt));
};

template <>
struct corv::json::Record<corv::server::CorvathBoost> {
    using T = corv::server::CorvathBoost;
    static constexpr std::string_view name = "CorvathBoost";
    static constexpr auto fields = std::make_tuple(required("active", &T::active), optional("until", &T::until));
};

template <>
struct corv::json::Record<corv::server::CorvathLeveling> {
    using T = corv::server::CorvathLeveling;
    static constexpr std::string_view name = "CorvathLeveling";
    static constexpr auto fields = std::make_tuple(required("level", &T::level),
                                                   required("experience", &T::experience),
                                                   required("requiredExperience", &T::requiredExperience));
};

template <>
struct corv::json::Record<corv::server::CorvathClan> {
    using T = corv::server::CorvathClan;
    static constexpr std::string_view name = "CorvathClan";
    static constexpr auto fields = std::make_tuple(required("name", &T::name), optional("tag", &T::tag));
};

template <>
struct corv::json::Record<corv::server::CorvathProfile> {
    using T = corv::server::CorvathProfile;
    static constexpr std::string_view name = "CorvathProfile";
    // A specialization has to be declared before anything instantiates it, so the tables of the
    // nested types stand above this one.
    static constexpr auto fields = std::make_tuple(
        required("uuid", &T::uuid), required("name", &T::name), required("skarn", &T::skarn),
        required("credits", &T::credits), required("rank", &T::rank), required("boost", &T::boost),
        required("leveling", &T::leveling), optional("clan", &T::clan));
};

// A new state needs a tag here, a larger array size and a case of its own in the `Tagged` table
// below.
template <>
struct corv::json::EnumTags<corv::server::CorvathAccount::State> {
    using S = corv::server::CorvathAccount::State;
    static constexpr std::array<std::pair<std::string_view, S>, 3> tags{{
        {"offline", S::Offline},
        {"notMember", S::NotMember},
        {"member", S::Member},
    }};
};

template <>
struct corv::json::Tagged<corv::server::CorvathAccount> {
    using T = corv::server::CorvathAccount;
    static constexpr std::string_view name = "CorvathAccount";
    static constexpr std::string_view tag_key = "state";
    static constexpr auto tag = &T::state;
    // An offline or non-member answer has no fields besides its tag; a member's adds `profile`.
    // The struct member is an optional, but naming the codec of the bare profile type makes the
    // field required in this case.
    static constexpr auto cases = std::make_tuple(
        tagged_case(T::State::Offline), tagged_case(T::State::NotMember),
        tagged_case(T::State::Member, required<Codec<corv::server::CorvathProfile>>("profile", &T::profile)));
};
