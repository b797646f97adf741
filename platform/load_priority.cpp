#include "platform/load_priority.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvan::platform {

namespace {

// Round robin at the lowest real-time priority; a child the thread forks
// starts as a normal process.
int raiseThisThread() {
    sched_param p{};
    p.sched_priority = 1;
    return sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0 ? 0 : errno;
}

void lowerThisThread() {
    sched_param p{};
    p.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &p);
}

template <typename D>
constexpr int64_t ns(D d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

LoadPriority::~LoadPriority() { lower(); }

bool LoadPriority::probe(std::string& why) {
    int error = 0;
    std::thread([&error] {
        error = raiseThisThread();
        if (error == 0) lowerThisThread();
    }).join();
    if (error == 0) return true;
    why = std::strerror(error);
    return false;
}

int LoadPriority::limit() {
    if (const int n = limit_.load(std::memory_order_relaxed); n >= 0) return n;
    static const int processors = [] {
        cpu_set_t cpus;
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    }();
    return processors > 1 ? processors - 1 : 0;
}

void LoadPriority::raise() {
    if (raised_ || refused_) return;
    // A place under the limit first, so that racing threads never exceed it.
    const int most = limit();
    int n = raisedCount_.load(std::memory_order_relaxed);
    do {
        if (n >= most) return;
    } while (!raisedCount_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    if (raiseThisThread() == 0) {
        raised_ = true;
        raisedHere_ = true;
        return;
    }
    raisedCount_.fetch_sub(1, std::memory_order_relaxed);
    refused_ = true;
}

void LoadPriority::lower() {
    if (!raised_) return;
    lowerThisThread();
    raised_ = false;
    raisedHere_ = false;
    raisedCount_.fetch_sub(1, std::memory_order_relaxed);
}

void LoadPriority::ended(int64_t start, int64_t end) {
    if (!allowed()) {
        lower();
        return;
    }
    if (windowBusy_ == 0 || start - windowStart_ >= ns(kWindow)) {
        windowStart_ = start;
        windowBusy_ = 0;
    }
    windowBusy_ += end - start;
    const bool busy = windowBusy_ >= ns(kBusy);
    if (busy) windowBusy_ = 0;
    // Busy with small packets only counts as calm where only bulk raises.
    if (busy && (!bulkOnly() || end - lastBulk_.load(std::memory_order_relaxed) < ns(kCalm))) {
        lastBusy_ = end;
        raise();
    } else if (end - lastBusy_ >= ns(kCalm)) {
        lower();
    }
}

std::chrono::nanoseconds LoadPriority::idle(int64_t at) {
    if (!raised_) return std::chrono::nanoseconds::max();
    const int64_t left = lastBusy_ + ns(kCalm) - at;
    if (left > 0 && allowed()) return std::chrono::nanoseconds(left);
    lower();
    return std::chrono::nanoseconds::max();
}

}  // namespace corvan::platform
