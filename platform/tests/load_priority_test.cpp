#include "platform/load_priority.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace corvan::platform {
namespace {

using namespace std::chrono;

constexpr int64_t ns(auto d) { return duration_cast<nanoseconds>(d).count(); }

// This thread's scheduling class, the reset-on-fork flag included.
int policyNow() { return sched_getscheduler(0); }

// Turns raising on for one test and off again.
struct Allowed {
    explicit Allowed(bool on) { LoadPriority::allow(on); }
    ~Allowed() { LoadPriority::allow(false); }
};

// One thread's periods, from a fixed start, against the state they leave.
struct Step {
    const char* what;
    microseconds begin, length;  // from the start
    bool raised;                 // where the system allows raising
};

TEST(LoadPriority, FollowsTheLoadWithACalmBeforeGoingBack) {
    std::string why;
    const bool permitted = LoadPriority::probe(why);
    if (!permitted) std::printf("raising is refused here (%s): only the refusal is checked\n", why.c_str());
    Allowed allowed(true);
    const Step steps[] = {
        {"short periods leave a normal thread normal", 0us, 50us, false},
        {"a long period raises", 1000us, 500us, true},
        {"a short period soon after keeps it raised", 2000us, 10us, true},
        {"still within the calm of the long one", 1500us + LoadPriority::kCalm - 100us, 10us, true},
        {"a short period after the calm lowers", 1500us + LoadPriority::kCalm, 10us, false},
        {"a long period raises again", 60000us, 300us, true},
        {"a long period while raised keeps it raised", 61000us, 200us, true},
        {"its calm counts from the latest long period", 61200us + LoadPriority::kCalm - 2us, 1us, true},
        {"and ends after it", 61200us + LoadPriority::kCalm + 5us, 1us, false},
    };
    std::thread([&] {
        LoadPriority priority;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            priority.ended(ns(s.begin), ns(s.begin + s.length));
            const bool raised = permitted && s.raised;
            EXPECT_EQ(priority.raised(), raised);
            EXPECT_EQ(priority.refused(), !permitted && s.begin >= 1000us);
            EXPECT_EQ(policyNow(), raised ? (SCHED_RR | SCHED_RESET_ON_FORK) : SCHED_OTHER);
            if (raised) {
                sched_param p{};
                ASSERT_EQ(sched_getparam(0, &p), 0);
                EXPECT_EQ(p.sched_priority, 1);
            }
        }
    }).join();
}

// Many short periods, as a thread serving a stream of small packets has
// them: those that add up to kBusy within kWindow raise the thread and keep
// it raised while they go on; the same periods spread thinner leave it
// normal, and once they stop it goes back after its calm.
TEST(LoadPriority, ShortPeriodsThatAddUpRaiseAsALongOneDoes) {
    std::string why;
    const bool permitted = LoadPriority::probe(why);
    if (!permitted) std::printf("raising is refused here (%s): only the states are checked\n", why.c_str());
    Allowed allowed(true);
    struct Stream {
        const char* what;
        microseconds every, length;  // a period of `length` every `every`
        int periods;
        bool raised;  // after the last period
    };
    const Stream streams[] = {
        {"6% busy in 60 us periods stays normal", 1000us, 60us, 100, false},
        {"15% busy in 60 us periods is raised", 400us, 60us, 100, true},
        {"15% busy in 30 us periods is raised", 200us, 30us, 200, true},
        {"5% busy in 10 us periods stays normal", 200us, 10us, 200, false},
    };
    for (const Stream& stream : streams) {
        SCOPED_TRACE(stream.what);
        std::thread([&] {
            LoadPriority priority;
            microseconds at{0};
            bool everRaised = false, lowered = false;
            for (int i = 0; i < stream.periods; ++i, at += stream.every) {
                priority.ended(ns(at), ns(at + stream.length));
                // Once raised, never lowered while the periods go on.
                if (priority.raised()) everRaised = true;
                if (everRaised && !priority.raised()) lowered = true;
            }
            EXPECT_EQ(priority.raised(), permitted && stream.raised);
            EXPECT_FALSE(lowered);
            // The periods stop: a short one after the calm lowers it.
            priority.ended(ns(at + LoadPriority::kCalm), ns(at + LoadPriority::kCalm + 1us));
            EXPECT_FALSE(priority.raised());
        }).join();
    }
}

