// The launcher's one road to the Modrinth API (version 2). Every request of
// the process (searches, metadata, version lists, digest look-ups) goes
// through `modrinth_send`: one permit of the process-wide limiter, held from
// before the first send until the answer is decoded, through every pause;
// HTTP 429 answers are waited out for the server's Retry-After (at most 10 s)
// and a request is sent at most three times. Nothing else is retried, nothing
// is cached, and no state carries from one request to the next.
//
// Downloads of the files that versions name do not come this way: they use
// the verified download engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/mods/modrinth/records.hpp"
#include "core/net/download.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/task.hpp"

namespace corv::modrinth {

// Modrinth requests in flight at once, for the whole process.
inline constexpr std::size_t kModrinthPermits = 4;
// An answer of the API is refused past this: the version lists and the hash
// look-ups of a few hundred mods stay well under 1 MiB.
inline constexpr std::uint64_t kMaxModrinthAnswerBytes = 8u << 20;
// Project ids per `projects_by_ids` request. A project record carries its
// whole page text (up to 65,536 characters), its gallery and every version
// id: records of real projects run from 3 to 55 KB, so a few hundred of them
// pass the cap, while 50 of the largest the API allows (about 105 KB each)
// stay near 5 MiB.
inline constexpr std::size_t kProjectsPerRequest = 50;

// The client of one operation: the API base ("https://…/v2", no trailing
// slash), the shared HTTP client with the token that abandons the request
// (its permit is given back) and the pause function of the 429 waits, and
// the process-wide limiter.
struct ModrinthClient {
    std::string base;
    Downloader http;
    std::shared_ptr<AsyncSemaphore> limiter;
};

// The pause before resending after a 429: the Retry-After value when it is a
// plain count of seconds (one leading "+", white space around), capped at
// 10 s; 1 s for anything else (absent, a date, a fraction, a sign, an
// overflow, bytes that are not visible ASCII or tab).
std::chrono::seconds retry_after_seconds(const Headers& headers);

// Decodes a successful body; an error when it is not the expected record.
using BodyReader = std::function<std::optional<json::Error>(std::string_view body)>;

// The request path. A transport failure is `Network`; a status outside
// 200..299 (a 429 on the third attempt included) is `HttpStatus` for the
// address that answered, its body unread; a body `read` refuses is `Network`.
// The token of `client.http` ends the request with `Cancelled` at any point.
Task<Status> modrinth_send(ModrinthClient client, Request request, BodyReader read);

template <class T>
Task<Result<T>> modrinth_fetch(ModrinthClient client, Request request) {
    T out{};
    BodyReader read = [&out](std::string_view body) { return json::read_text(body, out); };
    auto sent = co_await modrinth_send(std::move(client), std::move(request), std::move(read));
    if (!sent) co_return std::move(sent).error();
    co_return std::move(out);
}

// A search for Fabric mods of one game version (24 hits from `offset`).
Task<Result<SearchPage>> search_projects(ModrinthClient client, std::string query, std::string game_version,
                                         std::string sort, std::optional<std::string> category,
                                         std::uint32_t offset);

// Metadata of several projects, `kProjectsPerRequest` ids to a request (the
// requests run side by side under the limiter): each answer in the server's
// order, the answers in the order of the ids. The first failure is the
// result and no further request starts. No ids, no request.
Task<Result<std::vector<ProjectMeta>>> projects_by_ids(ModrinthClient client, std::vector<std::string> ids);

// The versions of a project for one loader and game version, newest first
// by `date_published` (undated last, ties in the server's order).
Task<Result<std::vector<ProjectVersion>>> project_versions(ModrinthClient client, std::string project,
                                                           std::string game_version, std::string loader);

// The newest Fabric version of the project whose type is "release".
Task<Result<ProjectVersion>> latest_release(ModrinthClient client, std::string project, std::string game_version);

Task<Result<ProjectVersion>> version_by_id(ModrinthClient client, std::string version_id);

// The versions that own these SHA-1 digests; no digests, no request.
Task<Result<VersionsByHash>> versions_by_hashes(ModrinthClient client, std::vector<std::string> sha1s);

// For each SHA-1 digest, the newest version of its project for the loader
// and game version; no digests, no request.
Task<Result<VersionsByHash>> latest_versions_by_hashes(ModrinthClient client, std::vector<std::string> sha1s,
                                                       std::string loader, std::string game_version);

}  // namespace corv::modrinth
