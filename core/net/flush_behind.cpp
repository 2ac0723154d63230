/*
 * Syncs files to disk on a pool thread while their batch goes on. A new arrival starts the flush
 * loop only if none is running, and the loop takes the queue round by round until it is empty or
 * stopped. The lock is released during the sync, so arrivals don't wait for the disk.
 */
#include "core/net/flush_behind.hpp"

#include <unistd.h>

#include <asio/post.hpp>

namespace corv {

void FlushBehind::arrived(std::size_t index, UniqueFd file) {
    if (file.get() < 0) return;
    {
        std::lock_guard l(mu_);
        if (stopped_ || held_ >= kHeld) return;
        waiting_.push_back(Arrived{index, std::move(file)});
        ++held_;
        if (flushing_) return;
        flushing_ = true;
    }
    asio::post(pool_, [self = shared_from_this()] { self->flush(); });
}

std::vector<bool> FlushBehind::stop() {
    // Declared before the lock, so the dropped descriptors close after it is released.
    std::vector<Arrived> dropped;
    std::lock_guard l(mu_);
    stopped_ = true;
    dropped.swap(waiting_);
    return flushed_;
}

void FlushBehind::flush() {
    for (;;) {
        std::vector<Arrived> round;
        {
            std::lock_guard l(mu_);
            if (stopped_ || waiting_.empty()) {
                flushing_ = false;
                return;
            }
            round.swap(waiting_);
        }
        for (auto it = round.rbegin(); it != round.rend(); ++it) {
            // A failure leaves the file to the record's own flush, where it shows.
            const bool done = ::fdatasync(it->file.get()) == 0;
            // Closed before the count falls, so held_ never understates the open descriptors.
            it->file = UniqueFd();
            std::lock_guard l(mu_);
            --held_;
            // The flags were already handed out by stop.
            if (stopped_) {
                flushing_ = false;
                return;
            }
            if (done) flushed_[it->index] = true;
        }
    }
}

}  // namespace corv
