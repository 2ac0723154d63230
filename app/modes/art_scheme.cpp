#include "app/modes/art_scheme.hpp"

#include <fmt/format.h>

#include "core/launcher/launcher.hpp"
#include "core/log.hpp"
#include "core/modes/art.hpp"
#include "core/url/percent.hpp"
#include "core/url/url.hpp"
#include "core/utf8.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib::modes";

// The page never reads an answer of this scheme as anything but the picture
// type it was given.
constexpr std::pair<std::string_view, std::string_view> kNoSniff{"x-content-type-options", "nosniff"};

ArtResponse not_found() {
    ArtResponse r;
    r.status = 404;
    r.headers.emplace_back(kNoSniff);
    return r;
}

// Pictures are named by URL and a new picture gets a new URL, so the web view
// may keep them for a year without asking again.
ArtResponse picture_response(modes::ArtPicture picture) {
    ArtResponse r;
    r.status = 200;
    r.mime = std::move(picture.mime);
    r.headers.emplace_back("cache-control", "max-age=31536000, immutable");
    r.headers.emplace_back(kNoSniff);
    r.body = std::move(picture.bytes);
    return r;
}

Task<Result<modes::ArtPicture>> listed_picture(std::shared_ptr<AppState> state, std::string art_url) {
    // Only what the current modes show: the scheme is no way to reach other
    // documents of the launcher site through the launcher.
    if (!modes::names_mode_art(state->list_modes(), art_url))
        co_return CoreError::invalid_data(fmt::format("{}: not the art of a listed mode", art_url));
    co_return co_await modes::fetch_mode_art(state->art, state->launcher.http.client, art_url);
}

}  // namespace

std::string art_request_path(std::string_view uri) {
    auto parsed = url::parse(uri);
    if (!parsed) return {};
    std::string path = parsed->pathname();
    auto first = path.find_first_not_of('/');
    return first == std::string::npos ? std::string() : path.substr(first);
}

std::string decode_art_path(std::string_view path) {
    return utf8_scrub(url::detail::percent_decode(path));
}

void handle_art_request(const std::shared_ptr<App>& app, std::string uri, ArtResponder respond) {
    app->spawn(serve_mode_art(app, art_request_path(uri), std::move(respond)), "corv-art request");
}

Task<void> serve_mode_art(std::shared_ptr<App> app, std::string path, ArtResponder respond) {
    const std::string art_url = decode_art_path(path);
    auto state = app->state();
    if (!state) {
        respond(not_found());
        co_return;
    }
    auto picture = co_await listed_picture(std::move(state), art_url);
    if (!picture) {
        log::info(kTarget, fmt::format("mode art {} unavailable: {}", art_url, picture.error().message()));
        respond(not_found());
        co_return;
    }
    respond(picture_response(std::move(picture).value()));
}

}  // namespace corv::app
