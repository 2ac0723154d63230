#include "core/server/api.hpp"

#include <memory>

#include "core/accounts/microsoft_http.hpp"

namespace corv::server {
namespace {

class CappedBody final : public BodySink {
public:
    bool on_head(const ResponseHead&) override { return true; }
    bool on_data(const char* data, std::size_t len) override {
        if (len > kMaxAnswerBytes - body.size()) {
            too_long = true;
            return false;
        }
        body.append(data, len);
        return true;
    }

    std::string body;
    bool too_long = false;
};

}  // namespace

std::string with_query(std::string url, const QueryPairs& query) {
    if (query.empty()) return url;
    return url + "?" + accounts::form_body(query);
}

Task<Result<Response>> send_capped(HttpClient client, Request request) {
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kApiTimeout);
    auto sink = std::make_shared<CappedBody>();
    auto head = co_await client.stream(std::move(request), sink);
    if (!head) co_return std::move(head).error();
    if (sink->too_long)
        co_return CoreError::network(NetError{0, fmt::format("response body exceeds {} MiB", kMaxAnswerBytes >> 20)});
    Response response;
    static_cast<ResponseHead&>(response) = std::move(*head);
    response.body = std::move(sink->body);
    co_return response;
}

}  // namespace corv::server
