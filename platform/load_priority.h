// Raises a packet thread above the machine's normal threads while it carries
// a sustained load, and lets it back down when the load is gone.
//
// The packet threads (the kit's pumps and the engine's workers) hand packets
// to each other and keep one association's packets in order, so one of them
// that loses its processor to an unrelated thread holds up the others until
// it runs again: a scheduler slice, milliseconds.
// Under load they therefore run in the lowest real-time band (round robin,
// priority 1), where normal threads no longer preempt them, as the kernel's
// own packet processing is not preempted by processes.
//
// A thread marks each stretch of work it does after a wake-up with a Period.
// - A period at least kBusy long raises the thread, and so do short periods
//   that add up to kBusy within kWindow: a stream of small packets comes in
//   many small bursts, each a short period, and a thread that serves them
//   holds the packets' order for the others as much as one serving a long
//   stretch does.
// - It goes back to normal at the end of the first short period that comes
//   kCalm or more after its last long one, or, when no period comes, when it
//   is idle kCalm after its last long one: before it blocks for work it asks
//   idle(), which lowers it once the calm has passed and otherwise tells how
//   long it may block before asking again. An idle or lightly loaded thread
//   stays normal: waking a real-time thread costs more, and a single packet
//   gains nothing from it.
// - A raised thread that waits for a normal one must sleep, not yield: a
//   yield gives the processor to nobody below the real-time band, so the
//   normal thread it waits for may never run on that processor.
//   raisedHere() tells waits on this thread which kind of wait to use.
// - With raiseForBulkOnly, only a load that bulk frames are part of raises
//   (a frame longer than small packets are: noteBulk, by whoever queues the
//   frames, within kCalm). Small packets alone (voice, games, name lookups,
//   a flood of them) leave the threads normal, and a raised thread goes back
//   kCalm after its last busy stretch with bulk. A raised thread is not
//   preempted by normal ones, and neither does it give way to them: the
//   receiving application of a stream of small packets often runs on the
//   same machine, and a raised thread that wakes on its processor holds it
//   off for as long as the thread runs, where a normal thread would have
//   been placed on an idle processor. Bulk gains from the raise (one stream
//   of large segments keeps its order through threads that are not
//   preempted); a stream of small packets served by the thread that reads
//   it (the engine's serving on the draining thread) lost more at its
//   receiving socket raised than normal (64-byte datagrams at 50,000 a
//   second through bench/tunnel-iperf's gateway, six alternated runs:
//   median 0.16% lost raised, 0.04% normal).
// - At most one thread fewer than the processors this process may run on is
//   raised at a time (limit), so however hard a flood drives the engine,
//   normal threads keep a processor of their own; the kernel's real-time
//   throttling stays beneath as a last bound. A thread that finds the limit
//   reached stays normal and tries again at its next long period.
// Changes are system calls, made only when the state changes. Nothing is
// raised unless the process allowed it (allow), and a raise the system
// refuses (no CAP_SYS_NICE, an RLIMIT_RTPRIO of 0) leaves that thread normal
// for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace corvan::platform {

class LoadPriority {
public:
    static constexpr std::chrono::microseconds kBusy{200};
    static constexpr std::chrono::milliseconds kCalm{20};
    static constexpr std::chrono::milliseconds kWindow{2};

    LoadPriority() = default;
    // A thread that ends raised goes back to normal first.
    ~LoadPriority();
    LoadPriority(const LoadPriority&) = delete;
    LoadPriority& operator=(const LoadPriority&) = delete;

    // Whether packet threads of this process raise themselves under load;
    // off until the process turns it on.
    static void allow(bool on) { allowed_.store(on, std::memory_order_relaxed); }
    static bool allowed() { return allowed_.load(std::memory_order_relaxed); }
    // Whether only a load with bulk frames raises; off until the process
    // turns it on.
    static void raiseForBulkOnly(bool on) { bulkOnly_.store(on, std::memory_order_relaxed); }
    static bool bulkOnly() { return bulkOnly_.load(std::memory_order_relaxed); }
    // A bulk frame was seen (by any thread of the process) at `at`.
    static void noteBulk(int64_t at = now()) { lastBulk_.store(at, std::memory_order_relaxed); }
    // Whether the system lets this process raise a thread, tried on a thread
    // of its own; false with the reason when it does not.
    static bool probe(std::string& why);
    // How many threads of the process may be raised at once: one fewer than
    // the processors it could run on when it first asked. For tests:
    // setLimit; a negative value goes back to the processors' count.
    static int limit();
    static void setLimit(int n) { limit_.store(n, std::memory_order_relaxed); }
    // The threads raised now.
    static int raisedNow() { return raisedCount_.load(std::memory_order_relaxed); }

    // One stretch of work on the owner's thread.
    class Period {
    public:
        explicit Period(LoadPriority& owner) : owner_(owner), start_(now()) {}
        ~Period() { owner_.ended(start_, now()); }
        Period(const Period&) = delete;
        Period& operator=(const Period&) = delete;

        // Between the steps of a stretch that may not end while the load
        // lasts (a worker that serves a queue that never empties): once the
        // stretch so far is long, it counts as a period of its own and the
        // next one starts, so the thread is raised and stays raised while
        // it works, not only at the end.
        void lap() {
            const int64_t t = now();
            if (t - start_ < kBusyNs) return;
            owner_.ended(start_, t);
            start_ = t;
        }

    private:
        LoadPriority& owner_;
        int64_t start_;
    };

    // For tests: a period from `start` to `end` (steady clock, nanoseconds).
    void ended(int64_t start, int64_t end);

    // Before the owner's thread blocks for work: lowers it when its calm has
    // passed; returns how long it may block before it asks again
    // (nanoseconds::max(): as long as it likes). `at`: for tests.
    std::chrono::nanoseconds idle() { return idle(now()); }
    std::chrono::nanoseconds idle(int64_t at);
    // Whether the calling thread is raised now.
    static bool raisedHere() { return raisedHere_; }
    bool raised() const { return raised_; }
    // The raise was refused; the thread stays normal.
    bool refused() const { return refused_; }

    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    static constexpr int64_t kBusyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kBusy).count();
    void raise();
    void lower();

    static inline std::atomic<bool> allowed_{false};
    static inline std::atomic<bool> bulkOnly_{false};
    static inline std::atomic<int64_t> lastBulk_{std::numeric_limits<int64_t>::min() / 2};
    static inline std::atomic<int> limit_{-1};
    static inline std::atomic<int> raisedCount_{0};
    static inline thread_local bool raisedHere_ = false;
    bool raised_ = false;
    bool refused_ = false;
    int64_t lastBusy_ = 0;
    // Short periods since the window began; it begins at the first period
    // after the last busy one (or after it ended).
    int64_t windowStart_ = 0;
    int64_t windowBusy_ = 0;
};

}  // namespace corvan::platform
