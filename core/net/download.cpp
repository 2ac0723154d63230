#include "core/net/download.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/file_digest.hpp"
#include "core/log.hpp"
#include "core/net/duration.hpp"
#include "core/runtime/timer.hpp"
#include "core/test_seams.hpp"

namespace corv {
namespace fs = std::filesystem;

namespace {

constexpr unsigned kAttempts = 3;
constexpr std::chrono::seconds kRetryAfterCap{30};
constexpr std::chrono::milliseconds kRetryStep{300};

Task<Unit> sleep_unit(SleepFn sleep, std::chrono::milliseconds delay) {
    co_await sleep(delay);
    co_return Unit{};
}

bool visible_ascii_or_tab(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

Task<void> real_sleep(std::chrono::milliseconds delay) { co_await sleep_for(delay); }

Result<Downloader> http_client(ClientOptions options) {
    auto client = HttpClient::build(std::move(options));
    if (!client) return std::move(client).error();
    return Downloader{std::move(*client), CancellationToken()};
}

std::optional<std::chrono::seconds> retry_after_secs(const Headers& headers) {
    auto value = find_header(headers, "retry-after");
    if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    // Beyond what a duration in seconds holds it is absurd anyway; cap instead
    // of overflowing (the wait is capped at 30 s regardless).
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMax)));
}

std::chrono::milliseconds retry_delay(unsigned attempt, std::optional<std::chrono::seconds> retry_after) {
    if (retry_after) return std::min<std::chrono::milliseconds>(*retry_after, kRetryAfterCap);
    return kRetryStep * attempt;
}

bool TempFileSink::on_head(const ResponseHead& head) {
    // An error page is never written anywhere: the body is not read.
    return head.success() && open();
}

bool TempFileSink::open() {
    if (file_ || error_) return !error_;
    auto file = TempEntry::create(destination_);
    if (!file) {
        error_ = std::move(file).error();
        return false;
    }
    file_.emplace(std::move(*file));
    return true;
}

bool TempFileSink::on_data(const char* data, std::size_t len) {
    sha_.update(data, len);
    if (sha512_) sha512_->update(data, len);
    if (auto written = write_all(file_->fd(), std::string_view(data, len), file_->path()); !written) {
        error_ = std::move(written).error();
        return false;
    }
    return true;
}

void TempFileSink::discard() { file_.reset(); }

bool received_in_full(const TransferEnd& end) { return end && *end && (*end)->success(); }

