#include "token/tovi2/tovi2_presence.h"

#include <utility>

namespace corvan::token {

void Tovi2Presence::setCallback(Tovi2NotifyCallback callback, void* context, std::function<void()> loop) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!thread_.joinable()) startLocked(std::move(loop));
    callback_ = callback;
    context_ = context;
}

void Tovi2Presence::resume(std::function<void()> loop) {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = false;
    if (callback_ && !thread_.joinable()) startLocked(std::move(loop));
}

bool Tovi2Presence::watching() const {
    std::lock_guard<std::mutex> g(mutex_);
    return callback_ != nullptr;
}

void Tovi2Presence::notify(int attached) {
    Tovi2NotifyCallback cb;
    void* ctx;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cb = callback_;
        ctx = context_;
    }
    if (!cb || stop_) return;
    callbacks_.start([cb, ctx, attached] { cb(attached, ctx); });
}

void Tovi2Presence::stop() {
    stop_ = true;
    terminate_.set();
    std::thread thread;
    {
        std::lock_guard<std::mutex> g(mutex_);
        thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
    {
        std::lock_guard<std::mutex> g(mutex_);
        callback_ = nullptr;
    }
    callbacks_.joinAll();
}

void Tovi2Presence::startLocked(std::function<void()> loop) {
    thread_ = std::thread(std::move(loop));
}

}  // namespace corvan::token
