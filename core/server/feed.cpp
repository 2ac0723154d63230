#include "core/server/feed.hpp"

#include <algorithm>

#include "core/server/api.hpp"

namespace corv::server {
namespace {

// One key of an event's data, of the stated JSON type; anything else (missing,
// another type, a number out of range) drops the event.
template <class T>
bool take(const json::Value& data, std::string_view key, T& out) {
    const json::Value* v = data.find(key);
    return v && !json::read_value(*v, out);
}

std::optional<FeedKind> feed_kind(const std::string& type, const json::Value& data) {
    if (type == "PLAYER_FIRST_JOIN") {
        FirstJoin k;
        if (take(data, "memberNumber", k.memberNumber)) return k;
    } else if (type == "SHOP_PURCHASE") {
        ShopPurchase k;
        if (take(data, "label", k.label)) return k;
    } else if (type == "VOTE") {
        Vote k;
        if (take(data, "service", k.service)) return k;
    } else if (type == "CLAN_CREATED") {
        ClanCreated k;
        if (take(data, "name", k.name)) return k;
    } else if (type == "SMP_COINFLIP") {
        Coinflip k;
        if (take(data, "pot", k.pot) && take(data, "loser", k.loser)) return k;
    } else if (type == "SMP_AUCTION_SOLD") {
        AuctionSold k;
        if (take(data, "price", k.price) && take(data, "item", k.item) && take(data, "count", k.count) &&
            take(data, "buyer", k.buyer)) {
            k.item = item_display_name(k.item);
            return k;
        }
    }
    return std::nullopt;
}

struct KindWriter {
    json::Writer& w;
    void operator()(const FirstJoin& k) const {
        kind("firstJoin");
        w.key("memberNumber");
        w.number(k.memberNumber);
    }
    void operator()(const ShopPurchase& k) const {
        kind("shopPurchase");
        w.key("label");
        w.string(k.label);
    }
    void operator()(const Vote& k) const {
        kind("vote");
        w.key("service");
        w.string(k.service);
    }
    void operator()(const ClanCreated& k) const {
        kind("clanCreated");
        w.key("name");
        w.string(k.name);
    }
    void operator()(const Coinflip& k) const {
        kind("coinflip");
        w.key("pot");
        w.number(k.pot);
        w.key("loser");
        w.string(k.loser);
    }
    void operator()(const AuctionSold& k) const {
        kind("auctionSold");
        w.key("price");
        w.number(k.price);
        w.key("item");
        w.string(k.item);
        w.key("count");
        w.number(std::uint64_t{k.count});
        w.key("buyer");
        w.string(k.buyer);
    }
    void kind(std::string_view name) const {
        w.key("kind");
        w.string(name);
    }
};

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string(*v);
    else w.null();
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
        w.key("id");
        w.string(item.id);
        w.key("at");
        w.string(item.at);
        optional_string(w, "player", item.player);
        optional_string(w, "uuid", item.uuid);
        std::visit(KindWriter{w}, item.kind);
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
