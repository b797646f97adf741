// Lets the holders of consecutive tickets through one step in ticket order.
//
// The packet queue gives every packet a worker takes off it a ticket, in
// queue order. A worker about to number a packet of a tunnel association
// first waits until every packet taken before its own has passed (been
// numbered or found to need no number), so an association's sequence
// numbers follow the order in which its packets arrived although several
// workers handle them at once. Passing never waits: a ticket may pass
// before earlier ones, and the turn moves on once all before it have.
//
// Every ticket handed out must pass exactly once (the queue's taker holds
// each in a TurnScope), or the turn stands still; waits for a turn that
// stands still end after a bound (see await).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/load_priority.h"
#include "platform/short_lock.h"

namespace corvan::service {

class Turnstile {
public:
    Turnstile() : passed_(64, false) {}
    Turnstile(const Turnstile&) = delete;
    Turnstile& operator=(const Turnstile&) = delete;

    // The next ticket; the caller hands tickets out in its own order (under
    // its lock).
    uint32_t issue() { return issued_++; }

    // Waits until every ticket before `ticket` has passed. The tickets before
    // it are held by workers in the middle of a packet, so the wait is short:
    // it spins, then yields the processor, which lets a holder that was
    // preempted run again. (Sleeping on the turn instead measured slower:
    // every pass then costs the waiter a wake-up.) A thread raised above
    // the normal ones (platform/load_priority.h) spins on for kRaisedSpin
    // and then sleeps on the turn: its yield would give the processor to
    // nobody below it, and the holder it waits for may be a normal thread
    // that needs that processor. Under load the holder is almost always
    // another raised worker finishing its run, a few tens of microseconds;
    // a sleep for it costs both sides a system call and the sleeper a
    // context switch per turn, which took four workers below two (50 µs:
    // -P 4 through CPU_NO=4 from 1,300 to 2,900 Mbit/s and 25 to 16 CPU
    // s/GB in bench/tunnel-iperf; 20 µs gained less, 100 µs no more). A turn
    // that stands still for kStall (setStall) while a worker waits has a
    // stalled holder (preempted on a busy machine): the wait gives up, and so
    // do the waits for that turn after it, so the packets go on, out of
    // order, rather than every worker waiting on one that does not run. True
    // when the turn came.
    bool await(uint32_t ticket) const {
        int64_t since = 0;
        for (unsigned spins = 0;; ++spins) {
            const uint32_t turn = turn_.load(std::memory_order_acquire);
            if (turn == ticket) return true;
            if (spins < 256) {
                relax(1);
                continue;
            }
            const uint64_t stuck = uint64_t{turn} | kStuckMark;
            if (stuck_.load(std::memory_order_relaxed) == stuck) return false;
            const int64_t t = now();
            if (since == 0) {
                since = t;
            } else if (t - since > stallNs_) {
                stuck_.store(stuck, std::memory_order_relaxed);
                return false;
            }
            if (platform::LoadPriority::raisedHere()) {
                if (t - since < kRaisedSpinNs) {
                    relax(16);
                    continue;
                }
                sleepWhile(turn, stallNs_ == INT64_MAX ? INT64_MAX : stallNs_ - (t - since));
            } else
                std::this_thread::yield();
        }
    }

    // How many times waits have gone to sleep on the turn (for tests).
    uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

