// The body of one download in a batch, hashed and written off the transfer
// thread, so that the one transfer thread only moves bytes. The transfer
// thread gathers the body into pieces; the pieces of one file run in order
// on its lane of the blocking pool, where a `TempFileSink` hashes and writes
// them. The temporary file is created by the first of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/net/download.hpp"
#include "core/net/file_lanes.hpp"
#include "core/net/http_client.hpp"

namespace corv {

// The body bytes of a batch handed to the pool and not yet written, by file
// and in all. A transfer pauses while its file is `kAheadOfFile` ahead of its
// writing, or the batch `kAheadOfBatch` ahead in all: a big file never runs
// far ahead of its hashing, and the small files around it go on meanwhile.
// Once there is room again, `on_room` wakes the transfer thread.
class BodyBacklog {
public:
    static constexpr std::size_t kAheadOfFile = 1024 * 1024;
    static constexpr std::size_t kAheadOfBatch = 4 * 1024 * 1024;

    explicit BodyBacklog(std::function<void()> on_room) : on_room_(std::move(on_room)) {}

    // Whether a file with `of_file` bytes waiting may hand on more now. When
    // not, the wish is noted before a second look, so that either that look
    // sees the room or the writer that makes it sees the wish.
    bool room_for(const std::atomic<std::size_t>& of_file);
    void add(std::atomic<std::size_t>& of_file, std::size_t n);
    // `n` bytes of a file were written (or dropped).
    void written(std::atomic<std::size_t>& of_file, std::size_t n);

private:
    std::function<void()> on_room_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> wanted_{false};
};

class PooledFileSink final : public BodySink {
public:
    // Pieces are handed on at this size, or at the end of the body.
    static constexpr std::size_t kPiece = 256 * 1024;

    // Without lanes, each piece is hashed and written at once, on the
    // calling thread.
    PooledFileSink(const DownloadJob& job, std::shared_ptr<FileLanes> lanes, std::shared_ptr<BodyBacklog> backlog);

    bool on_head(const ResponseHead& head) override { return head.success(); }
    bool on_data(const char* data, std::size_t len) override;
    bool ready() const override;

    // The transfer ended: the rest of a body `received` in full goes to the
    // file (the file is created even for an empty body), then `last` gets
    // the file, on the pool after every piece has been written.
    void finish(bool received, std::function<void(TempFileSink&)> last);

private:
    struct File;
    std::string take_buffer();
    void hand_on(std::string piece, bool write, std::function<void(TempFileSink&)> last);

    std::shared_ptr<File> file_;
    std::shared_ptr<BodyBacklog> backlog_;
    std::shared_ptr<FileLanes> lanes_;
    std::shared_ptr<FileLanes::Lane> lane_;
    std::string buffer_;
    std::size_t reserve_;
};

}  // namespace corv
