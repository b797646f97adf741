// Runs each callback on a short-lived thread of its own, so that a callback
// never runs on the thread that noticed the event and a slow receiver does
// not hold up the next poll. Finished threads are joined when the next one
// starts; every thread is joined by joinAll() and on destruction. No thread
// is ever detached or killed.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace corvan::token {

class CallbackThreads {
public:
    CallbackThreads() = default;
    ~CallbackThreads() { joinAll(); }
    CallbackThreads(const CallbackThreads&) = delete;
    CallbackThreads& operator=(const CallbackThreads&) = delete;

    void start(std::function<void()> callback) {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto it = runners_.begin(); it != runners_.end();) {
            if (it->done) {
                it->thread.join();
                it = runners_.erase(it);
            } else {
                ++it;
            }
        }
        Runner& r = runners_.emplace_back();
        r.thread = std::thread([&r, cb = std::move(callback)] {
            cb();
            r.done = true;
        });
    }

    // Waits for every callback started so far.
    void joinAll() {
        std::list<Runner> runners;
        {
            std::lock_guard<std::mutex> g(mutex_);
            runners.swap(runners_);
        }
        for (Runner& r : runners) r.thread.join();
    }

private:
    struct Runner {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mutex_;
    std::list<Runner> runners_;  // a list: a running thread refers to its element
};

}  // namespace corvan::token