    // `ticket` has passed.
    void pass(uint32_t ticket) {
        std::lock_guard g(mutex_);
        uint32_t turn = turn_.load(std::memory_order_relaxed);
        while (ticket - turn >= passed_.size()) grow(turn);
        passed_[(head_ + (ticket - turn)) & (passed_.size() - 1)] = true;
        while (passed_[head_]) {
            passed_[head_] = false;
            head_ = (head_ + 1) & (passed_.size() - 1);
            ++turn;
        }
        // Sequentially consistent with the sleeper's count and check, so
        // that either the sleeper sees the new turn or this sees the sleeper.
        turn_.store(turn, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0)
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&turn_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // The ticket whose turn it is.
    uint32_t turn() const {
        return turn_.load(std::memory_order_acquire);
    }

    // How long the turn may stand still under a waiting worker before waits
    // for it stop; zero: never (strict order, for tests of the order itself).
    // A preempted holder is off its processor for a scheduler slice, a few
    // milliseconds on a machine with more busy threads than processors. A
    // wait that gives up sends its packet ahead of the holder's, and TCP
    // through the tunnel sees its segments reordered and retransmits for
    // it: with 200 µs ten times as often as with 2 ms, and with 2 ms (and
    // workers that hold a run of turns) a thousand segments in six seconds
    // of four streams at CPU_NO=4, where 10 ms gave none.
    static constexpr std::chrono::microseconds kStall{10000};
    // How long a raised waiter spins before it sleeps on the turn.
    static constexpr std::chrono::microseconds kRaisedSpin{50};
    void setStall(std::chrono::microseconds stall) {
        stallNs_ = stall.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(stall).count()
                                     : INT64_MAX;
    }

private:
    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static constexpr uint64_t kStuckMark = uint64_t{1} << 32;
    // A spinning wait's pause: tells the processor this is a spin loop.
    static void relax(int times) {
        for (int i = 0; i < times; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    static constexpr int64_t kRaisedSpinNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kRaisedSpin).count();

    // Sleeps while the turn is still `seen`, at most `ns` (INT64_MAX: no bound).
    void sleepWhile(uint32_t seen, int64_t ns) const {
        static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (turn_.load(std::memory_order_seq_cst) == seen) {
            sleeps_.fetch_add(1, std::memory_order_relaxed);
            timespec bound{};
            if (ns != INT64_MAX) {
                ns = ns > 0 ? ns : 1;
                bound.tv_sec = static_cast<time_t>(ns / 1000000000);
                bound.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&turn_)),
                      FUTEX_WAIT_PRIVATE, seen, ns == INT64_MAX ? nullptr : &bound, nullptr, 0);
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

    void grow(uint32_t) {
        std::vector<bool> bigger(passed_.size() * 2, false);
        for (size_t i = 0; i < passed_.size(); ++i) bigger[i] = passed_[(head_ + i) & (passed_.size() - 1)];
        passed_ = std::move(bigger);
        head_ = 0;
    }

    uint32_t issued_ = 0;  // the issuer's, under its lock
    platform::ShortLock mutex_;
    std::vector<bool> passed_;  // a power of two; slot head_ is the turn's ticket
    size_t head_ = 0;
    std::atomic<uint32_t> turn_{0};
    mutable std::atomic<uint32_t> sleepers_{0};  // waits asleep on turn_
    mutable std::atomic<uint64_t> sleeps_{0};
    int64_t stallNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(kStall).count();
    // The turn a wait found stalled, with kStuckMark; 0 for none.
    mutable std::atomic<uint64_t> stuck_{0};
};

// The ticket of the packet this thread handles, if it holds one: the packet
// path's numbering waits for it (AwaitTurn) and passes it (PassTurn). Both
// do nothing on a thread without a ticket (a packet that did not come off
// the queue).
class TurnScope {
public:
    // `passed`: the ticket passed already (the packet's numbered step was
    // done ahead of its dispatch); the packet path's turn calls do nothing.
    TurnScope(Turnstile& turnstile, uint32_t ticket, bool passed = false);
    // Passes the ticket if it has not passed yet.
    ~TurnScope();
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;

    // True when the turn came (or there is no ticket); false when the wait
    // gave up on a stalled turn.
    static bool awaitTurn();
    static void passTurn();

private:
    Turnstile& turnstile_;
    const uint32_t ticket_;
    bool passed_ = false;
    TurnScope* previous_;
};

}  // namespace corvan::service
