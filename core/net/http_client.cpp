/*
 * Turns the transfer engine's callbacks into awaitable requests. A stream call submits the request
 * under a fresh id and parks until the engine resumes it with an outcome; send builds on that with
 * a sink that collects the body in memory. The remaining handle methods forward to the shared
 * engine, and the helpers at the end make and recognise the errors callers see.
 */
#include "core/net/http_client.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/net/transfer_engine.hpp"
#include "core/runtime/suspend.hpp"

namespace corv {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The sizes must match first, because this form of std::equal reads as many characters
        // from name as key has.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                // The cast matters: passing tolower a negative char is undefined behaviour.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return std::string_view(value);
    }
    return std::nullopt;
}

Request Request::get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request Request::post(std::string url, std::string body, std::string content_type) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Result<HttpClient> HttpClient::build(ClientOptions options) {
    auto engine = net_detail::TransferEngine::start(std::move(options));
    if (!engine) return std::move(engine).error();
    return HttpClient(std::move(*engine));
}

const ClientOptions& HttpClient::options() const { return engine_->options(); }

void HttpClient::attach(std::shared_ptr<TransferFeed> feed) const { engine_->attach(std::move(feed)); }
void HttpClient::poke() const { engine_->poke(); }
void HttpClient::shut_down() const { engine_->shut_down(); }
// The flag is the only difference between the two calls: false drops the running transfers, true
// also detaches the feed.
void HttpClient::abort_feed(const std::shared_ptr<TransferFeed>& feed) const { engine_->drop(feed, false); }
void HttpClient::detach(const std::shared_ptr<TransferFeed>& feed) const { engine_->drop(feed, true); }
std::chrono::nanoseconds HttpClient::transfer_time() const { return engine_->transfer_time(); }

Task<Result<ResponseHead>> HttpClient::stream(Request request, std::shared_ptr<BodySink> sink) const {
    // A copy in the coroutine's frame, so the engine outlives the wait even if this handle is
    // destroyed meanwhile.
    auto engine = engine_;
    // Taken before the submit so that the cancel handler can name the same transfer.
    const auto id = engine->new_id();
    // A cancelled task drops its request: the connection is closed and the
    // task resumes aborted once the transfer thread let go of it.
    auto on_cancel = [engine, id](const Resume<net_detail::TransferOutcome>&) { engine->abort(id); };
    auto outcome = co_await suspend<net_detail::TransferOutcome>(
        [&](Resume<net_detail::TransferOutcome> resume) {
            engine->submit(id, std::move(request), std::move(sink), std::move(resume));
        },
        std::move(on_cancel));
    if (outcome.error) co_return CoreError::network(std::move(*outcome.error));
    co_return std::move(outcome.head);
}

namespace {

class BufferSink final : public BodySink {
public:
    // Accepts every status, so the body of an error answer is kept too.
    bool on_head(const ResponseHead&) override { return true; }
    bool on_data(const char* data, std::size_t len) override {
        body.append(data, len);
        return true;
    }
    std::string body;
};

}  // namespace

Task<Result<Response>> HttpClient::send(Request request, std::uint64_t max_body) const {
    // Replaces any cap the caller had already set in the request.
    request.max_body = max_body;
    auto sink = std::make_shared<BufferSink>();
    auto head = co_await stream(std::move(request), sink);
    if (!head) co_return std::move(head).error();
    Response response;
    // Moves only the base part; the body comes from the sink, which the finished transfer no
    // longer fills.
    static_cast<ResponseHead&>(response) = std::move(*head);
    response.body = std::move(sink->body);
    co_return response;
}

CoreError http_status_error(const ResponseHead& head) { return CoreError::http_status(head.url, head.status); }

std::string size_text(std::uint64_t bytes) {
    // A unit is used only when it divides the size exactly, so no message rounds a cap: 8388608
    // gives "8 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

CoreError body_too_large(std::string_view url, std::uint64_t cap) {
    return CoreError::network(
        NetError{net_detail::kBodyTooLarge, fmt::format("the answer from {} is larger than {}", url, size_text(cap))});
}

bool is_body_too_large(const CoreError& error) {
    // The kind is tested first, so the network source is read only from a Network error.
    return error.is(CoreError::Kind::Network) && error.net_source().code == net_detail::kBodyTooLarge;
}

}  // namespace corv
