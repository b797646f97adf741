// The presence watch both Tovi2 transports share: the receiver set by
// SetNotifyCallback, one watch thread that runs the transport's loop, and
// the notifications, each on a short-lived thread of its own (see
// callback_threads.h). Once stop() has begun no notification starts and the
// loop is told to end; stop() waits for the loop and for every callback.
//
// Lock order: a transport may call in while holding its own mutex; this
// class never calls back into the transport under its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "token/tovi2/callback_threads.h"
#include "token/tovi2/tovi2_protocol.h"

namespace corvan::token {

class Tovi2Presence {
public:
    Tovi2Presence() = default;
    ~Tovi2Presence() { stop(); }
    Tovi2Presence(const Tovi2Presence&) = delete;
    Tovi2Presence& operator=(const Tovi2Presence&) = delete;

    // Sets the receiver and starts the watch thread running `loop` unless it
    // runs already.
    void setCallback(Tovi2NotifyCallback callback, void* context, std::function<void()> loop);
    // Starts the watch thread again when a receiver is set and the thread
    // is not running (after a device is opened).
    void resume(std::function<void()> loop);
    // True when a receiver is set.
    bool watching() const;
    // Tells the receiver on a thread of its own; nothing once stopping.
    void notify(int attached);

    // For the loop: true once stop() has begun; wait() sleeps up to
    // `periodMs`, less when stop() wakes it.
    bool stopping() const { return stop_; }
    void wait(int periodMs) { terminate_.wait(periodMs); }

    // Ends the loop, forgets the receiver and waits for every callback.
    void stop();

private:
    void startLocked(std::function<void()> loop);

    mutable std::mutex mutex_;  // receiver and thread
    Tovi2NotifyCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    platform::AutoResetEvent terminate_;
    CallbackThreads callbacks_;
};

}  // namespace corvan::token
