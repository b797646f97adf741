#include "platform/event.h"

#include <chrono>

namespace corvan::platform {

void AutoResetEvent::set() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = true;
    cv_.notify_one();
}

bool AutoResetEvent::wait(int timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    if (timeoutMs < 0) {
        cv_.wait(g, [&] { return signalled_; });
    } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return signalled_; })) {
        return false;
    }
    signalled_ = false;
    return true;
}

}  // namespace corvan::platform
