#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/input_hooks.h"
#include "platform/kernel_random.h"
#include "platform/periodic_timer.h"
#include "platform/event.h"
#include "platform/system_state.h"
#include "testsupport/private_instance.h"

using namespace corvan::platform;

TEST(KernelRandom, FillsEveryByteOfLargeAndSmallRequests) {
    for (std::size_t n : {std::size_t{1}, std::size_t{20}, std::size_t{4096}, std::size_t{70000}}) {
        // Two draws that agree everywhere would mean bytes were left unfilled.
        std::vector<uint8_t> a(n, 0);
        std::vector<uint8_t> b(n, 0);
        ASSERT_TRUE(kernelRandom(a.data(), n));
        ASSERT_TRUE(kernelRandom(b.data(), n));
        if (n >= 20) {
            EXPECT_NE(a, b) << n;
            std::size_t same = 0;
            for (std::size_t i = 0; i < n; ++i) same += a[i] == b[i];
            EXPECT_LT(same, n / 64 + 4) << n;  // about n/256 by chance
        }
    }
    EXPECT_TRUE(kernelRandom(nullptr, 0));
}

TEST(SystemState, SamplesStayInsideTheirSizeAndCarryLiveCounters) {
    std::vector<uint8_t> process(kProcessStateSize + 8, 0xEE);
    sampleProcessState(process.data());
    for (std::size_t i = kProcessStateSize; i < process.size(); ++i) ASSERT_EQ(process[i], 0xEE);
    uint32_t pid = 0;
    std::memcpy(&pid, process.data(), 4);
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));

    SystemInfoSampler sampler;
    std::vector<uint8_t> system(kSystemInfoSize + 8, 0xEE);
    ASSERT_EQ(sampler.sample(system.data()), SystemInfoStatus::Ok);
    for (std::size_t i = kSystemInfoSize; i < system.size(); ++i) ASSERT_EQ(system[i], 0xEE);
    uint64_t idle = 0;  // /proc/stat's total idle time, the fourth column
    std::memcpy(&idle, system.data() + 24, 8);
    EXPECT_GT(idle, 0u);
    uint64_t btime = 0;  // boot time, seconds since the epoch
    std::memcpy(&btime, system.data() + 88, 8);
    EXPECT_GT(btime, 1000000000u);
    // The file is read again, not cached.
    ASSERT_EQ(sampler.sample(system.data()), SystemInfoStatus::Ok);
}

TEST(SystemState, TickCountFollowsTheMonotonicClock) {
    const uint32_t a = tickCount();
    const uint32_t b = tickCount();
    EXPECT_LE(static_cast<uint32_t>(b - a), 1000u);
}

TEST(InputHooks, NothingInstallsWithoutADisplay) {
    for (const char* display : {static_cast<const char*>(nullptr), ":9999", "not a display"}) {
        corvan::testing::ScopedEnv env("DISPLAY", display);
        for (InputHookKind kind : {InputHookKind::Mouse, InputHookKind::Keyboard}) {
            EXPECT_FALSE(acquireInputHook(kind)) << (display ? display : "(unset)");
            EXPECT_FALSE(inputHookInstalled(kind));
            EXPECT_FALSE(releaseInputHook(kind));
            InputEventWords words{};
            EXPECT_FALSE(latestInputEvent(kind, words));
        }
    }
}

TEST(AutoResetEvent, SetsCoalesceAndOneWaitConsumesThem) {
    AutoResetEvent e;
    EXPECT_FALSE(e.waitFor(std::chrono::milliseconds(0)));
    e.set();
    e.set();
    EXPECT_TRUE(e.waitFor(std::chrono::milliseconds(0)));
    EXPECT_FALSE(e.waitFor(std::chrono::milliseconds(0)));
    e.set();
    e.reset();
    EXPECT_FALSE(e.waitFor(std::chrono::milliseconds(0)));
    std::thread setter([&e] { e.set(); });
    e.wait();
    setter.join();
}

TEST(PeriodicTimer, RunsTheCallbackUntilStopped) {
    PeriodicTimer timer;
    EXPECT_FALSE(timer.start(std::chrono::milliseconds(0), [](std::stop_token) {}));
    EXPECT_FALSE(timer.start(std::chrono::milliseconds(-5), [](std::stop_token) {}));
    EXPECT_FALSE(timer.running());

    std::atomic<int> ticks{0};
    AutoResetEvent third;
    ASSERT_TRUE(timer.start(std::chrono::milliseconds(1), [&](std::stop_token) {
        if (++ticks == 3) third.set();
    }));
    EXPECT_FALSE(timer.start(std::chrono::milliseconds(1), [](std::stop_token) {}));  // already running
    ASSERT_TRUE(third.waitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(timer.stop());
    EXPECT_FALSE(timer.running());
    const int after = ticks.load();
    EXPECT_GE(after, 3);
    EXPECT_TRUE(timer.stop());
    EXPECT_EQ(ticks.load(), after);  // the thread is gone: no more callbacks
}

// A callback sleeping for an hour must not hold up stop: the sleep gives way.
TEST(PeriodicTimer, StopCutsACallbackSleepShort) {
    PeriodicTimer timer;
    AutoResetEvent sleeping;
    std::atomic<int> cutShort{0};
    ASSERT_TRUE(timer.start(std::chrono::milliseconds(1), [&](std::stop_token token) {
        sleeping.set();
        if (!PeriodicTimer::sleepFor(token, std::chrono::hours(1))) ++cutShort;
    }));
    ASSERT_TRUE(sleeping.waitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(timer.stop());
    EXPECT_EQ(cutShort.load(), 1);
}
