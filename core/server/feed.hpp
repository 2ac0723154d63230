// The network's events feed: recent events (a first visit, a shop purchase, a
// vote, a new clan, a coin flip, an auction sale), each reduced to a small
// flat record of a known kind, in the server's order. Events of another type
// or with data of another shape are dropped one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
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

struct FirstJoin { std::uint64_t memberNumber = 0; };
struct ShopPurchase { std::string label; };
struct Vote { std::string service; };
struct ClanCreated { std::string name; };
struct Coinflip { std::uint64_t pot = 0; std::string loser; };
struct AuctionSold { std::uint64_t price = 0; std::string item; std::uint32_t count = 0; std::string buyer; };

using FeedKind = std::variant<FirstJoin, ShopPurchase, Vote, ClanCreated, Coinflip, AuctionSold>;

struct FeedItem {
    std::string id;
    std::string at;
    std::optional<std::string> player;
    std::optional<std::string> uuid;
    FeedKind kind;
};

// The events whose type and data are known, in the answer's order.
std::vector<FeedItem> feed_items(FeedResponse answer);

// The name an auction shows for an item id: the part after the last colon,
// underscores as blanks ("minecraft:diamond_sword" is "diamond sword").
std::string item_display_name(std::string_view item);

// [{"id","at","player","uuid","kind", the kind's keys...}, ...]
std::string feed_json(const std::vector<FeedItem>& items);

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

// The kinds' keys, read from an event's data and written after "kind".
template <>
struct corv::json::Record<corv::server::FirstJoin> {
    using T = corv::server::FirstJoin;
    static constexpr std::string_view name = "FirstJoin";
    static constexpr auto fields = std::make_tuple(required("memberNumber", &T::memberNumber));
};

template <>
struct corv::json::Record<corv::server::ShopPurchase> {
    using T = corv::server::ShopPurchase;
    static constexpr std::string_view name = "ShopPurchase";
    static constexpr auto fields = std::make_tuple(required("label", &T::label));
};

template <>
struct corv::json::Record<corv::server::Vote> {
    using T = corv::server::Vote;
    static constexpr std::string_view name = "Vote";
    static constexpr auto fields = std::make_tuple(required("service", &T::service));
};

template <>
struct corv::json::Record<corv::server::ClanCreated> {
    using T = corv::server::ClanCreated;
    static constexpr std::string_view name = "ClanCreated";
    static constexpr auto fields = std::make_tuple(required("name", &T::name));
};

template <>
struct corv::json::Record<corv::server::Coinflip> {
    using T = corv::server::Coinflip;
    static constexpr std::string_view name = "Coinflip";
    static constexpr auto fields = std::make_tuple(required("pot", &T::pot), required("loser", &T::loser));
};

template <>
struct corv::json::Record<corv::server::AuctionSold> {
    using T = corv::server::AuctionSold;
    static constexpr std::string_view name = "AuctionSold";
    static constexpr auto fields = std::make_tuple(required("price", &T::price), required("item", &T::item),
                                                   required("count", &T::count), required("buyer", &T::buyer));
};
