#include "platform/periodic_timer.h"

#include <system_error>

namespace corvan::platform {

bool PeriodicTimer::start(std::chrono::milliseconds period, Callback callback) {
    if (period.count() <= 0 || !callback || thread_.joinable()) return false;
    callback_ = std::move(callback);
    try {
        thread_ = std::jthread([this, period](std::stop_token token) { run(token, period); });
    } catch (const std::system_error&) {
        callback_ = nullptr;
        return false;
    }
    return true;
}

bool PeriodicTimer::stop() {
    if (!thread_.joinable()) return true;
    thread_.request_stop();
    thread_.join();
    thread_ = std::jthread();
    callback_ = nullptr;
    return true;
}

void PeriodicTimer::run(std::stop_token token, std::chrono::milliseconds period) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + period;
    while (!token.stop_requested()) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Returns at the deadline, or early when stop is requested.
            cv_.wait_until(lock, token, next, [] { return false; });
        }
        if (token.stop_requested()) break;
        callback_(token);
        next += period;
        // After a stall (a slow callback, a suspended machine) skip the
        // missed ticks instead of firing them back to back.
        const auto now = clock::now();
        if (next < now) next = now + period;
    }
}

bool PeriodicTimer::sleepFor(std::stop_token token, std::chrono::milliseconds duration) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

}  // namespace corvan::platform
