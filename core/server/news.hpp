// A mode's news: the network's posts and changelogs for the mode's news tag,
// cleaned so the front-end can show them as they are (only news and
// changelogs, Discord channel links, https pictures of a real size), newest
// first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/modes/mode.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::server {

struct NewsImage {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

enum class NewsKind { Update, Announcement, Event, Giveaway, Teaser };
enum class NewsCategory { News, Changelog };

// One post as the network's API sends it.
struct RawNews {
    std::string id;
    std::string category;
    std::string kind;
    std::optional<std::string> title;
    std::string excerpt;
    std::string content;
    std::optional<json::Value> thumbnail;
    std::vector<json::Value> images;
    std::string publishedAt;
    std::optional<std::string> editedAt;
    std::optional<std::string> url;
};

struct NewsResponse {
    bool success = false;
    std::optional<std::string> updatedAt;
    std::vector<RawNews> news;
};

// One post as the front-end gets it.
struct NewsItem {
    std::string id;
    NewsCategory category = NewsCategory::News;
    std::optional<NewsKind> kind;
    std::optional<std::string> title;
    std::string excerpt;
    std::string content;
    std::optional<NewsImage> thumbnail;
    std::vector<NewsImage> images;
    std::string publishedAt;
    std::optional<std::string> editedAt;
    std::optional<std::string> url;
};

struct ModeNews {
    bool synced = false;
    std::vector<NewsItem> items;
};

// The tag a mode's news are asked for: its news tag, else its players key,
// else "general". Presence decides, so an empty tag is sent empty.
std::string news_tag(const modes::GameMode& mode);

// The answer's posts that pass, cleaned and sorted by `publishedAt`, greatest
// first (byte order, stable).
ModeNews mode_news(NewsResponse answer);

// The news of `tag` from the API at `api_base`, at most twenty asked for.
Task<Result<ModeNews>> fetch_mode_news(HttpClient client, std::string api_base, std::string tag);

}  // namespace corv::server

template <>
struct corv::json::EnumTags<corv::server::NewsCategory> {
    static constexpr std::array<std::pair<std::string_view, corv::server::NewsCategory>, 2> tags{{
        {"news", corv::server::NewsCategory::News},
        {"changelog", corv::server::NewsCategory::Changelog},
    }};
};

template <>
struct corv::json::EnumTags<corv::server::NewsKind> {
    static constexpr std::array<std::pair<std::string_view, corv::server::NewsKind>, 5> tags{{
        {"update", corv::server::NewsKind::Update},
        {"announcement", corv::server::NewsKind::Announcement},
        {"event", corv::server::NewsKind::Event},
        {"giveaway", corv::server::NewsKind::Giveaway},
        {"teaser", corv::server::NewsKind::Teaser},
    }};
};

template <>
struct corv::json::Record<corv::server::NewsImage> {
    using T = corv::server::NewsImage;
    static constexpr std::string_view name = "NewsImage";
    static constexpr auto fields =
        std::make_tuple(required("url", &T::url), required("width", &T::width), required("height", &T::height));
};

template <>
struct corv::json::Record<corv::server::RawNews> {
    using T = corv::server::RawNews;
    static constexpr std::string_view name = "RawNews";
    static constexpr auto fields = std::make_tuple(
        required("id", &T::id), required("category", &T::category), defaulted("kind", &T::kind),
        optional("title", &T::title), defaulted("excerpt", &T::excerpt), defaulted("content", &T::content),
        optional("thumbnail", &T::thumbnail), defaulted("images", &T::images), required("publishedAt", &T::publishedAt),
        optional("editedAt", &T::editedAt), optional("url", &T::url));
};

template <>
struct corv::json::Record<corv::server::NewsResponse> {
    using T = corv::server::NewsResponse;
    static constexpr std::string_view name = "NewsResponse";
    static constexpr auto fields = std::make_tuple(required("success", &T::success),
                                                   optional("updatedAt", &T::updatedAt), defaulted("news", &T::news));
};

template <>
struct corv::json::Record<corv::server::NewsItem> {
    using T = corv::server::NewsItem;
    static constexpr std::string_view name = "NewsItem";
    static constexpr auto fields = std::make_tuple(
        required("id", &T::id), required("category", &T::category), optional("kind", &T::kind),
        optional("title", &T::title), required("excerpt", &T::excerpt), required("content", &T::content),
        optional("thumbnail", &T::thumbnail), required("images", &T::images), required("publishedAt", &T::publishedAt),
        optional("editedAt", &T::editedAt), optional("url", &T::url));
};

template <>
struct corv::json::Record<corv::server::ModeNews> {
    using T = corv::server::ModeNews;
    static constexpr std::string_view name = "ModeNews";
    static constexpr auto fields = std::make_tuple(required("synced", &T::synced), required("items", &T::items));
};
