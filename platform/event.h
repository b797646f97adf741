// An unnamed auto-reset event inside one process: set() lets exactly one
// waiter through (or the next one to wait) and then the event is clear
// again. Any thread may set it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace corvan::platform {

class AutoResetEvent {
public:
    explicit AutoResetEvent(bool signalled = false) : signalled_(signalled) {}

    void set();
    // Takes the signal; waits up to timeoutMs (negative: no limit). False on timeout.
    bool wait(int timeoutMs);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

}  // namespace corvan::platform
