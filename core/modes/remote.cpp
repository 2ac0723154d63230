#include "core/modes/remote.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/fs/atomic.hpp"
#include "core/fs/blocking.hpp"
#include "core/modes/manifest.hpp"
#include "core/modes/signature.hpp"

namespace corv::modes {

Task<Result<std::string>> fetch_manifest_file(HttpClient client, std::string url, std::uint64_t max_body) {
    Request request = Request::get(url);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kManifestTimeout);
    auto response = co_await client.send(std::move(request), max_body);
    if (!response) co_return std::move(response).error();
    if (!response->success()) co_return CoreError::http_status(url, response->status);
    co_return std::move(response->body);
}

Task<Result<bool>> update_modes_manifest(HttpClient client, ModesCatalog& catalog) {
    const std::string manifest_url = catalog.url().href();
    auto sig_url = url::parse(manifest_url + ".sig");
    if (!sig_url) co_return CoreError::invalid_data(fmt::format("{}.sig: {}", manifest_url, sig_url.error()));

    // One after the other: a manifest that cannot be had makes its signature moot.
    auto manifest = co_await fetch_manifest_file(client, manifest_url, kMaxModesManifestBytes);
    if (!manifest) co_return std::move(manifest).error();
    auto signature = co_await fetch_manifest_file(client, sig_url->href(), kMaxModesSignatureBytes);
    if (!signature) co_return std::move(signature).error();

    CORV_CO_TRY(verify_modes_signature(*manifest, *signature, catalog.public_key()));
    auto modes = parse_modes_manifest(*manifest, catalog.url());
    if (!modes) co_return std::move(modes).error();

    const std::uint64_t fetched = read_published(*manifest);
    ModesState held = catalog.read_modes();
    // An equal stamp is accepted: the site may fix a manifest without a new stamp.
    if (fetched < held.published)
        co_return CoreError::invalid_data(fmt::format(
            "modes manifest published at {}, older than the one in hand ({})", fetched, held.published));

    // The signature first: a manifest on disk without its own signature is
    // refused at the next start, never trusted.
    const std::filesystem::path manifest_path = catalog.cache_path();
    const std::filesystem::path sig_path = signature_path(manifest_path);
    const std::string& sig_bytes = *signature;
    const std::string& manifest_bytes = *manifest;
    CORV_CO_TRY(co_await run_blocking_fs([&sig_path, &sig_bytes] { return write_atomic(sig_path, sig_bytes, false); }));
    CORV_CO_TRY(co_await run_blocking_fs(
        [&manifest_path, &manifest_bytes] { return write_atomic(manifest_path, manifest_bytes, false); }));

    // The claim of the one refresh makes this read-compare-replace atomic:
    // nobody else writes the held modes.
    const bool changed = held.modes != *modes;
    catalog.replace(ModesState{std::move(modes).value(), fetched});
    co_return changed;
}

std::optional<RefreshClaim> RefreshClaim::try_claim(std::atomic<bool>& flag) {
    if (flag.exchange(true)) return std::nullopt;
    return RefreshClaim(flag);
}

RefreshClaim::~RefreshClaim() {
    if (flag_) flag_->store(false);
}

bool modes_refresh_due(std::optional<std::chrono::steady_clock::time_point> last,
                       std::chrono::steady_clock::time_point now) {
    if (!last) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kModesRefreshInterval;
}

}  // namespace corv::modes
