/*
 * Turns the network's answer into flat feed items. fetch_feed gets the answer, and feed_items
 * walks its events once, keeping those whose type is in the table and whose data can be read for
 * that kind. The type is looked up first because the kind it gives decides which keys
 * read_kind_data asks for.
 */
#include "core/server/feed.hpp"

#include <algorithm>
#include <iterator>

#include "core/server/api.hpp"

namespace corv::server {
namespace {

// The event type of each kind.
constexpr std::pair<std::string_view, FeedKind> kEventTypes[] = {
    {"PLAYER_FIRST_JOIN", FeedKind::FirstJoin}, {"SHOP_PURCHASE", FeedKind::ShopPurchase},
    {"VOTE", FeedKind::Vote},                   {"CLAN_CREATED", FeedKind::ClanCreated},
    {"SMP_COINFLIP", FeedKind::Coinflip},       {"SMP_AUCTION_SOLD", FeedKind::AuctionSold},
};
// Compares counts only: a kind added to the tags without a row here stops the build, but a wrong
// pairing does not.
static_assert(std::size(kEventTypes) == json::EnumTags<FeedKind>::tags.size());

// Reads the item's kind's keys from an event's data: false when one is
// missing, of another JSON type or out of range, which drops the event.
bool read_kind_data(const json::Value& data, FeedItem& item) {
    // Stays false when no case has the item's kind.
    bool ok = false;
    json::Codec<FeedItem>::for_each_case([&](auto I) {
        if (std::get<I.value>(json::Tagged<FeedItem>::cases).value != item.kind) return;
        using KindKeys = json::RecordCodec<FeedItem, json::TaggedBody<FeedItem, I.value>>;
        // read_value gives back an error or nothing, hence the negation.
        ok = !json::read_value<FeedItem, KindKeys>(data, item);
    });
    return ok;
}

}  // namespace

std::string item_display_name(std::string_view item) {
    // An id without a colon is used whole.
    if (auto colon = item.rfind(':'); colon != std::string_view::npos) item.remove_prefix(colon + 1);
    std::string name(item);
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

std::vector<FeedItem> feed_items(FeedResponse answer) {
    std::vector<FeedItem> items;
    for (RawEvent& event : answer.events) {
        if (!event.data.is_object()) continue;
        auto type = std::find_if(std::begin(kEventTypes), std::end(kEventTypes),
                                 [&](const auto& t) { return t.first == event.type; });
        if (type == std::end(kEventTypes)) continue;
        // Values follow the member order of FeedItem; the two empty ones are player and uuid,
        // filled below when the event names a player.
        FeedItem item{std::move(event.id), std::move(event.at), std::nullopt, std::nullopt, type->second};
        if (!read_kind_data(event.data, item)) continue;
        if (item.kind == FeedKind::AuctionSold) item.item = item_display_name(item.item);
        if (event.player) {
            item.player = std::move(event.player->name);
            item.uuid = std::move(event.player->uuid);
        }
        items.push_back(std::move(item));
    }
    return items;
}

Task<Result<std::vector<FeedItem>>> fetch_feed(HttpClient client, std::string api_base) {
    auto answer = co_await get_api_record<FeedResponse>(std::move(client), api_base + "/feed");
    if (!answer) co_return std::move(answer).error();
    co_return feed_items(std::move(*answer));
}

}  // namespace corv::server
