// A mutex for critical sections of a few dozen instructions taken at packet
// rate by several threads (queue links, sequence numbers, replay windows).
//
// A contended std::mutex puts the waiter to sleep in the kernel at once and
// the holder wakes it with a second system call, although the holder lets go
// within nanoseconds. This one is glibc's adaptive mutex: a waiter first spins
// a bounded number of times (the holder is running on another CPU), then
// sleeps as a plain mutex does, so a preempted holder costs no more than with
// std::mutex. It meets the Lockable requirements (std::lock_guard,
// std::unique_lock) and is seen by the thread sanitizer as any pthread mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

namespace corvan::platform {

class ShortLock {
public:
    ShortLock() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~ShortLock() { pthread_mutex_destroy(&mutex_); }
    ShortLock(const ShortLock&) = delete;
    ShortLock& operator=(const ShortLock&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// The same for a lock its holder takes again (a keyed table whose
// operations run under the table's lock and may be called by a holder of
// it). Only the holder reads its own id back, so the relaxed owner check is
// exact for it and false for every other thread.
class ShortRecursiveLock {
public:
    ShortRecursiveLock() = default;
    ShortRecursiveLock(const ShortRecursiveLock&) = delete;
    ShortRecursiveLock& operator=(const ShortRecursiveLock&) = delete;

    void lock() {
        if (reenter()) return;
        lock_.lock();
        own();
    }
    bool try_lock() {
        if (reenter()) return true;
        if (!lock_.try_lock()) return false;
        own();
        return true;
    }
    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        lock_.unlock();
    }

private:
    bool reenter() {
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
        ++depth_;
        return true;
    }
    void own() {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        depth_ = 1;
    }

    ShortLock lock_;
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;  // the holder's
};

}  // namespace corvan::platform
