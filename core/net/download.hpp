// Verified downloads with retries.
//
// One file per job: a file already in place and right is kept without a
// request; otherwise the body streams into a temporary file beside the
// destination while its SHA-1 is computed, and the temporary file is renamed
// over the destination only after the digest matched. The destination is
// therefore either untouched or a complete, verified file. Transient failures
// (connection, time-out, 429, 5xx, a body broken off) are retried, three
// attempts in all; everything else fails at once. Every attempt and every
// wait between attempts races the downloader's cancellation token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/digest/digest.hpp"
#include "core/fs/atomic.hpp"
#include "core/fs/inside.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/net/http_client.hpp"
#include "core/result.hpp"
#include "core/runtime/async_semaphore.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"

namespace corv {

// What a download is. Its kind caps the body as it arrives: a source that
// declares no size (a library entry without "size", a Modrinth file of size
// 0, a pack file without "fileSize") is held to that cap rather than to
// nothing, and one that declares more than it is refused.
enum class DownloadKind {
    Document,   // read back whole (a version file, an asset index, a manifest)
    Library,    // the game's and the loader's libraries, the log configurations
    Asset,      // one asset object
    JavaFile,   // one file of a Java runtime
    ClientJar,  // the game itself
    Modpack,    // the network's `.mrpack`
    PackFile,   // a file a pack's index names
    Mod,        // a player mod, the client mod
};

inline constexpr std::uint64_t kDocumentDownloadCap = kMaxDataFileBytes;
inline constexpr std::uint64_t kLibraryDownloadCap = 256ull << 20;
inline constexpr std::uint64_t kAssetDownloadCap = 64ull << 20;
inline constexpr std::uint64_t kJavaFileDownloadCap = 256ull << 20;
inline constexpr std::uint64_t kClientJarDownloadCap = 256ull << 20;
inline constexpr std::uint64_t kModpackDownloadCap = 1ull << 30;
inline constexpr std::uint64_t kPackFileDownloadCap = 512ull << 20;
inline constexpr std::uint64_t kModDownloadCap = 256ull << 20;

// The most a download of `kind` may hold, whatever size its source declares.
std::uint64_t download_cap(DownloadKind kind);

struct DownloadJob {
    std::string url;
    std::filesystem::path path;       // destination
    std::optional<std::string> sha1;  // expected digest, hex in either case
    // The declared length, at most its kind's cap: judges an existing file,
    // counts progress, and caps the body, which is refused as it arrives once
    // it runs past it.
    std::optional<std::uint64_t> size;
    // The folder the destination must stay inside. Job paths are built from
    // downloaded metadata, so a destination outside it (a "..", an absolute
    // name, a symbolic link leading out) is refused before anything is written.
    std::filesystem::path within;
    // A job that names no kind is held to the smallest cap, a document's.
    DownloadKind kind = DownloadKind::Document;
    // Checked as well when given (a modpack names both digests of its files).
    // A file already at the destination is then never kept on its SHA-1 alone.
    std::optional<std::string> sha512;
    // For a document read back whole: a body longer than this is refused as
    // it arrives (`body_too_large`, not retried), so that nothing the reader
    // would refuse is ever written, whatever size its source declares.
    std::optional<std::uint64_t> max_bytes;
};

// How the waits between attempts are waited; tests put in one that records
// the delays instead of sleeping them.
using SleepFn = std::function<Task<void>(std::chrono::milliseconds)>;
Task<void> real_sleep(std::chrono::milliseconds delay);

// What the download batches of one job did, added up as they go: the files
// they judged, how many of those had to be fetched, and the bytes put in
// place for them. Batches may run at once, hence the atomics.
struct DownloadTally {
    std::atomic<std::uint64_t> files_checked{0};
    std::atomic<std::uint64_t> files_downloaded{0};
    std::atomic<std::uint64_t> bytes_downloaded{0};
};

// A client with a cancellation token: what downloads and JSON requests are
// given. Cancelling the token ends every attempt and wait made through it.
struct Downloader {
    HttpClient client;
    CancellationToken cancel;
    SleepFn sleep = real_sleep;
    // When set, every batch made through this downloader (or a copy) counts
    // its files into it.
    std::shared_ptr<DownloadTally> tally;
    // The trees its downloads (and its copies') have swept whole: the
    // launcher's one client sweeps each tree it writes once per process.
    std::shared_ptr<SweptTrees> swept = std::make_shared<SweptTrees>();
    // When set, called with each job whose file is found missing or wrong,
    // before it is fetched (and before a cancelled batch refuses to fetch
    // it), on whichever thread judged the file: a record that vouched for
    // the file goes first. Its error fails that job, with no request sent.
    std::function<Status(const DownloadJob&)> before_fetch;
    // When set, the transfers in flight at once through this downloader and
    // its copies, all its batches and single requests together: each holds
    // a permit while its request runs (a batch's job from its start to its
    // end, retries included). A request waiting for one goes before the
    // batches' next jobs, which take only a permit free with nobody waiting.
    std::shared_ptr<AsyncSemaphore> transfers;
};

// A permit of `Downloader::transfers` while it lives (none when the
// downloader has no such limit). Giving it back wakes the transfer thread,
// whose batches may take it.
class TransferSlot {
public:
    TransferSlot() = default;
    TransferSlot(AsyncSemaphore::Permit permit, HttpClient client)
        : permit_(std::move(permit)), client_(std::move(client)) {}
    TransferSlot(TransferSlot&& o) noexcept
        : permit_(std::move(o.permit_)), client_(std::exchange(o.client_, std::nullopt)) {}
    TransferSlot& operator=(TransferSlot&&) = delete;
    ~TransferSlot() {
        if (!client_) return;
        permit_.release();
        client_->poke();
    }

private:
    AsyncSemaphore::Permit permit_;
    std::optional<HttpClient> client_;
};

// Waits for a permit of the downloader's `transfers`, racing its token
// (`Cancelled`).
Task<Result<TransferSlot>> take_transfer_slot(const Downloader& downloader);

// Builds the shared client with its own fresh token. Its failure (the TLS
// layer or the transfer engine could not start) names the HTTP client; the
// program cannot start without it.
Result<Downloader> http_client(ClientOptions options = {});

// How one attempt failed.
struct AttemptFailure {
    enum class Kind { Retryable, Fatal };
    Kind kind;
    CoreError error;
    std::optional<std::chrono::seconds> retry_after;  // from the server, Retryable only

