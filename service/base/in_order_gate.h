// Hands numbered items on in the order of their numbers, whichever thread
// finished them first.
//
// The tunnel path numbers the packets of one association under a lock and
// then encrypts them on any worker, in parallel; the gate puts them back in
// number order before they leave, so the peer's replay window sees them in
// the order they were numbered. A number is claimed when it is taken (under
// the numbering lock, so claims come in number order) and completed once,
// with the item or with nothing when the item was dropped. The thread that
// completes the number the gate waits for hands on that item and every
// consecutive one already waiting; the others only leave theirs behind.
// Items are handed on outside the gate's lock, one thread at a time.
//
// The waiting room is a ring that grows when needed and is then kept, so the
// steady state allocates nothing per item.
//
// The items waiting can be capped: while the gate holds that many, an item
// completed behind a number not yet done is dropped at once (its number
// counts as done with nothing) and counted. A thread stalled on the number
// the gate waits for, or holding the gate, then costs the packets of that
// stall and not memory without bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/short_lock.h"

namespace corvan::service {

template <typename T>
class InOrderGate {
public:
    // `mostWaiting`: the cap on items waiting; `dropped` (optional) counts
    // the items the cap dropped.
    explicit InOrderGate(size_t mostWaiting = std::numeric_limits<size_t>::max(),
                         std::atomic<uint64_t>* dropped = nullptr)
        : slots_(16), mostWaiting_(mostWaiting), dropped_(dropped) {}
    InOrderGate(const InOrderGate&) = delete;
    InOrderGate& operator=(const InOrderGate&) = delete;

    // Number `n` was taken; the caller holds the numbering lock. With no
    // number outstanding, `n` is where the order starts.
    void claim(uint32_t n) {
        std::lock_guard g(mutex_);
        if (outstanding_ == 0) next_ = n;
        ++outstanding_;
    }

    // Claims the gate's own next number (for callers without a numbering of
    // their own); numbers taken this way come in the order of the calls.
    uint32_t take() {
        std::lock_guard g(mutex_);
        if (outstanding_ == 0) next_ = issued_;
        ++outstanding_;
        return issued_++;
    }

    // Number `n` is done: `item` (empty when dropped) leaves when every
    // number before it has. `handOn(T&&)` runs for each item that leaves, in
    // number order, on whichever thread completes the gap.
    //
    // With `hold`, a caller whose handOn only queues the items (a send batch
    // that sends them later) keeps the gate: when this thread handed on at
    // least one item, the gate stays closed to other threads' hand-ons and
    // complete returns true; the caller calls resume() once what it queued
    // has left, so nothing another thread hands on can overtake it.
    template <typename F>
    bool complete(uint32_t n, T item, F&& handOn, bool hold = false) {
        T dropped{};  // freed after the lock is let go
        std::unique_lock g(mutex_);
        const uint32_t offset = n - next_;
        while (offset >= slots_.size()) grow();
        Slot& s = slots_[(head_ + offset) & (slots_.size() - 1)];
        if (item && offset != 0 && waiting_ >= mostWaiting_) {
            dropped = std::move(item);
            if (dropped_) dropped_->fetch_add(1, std::memory_order_relaxed);
        } else if (item) {
            s.item = std::move(item);
            ++waiting_;
        }
        s.done = true;
        if (handing_) return false;  // the thread handing on (or holding) takes it
        handing_ = true;
        return handRun(g, handOn, hold);
    }

    // For the thread that holds the gate: hands on what completed meanwhile.
    // True when it handed on something and (with `hold`) still holds the
    // gate; false when the gate is open again.
    template <typename F>
    bool resume(F&& handOn, bool hold = true) {
        std::unique_lock g(mutex_);
        return handRun(g, handOn, hold);
    }

    // Numbers claimed and not yet handed on.
    size_t outstanding() const {
        std::lock_guard g(mutex_);
        return outstanding_;
    }
    // Items completed and waiting for the numbers before them.
    size_t waiting() const {
        std::lock_guard g(mutex_);
        return waiting_;
    }

private:
    struct Slot {
        T item{};
        bool done = false;
    };

    // The caller set handing_; items are handed on outside the lock.
    template <typename F>
    bool handRun(std::unique_lock<platform::ShortLock>& g, F& handOn, bool hold) {
        bool handed = false;
        for (;;) {
            Slot& first = slots_[head_];
            if (!first.done) break;
            T out = std::move(first.item);
            first = Slot{};
            head_ = (head_ + 1) & (slots_.size() - 1);
            ++next_;
            --outstanding_;
            if (out) {
                --waiting_;
                handed = true;
                g.unlock();
                handOn(std::move(out));
                g.lock();
            }
        }
        if (hold && handed) return true;
        handing_ = false;
        return false;
    }

    void grow() {
        std::vector<Slot> bigger(slots_.size() * 2);
        for (size_t i = 0; i < slots_.size(); ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    mutable platform::ShortLock mutex_;
    std::vector<Slot> slots_;  // a power of two; slot head_ holds number next_
    size_t head_ = 0;
    uint32_t next_ = 0;
    uint32_t issued_ = 0;  // the next number take() gives
    size_t outstanding_ = 0;
    size_t waiting_ = 0;  // slots holding an item
    const size_t mostWaiting_;
    std::atomic<uint64_t>* const dropped_;
    bool handing_ = false;
};

}  // namespace corvan::service
