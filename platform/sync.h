// Small synchronisation helpers in place of the Windows event objects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvan::platform {

// An auto-reset event: set() wakes one waiter, or the next one to wait when
// nobody waits; several set() calls before a wait count as one.
class AutoResetEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signalled_ = true;
        }
        cv_.notify_one();
    }

    // Clears a pending set() that nobody has waited for.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return signalled_; });
        signalled_ = false;
    }

    // False when the timeout passed without the event being set.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
        signalled_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

}  // namespace corvan::platform
