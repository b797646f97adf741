// A periodic timer on its own thread, paced by the steady clock. It takes the
// place of the multimedia timers: the callback runs on the timer's thread,
// once per period, and never overlaps itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvan::platform {

class PeriodicTimer {
public:
    // The callback gets the timer's stop token so that a callback which
    // waits can give up as soon as the timer is stopped (see sleepFor).
    using Callback = std::function<void(std::stop_token)>;

    PeriodicTimer() = default;
    ~PeriodicTimer() { stop(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // False when the period is not positive, the timer already runs, or the
    // thread cannot be created.
    bool start(std::chrono::milliseconds period, Callback callback);
    // Asks the thread to end, waits for it (a running callback finishes
    // first) and returns true. Stopping a timer that does not run is fine.
    bool stop();
    bool running() const { return thread_.joinable(); }

    // Sleeps for the duration or until the stop token is triggered; false when
    // it was cut short.
    static bool sleepFor(std::stop_token token, std::chrono::milliseconds duration);

private:
    void run(std::stop_token token, std::chrono::milliseconds period);

    Callback callback_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

}  // namespace corvan::platform
