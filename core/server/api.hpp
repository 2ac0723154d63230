// The one request the network's content commands share: a GET with a
// 5-second limit on the whole exchange, a 2xx status, an answer of at most
// 4 MiB read as a record. Nothing is cached, retried or logged: the front-end
// asks again on its own timers.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/net/http_client.hpp"
#include "core/net/json_request.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::server {

inline constexpr std::chrono::seconds kApiTimeout{5};
// An answer beyond this is refused like an unreadable one: none of these
// documents comes near it, and a broken server must not fill the memory.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{4} << 20;

using QueryPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// `url` with the pairs form-encoded behind "?" (nothing added without pairs).
std::string with_query(std::string url, const QueryPairs& query);

// A tag of `E` written all in lower case (its own spelling) or all in upper
// case; any other casing is not read.
template <class E>
std::optional<E> tag_in_either_case(std::string_view text) {
    for (const auto& [tag, value] : json::EnumTags<E>::tags) {
        if (text == tag) return value;
        if (text.size() == tag.size() && std::equal(text.begin(), text.end(), tag.begin(), [](char t, char l) {
                return t == (l >= 'a' && l <= 'z' ? static_cast<char>(l - 'a' + 'A') : l);
            }))
            return value;
    }
    return std::nullopt;
}

// `request` with the 5-second limit, its body kept up to `kMaxAnswerBytes`.
// Not sent, timed out, broken off or too long: `Network`.
Task<Result<Response>> send_capped(HttpClient client, Request request);

// The body read as `T`; a body that is not JSON of its shape is `Network`
// (an answer the client decodes), not `InvalidData`.
template <class T>
Result<T> read_answer(const std::string& body) {
    T out{};
    if (auto err = json::read_text(body, out)) return decoding_error(*err);
    return out;
}

// GET `url` with `query`, read as `T`. A status outside 200..299 is
// `HttpStatus` naming `url` without its query.
template <class T>
Task<Result<T>> get_record(HttpClient client, std::string url, QueryPairs query = {}) {
    auto response = co_await send_capped(client, Request::get(with_query(url, query)));
    if (!response) co_return std::move(response).error();
    if (!response->success()) co_return CoreError::http_status(std::move(url), response->status);
    co_return read_answer<T>(response->body);
}

// The same for the network's API, whose answers carry a `success` flag: a
// false one is `InvalidData` "{url} reported a failure".
template <class T>
Task<Result<T>> get_api_record(HttpClient client, std::string url, QueryPairs query = {}) {
    auto record = co_await get_record<T>(client, url, std::move(query));
    if (record && !record->success) co_return CoreError::invalid_data(fmt::format("{} reported a failure", url));
    co_return record;
}

}  // namespace corv::server
