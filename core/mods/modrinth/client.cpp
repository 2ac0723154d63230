/*
 * Turns look-ups into Modrinth requests and the answers into records. A look-up writes its URL or
 * JSON body and awaits `modrinth_fetch`, which calls `modrinth_send`; that races
 * `send_with_permit` against the client's cancellation token. `send_with_permit` collects the
 * body, repeats after a 429 and hands the body to the reader, so the look-ups deal with neither
 * limits nor retries. `projects_by_ids` alone spreads over several requests, whose coroutines
 * share one `ProjectBatches`.
 */
#include "core/mods/modrinth/client.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/net/json_request.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/limited.hpp"
#include "core/url/percent.hpp"

namespace corv::modrinth {
namespace {

constexpr std::string_view kTarget = "corv_core::mods::modrinth";
// Counts the first send too: a request that keeps meeting 429 pauses after sends 1 and 2, and send
// 3 is final.
constexpr unsigned kAttempts = 3;
constexpr std::chrono::seconds kMostPause{10};
constexpr std::uint32_t kSearchLimit = 24;

// Keeps the body of a successful answer only: a refused or rate-limited
// answer's body is never read.
class SuccessBodySink final : public BodySink {
public:
    bool on_head(const ResponseHead& head) override { return head.success(); }
    bool on_data(const char* data, std::size_t len) override {
        body.append(data, len);
        return true;
    }
    std::string body;
};

Task<Status> send_with_permit(ModrinthClient client, Request prepared, BodyReader read) {
    prepared.max_body = kMaxModrinthAnswerBytes;
    // Taken once, outside the loop, so a resend does not queue again; as a local of the frame it
    // goes when the coroutine returns or is destroyed.
    auto permit = co_await client.limiter->acquire();
    for (unsigned attempt = 1;; ++attempt) {
        // A new sink for each attempt, so the decoded body holds the bytes of one answer only.
        auto sink = std::make_shared<SuccessBodySink>();
        auto head = co_await client.http.client.stream(prepared, sink);
        if (!head) co_return std::move(head).error();
        // False on the third attempt, so a last 429 falls through to the status check below and
        // becomes an error.
        if (head->status == 429 && attempt < kAttempts) {
            const auto pause = retry_after_seconds(head->headers);
            log::warn(kTarget, "Modrinth rate limit hit, waiting",
                      {{"wait", fmt::format("{}s", pause.count())}, {"attempt", std::to_string(attempt)}});
            // The permit stays held through the pause: a rate-limited request
            // holds the others back too.
            co_await client.http.sleep(pause);
            continue;
        }
        if (!head->success()) co_return http_status_error(*head);
        if (auto err = read(sink->body)) co_return decoding_error(*err);
        co_return Status{};
    }
}

// A list as Modrinth's query filters take it: compact JSON, percent-encoded.
std::string encoded_list(const std::vector<std::string>& items) { return url::percent_encode(json::to_compact(items)); }

struct HashesQuery {
    std::string algorithm;
    std::vector<std::string> hashes;
};

// `latest_versions_by_hashes` fills this by position, and three of the members share one type:
// reordering them here would still compile and send the values under the wrong names.
struct UpdateQuery {
    std::string algorithm;
    std::vector<std::string> game_versions;
    std::vector<std::string> hashes;
    std::vector<std::string> loaders;
};

Request json_post(std::string url, std::string body) {
    return Request::post(std::move(url), std::move(body), "application/json");
}

// State of one `projects_by_ids` call. `ids` must not change once a batch has started, since the
// batches cut their ranges out of it by index.
struct ProjectBatches {
    std::vector<std::string> ids;
    // The outer optional is empty until the batch has its answer; the Result inside tells success
    // from failure.
    std::vector<std::optional<Result<std::vector<ProjectMeta>>>> answers;  // one per batch started
    CancellationToken stop;  // the first failure starts no further batch
};

// Its parameters are its own: a coroutine must not lean on the captures of
// the lambda that started it.
Task<void> fetch_project_batch(std::shared_ptr<ProjectBatches> batches, ModrinthClient client, std::size_t batch) {
    // `batch` counts from 0 and must be below the batch count: with 120 ids, batch 2 begins at
    // index 100.
    const auto first = batches->ids.begin() + static_cast<std::ptrdiff_t>(batch * kProjectsPerRequest);
    // Compares the distance left before adding, because moving an iterator past the end is
    // undefined. With 120 ids, batch 1 has 70 left and ends at 100; batch 2 has 20 left and ends
    // at 120.
    const auto last = batches->ids.end() - first > static_cast<std::ptrdiff_t>(kProjectsPerRequest)
                          ? first + static_cast<std::ptrdiff_t>(kProjectsPerRequest)
                          : batches->ids.end();
    auto url = fmt::format("{}/projects?ids={}", client.base, encoded_list(std::vector<std::string>(first, last)));
    auto answer = co_await modrinth_fetch<std::vector<ProjectMeta>>(std::move(client), Request::get(std::move(url)));
    if (!answer) batches->stop.cancel();
    batches->answers[batch] = std::move(answer);
}

}  // namespace
}  // namespace corv::modrinth

