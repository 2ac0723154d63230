// The network's events feed: recent events (a first visit, a shop purchase, a
// vote, a new clan, a coin flip, an auction sale), each reduced to a small
// flat record of a known kind, in the server's order. Events of another type
// or with data of another shape are dropped one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/tagged.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::server {

struct RawPlayer {
    std::string name;
    std::optional<std::string> uuid;
};

struct RawEvent {
    std::string id;
    std::string type;
    std::string at;
    std::optional<RawPlayer> player;
    json::Value data;
};

struct FeedResponse {
    bool success = false;
    std::vector<RawEvent> events;
};

// The kinds of event the feed keeps.
enum class FeedKind { FirstJoin, ShopPurchase, Vote, ClanCreated, Coinflip, AuctionSold };

struct FeedItem {
    std::string id;
    std::string at;
    std::optional<std::string> player;
    std::optional<std::string> uuid;
    FeedKind kind = FeedKind::FirstJoin;
    // Each kind's own fields, read from the event's data; the other kinds'
    // stay as they are here.
    std::uint64_t memberNumber = 0;  // FirstJoin
    std::string label;               // ShopPurchase
    std::string service;             // Vote
    std::string name;                // ClanCreated
    std::uint64_t pot = 0;           // Coinflip
    std::string loser;               // Coinflip
    std::uint64_t price = 0;         // AuctionSold
    std::string item;                // AuctionSold
    std::uint32_t count = 0;         // AuctionSold
    std::string buyer;               // AuctionSold
};

// The events whose type and data are known, in the answer's order.
std::vector<FeedItem> feed_items(FeedResponse answer);

// The name an auction shows for an item id: the part after the last colon,
// underscores as blanks ("minecraft:diamond_sword" is "diamond sword").
std::string item_display_name(std::string_view item);


Task<Result<std::vector<FeedItem>>> fetch_feed(HttpClient client, std::string api_base);

}  // namespace corv::server

template <>
struct corv::json::Record<corv::server::RawPlayer> {
    using T = corv::server::RawPlayer;
    static constexpr std::string_view name = "RawPlayer";
    static constexpr auto fields = std::make_tuple(required("name", &T::name), optional("uuid", &T::uuid));
};

template <>
struct corv::json::Record<corv::server::RawEvent> {
    using T = corv::server::RawEvent;
    static constexpr std::string_view name = "RawEvent";
    static constexpr auto fields = std::make_tuple(required("id", &T::id), required("type", &T::type),
                                                   required("at", &T::at), optional("player", &T::player),
                                                   defaulted("data", &T::data));
};

template <>
struct corv::json::Record<corv::server::FeedResponse> {
    using T = corv::server::FeedResponse;
    static constexpr std::string_view name = "FeedResponse";
    static constexpr auto fields =
        std::make_tuple(required("success", &T::success), defaulted("events", &T::events));
};

template <>
struct corv::json::EnumTags<corv::server::FeedKind> {
    using K = corv::server::FeedKind;
    static constexpr std::array<std::pair<std::string_view, K>, 6> tags{{
        {"firstJoin", K::FirstJoin},
        {"shopPurchase", K::ShopPurchase},
        {"vote", K::Vote},
        {"clanCreated", K::ClanCreated},
        {"coinflip", K::Coinflip},
        {"auctionSold", K::AuctionSold},
    }};
};

// A case's own keys are the ones read from an event's data.
template <>
struct corv::json::Tagged<corv::server::FeedItem> {
    using T = corv::server::FeedItem;
    using K = corv::server::FeedKind;
    static constexpr std::string_view name = "FeedItem";
    static constexpr std::string_view tag_key = "kind";
    static constexpr auto tag = &T::kind;
    static constexpr auto head = std::make_tuple(required("id", &T::id), required("at", &T::at),
                                                 optional("player", &T::player), optional("uuid", &T::uuid));
    static constexpr auto cases = std::make_tuple(
        tagged_case(K::FirstJoin, required("memberNumber", &T::memberNumber)),
        tagged_case(K::ShopPurchase, required("label", &T::label)),
        tagged_case(K::Vote, required("service", &T::service)),
        tagged_case(K::ClanCreated, required("name", &T::name)),
        tagged_case(K::Coinflip, required("pot", &T::pot), required("loser", &T::loser)),
        tagged_case(K::AuctionSold, required("price", &T::price), required("item", &T::item),
                    required("count", &T::count), required("buyer", &T::buyer)));
};
