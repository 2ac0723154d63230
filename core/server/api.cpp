/*
 * Builds request addresses and puts the shared time and size limits on a request before it is
 * sent.
 */
#include "core/server/api.hpp"

#include <memory>

#include "core/accounts/microsoft_http.hpp"

namespace corv::server {

std::string with_query(std::string url, const QueryPairs& query) {
    if (query.empty()) return url;
    return url + "?" + accounts::form_body(query);
}

Task<Result<Response>> send_capped(HttpClient client, Request request) {
    // Replaces whatever timeout the request came with.
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kApiTimeout);
    co_return co_await client.send(std::move(request), kMaxAnswerBytes);
}

}  // namespace corv::server
