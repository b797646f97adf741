// Unnamed events inside one process, in place of the Windows event objects.
//
// AutoResetEvent: set() lets exactly one waiter through (or the next one to
// wait when nobody waits), and then the event is clear again; several set()
// calls before a wait count as one. Any thread may set it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvan::platform {

class AutoResetEvent {
public:
    explicit AutoResetEvent(bool signalled = false) : signalled_(signalled) {}

    void set();
    // Clears a pending set() that nobody has waited for.
    void reset();
    // Takes the signal, waiting as long as it takes.
    void wait();
    // Takes the signal; waits up to timeoutMs (negative: no limit). False on timeout.
    bool wait(int timeoutMs);
    // Takes the signal; false when the timeout passed without it.
    bool waitFor(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

// A manual-reset event: set() releases every waiter, present and future,
// until reset(). Used where one signal must reach all threads at once (the
// engine's stop and restart), which an auto-reset event cannot promise.
class ManualResetEvent {
public:
    explicit ManualResetEvent(bool signalled = false) : signalled_(signalled) {}

    void set();
    void reset();
    bool isSet();
    // Waits until the event is set; waits up to timeoutMs (negative: no
    // limit). False on timeout. The event stays set.
    void wait();
    bool wait(int timeoutMs);
    bool waitFor(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

}  // namespace corvan::platform