namespace corv::json {

// Members in alphabetical order, as the bodies are written.
template <>
struct Record<modrinth::HashesQuery> {
    static constexpr std::string_view name = "HashesQuery";
    static constexpr auto fields = std::make_tuple(required("algorithm", &modrinth::HashesQuery::algorithm),
                                                   required("hashes", &modrinth::HashesQuery::hashes));
};

template <>
struct Record<modrinth::UpdateQuery> {
    static constexpr std::string_view name = "UpdateQuery";
    static constexpr auto fields = std::make_tuple(required("algorithm", &modrinth::UpdateQuery::algorithm),
                                                   required("game_versions", &modrinth::UpdateQuery::game_versions),
                                                   required("hashes", &modrinth::UpdateQuery::hashes),
                                                   required("loaders", &modrinth::UpdateQuery::loaders));
};

}  // namespace corv::json

namespace corv::modrinth {

// The cap applies after the fallback: a Retry-After of 3 gives 3 s, 60 gives 10 s and an unusable
// one 1 s.
std::chrono::seconds retry_after_seconds(const Headers& headers) {
    return std::min(retry_after_secs(headers).value_or(std::chrono::seconds(1)), kMostPause);
}

Task<Status> modrinth_send(ModrinthClient client, Request request, BodyReader read) {
    // Abandoning the request at any point (waiting for a permit, a response
    // or the end of a pause) tears it down, and with it the permit it holds.
    auto token = client.http.cancel;
    // The token is copied out in a statement of its own because the arguments of this call are
    // evaluated in no fixed order, and the second one moves `client` away.
    co_return co_await race(std::move(token), send_with_permit(std::move(client), std::move(request), std::move(read)));
}

Task<Result<SearchPage>> search_projects(ModrinthClient client, std::string query, std::string game_version,
                                         std::string sort, std::optional<std::string> category,
                                         std::uint32_t offset) {
    // Conditions in separate inner lists must all hold; within one inner list any would do. For
    // 1.20.1 and the category `optimization` the text before encoding is
    // [["project_type:mod"],["categories:fabric"],["versions:1.20.1"],["categories:optimization"]].
    std::vector<std::vector<std::string>> facets = {
        {"project_type:mod"}, {"categories:fabric"}, {"versions:" + game_version}};
    if (category) facets.push_back({"categories:" + *category});
    auto url = fmt::format("{}/search?query={}&facets={}&index={}&offset={}&limit={}", client.base,
                           url::percent_encode(query), url::percent_encode(json::to_compact(facets)),
                           url::percent_encode(sort), offset, kSearchLimit);
    co_return co_await modrinth_fetch<SearchPage>(std::move(client), Request::get(std::move(url)));
}

Task<Result<std::vector<ProjectMeta>>> projects_by_ids(ModrinthClient client, std::vector<std::string> ids) {
    if (ids.empty()) co_return std::vector<ProjectMeta>{};
    auto batches = std::make_shared<ProjectBatches>();
    // Rounds up, and must come before `ids` is moved away: 120 ids give 169 / 50 = 3 batches, 50
    // give 99 / 50 = 1.
    const std::size_t count = (ids.size() + kProjectsPerRequest - 1) / kProjectsPerRequest;
    batches->ids = std::move(ids);
    batches->answers.resize(count);
    // Named first: GCC 12 destroys the captures of a lambda written inside
    // the co_await expression twice (see core/runtime/task.hpp).
    std::function<Task<void>(std::size_t)> body = [batches, client](std::size_t batch) {
        return fetch_project_batch(batches, client, batch);
    };
    co_await run_limited(count, kModrinthPermits, batches->stop, std::move(body));
    // Batches start in order, so the first that did not succeed ends the list.
    std::vector<ProjectMeta> out;
    for (auto& answer : batches->answers) {
        if (!answer) break;
        // Goes by batch order, not by time: if batches 1 and 2 both failed, the error of 1 is
        // returned, and the records of batch 0 are dropped.
        if (!*answer) co_return std::move(*answer).error();
        for (auto& meta : **answer) out.push_back(std::move(meta));
    }
    co_return out;
}

Task<Result<std::vector<ProjectVersion>>> project_versions(ModrinthClient client, std::string project,
                                                           std::string game_version, std::string loader) {
    auto url = fmt::format("{}/project/{}/version?loaders={}&game_versions={}", client.base,
                           url::percent_encode(project), encoded_list({loader}), encoded_list({game_version}));
    auto versions = co_await modrinth_fetch<std::vector<ProjectVersion>>(std::move(client), Request::get(std::move(url)));
    if (!versions) co_return versions;
    // ISO 8601 texts order by bytes, so greatest first is newest first; an
    // undated version ("") sorts last.
    std::stable_sort(versions->begin(), versions->end(), [](const ProjectVersion& a, const ProjectVersion& b) {
        // Strict, so versions with equal dates count as equivalent and the stable sort leaves them
        // in place; `>=` would break the ordering rule the sort needs.
        return a.date_published > b.date_published;
    });
    co_return versions;
}

Task<Result<ProjectVersion>> latest_release(ModrinthClient client, std::string project, std::string game_version) {
    auto versions = co_await project_versions(std::move(client), project, game_version, "fabric");
    if (!versions) co_return std::move(versions).error();
    // The list is newest first, so the first release met is the newest one; newer betas and alphas
    // are passed over.
    for (auto& v : *versions)
        if (v.version_type == "release") co_return std::move(v);
    co_return CoreError::mods(fmt::format("no stable release of {} for Minecraft {}", project, game_version));
}

// Applies no loader or game version filter: the version found may be for another of either.
Task<Result<ProjectVersion>> version_by_id(ModrinthClient client, std::string version_id) {
    auto url = fmt::format("{}/version/{}", client.base, url::percent_encode(version_id));
    co_return co_await modrinth_fetch<ProjectVersion>(std::move(client), Request::get(std::move(url)));
}

Task<Result<VersionsByHash>> versions_by_hashes(ModrinthClient client, std::vector<std::string> sha1s) {
    if (sha1s.empty()) co_return VersionsByHash{};
    // The digests go in a POST body, not in the address: 300 SHA-1 texts of 40 characters make
    // 12,000 characters, more than many servers take in a URL.
    auto body = json::to_compact(HashesQuery{"sha1", std::move(sha1s)});
    auto url = client.base + "/version_files";
    co_return co_await modrinth_fetch<VersionsByHash>(std::move(client), json_post(std::move(url), std::move(body)));
}

Task<Result<VersionsByHash>> latest_versions_by_hashes(ModrinthClient client, std::vector<std::string> sha1s,
                                                       std::string loader, std::string game_version) {
    if (sha1s.empty()) co_return VersionsByHash{};
    auto body = json::to_compact(UpdateQuery{"sha1", {std::move(game_version)}, std::move(sha1s), {std::move(loader)}});
    auto url = client.base + "/version_files/update";
    co_return co_await modrinth_fetch<VersionsByHash>(std::move(client), json_post(std::move(url), std::move(body)));
}

}  // namespace corv::modrinth
