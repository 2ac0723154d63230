#include "core/server/feed.hpp"

#include <algorithm>
#include <iterator>

#include "core/server/api.hpp"

namespace corv::server {
namespace {

// The event type and the front-end's kind name of each kind, in the order of
// `FeedKind`'s alternatives.
struct KindNames {
    std::string_view type;
    std::string_view kind;
};
constexpr KindNames kKindNames[] = {
    {"PLAYER_FIRST_JOIN", "firstJoin"}, {"SHOP_PURCHASE", "shopPurchase"}, {"VOTE", "vote"},
    {"CLAN_CREATED", "clanCreated"},    {"SMP_COINFLIP", "coinflip"},       {"SMP_AUCTION_SOLD", "auctionSold"},
};
static_assert(std::size(kKindNames) == std::variant_size_v<FeedKind>);

// The kind of an event of a known type whose data holds each key of the kind,
// of the stated JSON type; anything else (missing, another type, a number out
// of range) drops the event.
template <std::size_t I = 0>
std::optional<FeedKind> feed_kind(std::string_view type, const json::Value& data) {
    if constexpr (I == std::variant_size_v<FeedKind>) {
        return std::nullopt;
    } else {
        if (type != kKindNames[I].type) return feed_kind<I + 1>(type, data);
        std::variant_alternative_t<I, FeedKind> kind;
        if (json::read_value(data, kind)) return std::nullopt;
        return FeedKind(std::in_place_index<I>, std::move(kind));
    }
}

}  // namespace

std::string item_display_name(std::string_view item) {
    if (auto colon = item.rfind(':'); colon != std::string_view::npos) item.remove_prefix(colon + 1);
    std::string name(item);
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

std::vector<FeedItem> feed_items(FeedResponse answer) {
    std::vector<FeedItem> items;
    for (RawEvent& event : answer.events) {
        if (!event.data.is_object()) continue;
        auto kind = feed_kind(event.type, event.data);
        if (!kind) continue;
        if (auto* sold = std::get_if<AuctionSold>(&*kind)) sold->item = item_display_name(sold->item);
        FeedItem item{std::move(event.id), std::move(event.at), std::nullopt, std::nullopt, std::move(*kind)};
        if (event.player) {
            item.player = std::move(event.player->name);
            item.uuid = std::move(event.player->uuid);
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string feed_json(const std::vector<FeedItem>& items) {
    json::Writer w;
    w.begin_array();
    for (const FeedItem& item : items) {
        w.begin_object();
        json::write_member(w, "id", item.id);
        json::write_member(w, "at", item.at);
        json::write_member(w, "player", item.player);
        json::write_member(w, "uuid", item.uuid);
        json::write_member(w, "kind", kKindNames[item.kind.index()].kind);
        std::visit([&](const auto& kind) { json::Codec<std::decay_t<decltype(kind)>>::write_fields(w, kind); },
                   item.kind);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

Task<Result<std::vector<FeedItem>>> fetch_feed(HttpClient client, std::string api_base) {
    auto answer = co_await get_api_record<FeedResponse>(std::move(client), api_base + "/feed");
    if (!answer) co_return std::move(answer).error();
    co_return feed_items(std::move(*answer));
}

}  // namespace corv::server