    static AttemptFailure retryable(CoreError e, std::optional<std::chrono::seconds> after = std::nullopt) {
        return AttemptFailure{Kind::Retryable, std::move(e), after};
    }
    static AttemptFailure fatal(CoreError e) { return AttemptFailure{Kind::Fatal, std::move(e), std::nullopt}; }
};

// The outcome of one attempt: the verified file in place, or how it failed.
using AttemptResult = Result<void, AttemptFailure>;

// Puts one file in place: true when it was downloaded, false when the file
// already there was kept.
Task<Result<bool>> download_with_retries(Downloader downloader, DownloadJob job);

// One attempt. Meant to be raced against a token (as `download_with_retries`
// and `download_all` do); its temporary file is gone when it returns or is
// torn down without success.
Task<AttemptResult> download_attempt(HttpClient client, DownloadJob job);

// The steps of `download_with_retries`, for a batch that runs them on its
// own schedule.

// The attempts after a failed first one, with the same waits and warnings.
// The download is in place on success.
Task<Status> retry_download(Downloader downloader, DownloadJob job, AttemptFailure first);

// Whether the file already at the destination can stay, judged from its
// metadata (following symbolic links); `Hash` when only its digest can tell.
// Blocking.
enum class Judgement { Keep, Hash, Download };
Judgement judge_existing(const DownloadJob& job);

// `InvalidData` when the destination does not lie within its folder, by its
// spelling alone.
Status check_destination(const DownloadJob& job);

// `InvalidData` naming the URL and both numbers when the job declares a size
// past its kind's cap: a record that declares 50 GB is not believed, and
// nothing is fetched for it.
Status check_declared_size(const DownloadJob& job);

// Destination folders: each is checked (symbolic links followed, it must
// still lead inside its root) and created once, however many files it holds.
// Blocking; one thread at a time.
class DestinationFolders {
public:
    // `InvalidData` when what exists of the folder leads outside the root.
    Status check(const DownloadJob& job);
    // Creates the folder and its missing ancestors; `Io` naming the folder.
    Status create(const DownloadJob& job);
    // After downloads that failed: removes the folders `create` made below
    // the jobs' roots that hold nothing, so a file that could not be had
    // leaves no empty folders behind; a folder something else put a file in
    // meanwhile stays.
    void remove_made();

private:
    std::map<std::filesystem::path, std::filesystem::path> roots_;  // as given → resolved
    std::unordered_set<std::string> checked_, created_;  // folders, as spelt
    std::vector<std::filesystem::path> made_;  // by `create`, below the jobs' roots
};

// Receives one attempt's body: creates the temporary file when a success
// status arrives, hashes each piece, then writes it. Torn down without a
// commit, it leaves nothing behind.
class TempFileSink final : public BodySink {
public:
    TempFileSink(std::filesystem::path destination, bool with_sha512) : destination_(std::move(destination)) {
        if (with_sha512) sha512_.emplace(StreamDigest::Kind::Sha512);
    }

