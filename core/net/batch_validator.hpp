// The end of one attempt in a download batch: the body's digest checked and
// the file put in place, or the reason the attempt failed.
#pragma once

#include <optional>

#include "core/net/download.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"

namespace corv {

// What the transfer thread gives for an attempt: the head, a failure, or
// nothing when the transfer was dropped (the batch was cancelled).
using TransferEnd = std::optional<Result<ResponseHead>>;

// Whether the transfer ended on a success status: the whole body arrived, or
// its file failed and stopped it. Such an attempt ends with its file in place
// or fails for good (the digest, the disk), never in a retry: its slot is
// free as soon as the transfer ends.
bool received_in_full(const TransferEnd& end);

// Checks the digests of what `file` received for `job` and renames it into
// place, or removes it and says how the attempt failed: a dropped transfer is
// `Cancelled` for good; a network failure, 429 or 5xx may be retried.
// Blocking.
AttemptResult validate_attempt(TempFileSink& file, const DownloadJob& job, TransferEnd end);

}  // namespace corv
