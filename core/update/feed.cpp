/*
 * Reads the updater's JSON feed and decides whether it offers a release newer than the current
 * version. A feed comes in two forms: with the download's `url` and `signature` at the top level,
 * or with a `platforms` object holding them per platform. The result has three outcomes: an error
 * for a feed that cannot be used, an empty optional when there is nothing newer, and otherwise the
 * filled release.
 */
#include "core/update/feed.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"

namespace corv::update {

namespace {

CoreError feed_error(std::string text) { return CoreError::invalid_data(std::move(text)); }

// A member that must be text when present.
Result<std::optional<std::string>> optional_text(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    // A JSON null counts as absent; a value of another type is an error, so callers can tell a
    // missing field from a malformed one.
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return feed_error(fmt::format("the `{}` field of the updater response is not text", key));
    return std::optional<std::string>{v->as_string()};
}

struct Target {
    std::string url, signature;
};

// Serves both forms: it is given the feed itself or one platform's entry. Both fields are
// mandatory, and the first one at fault is the one reported.
Result<Target> target_of(const json::Value& object) {
    auto url = optional_text(object, "url");
    if (!url) return std::move(url).error();
    if (!*url) return feed_error("the `url` field was not set on the updater response");
    auto signature = optional_text(object, "signature");
    if (!signature) return std::move(signature).error();
    if (!*signature) return feed_error("the `signature` field was not set on the updater response");
    return Target{std::move(**url), std::move(**signature)};
}

}  // namespace

Result<std::optional<Release>> read_feed(std::string_view text, const SemVer& current, std::string_view platform) {
    auto parsed = json::parse(text);
    if (auto* err = std::get_if<json::Error>(&parsed))
        return feed_error(fmt::format("the updater response is not JSON: {}", err->text()));
    const json::Value& feed = std::get<json::Value>(parsed);
    if (!feed.is_object()) return feed_error("the updater response is not a JSON object");

    auto version_text = optional_text(feed, "version");
    if (!version_text) return std::move(version_text).error();
    if (!*version_text) return feed_error("the `version` field was not set on the updater response");
    std::string_view version = **version_text;
    // One leading 'v' is dropped, so "v1.2.3" is parsed, and later stored in the release, as
    // "1.2.3". The view points into `version_text`, which has to stay alive and unchanged until
    // then.
    if (version.starts_with('v')) version.remove_prefix(1);
    auto offered = parse_semver(version);
    if (!offered) return feed_error(fmt::format("the updater response's version {} is not a semantic version", version));

    // Every form is checked before the version decides, so a broken feed is
    // seen even on the days it offers nothing new.
    const json::Value* platforms = feed.find("platforms");
    // Set just when the feed has no `platforms`; empty past the checks below, it means that
    // `platforms` points to an object, which the lookup further down relies on.
    std::optional<Target> single;
    if (platforms == nullptr || platforms->is_null()) {
        auto target = target_of(feed);
        if (!target) return std::move(target).error();
        single = std::move(*target);
    } else if (!platforms->is_object()) {
        return feed_error("the `platforms` field of the updater response is not an object");
    }

    // With 1.4.0 running, an offered 1.4.0 or 1.3.9 ends here as a success without a release,
    // while 1.4.1 goes on.
    if (compare(*offered, current) != std::strong_ordering::greater) return std::optional<Release>{};

    Release release;
    release.version = std::string(version);
    if (single) {
        release.url = std::move(single->url);
        release.signature = std::move(single->signature);
    } else {
        const json::Value* entry = platforms->find(platform);
        // An entry that is not an object is treated like a missing one.
        if (entry == nullptr || !entry->is_object())
            return feed_error(
                fmt::format("the platform `{}` was not found in the updater response's `platforms` object", platform));
        auto target = target_of(*entry);
        if (!target) return std::move(target).error();
        release.url = std::move(target->url);
        release.signature = std::move(target->signature);
    }
    // Notes and date may be absent, but a value that is not text still fails the whole release.
    auto notes = optional_text(feed, "notes");
    if (!notes) return std::move(notes).error();
    auto pub_date = optional_text(feed, "pub_date");
    if (!pub_date) return std::move(pub_date).error();
    release.notes = std::move(*notes);
    release.pub_date = std::move(*pub_date);
    // Keeps the whole feed object, including fields that are not read here.
    release.raw = feed;
    return std::optional<Release>{std::move(release)};
}

}  // namespace corv::update
