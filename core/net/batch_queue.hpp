// The jobs of one download batch, handed out in list order to the thread
// that starts them, with at most a given number holding a slot at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/net/download.hpp"
#include "core/runtime/async_semaphore.hpp"

namespace corv {

class BatchQueue {
public:
    // What becomes of a job handed out.
    enum class Step {
        Keep,    // the file in place stays: no request, no slot
        Fetch,   // holds a slot: its transfer starts now
        Hash,    // holds a slot: only the digest of the file in place can tell
        Failed,  // its destination was refused, or the batch was cancelled; nothing more starts
    };
    struct Taken {
        std::size_t index = 0;
        Step step = Step::Keep;
        std::optional<CoreError> error;  // Failed
    };

    // `jobs` outlives the queue. `before_fetch` (may be empty) is called
    // with each job whose file is judged missing or wrong, before its request
    // (`Downloader::before_fetch`). With `shared`, a slot is also one of its
    // permits (`Downloader::transfers`), which other batches and requests
    // draw from too: a job is handed out only while one is free.
    BatchQueue(const std::vector<DownloadJob>& jobs, std::size_t slots,
               std::function<Status(const DownloadJob&)> before_fetch = {},
               std::shared_ptr<AsyncSemaphore> shared = nullptr);

    // The next job in list order, judged (its destination checked, the file
    // in place judged by its metadata, the folder created and `before_fetch`
    // called when a request follows), or nullopt when none may start now:
    // every slot held, the list at its end, or the batch halted. Blocking;
    // one thread only.
    std::optional<Taken> take();

    // From any thread.
    void release();  // a job gives its slot back
    void halt();     // a job failed: nothing more is handed out
    // A job that would need a request from now on fails cancelled (and halts
    // the batch); one whose file in place stays still counts as done.
    void cancel();

    // Once the batch failed and every job handed out ended: the folders made
    // for its fetches that hold nothing go (`DestinationFolders::remove_made`).
    // Blocking.
    void remove_made_folders() { folders_.remove_made(); }

    struct State {
        std::size_t handed_out = 0;
        bool halted = false;
    };
    State state() const;

private:
    Result<Judgement> judge(const DownloadJob& job);

    const std::vector<DownloadJob>& jobs_;
    const std::size_t slots_;
    const std::function<Status(const DownloadJob&)> before_fetch_;
    const std::shared_ptr<AsyncSemaphore> shared_;
    DestinationFolders folders_;  // the taking thread's

    mutable std::mutex mu_;
    std::size_t next_ = 0;
    std::size_t held_ = 0;
    bool halted_ = false;
    bool cancelled_ = false;
    std::vector<AsyncSemaphore::Permit> permits_;  // of `shared_`, one per slot held
};

}  // namespace corv
