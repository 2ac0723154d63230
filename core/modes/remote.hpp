// Keeping the modes current: the signed manifest fetched again from the
// launcher site, accepted only when its signature verifies, it validates and
// it is not older than the manifest in hand; then stored as the new cache and
// put in place of the held modes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/modes/catalog.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"

namespace corv::modes {

// Limit of one manifest or signature request, body included.
inline constexpr std::chrono::seconds kManifestTimeout{5};
// How often the modes are refreshed, and how old the last refresh must be
// for a window show to start another one.
inline constexpr std::chrono::seconds kModesRefreshInterval{900};

// The manifest (a few KiB) and its signature (a few hundred bytes) are
// refused past these.
inline constexpr std::uint64_t kMaxModesManifestBytes = 1u << 20;
inline constexpr std::uint64_t kMaxModesSignatureBytes = 64u << 10;

// The whole body of `url`, unchanged. Not sent, timed out, broken off or
// longer than `max_body`: `Network`; a status outside 200..299: `HttpStatus`
// for `url`.
Task<Result<std::string>> fetch_manifest_file(HttpClient client, std::string url, std::uint64_t max_body);

// Fetches the manifest at the catalogue's URL and then its signature (the
// same URL with ".sig"), verifies, validates and compares the stamps; writes
// the signature and then the manifest to the cache, each atomically; then
// replaces the held modes and stamp together. Gives whether the mode list
// changed (a different length, or any mode differing in any field at its
// position: a reordering is a change, a new stamp alone is not). On failure
// the held modes are untouched.
//
// Only one update may run at a time for a catalogue (see `RefreshClaim`):
// the comparison and the replacement rely on no other writer. `catalog`
// must outlive the task.
Task<Result<bool>> update_modes_manifest(HttpClient client, ModesCatalog& catalog);

// The one refresh running, claimed by one atomic exchange on a flag and given
// back when the claim is dropped (also when its task is torn down).
class RefreshClaim {
public:
    // Empty when the flag was already set: another refresh runs.
    static std::optional<RefreshClaim> try_claim(std::atomic<bool>& flag);

    RefreshClaim(RefreshClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    RefreshClaim& operator=(RefreshClaim&&) = delete;
    RefreshClaim(const RefreshClaim&) = delete;
    ~RefreshClaim();

private:
    explicit RefreshClaim(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

// Whether a window show should start a refresh: none has ended yet, or the
// last one ended at least `kModesRefreshInterval` (whole seconds) before `now`.
bool modes_refresh_due(std::optional<std::chrono::steady_clock::time_point> last,
                       std::chrono::steady_clock::time_point now);

}  // namespace corv::modes