// Where only bulk raises: a busy thread stays normal while small packets
// alone keep it busy, is raised once bulk frames are part of its load, and
// goes back kCalm after its last busy stretch with bulk although small
// packets keep it busy.
TEST(LoadPriority, WhereOnlyBulkRaisesSmallPacketsAloneLeaveTheThreadNormal) {
    std::string why;
    const bool permitted = LoadPriority::probe(why);
    if (!permitted) std::printf("raising is refused here (%s): only the states are checked\n", why.c_str());
    Allowed allowed(true);
    struct BulkOnly {
        BulkOnly() { LoadPriority::raiseForBulkOnly(true); }
        ~BulkOnly() {
            LoadPriority::raiseForBulkOnly(false);
            LoadPriority::noteBulk(std::numeric_limits<int64_t>::min() / 2);
        }
    } bulkOnly;
    LoadPriority::noteBulk(std::numeric_limits<int64_t>::min() / 2);
    std::thread([&] {
        LoadPriority priority;
        microseconds at{0};
        // 50% busy with small packets for 100 ms.
        for (; at < 100ms; at += 100us) priority.ended(ns(at), ns(at + 50us));
        EXPECT_FALSE(priority.raised()) << "small packets alone";
        // Bulk comes for 10 ms.
        const microseconds bulkEnd = at + 10ms;
        for (; at < bulkEnd; at += 100us) {
            LoadPriority::noteBulk(ns(at));
            priority.ended(ns(at), ns(at + 50us));
        }
        EXPECT_EQ(priority.raised(), permitted) << "bulk in the load";
        // Small packets only again: raised through the calm, then normal.
        const microseconds last = at;
        for (; at < last + LoadPriority::kCalm - 1ms; at += 100us) priority.ended(ns(at), ns(at + 50us));
        EXPECT_EQ(priority.raised(), permitted) << "within the calm";
        for (; at < last + 2 * LoadPriority::kCalm; at += 100us) priority.ended(ns(at), ns(at + 50us));
        EXPECT_FALSE(priority.raised()) << "the calm after the bulk has passed";
        EXPECT_EQ(policyNow(), SCHED_OTHER);
    }).join();
}

// However many threads carry a load, one processor stays with the normal
// threads: a thread over the limit stays normal, and takes a place that
// another gave up at its next long period.
TEST(LoadPriority, NoMoreThreadsAreRaisedThanTheLimitAllows) {
    std::string why;
    if (!LoadPriority::probe(why)) GTEST_SKIP() << "raising is refused here: " << why;
    Allowed allowed(true);
    struct Limit {
        explicit Limit(int n) { LoadPriority::setLimit(n); }
        ~Limit() { LoadPriority::setLimit(-1); }
    };
    {
        Limit none(0);  // a machine of one processor
        std::thread([] {
            LoadPriority priority;
            priority.ended(0, ns(5ms));
            EXPECT_FALSE(priority.raised());
            EXPECT_FALSE(priority.refused());
            EXPECT_EQ(policyNow(), SCHED_OTHER);
        }).join();
    }
    Limit one(1);
    std::binary_semaphore firstRaised{0}, secondTried{0}, firstLowered{0};
    std::thread first([&] {
        LoadPriority priority;
        priority.ended(0, ns(1ms));
        EXPECT_TRUE(priority.raised());
        firstRaised.release();
        secondTried.acquire();
        priority.ended(ns(30ms), ns(30ms) + 1);  // short, after the calm
        EXPECT_FALSE(priority.raised());
        firstLowered.release();
    });
    std::thread second([&] {
        LoadPriority priority;
        firstRaised.acquire();
        priority.ended(0, ns(1ms));
        EXPECT_FALSE(priority.raised());
        EXPECT_FALSE(priority.refused());
        EXPECT_EQ(policyNow(), SCHED_OTHER);
        EXPECT_EQ(LoadPriority::raisedNow(), 1);
        secondTried.release();
        firstLowered.acquire();
        priority.ended(ns(2ms), ns(3ms));
        EXPECT_TRUE(priority.raised());
        EXPECT_EQ(policyNow(), SCHED_RR | SCHED_RESET_ON_FORK);
    });
    first.join();
    second.join();
    EXPECT_EQ(LoadPriority::raisedNow(), 0) << "threads that end raised give their places back";
}

