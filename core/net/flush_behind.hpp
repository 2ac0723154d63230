// The flush of a download batch's files behind its downloads (batch.cpp):
// while the rest still arrive, the disk takes the bytes of those in place.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/fs/inside.hpp"

namespace corv {

// Flushes a batch's files behind its downloads, one flush at a time on the
// blocking pool, every file that arrived while fewer than `kHeld` wait or
// are being flushed: those that arrive during a flush wait for the next
// round, which takes the newest first. On ext4 (ordered data) that first
// flush commits the journal with the data of every file written back so
// far, so the disk takes the batch's bytes while the rest still downloads,
// and the others of the round cost it a cache flush each.
// Each file waits with a descriptor open, and the process's descriptors are
// few and shared (the sockets, the web view): a file that arrives while
// `kHeld` are held is left to the record that vouches for the batch, as is
// what the flushes have not reached when the batch ends. Stopped then: what
// is flushed then is what the batch gives as flushed.
class FlushBehind : public std::enable_shared_from_this<FlushBehind> {
public:
    // A round of this many keeps the disk busy between two arrivals on a
    // fast link; a batch of any size then holds as many descriptors as its
    // transfers and these.
    static constexpr std::size_t kHeld = 16;

    FlushBehind(asio::any_io_executor pool, std::size_t jobs) : pool_(std::move(pool)), flushed_(jobs, false) {}

    // From any thread: job `index`'s file, in place.
    void arrived(std::size_t index, UniqueFd file);

    // No flush starts after this; a flush under way ends unrecorded. Whether
    // each job's file was flushed.
    std::vector<bool> stop();

private:
    struct Arrived {
        std::size_t index;
        UniqueFd file;
    };

    void flush();

    asio::any_io_executor pool_;
    std::mutex mu_;
    std::vector<Arrived> waiting_;
    std::size_t held_ = 0;  // descriptors waiting or in the round under way
    std::vector<bool> flushed_;
    bool flushing_ = false;
    bool stopped_ = false;
};

}  // namespace corv