AttemptResult TempFileSink::settle(const DownloadJob& job, TransferEnd end, UniqueFd* placed) {
    if (!end) {
        discard();
        return AttemptFailure::fatal(CoreError::cancelled());
    }
    auto& head = *end;
    if (error_) {
        discard();
        return AttemptFailure::fatal(*error_);
    }
    if (!head) {
        discard();
        // The same body would be too long again.
        if (is_body_too_large(head.error())) return AttemptFailure::fatal(std::move(head).error());
        return AttemptFailure::retryable(std::move(head).error());
    }
    const auto status = head->status;
    if (!head->success()) {
        auto error = CoreError::http_status(job.url, status);
        if (status == 429 || (status >= 500 && status <= 599))
            return AttemptFailure::retryable(std::move(error), retry_after_secs(head->headers));
        return AttemptFailure::fatal(std::move(error));
    }
    auto actual = sha_.finish_hex();
    if (job.sha1 && !same_digest(*job.sha1, actual)) {
        discard();
        return AttemptFailure::fatal(CoreError::integrity(job.path, *job.sha1, actual));
    }
    if (job.sha512) {
        auto actual512 = sha512_ ? sha512_->finish_hex() : std::string();
        if (!same_digest(*job.sha512, actual512)) {
            discard();
            return AttemptFailure::fatal(CoreError::integrity(job.path, *job.sha512, actual512));
        }
    }
    // The data is in the kernel already (no user-space buffer). Its write to
    // the disk is started now, without waiting for it: the flush a record
    // makes before it vouches for the file (an install's marker, a mods
    // update's journal) then finds it mostly done, rather than the whole
    // batch's bytes still to write. A file system that cannot is left to its
    // own pace.
    (void)::sync_file_range(file_->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // Opened apart from the writer: a program cannot be started from a file
    // open for writing anywhere, and this one may be a program.
    UniqueFd reader;
    if (placed) reader = UniqueFd(::open(file_->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    auto committed = file_->commit();
    file_.reset();
    if (!committed) return AttemptFailure::fatal(std::move(committed).error());
    if (placed) *placed = std::move(reader);
    return {};
}

Judgement judge_existing(const DownloadJob& job) {
    struct stat st {};
    if (::stat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Judgement::Download;
    auto length = static_cast<std::uint64_t>(st.st_size);
    if (job.size && *job.size != length) return Judgement::Download;
    if (job.sha512) return Judgement::Download;
    if (!job.sha1) {
        if (job.size) return Judgement::Keep;
        return length > 0 ? Judgement::Keep : Judgement::Download;
    }
    return Judgement::Hash;
}

Status check_destination(const DownloadJob& job) {
    if (lies_within(job.within, job.path)) return {};
    return CoreError::invalid_data(fmt::format("download destination {} lies outside {}", path_text(job.path),
                                               job.within.empty() ? std::string("(no folder given)")
                                                                  : path_text(job.within)));
}

// Follows symbolic links in what exists of the destination's folder: the
// folder must still resolve inside the root.
Status DestinationFolders::check(const DownloadJob& job) {
    auto folder = job.path.parent_path();
    if (checked_.contains(folder.native())) return {};
    std::error_code ec;
    auto root = roots_.find(job.within);
    if (root == roots_.end()) {
        auto resolved = fs::weakly_canonical(job.within, ec);
        if (ec) return io_error_at(job.within, ec);
        root = roots_.emplace(job.within, std::move(resolved)).first;
    }
    auto inside = physically_within(root->second, folder);
    if (!inside) return std::move(inside).error();
    if (!*inside)
        return CoreError::invalid_data(
            fmt::format("download destination {} leads outside {}", path_text(job.path), path_text(job.within)));
    checked_.insert(folder.native());
    return {};
}

Status DestinationFolders::create(const DownloadJob& job) {
    auto folder = job.path.parent_path();
    if (folder.empty() || created_.contains(folder.native())) return {};
    // The folders missing on the way, made one at a time from the top, so
    // that those made here are known.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path f = folder; !f.empty() && !fs::exists(fs::symlink_status(f, ec)); f = f.parent_path()) {
        missing.push_back(f);
        if (f == f.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            return io_error_at_errno(*it, errno);
        }
        if (*it != job.within && lies_within(job.within, *it)) made_.push_back(*it);
    }
    created_.insert(folder.native());
    return {};
}

void DestinationFolders::remove_made() {
    // The deepest first: a path sorts after the folders above it. A folder
    // that holds anything (a file another job or another program put there)
    // stays, and so do the folders above it.
    std::sort(made_.begin(), made_.end(), std::greater<>());
    for (const auto& folder : made_) (void)::rmdir(folder.c_str());
    made_.clear();
    created_.clear();
}

std::uint64_t download_cap(DownloadKind kind) {
    switch (kind) {
        case DownloadKind::Document: return kDocumentDownloadCap;
        case DownloadKind::Library: return kLibraryDownloadCap;
        case DownloadKind::Asset: return kAssetDownloadCap;
        case DownloadKind::JavaFile: return kJavaFileDownloadCap;
        case DownloadKind::ClientJar: return kClientJarDownloadCap;
        case DownloadKind::Modpack: return kModpackDownloadCap;
        case DownloadKind::PackFile: return kPackFileDownloadCap;
        case DownloadKind::Mod: return kModDownloadCap;
    }
    return kDocumentDownloadCap;
}

Status check_declared_size(const DownloadJob& job) {
    const std::uint64_t cap = download_cap(job.kind);
    if (!job.size || *job.size <= cap) return {};
    return CoreError::invalid_data(fmt::format("{} declares {} bytes, more than the {} bytes a download of its kind may hold",
                                               job.url, *job.size, cap));
}

Request download_request(const DownloadJob& job) {
    Request request = Request::get(job.url);
    std::uint64_t cap = download_cap(job.kind);
    if (job.size) cap = std::min(cap, *job.size);
    if (job.max_bytes) cap = std::min(cap, *job.max_bytes);
    request.max_body = cap;
    return request;
}

void sweep_destination_folders(std::span<const DownloadJob> jobs, SweptTrees* trees) {
    std::unordered_set<std::string> folders;
    for (const auto& job : jobs) {
        if (trees && !job.within.empty()) trees->sweep_once(job.within);
        auto folder = job.path.parent_path();
        if (!folders.insert(folder.native()).second) continue;
        // Walked down from the job's root without a link: a folder that leads
        // elsewhere (the player's own, shared with other programs) is not ours
        // to sweep, and its destination is refused later anyway.
        const auto root = job.within.lexically_normal();
        const auto relative = folder.lexically_normal().lexically_relative(root);
        if (relative == ".") sweep_temporaries_inside(job.within, "");
        else if (lies_within(job.within, folder)) sweep_temporaries_inside(job.within, relative.native());
    }
}

Task<Status> wait_or_cancel(CancellationToken token, std::chrono::milliseconds delay, SleepFn sleep) {
    auto done = co_await race_cancel(token, sleep_unit(std::move(sleep), delay));
    if (!done) co_return CoreError::cancelled();
    co_return Status{};
}

Task<AttemptResult> download_attempt(HttpClient client, DownloadJob job) {
    auto sink = std::make_shared<TempFileSink>(job.path, job.sha512.has_value());
    auto head = co_await client.stream(download_request(job), sink);
    if (!sink->has_file()) co_return sink->settle(job, std::move(head));
    // Verify, then close and rename (or remove) the file: one trip to the
    // blocking pool.
    auto settle = [&]() { return sink->settle(job, std::move(head)); };
    auto fail = [&](std::string text) -> AttemptResult {
        sink->discard();
        return AttemptFailure::fatal(io_error_at({}, IoError::other(std::move(text))));
    };
    co_return co_await run_blocking(std::move(settle), std::move(fail));
}

Task<Status> retry_download(Downloader d, DownloadJob job, AttemptFailure failure) {
    for (unsigned attempt = 1;; ++attempt) {
        if (failure.kind == AttemptFailure::Kind::Fatal || attempt >= kAttempts) co_return std::move(failure.error);
        auto delay = retry_delay(attempt, failure.retry_after);
        log::warn("corv_core::net", "download attempt failed",
                  {{"url", job.url},
                   {"attempt", std::to_string(attempt)},
                   {"error", failure.error.message()},
                   {"delay", compact_duration(delay)}});
        CORV_CO_TRY(co_await wait_or_cancel(d.cancel, delay, d.sleep));
        auto outcome = co_await race_cancel(d.cancel, download_attempt(d.client, job));
        if (!outcome) co_return CoreError::cancelled();
        if (outcome->ok()) co_return Status{};
        failure = std::move(*outcome).error();
    }
}

namespace {

// The steps of `download_with_retries` once the destination is checked; the
// folders it makes are kept in `folders`.
Task<Result<bool>> judge_and_fetch(const Downloader& d, const DownloadJob& job, DestinationFolders& folders) {
    // One trip to the blocking pool in the common case: resolve links,
    // judge what is there, create the folder when a download follows.
    auto judged = co_await run_blocking_fs([&]() -> Result<Judgement> {
        CORV_TRY(folders.check(job));
        sweep_destination_folders({&job, 1}, d.swept.get());
        auto j = judge_existing(job);
        if (j == Judgement::Download) CORV_TRY(folders.create(job));
        return j;
    });
    if (!judged) co_return std::move(judged).error();
    if (*judged == Judgement::Keep) co_return false;
    if (*judged == Judgement::Hash) {
        at_hash(job.path);
        auto digest = co_await sha1_file_async(job.path);
        // Gone since it was judged (another program removed it): it is
        // missing, and fetched like any missing file.
        const bool gone = !digest && digest.error().not_found();
        if (!digest && !gone) co_return std::move(digest).error();
        if (digest && same_digest(*digest, *job.sha1)) co_return false;
        CORV_CO_TRY(co_await run_blocking_fs([&] { return folders.create(job); }));
    }
    if (d.before_fetch) CORV_CO_TRY(co_await run_blocking_fs([&] { return d.before_fetch(job); }));

    // Held through the retries, as a batch's job holds its slot.
    auto slot = co_await take_transfer_slot(d);
    if (!slot) co_return std::move(slot).error();
    auto outcome = co_await race_cancel(d.cancel, download_attempt(d.client, job));
    if (!outcome) co_return CoreError::cancelled();
    if (!outcome->ok()) CORV_CO_TRY(co_await retry_download(d, job, std::move(*outcome).error()));
    co_return true;
}

}  // namespace

Task<Result<TransferSlot>> take_transfer_slot(const Downloader& d) {
    if (!d.transfers) co_return TransferSlot{};
    auto permit = co_await race_cancel(d.cancel, d.transfers->acquire());
    if (!permit) co_return CoreError::cancelled();
    co_return TransferSlot{std::move(*permit), d.client};
}

Task<Result<bool>> download_with_retries(Downloader d, DownloadJob job) {
    CORV_CO_TRY(check_destination(job));
    CORV_CO_TRY(check_declared_size(job));
    DestinationFolders folders;
    auto done = co_await judge_and_fetch(d, job, folders);
    // A file that could not be had leaves no folder made for it behind.
    if (!done) (void)co_await run_blocking_fs([&folders]() -> Status {
        folders.remove_made();
        return {};
    });
    co_return done;
}

}  // namespace corv
