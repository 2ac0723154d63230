#include "core/server/news.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/server/api.hpp"
#include "core/url/url.hpp"

namespace corv::server {
namespace {

// Links into a channel of Discord's web client, byte for byte as the URL
// parser writes them (so no "/channels/../" leads elsewhere on the site);
// nothing else is offered as a post's link.
bool is_discord_channel_link(std::string_view text) {
    auto link = url::parse(text);
    return link && link->href() == text && link->origin() == "https://discord.com" && link->username().empty() &&
           link->password().empty() && link->pathname().starts_with("/channels/");
}

// ASCII letters only: an accented capital stays as it is.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Trims every character with the Unicode White_Space property, not only ASCII blanks.
std::string_view trim_unicode(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(p, next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(p, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// A picture is offered only from https and with a real size.
std::optional<NewsImage> picture(const json::Value& value) {
    NewsImage image;
    if (json::read_value(value, image)) return std::nullopt;
    auto address = url::parse(image.url);
    if (!address || address->scheme() != "https" || image.width == 0 || image.height == 0) return std::nullopt;
    return image;
}

std::optional<NewsItem> news_item(RawNews raw) {
    auto category = json::Codec<NewsCategory>::from_tag(ascii_lower(std::move(raw.category)));
    if (!category) return std::nullopt;
    NewsItem item;
    item.id = std::move(raw.id);
    item.category = *category;
    item.kind = tag_in_either_case<NewsKind>(raw.kind);
    if (raw.title) {
        std::string_view title = trim_unicode(*raw.title);
        if (!title.empty()) item.title = std::string(title);
    }
    item.excerpt = std::move(raw.excerpt);
    item.content = std::move(raw.content);
    if (raw.thumbnail) item.thumbnail = picture(*raw.thumbnail);
    for (const json::Value& value : raw.images)
        if (auto image = picture(value)) item.images.push_back(std::move(*image));
    item.publishedAt = std::move(raw.publishedAt);
    item.editedAt = std::move(raw.editedAt);
    if (raw.url && is_discord_channel_link(*raw.url)) item.url.emplace(std::move(*raw.url));
    return item;
}

}  // namespace

std::string news_tag(const modes::GameMode& mode) {
    if (mode.newsTag) return *mode.newsTag;
    if (mode.playersKey) return *mode.playersKey;
    return "general";
}

ModeNews mode_news(NewsResponse answer) {
    ModeNews out;
    out.synced = answer.updatedAt.has_value();
    for (RawNews& raw : answer.news)
        if (auto item = news_item(std::move(raw))) out.items.push_back(std::move(*item));
    // Compared as text, not read as dates: the server's own writing decides.
    std::stable_sort(out.items.begin(), out.items.end(),
                     [](const NewsItem& a, const NewsItem& b) { return a.publishedAt > b.publishedAt; });
    return out;
}

Task<Result<ModeNews>> fetch_mode_news(HttpClient client, std::string api_base, std::string tag) {
    QueryPairs query{{"tag", tag}, {"limit", "20"}};
    auto answer = co_await get_api_record<NewsResponse>(std::move(client), api_base + "/news", std::move(query));
    if (!answer) co_return std::move(answer).error();
    co_return mode_news(std::move(*answer));
}

}  // namespace corv::server
