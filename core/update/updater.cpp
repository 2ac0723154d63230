/*
 * Looks for a newer release in the configured feeds, and downloads, verifies and installs one.
 * check_for_update asks the endpoints in turn until one gives a usable answer.
 * download_and_install first makes the checks that need no network, then streams the package
 * through PackageSink, which hashes and stores it as it arrives. The signature and then its
 * trusted comment must pass before install_program unpacks the file. The sink's temporary has to
 * last until that step is over, and the disk work around the transfer runs through
 * run_blocking_fs.
 */
#include "core/update/updater.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs/blocking.hpp"
#include "core/fs/fd_io.hpp"
#include "core/fs/temp_entry.hpp"
#include "core/fs/temp_sweep.hpp"
#include "core/log.hpp"
#include "core/net/download.hpp"
#include "core/update/install.hpp"

namespace corv::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "corv_launcher_lib::updater";

// The package streams into a temporary file beside the program while its
// BLAKE2b-512 digest is computed; nothing of it is read again before
// verification. The file is held (and so kept from any sweep) until the sink
// is dropped, which removes it.
class PackageSink final : public BodySink {
public:
    PackageSink(fs::path program, std::uint64_t max_bytes, DownloadEvents events, NamesFor names)
        : program_(std::move(program)), max_bytes_(max_bytes), events_(std::move(events)), names_(std::move(names)) {}

    bool on_head(const ResponseHead& head) override {
        // Refused without recording an error and before a file exists; download_and_install
        // reports the status from the head instead.
        if (!head.success()) return false;
        std::optional<std::uint64_t> length;
        if (auto value = head.header("Content-Length")) {
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
            // A length that is not a number from end to end counts as unknown. The download goes
            // on, and on_data still keeps the limit.
            if (ec == std::errc{} && end == value->data() + value->size()) length = n;
        }
        if (length && *length > max_bytes_) return fail(too_large());
        auto file = TempEntry::create(program_, 0600, names_);
        if (!file) return fail(std::move(file).error());
        file_.emplace(std::move(*file));
        events_(DownloadEvent{DownloadEvent::Kind::Started, length, 0});
        return true;
    }

    bool on_data(const char* data, std::size_t len) override {
        received_ += len;
        // Counted before writing, so the limit holds with a missing or wrong Content-Length. With
        // a limit of 100, pieces of 60 and 50 stop at 110, and the second is not written.
        if (received_ > max_bytes_) return fail(too_large());
        hash_.update(data, len);
        if (auto written = write_all(file_->fd(), std::string_view(data, len), file_->path()); !written)
            return fail(std::move(written).error());
        // Progress carries the size of this piece, not the running total.
        events_(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, len});
        return true;
    }

    // After the transfer: the sink's own failure, else the digest.
    Result<Digest> finish() {
        // Comes first because a failure in on_data leaves file_ set and the hash covering only
        // part of the package.
        if (error_) return *error_;
        if (!file_) return CoreError::invalid_data("the update package was not received");
        return hash_.finish();
    }
    // The package received; only after a successful `finish`.
    const fs::path& package() const { return file_->path(); }
    void discard() { file_.reset(); }

private:
    CoreError too_large() const {
        return CoreError::invalid_data(fmt::format("the update package is larger than {} bytes", max_bytes_));
    }
    // Keeps the reason for finish and returns the false with which the callbacks refuse the
    // transfer.
    bool fail(CoreError e) {
        error_ = std::move(e);
        return false;
    }

    fs::path program_;
    std::uint64_t max_bytes_;
    DownloadEvents events_;
    const NamesFor names_;
    std::optional<TempEntry> file_;
    std::uint64_t received_ = 0;
    Blake2b512 hash_;
    std::optional<CoreError> error_;
};

// Takes references into the caller's coroutine, so it must be awaited while they live, as
// check_for_update does with its own copy of the settings.
Task<Result<std::optional<Release>>> check_endpoint(HttpClient client, const UpdaterSettings& settings,
                                                    const std::string& endpoint) {
    if (auto allowed = check_document_url(settings.policy, endpoint); !allowed) co_return std::move(allowed).error();
    auto response = co_await client.send(Request::get(endpoint), kMaxFeedBytes);
    if (!response) co_return std::move(response).error();
    if (!response->success()) co_return CoreError::http_status(endpoint, response->status);
    co_return read_feed(response->body, settings.current, settings.platform);
}

}  // namespace

