// Fetching a JSON document into a record, for the documents install work
// needs (version manifest, Java runtime index, loader profile). One GET, no
// retry, abandoned as soon as the downloader's token is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json/json.hpp"
#include "core/net/download.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// An answer the client itself decodes fails as `Network` when it cannot be
// read, unlike the launcher's own files (`InvalidData`).
inline CoreError decoding_error(const json::Error& e) {
    return CoreError::network(NetError{0, fmt::format("error decoding response body: {}", e.text())});
}

// The longest one document may take, body included. The client's read
// time-out is an inactivity limit only: a server that sends a byte now and
// then would otherwise hold an install for ever. The largest document (the
// version manifest, capped at 8 MiB) needs well under a minute on a slow line.
inline constexpr std::chrono::milliseconds kJsonDocumentDeadline{std::chrono::minutes(2)};

namespace net_detail {

template <class T>
Task<Result<T>> fetch_json(HttpClient client, std::string url, std::uint64_t max_body,
                           std::chrono::milliseconds deadline) {
    Request request = Request::get(url);
    request.timeout = deadline;
    auto response = co_await client.send(std::move(request), max_body);
    if (!response) co_return std::move(response).error();
    // The status names the address the caller asked for, not a redirect's.
    if (!response->success()) co_return CoreError::http_status(url, response->status);
    T out{};
    if (auto err = json::read_text(response->body, out)) co_return decoding_error(*err);
    co_return out;
}

}  // namespace net_detail

// Cancelled (already, or while the request runs): `Cancelled`. Not sent, no
// answer, or not all of it within `deadline`: `Network`. Status outside
// 200..299: `HttpStatus` for `url`. A body longer than `max_body` (the cap of
// the document's kind), or that is not JSON of the record's shape: `Network`.
template <class T>
Task<Result<T>> get_json(Downloader downloader, std::string url, std::uint64_t max_body,
                         std::chrono::milliseconds deadline = kJsonDocumentDeadline) {
    auto slot = co_await take_transfer_slot(downloader);
    if (!slot) co_return std::move(slot).error();
    co_return co_await race(downloader.cancel,
                            net_detail::fetch_json<T>(downloader.client, std::move(url), max_body, deadline));
}

}  // namespace corv
