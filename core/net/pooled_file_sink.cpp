#include "core/net/pooled_file_sink.hpp"

#include <algorithm>
#include <optional>


namespace corv {

bool BodyBacklog::room_for(const std::atomic<std::size_t>& of_file) {
    auto fits = [&] { return of_file.load() < kAheadOfFile && queued_.load() < kAheadOfBatch; };
    if (fits()) return true;
    wanted_.store(true);
    return fits();
}

void BodyBacklog::add(std::atomic<std::size_t>& of_file, std::size_t n) {
    of_file.fetch_add(n);
    queued_.fetch_add(n);
}

void BodyBacklog::written(std::atomic<std::size_t>& of_file, std::size_t n) {
    of_file.fetch_sub(n);
    const auto left = queued_.fetch_sub(n) - n;
    if (left < kAheadOfBatch && wanted_.load() && wanted_.exchange(false)) on_room_();
}

// What the pieces of one file share, on the pool.
struct PooledFileSink::File {
    explicit File(const DownloadJob& job) : destination(job.path), with_sha512(job.sha512.has_value()) {}

    TempFileSink& temp() {
        if (!sink) sink.emplace(destination, with_sha512);
        return *sink;
    }
    // A file that could not be created or written takes no more.
    void write(const std::string& piece) {
        if (failed.load(std::memory_order_relaxed)) return;
        auto& f = temp();
        if (!f.open() || !f.on_data(piece.data(), piece.size())) failed.store(true, std::memory_order_relaxed);
    }

    const std::filesystem::path destination;
    const bool with_sha512;
    std::optional<TempFileSink> sink;
    std::atomic<bool> failed{false};      // read by the transfer thread, to stop early
    std::atomic<std::size_t> queued{0};   // body bytes handed on, not yet written
};

PooledFileSink::PooledFileSink(const DownloadJob& job, std::shared_ptr<FileLanes> lanes,
                               std::shared_ptr<BodyBacklog> backlog)
    : file_(std::make_shared<File>(job)), backlog_(std::move(backlog)), lanes_(std::move(lanes)),
      lane_(lanes_ ? std::make_shared<FileLanes::Lane>() : nullptr),
      reserve_(std::min<std::uint64_t>(job.size.value_or(kPiece), kPiece)) {}

bool PooledFileSink::on_data(const char* data, std::size_t len) {
    if (file_->failed.load(std::memory_order_relaxed)) return false;
    if (buffer_.empty() && buffer_.capacity() < reserve_) buffer_.reserve(reserve_);
    buffer_.append(data, len);
    if (buffer_.size() >= kPiece) hand_on(take_buffer(), true, nullptr);
    return true;
}

bool PooledFileSink::ready() const { return backlog_->room_for(file_->queued); }

void PooledFileSink::finish(bool received, std::function<void(TempFileSink&)> last) {
    // The rest of the body of a failed transfer is not worth writing.
    hand_on(take_buffer(), received, std::move(last));
}

std::string PooledFileSink::take_buffer() {
    std::string piece;
    piece.swap(buffer_);
    return piece;
}

void PooledFileSink::hand_on(std::string piece, bool write, std::function<void(TempFileSink&)> last) {
    const auto bytes = piece.size();
    backlog_->add(file_->queued, bytes);
    auto step = [file = file_, backlog = backlog_, piece = std::move(piece), write, bytes,
                 last = std::move(last)]() mutable {
        if (write) file->write(piece);
        std::string().swap(piece);
        // The room is given back before `last`, which may end the batch.
        backlog->written(file->queued, bytes);
        if (last) last(file->temp());
    };
    if (lanes_)
        lanes_->post(lane_, std::move(step));
    else
        step();
}

}  // namespace corv