    bool on_head(const ResponseHead& head) override;
    bool on_data(const char* data, std::size_t len) override;
    // Creates the temporary file, as a success status does; false (the
    // reason kept) when it cannot be. Once only.
    bool open();

    // How the attempt ended, given what the transfer gave: success when the
    // verified file is now in place, else the failure (the temporary file
    // gone). A dropped transfer is `Cancelled` for good; a network failure,
    // 429 or 5xx may be retried. Blocking when a file was written. With
    // `placed`, a success also gives a read-only descriptor of the file now
    // in place (none when it could not be opened), for a flush of it later.
    AttemptResult settle(const DownloadJob& job, TransferEnd end, UniqueFd* placed = nullptr);
    bool has_file() const { return file_.has_value(); }
    void discard();

private:
    std::filesystem::path destination_;
    std::optional<TempEntry> file_;
    Sha1 sha_;
    std::optional<StreamDigest> sha512_;
    std::optional<CoreError> error_;
};

// Whether the transfer ended on a success status: the whole body arrived, or
// its file failed and stopped it. `settle` ends such an attempt with its file
// in place or fails it for good, never in a retry, so a batch may free its
// slot as soon as the transfer ends.
bool received_in_full(const TransferEnd& end);

// Waits `delay` with `sleep`, or gives `Cancelled` as soon as the token is
// cancelled (the token wins ties).
Task<Status> wait_or_cancel(CancellationToken token, std::chrono::milliseconds delay, SleepFn sleep = real_sleep);

// The Retry-After of a response in whole seconds: the first such header, a
// plain decimal count (one leading "+" allowed). The date form, anything
// else and an overflow give nullopt.
std::optional<std::chrono::seconds> retry_after_secs(const Headers& headers);

// The wait before attempt `attempt + 1`: the server's Retry-After capped at
// 30 s, or else `attempt` × 300 ms.
std::chrono::milliseconds retry_delay(unsigned attempt, std::optional<std::chrono::seconds> retry_after);


// The request of one attempt: a GET of the job's URL whose body may run to
// its kind's cap, the job's declared `size` and its `max_bytes`, whichever
// is least.
Request download_request(const DownloadJob& job);

// Removes the temporaries that nobody holds from every folder the jobs write
// into: those of a killed run, its jobs included when the next run no longer
// has them; and, with `trees`, once per tree, from the whole tree each job
// lies `within`, for the targets that no job names any more. Blocking; passes
// over what it cannot list or remove.
void sweep_destination_folders(std::span<const DownloadJob> jobs, SweptTrees* trees);

}  // namespace corv
