#include "platform/event.h"

#include <algorithm>
#include <climits>

namespace corvan::platform {

void AutoResetEvent::set() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = true;
    cv_.notify_one();
}

void AutoResetEvent::reset() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = false;
}

void AutoResetEvent::wait() { wait(-1); }

bool AutoResetEvent::waitFor(std::chrono::milliseconds timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    return wait(static_cast<int>(ms));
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

void ManualResetEvent::set() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = true;
    cv_.notify_all();
}

void ManualResetEvent::reset() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = false;
}

bool ManualResetEvent::isSet() {
    std::lock_guard<std::mutex> g(mutex_);
    return signalled_;
}

void ManualResetEvent::wait() { wait(-1); }

bool ManualResetEvent::waitFor(std::chrono::milliseconds timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    return wait(static_cast<int>(ms));
}

bool ManualResetEvent::wait(int timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    if (timeoutMs < 0) {
        cv_.wait(g, [&] { return signalled_; });
        return true;
    }
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return signalled_; });
}

}  // namespace corvan::platform
