// The `corv-art` scheme: the front-end asks for a mode's picture as
// corv-art://localhost/<percent-encoded art URL> and gets it from the art
// cache, downloaded on first use. Plain C++: the desktop shell registers the
// scheme and hands each request here.
//
// Only the art URLs of the modes currently listed are served, always with a
// picture type and `x-content-type-options: nosniff`, so the scheme cannot be
// used to fetch other documents of the launcher site or to have the web view
// render anything but an image. Every refusal and failure is a 404 with an
// empty body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/app.hpp"
#include "core/runtime/task.hpp"

namespace corv::app {

inline constexpr std::string_view kArtScheme = "corv-art";

struct ArtResponse {
    int status = 404;
    std::string mime;  // the Content-Type; empty for a refusal
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Called exactly once per request, from a runtime thread (the shell hops to
// its main thread itself).
using ArtResponder = std::function<void(ArtResponse)>;

// The handler the shell calls for every `corv-art` request, with the URI as
// the page asked for it. Returns at once; the answer comes through `respond`.
// Before the application state is managed every request is answered 404.
void handle_art_request(const std::shared_ptr<App>& app, std::string uri, ArtResponder respond);

// The same handler under the name the shell's wiring uses.
inline void serve_art_request(const std::shared_ptr<App>& app, std::string uri, ArtResponder respond) {
    handle_art_request(app, std::move(uri), std::move(respond));
}

// The request URI's path without its leading slashes, still percent-encoded
// (the query is not part of it). A URI that does not parse gives "".
std::string art_request_path(std::string_view uri);

// The art URL a request path names: percent-decoded byte-wise ("+" stays
// "+", a "%" without two hex digits stays), then read as UTF-8 with invalid
// sequences replaced by U+FFFD.
std::string decode_art_path(std::string_view path);

// Answers one request for `path` (as `art_request_path` gives it), once.
Task<void> serve_mode_art(std::shared_ptr<App> app, std::string path, ArtResponder respond);

}  // namespace corv::app
