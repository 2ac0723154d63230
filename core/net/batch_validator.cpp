/*
 * Ends a download attempt: a dropped transfer becomes a fatal cancellation, any other is settled
 * by the sink.
 */
#include "core/net/batch_validator.hpp"

namespace corv {

// An error status gives false even though its head arrived.
bool received_in_full(const TransferEnd& end) { return end && *end && (*end)->success(); }

AttemptResult validate_attempt(TempFileSink& file, const DownloadJob& job, TransferEnd end) {
    if (!end) {
        file.discard();
        return AttemptFailure::fatal(CoreError::cancelled());
    }
    return file.settle(job, std::move(*end));
}

}  // namespace corv