Task<Result<std::optional<Release>>> check_for_update(HttpClient client, UpdaterSettings settings) {
    std::optional<CoreError> last;
    for (const std::string& endpoint : settings.endpoints) {
        auto found = co_await check_endpoint(client, settings, endpoint);
        // "Nothing newer" is a usable answer as well and ends the search; later endpoints are
        // asked only after a failure.
        if (found) co_return found;
        log::warn(kLog, "update feed unusable", {{"endpoint", endpoint}, {"error", found.error().message()}});
        last = std::move(found).error();
    }
    // The caller gets the last endpoint's error, and the log has each of them. `last` is empty
    // only when there was no endpoint to try.
    if (last) co_return std::move(*last);
    co_return CoreError::invalid_data("no update endpoint is configured");
}

// The feed's version is not covered by the signature, but this comment is. An older package,
// validly signed but offered under a newer number, is refused here.
Status check_trusted_comment(std::string_view comment, std::string_view version, std::string_view platform) {
    std::optional<std::string_view> named_version, named_platform;
    // Words may stand in any order, as in "platform:linux-x86_64 version:0.2.0", and others are
    // ignored. If one is repeated, the last counts.
    while (!comment.empty()) {
        auto space = comment.find_first_of(" \t");
        std::string_view word = comment.substr(0, space);
        comment = space == std::string_view::npos ? std::string_view{} : comment.substr(space + 1);
        if (word.starts_with("version:")) named_version = word.substr(8);
        if (word.starts_with("platform:")) named_platform = word.substr(9);
    }
    // A missing word leaves the optional empty, which is unequal to any text, so a comment that
    // names no version fails.
    if (named_version != version)
        return CoreError::invalid_data(
            fmt::format("update signature: the package is signed for version {}, not {}",
                        named_version.value_or("(none)"), version));
    if (named_platform != platform)
        return CoreError::invalid_data(
            fmt::format("update signature: the package is signed for platform {}, not {}",
                        named_platform.value_or("(none)"), platform));
    return {};
}

// The parameters are taken by value, so the coroutine owns them across its suspensions, and the
// lambdas below can capture them by reference because each is awaited on the spot.
Task<Status> download_and_install(HttpClient client, UpdaterSettings settings, Release release, DownloadEvents events) {
    // Before a byte is downloaded: a program the user cannot replace, an
    // address the policy refuses, a signature that cannot even be read.
    if (auto writable = co_await run_blocking_fs([&] { return check_writable(settings.program); }); !writable)
        co_return writable;
    if (auto allowed = check_document_url(settings.policy, release.url); !allowed) co_return allowed;
    auto signature = decode_signature(release.signature);
    if (!signature) co_return std::move(signature).error();

    // What an earlier run left beside the program (a package, a new program,
    // the copy of the previous one) when it was killed.
    // Only those named for this launcher's data folder: the folder is no
    // data folder's, and another program's may look the same.
    (void)co_await run_blocking_fs([&]() -> Status {
        // Both names are needed: the package and the unpacked program are temporaries of the
        // program's path, the kept copy one of the .previous path. This runs before the sink
        // creates its own file.
        sweep_temporaries_of(settings.program.parent_path(),
                             std::array{settings.program.filename().native(),
                                        previous_path(settings.program).filename().native()},
                             settings.names);
        return {};
    });
    // Shared because the client is handed the sink for the transfer, while this function still
    // needs its digest and file afterwards.
    auto sink = std::make_shared<PackageSink>(settings.program, settings.max_package_bytes, events, settings.names);
    auto head = co_await client.stream(Request::get(release.url), sink);
    auto digest = sink->finish();
    // The order picks the most telling error: a failed request, then the HTTP status, then the
    // sink's own. A 404 is thus reported as such and not as a package that was not received.
    Status outcome = [&]() -> Status {
        if (!head) return std::move(head).error();
        if (!head->success()) return CoreError::http_status(release.url, head->status);
        if (!digest) return std::move(digest).error();
        return {};
    }();
    if (outcome) {
        // Finished means that the bytes have arrived; verification and installation can still fail
        // after it.
        events(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
        outcome = verify_prehashed(settings.key, *signature, *digest);
    }
    // Must follow verify_prehashed, since the comment's text counts for nothing before its global
    // signature has been checked.
    if (outcome) outcome = check_trusted_comment(signature->trusted_comment, release.version, settings.platform);
    // Entered after a failure too, because removing the downloaded file is disk work as well.
    // Nothing is installed then, and the earlier error is passed on.
    Status installed = co_await run_blocking_fs([&]() -> Status {
        Status result =
            outcome ? install_program(sink->package(), settings.program, release.version, settings.install, settings.names) : outcome;
        // Only now, after install_program has read the package; dropping the entry removes the
        // file whatever the result was.
        sink->discard();
        return result;
    });
    if (installed) log::info(kLog, "update installed", {{"version", release.version}});
    co_return installed;
}

}  // namespace corv::update