TEST(LoadPriority, NothingIsRaisedUnlessAllowedAndARaisedThreadGoesBack) {
    std::string why;
    if (!LoadPriority::probe(why)) GTEST_SKIP() << "raising is refused here: " << why;
    std::thread([] {
        LoadPriority priority;
        {
            Allowed off(false);
            priority.ended(0, ns(10ms));
            EXPECT_FALSE(priority.raised());
            EXPECT_EQ(policyNow(), SCHED_OTHER);
        }
        {
            Allowed on(true);
            priority.ended(ns(20ms), ns(30ms));
            EXPECT_TRUE(priority.raised());
        }
        // Turned off while raised: the next period, even a long one, lowers.
        priority.ended(ns(31ms), ns(40ms));
        EXPECT_FALSE(priority.raised());
        EXPECT_EQ(policyNow(), SCHED_OTHER);
    }).join();
    // A thread that ends raised is let down by the owner's destructor first.
    std::thread([] {
        Allowed on(true);
        {
            LoadPriority priority;
            {
                LoadPriority::Period period(priority);
                std::this_thread::sleep_for(LoadPriority::kBusy + 100us);
            }
            EXPECT_TRUE(priority.raised());
            EXPECT_EQ(policyNow(), SCHED_RR | SCHED_RESET_ON_FORK);
        }
        EXPECT_EQ(policyNow(), SCHED_OTHER);
    }).join();
}

// A raised thread that runs out of work is let down when its calm has
// passed, though no period of work comes to do it: idle() tells it how long
// it may block, then lowers it.
TEST(LoadPriority, IdleLowersOnceTheCalmHasPassed) {
    std::string why;
    const bool permitted = LoadPriority::probe(why);
    Allowed on(true);
    std::thread([&] {
        LoadPriority priority;
        EXPECT_EQ(priority.idle(0), nanoseconds::max()) << "a normal thread blocks as long as it likes";
        priority.ended(ns(1ms), ns(2ms));
        if (!permitted) {
            EXPECT_EQ(priority.idle(ns(2ms)), nanoseconds::max());
            return;
        }
        ASSERT_TRUE(priority.raised());
        EXPECT_TRUE(LoadPriority::raisedHere());
        EXPECT_EQ(priority.idle(ns(5ms)), duration_cast<nanoseconds>(LoadPriority::kCalm) - 3ms);
        EXPECT_TRUE(priority.raised()) << "within the calm";
        EXPECT_EQ(priority.idle(ns(2ms + LoadPriority::kCalm)), nanoseconds::max());
        EXPECT_FALSE(priority.raised());
        EXPECT_FALSE(LoadPriority::raisedHere());
        EXPECT_EQ(policyNow(), SCHED_OTHER);
    }).join();
    if (!permitted) GTEST_SKIP() << "raising is refused here: " << why;

    // A worker that blocks with the bound idle() gives, and is never woken:
    // it is normal again once the calm has passed.
    std::mutex m;
    std::condition_variable cv;
    bool end = false;
    std::atomic<pid_t> tid{0};
    std::thread worker([&] {
        LoadPriority priority;
        {
            LoadPriority::Period period(priority);
            std::this_thread::sleep_for(LoadPriority::kBusy + 100us);
        }
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        std::unique_lock g(m);
        for (;;) {
            const auto bound = priority.idle();
            if (bound == nanoseconds::max())
                cv.wait(g, [&] { return end; });
            else
                cv.wait_for(g, bound, [&] { return end; });
            if (end) return;
        }
    });
    while (tid.load() == 0) std::this_thread::sleep_for(1ms);
    // Raised at first; no wake-up comes; a generous bound for a loaded machine.
    // The worker gives its place back just after its system call, so the
    // policy and the count are awaited together.
    int policy = sched_getscheduler(tid.load());
    for (int i = 0; i < 1000 && (policy != SCHED_OTHER || LoadPriority::raisedNow() != 0); ++i) {
        std::this_thread::sleep_for(10ms);
        policy = sched_getscheduler(tid.load());
    }
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_EQ(LoadPriority::raisedNow(), 0);
    {
        std::lock_guard g(m);
        end = true;
    }
    cv.notify_all();
    worker.join();
}

}  // namespace
}  // namespace corvan::platform
