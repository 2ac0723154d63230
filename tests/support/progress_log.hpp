// A progress sink that keeps every report, for tests of long operations.
#pragma once

#include <mutex>
#include <vector>

#include "core/net/progress.hpp"

namespace corv::test {

class ProgressLog {
public:
    // Reports may come from any thread.
    ProgressSink sink() {
        return ProgressSink([this](const ProgressEvent& e) {
            std::lock_guard l(mu_);
            events_.push_back(e);
        });
    }
    std::vector<ProgressEvent> events() const {
        std::lock_guard l(mu_);
        return events_;
    }
    void clear() {
        std::lock_guard l(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<ProgressEvent> events_;
};

}  // namespace corv::test
