#include "service/engine/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/load_priority.h"
#include "platform/sqlite_registry.h"
#include "test_support.h"

using namespace corvan;
using namespace corvan::service;
using namespace std::chrono_literals;
using service::test::TempFolder;

namespace {

EngineTimings fast() {
    EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

// Records the order in which the engine calls its parts.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& s) {
        std::lock_guard g(mutex);
        calls.push_back(s);
    }
    std::vector<std::string> take() {
        std::lock_guard g(mutex);
        return std::exchange(calls, {});
    }
};

EngineParts recordingParts(Recorder& r) {
    EngineParts p;
    p.initialise = [&](Engine&) { r.add("initialise"); };
    p.finalise = [&](Engine&) { r.add("finalise"); };
    p.restart8021x = [&](Engine&) { r.add("8021x"); };
    p.loadConfiguration = [&](Engine&, common::EngineConfig&) { r.add("config"); };
    p.localAddresses = [&](Engine&) {
        r.add("addresses");
        return std::vector<uint32_t>{inet_addr("192.0.2.7")};
    };
    p.loadPolicies = [&](Engine&) { r.add("policies"); };
    p.startWatchers = [&](Engine&) { r.add("watchers+"); };
    p.stopWatchers = [&](Engine&) { r.add("watchers-"); };
    p.startCapture = [&](Engine&) { r.add("capture+"); };
    p.stopCapture = [&](Engine&) { r.add("capture-"); };
    p.clear = [&](Engine& e) {
        // The teardown runs under every processor lock: none can be taken here.
        for (int i = 0; i < e.cpuNo(); ++i)
            if (e.processorLock(i).try_lock()) {
                e.processorLock(i).unlock();
                r.add("processor lock free!");
            }
        r.add("clear");
    };
    return p;
}

// Waits until cond() holds, up to ten seconds (sanitizer builds on a busy machine are slow).
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 2000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

}  // namespace

TEST(EngineSettings, CpuNoAndTcpMssFromTheRegistry) {
    struct Row {
        const char* value;  // null: missing
        int cpuNo;
        uint16_t mss;
    } rows[] = {
        {nullptr, 1, 0}, {"0", 1, 0},       {"1", 1, 0},    {"19", 19, 0},       {"20", 20, 20},
        {"32", 32, 32},  {"33", 1, 33},     {"1460", 1, 1460}, {"1461", 1, 0}, {"4294967295", 1, 0},
    };
    // Set with corvan-registry on a temporary database, read through SqliteRegistry.
    TempFolder dir;
    setenv("CORVAN_MACHINE_REGISTRY", (dir.path() / "m.db").c_str(), 1);
    setenv("CORVAN_USER_REGISTRY", (dir.path() / "u.db").c_str(), 1);
    const std::string tool = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                              "platform" / "corvan-registry")
                                 .string();
    for (const auto& r : rows) {
        for (const char* name : {kCpuNoValue, kTcpMssValue}) {
            std::string cmd = r.value ? tool + " set HKLM '" + kServiceKey + "' " + name + " dword " + r.value
                                      : tool + " delete HKLM '" + kServiceKey + "' " + name;
            int rc = std::system(cmd.c_str());
            ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << cmd;
        }
        std::string error;
        auto reg = platform::SqliteRegistry::openDefault(error);
        ASSERT_TRUE(reg) << error;
        EXPECT_EQ(ReadCpuNo(*reg), r.cpuNo) << (r.value ? r.value : "missing");
        EXPECT_EQ(ReadTcpMssSetting(*reg), r.mss) << (r.value ? r.value : "missing");
    }
    unsetenv("CORVAN_MACHINE_REGISTRY");
    unsetenv("CORVAN_USER_REGISTRY");
}

TEST(EngineLifecycle, StartAndStopInOrder) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 4);
    Recorder rec;
    Engine engine(reg, dir.path(), recordingParts(rec), fast());
    EXPECT_FALSE(engine.stopped());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    EXPECT_TRUE(engine.started());
    EXPECT_EQ(engine.cpuNo(), 4);
    EXPECT_TRUE(eventually([&] { return engine.liveWorkers() == 4; }));
    EXPECT_EQ(engine.localAddresses()[0], inet_addr("192.0.2.7"));
    EXPECT_EQ(engine.localAddresses()[1], 0u);
    EXPECT_EQ(engine.endpointPort(), htons(999));
    EXPECT_EQ(engine.poolNetwork(), inet_addr("10.252.0.0"));
    EXPECT_EQ(engine.poolNext(), inet_addr("10.252.0.1"));
    EXPECT_EQ(engine.poolMask(), inet_addr("255.252.0.0"));
    ASSERT_TRUE(engine.stop(10s));
    EXPECT_TRUE(engine.stopped());
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.liveWorkers(), 0);
    EXPECT_TRUE(engine.failure().empty());
    std::vector<std::string> expected{"initialise", "8021x",    "config",   "addresses", "policies",
                                      "watchers+",  "capture+", "capture-", "watchers-", "clear",
                                      "finalise"};
    EXPECT_EQ(rec.take(), expected);
}

TEST(EngineLifecycle, TicksReadTcpMssAndDumpStatistics) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    Engine engine(reg, dir.path(), {}, fast());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    EXPECT_EQ(engine.tcpMss(), 0);
    reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kTcpMssValue, 1400);
    EXPECT_TRUE(eventually([&] { return engine.tcpMss() == htons(1400); }));
    reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kTcpMssValue, 1461);
    EXPECT_TRUE(eventually([&] { return engine.tcpMss() == 0; }));
    EXPECT_TRUE(eventually([&] { return engine.statistics().blocks() >= 2; }));
    EXPECT_TRUE(engine.stop(10s));
}

TEST(EngineLifecycle, RestartKeepsTheClientsPortUntilCleared) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    Recorder rec;
    EngineParts parts = recordingParts(rec);
    parts.loadConfiguration = [](Engine&, common::EngineConfig& c) { c.setPort(1234); };
    Engine engine(reg, dir.path(), parts, fast());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    EXPECT_EQ(engine.port(), 1234);
    engine.setClientPort(4500);
    uint64_t gen = engine.generation();
    rec.take();
    engine.requestRestart();
    ASSERT_TRUE(engine.waitRunning(10s, gen));
    EXPECT_EQ(engine.port(), 4500);
    EXPECT_EQ(engine.endpointPort(), htons(4500));
    EXPECT_FALSE(engine.restartPending());
    // A restart tears down and builds again, without the thread's own set-up.
    std::vector<std::string> expected{"capture-", "watchers-", "clear",    "addresses",
                                      "policies", "watchers+", "capture+"};
    EXPECT_EQ(rec.take(), expected);
    // A token attach or detach clears the flag: the configured port returns.
    engine.clearPortFromClient();
    gen = engine.generation();
    engine.requestRestart();
    ASSERT_TRUE(engine.waitRunning(10s, gen));
    EXPECT_EQ(engine.port(), 1234);
    EXPECT_TRUE(engine.stop(10s));
}

// A request made while a build runs (an address change seen during the
// start, a second policy transfer right behind the first) is met by a build
// of its own, never taken as met by the build already under way.
TEST(EngineLifecycle, ARestartAskedForDuringABuildGetsABuildOfItsOwn) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    Recorder rec;
    std::atomic<bool> askDuringBuild{false};
    EngineParts parts = recordingParts(rec);
    parts.startWatchers = [&](Engine& e) {
        rec.add("watchers+");
        if (askDuringBuild.exchange(false)) e.requestRestart();
    };
    Engine engine(reg, dir.path(), parts, fast());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    const uint64_t gen = engine.generation();
    askDuringBuild = true;
    engine.requestRestart();
    ASSERT_TRUE(engine.waitRunning(10s, gen));
    // The build that took the first request came up with the second still owed.
    ASSERT_TRUE(engine.waitRunning(10s, gen + 1)) << "the request made during the build was lost";
    ASSERT_TRUE(eventually([&] { return !engine.restartPending(); }));
    EXPECT_TRUE(engine.stop(10s));
}

TEST(EngineLifecycle, RestartWhileNotReadyWaitsForTheFlag) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    Recorder rec;
    Engine engine(reg, dir.path(), recordingParts(rec), fast());
    // A console (a foreground run on a terminal) sees a dot per poll of the held start.
    const auto consoleFile = dir.path() / "console.txt";
    std::FILE* console = std::fopen(consoleFile.c_str(), "w");
    ASSERT_NE(console, nullptr);
    engine.setConsole(console);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    EXPECT_EQ(service::test::readFile(consoleFile).find('.'), std::string::npos) << "dots without a held start";
    engine.setReady(false);
    uint64_t gen = engine.generation();
    rec.take();
    engine.requestRestart();
    // The new engine is built, then holds before workers and capture.
    ASSERT_TRUE(eventually([&] { return engine.started() && !engine.running(); }));
    ASSERT_TRUE(eventually([&] { return service::test::readFile(consoleFile).find("...") != std::string::npos; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(engine.running());
    EXPECT_EQ(engine.generation(), gen);
    EXPECT_EQ(engine.liveWorkers(), 0);
    auto calls = rec.take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "capture+"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "policies"), 1);
    engine.setReady(true);
    ASSERT_TRUE(engine.waitRunning(10s, gen));
    EXPECT_EQ(rec.take(), std::vector<std::string>{"capture+"});
    EXPECT_TRUE(engine.stop(10s));
    std::fclose(console);
}

// Start, restart and stop over and over while workers take packets: every
// worker ends each time (all are woken at once), nothing hangs.
TEST(EngineLifecycle, StartRestartStopLoops) {
    for (int workers : {1, 4}) {
        TempFolder dir;
        platform::MemoryRegistry reg;
        reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, static_cast<uint32_t>(workers));
        for (int round = 0; round < 3; ++round) {
            std::atomic<int> handled{0};
            std::atomic<int> clears{0};
            EngineParts parts;
            parts.work = [&](Engine& e, int w) {
                EXPECT_LT(w, e.cpuNo());
                ++handled;
            };
            parts.clear = [&](Engine&) { ++clears; };
            Engine engine(reg, dir.path(), parts, fast());
            ASSERT_TRUE(engine.start());
            ASSERT_TRUE(engine.waitRunning(10s));
            for (int restart = 0; restart < 3; ++restart) {
                uint64_t gen = engine.generation();
                for (int i = 0; i < 50; ++i) engine.signalWorker();
                ASSERT_TRUE(eventually([&] { return engine.liveWorkers() == workers; }));
                engine.requestRestart();
                ASSERT_TRUE(engine.waitRunning(10s, gen)) << "workers " << workers << " restart " << restart;
            }
            ASSERT_TRUE(engine.stop(10s));
            EXPECT_EQ(engine.liveWorkers(), 0);
            EXPECT_EQ(clears.load(), 4);
            EXPECT_GT(handled.load(), 0);
        }
    }
}

TEST(EngineLifecycle, ZerrFromAStartPartEndsTheEngineInOrder) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    Recorder rec;
    EngineParts parts = recordingParts(rec);
    parts.loadPolicies = [&](Engine&) {
        rec.add("policies");
        throw std::runtime_error("Z_ERR Failed to Create Event for Thread_Event");
    };
    Engine engine(reg, dir.path(), parts, fast());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitStopped(2s));
    EXPECT_TRUE(engine.stopped());
    EXPECT_EQ(engine.failure(), "Z_ERR Failed to Create Event for Thread_Event");
    std::vector<std::string> expected{"initialise", "8021x",     "config", "addresses", "policies",
                                      "capture-",   "watchers-", "clear",  "finalise"};
    EXPECT_EQ(rec.take(), expected);
    EXPECT_TRUE(engine.stop(1s));
}

// A stop during a start lets the start finish first; one that takes longer
// than the limit is reported.
TEST(EngineLifecycle, StopDuringAStart) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    std::mutex m;
    std::condition_variable cv;
    bool inStart = false, release = false;
    Recorder rec;
    EngineParts parts = recordingParts(rec);
    parts.loadPolicies = [&](Engine&) {
        std::unique_lock g(m);
        inStart = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
        rec.add("policies");
    };
    Engine engine(reg, dir.path(), parts, fast());
    ASSERT_TRUE(engine.start());
    {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, 2s, [&] { return inStart; }));
    }
    EXPECT_FALSE(engine.stop(50ms));  // still starting: the limit passes
    {
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(engine.waitStopped(2s));
    EXPECT_EQ(engine.generation(), 0u);  // never captured
    auto calls = rec.take();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "capture+"), 0);
    EXPECT_EQ(calls.back(), "finalise");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear"), 1);
}

TEST(EngineLifecycle, TwoEnginesInOneProcess) {
    TempFolder a, b;
    platform::MemoryRegistry regA, regB;
    regA.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 2);
    regB.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 3);
    Engine one(regA, a.path(), {}, fast());
    Engine two(regB, b.path(), {}, fast());
    ASSERT_TRUE(one.start());
    ASSERT_TRUE(two.start());
    ASSERT_TRUE(one.waitRunning(2s));
    ASSERT_TRUE(two.waitRunning(2s));
    EXPECT_TRUE(eventually([&] { return one.liveWorkers() == 2 && two.liveWorkers() == 3; }));
    one.setClientPort(7000);
    one.policyNumberCounter()++;
    EXPECT_EQ(two.policyNumberCounter().load(), 0u);
    uint64_t gen = one.generation();
    one.requestRestart();
    ASSERT_TRUE(one.waitRunning(2s, gen));
    EXPECT_EQ(one.port(), 7000);
    EXPECT_EQ(two.port(), 999);
    EXPECT_EQ(two.generation(), 1u);
    EXPECT_TRUE(one.stop(2s));
    EXPECT_TRUE(two.running());
    EXPECT_TRUE(two.stop(2s));
}

// With the switch file saying YES the engine writes its start banner, its
// addresses and restarts to GIPS_LOG0.txt.
TEST(EngineLifecycle, EngineLogThroughTheLogThread) {
    TempFolder dir;
    service::test::writeFile(dir.path() / ServiceLog::kSwitchFile, "YES\n");
    platform::MemoryRegistry reg;
    Recorder rec;
    Engine engine(reg, dir.path(), recordingParts(rec), fast());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    ASSERT_TRUE(eventually([&] { return engine.log().on(); }));
    uint64_t gen = engine.generation();
    engine.requestRestart();
    ASSERT_TRUE(engine.waitRunning(10s, gen));
    ASSERT_TRUE(engine.stop(10s));
    // What the restart logs follows its restart line (the first start may
    // have run before the log thread read the switch file).
    std::string all = service::test::readFile(dir.path() / "GIPS_LOG0.txt");
    auto restart = all.find(" GIPS_Restart = 1\n");
    ASSERT_NE(restart, std::string::npos) << all;
    std::string log = all.substr(restart);
    for (const char* text : {" GIPS_Restart = 1\n", " GIPS_UDP PORT : 999\n", " GIPS VIRIP:10.252.0.0\n",
                             " GIPS VIRIPNetMask:255.252.0.0\n", "  CPU No = 1\n",
                             " STARTING GIPS version 4.7.2.3473 ", " IP 0 = 192.0.2.7 \n"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

// The worker event is auto-reset: signals given while no worker could take
// them wake one worker, which serves the queue in rounds until it is empty;
// nothing runs once the queue is empty.
TEST(EngineWorkers, ManySignalsWakeAWorkerThatDrainsTheQueue) {
    for (int workers : {1, 2, 4}) {
        TempFolder dir;
        platform::MemoryRegistry reg;
        reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, static_cast<uint32_t>(workers));
        constexpr int kPackets = 10000;
        constexpr int kBatch = 16;
        std::atomic<int> queued{0};
        std::atomic<int> handled{0};
        EngineParts parts;
        parts.work = [&](Engine&, int) {
            for (int n = 0; n < kBatch; ++n) {
                int q = queued.load();
                while (q > 0 && !queued.compare_exchange_weak(q, q - 1)) {
                }
                if (q <= 0) return;
                handled.fetch_add(1);
            }
        };
        parts.workWaiting = [&](Engine&) { return queued.load() > 0; };
        Engine engine(reg, dir.path(), parts, fast());
        ASSERT_TRUE(engine.start());
        ASSERT_TRUE(engine.waitRunning(10s));
        ASSERT_TRUE(eventually([&] { return engine.liveWorkers() == workers; }));
        const uint64_t wakeUps0 = engine.workerWakeUps(), rounds0 = engine.workerRounds();
        {
            // Every worker is held at its processor lock while the packets
            // are queued and signalled one by one.
            auto locks = engine.lockAllProcessors();
            for (int i = 0; i < kPackets; ++i) {
                queued.fetch_add(1);
                engine.signalWorker();
            }
        }
        ASSERT_TRUE(eventually([&] { return handled.load() == kPackets; })) << "workers " << workers;
        // Settled: a wake-up taken while the queue was drained finds it empty.
        std::this_thread::sleep_for(20ms);
        const uint64_t wakeUps = engine.workerWakeUps() - wakeUps0;
        const uint64_t rounds = engine.workerRounds() - rounds0;
        EXPECT_LE(wakeUps, static_cast<uint64_t>(workers) + 1) << "workers " << workers;
        EXPECT_LE(rounds, static_cast<uint64_t>(kPackets / kBatch + 2 * workers + 1)) << "workers " << workers;
        // Nothing runs after the load.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(engine.workerRounds() - rounds0, rounds) << "workers " << workers;
        EXPECT_EQ(queued.load(), 0);
        ASSERT_TRUE(engine.stop(10s));
    }
}

// The thread that queued packets serves a round of them itself under a free
// processor lock, with no worker woken; it serves nothing when every lock is
// held, from inside a round (a packet queued again by the path), or when the
// engine is not running.
TEST(EngineWorkers, TheQueuingThreadServesUnderAFreeProcessorLock) {
    TempFolder dir;
    platform::MemoryRegistry reg;
    reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 2);
    std::atomic<int> queued{0};
    std::atomic<int> handled{0};
    std::atomic<int> nestedServed{-1};
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onCaller{false};
    EngineParts parts;
    parts.work = [&](Engine& e, int) {
        onCaller.store(std::this_thread::get_id() == caller);
        nestedServed.store(e.serveHere() ? 1 : 0);
        handled.fetch_add(queued.exchange(0));
    };
    parts.workWaiting = [&](Engine&) { return queued.load() > 0; };
    Engine engine(reg, dir.path(), parts, fast());
    EXPECT_FALSE(engine.serveHere()) << "served before the engine runs";
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    ASSERT_TRUE(eventually([&] { return engine.liveWorkers() == 2; }));
    const uint64_t wakeUps0 = engine.workerWakeUps();

    queued.store(5);
    ASSERT_TRUE(engine.serveHere());
    EXPECT_EQ(handled.load(), 5);
    EXPECT_TRUE(onCaller.load());
    EXPECT_EQ(nestedServed.load(), 0) << "a round served again from inside itself";
    EXPECT_EQ(engine.hereRounds(), 1u);
    EXPECT_EQ(engine.workerWakeUps(), wakeUps0);

    {
        // Every processor lock is held (a policy change): nothing is served here.
        auto locks = engine.lockAllProcessors();
        queued.store(3);
        bool served = true;
        std::thread([&] { served = engine.serveHere(); }).join();
        EXPECT_FALSE(served);
        EXPECT_EQ(handled.load(), 5);
    }
    engine.signalWorker();
    EXPECT_TRUE(eventually([&] { return handled.load() == 8; }));
    ASSERT_TRUE(engine.stop(10s));
    queued.store(1);
    EXPECT_FALSE(engine.serveHere()) << "served after the stop";
}

// A worker that served a long stretch after a wake-up runs in the real-time
// band from then on, and is a normal thread again once it has been idle (or
// its wake-ups short) for the calm.
TEST(EngineWorkers, AWorkerUnderLoadRunsAboveNormalThreadsUntilTheLoadIsGone) {
    std::string why;
    if (!platform::LoadPriority::probe(why)) GTEST_SKIP() << "raising is refused here: " << why;
    struct Allowed {
        Allowed() { platform::LoadPriority::allow(true); }
        ~Allowed() { platform::LoadPriority::allow(false); }
    } allowed;
    TempFolder dir;
    platform::MemoryRegistry reg;
    reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 1);
    std::atomic<int> queued{0};
    std::atomic<bool> busy{false};
    std::atomic<int> seen{-1};
    EngineParts parts;
    // Each round serves one packet.
    parts.work = [&](Engine&, int) {
        if (queued.load() == 0) return;
        seen.store(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
        if (busy.load()) std::this_thread::sleep_for(platform::LoadPriority::kBusy * 3);
        queued.fetch_sub(1);
    };
    parts.workWaiting = [&](Engine&) { return queued.load() > 0; };
    Engine engine(reg, dir.path(), parts, fast());
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    ASSERT_TRUE(eventually([&] { return engine.liveWorkers() == 1; }));
    // One wake-up with `packets` packets; the class the worker served the
    // last in. The wake-ups follow each other closely, well within the calm.
    auto serve = [&](bool longWork, int packets = 1) {
        busy.store(longWork);
        seen.store(-1);
        queued.store(packets);
        engine.signalWorker();
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (queued.load() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(50us);
        EXPECT_EQ(queued.load(), 0);
        std::this_thread::sleep_for(1ms);  // the wake-up ends just after the packet
        return seen.load();
    };
    EXPECT_EQ(serve(false), SCHED_OTHER);
    // Raised only at the end of its first long wake-up. On a loaded machine a
    // short wake-up may itself run long (preempted in its course) and raise
    // the worker: then the calm and the window are waited out and it is
    // tried again.
    int beforeLong = -1;
    for (int i = 0; i < 20 && beforeLong != SCHED_OTHER; ++i) {
        EXPECT_TRUE(eventually([] { return platform::LoadPriority::raisedNow() == 0; }));
        std::this_thread::sleep_for(platform::LoadPriority::kWindow * 2);
        beforeLong = serve(true);
    }
    EXPECT_EQ(beforeLong, SCHED_OTHER) << "raised before the end of its first long wake-up";
    EXPECT_EQ(serve(false), SCHED_RR) << "a short wake-up within the calm";
    EXPECT_EQ(serve(false), SCHED_RR);
    // Idle for the calm, it goes back by itself, with no wake-up to do it.
    EXPECT_TRUE(eventually([] { return platform::LoadPriority::raisedNow() == 0; }));
    EXPECT_EQ(serve(false), SCHED_OTHER);
    // A wake-up whose queue does not empty (a flood) raises the worker in
    // its course, not only at its end.
    EXPECT_TRUE(eventually([] { return platform::LoadPriority::raisedNow() == 0; }));
    EXPECT_EQ(serve(true, 3), SCHED_RR) << "still normal after two long rounds of one wake-up";
    ASSERT_TRUE(engine.stop(10s));
}

// Signals given while the workers run still reach the queue: nothing is left
// waiting whatever the interleaving. With the queue's length passed, most
// signals meet a serving worker and wake nobody; a worker that stops serving
// must still see what they queued.
TEST(EngineWorkers, NoPacketIsLeftBehindBySignalsThatMeetABusyWorker) {
    for (const bool withLength : {false, true}) {
        SCOPED_TRACE(withLength ? "queue length passed" : "plain signals");
        TempFolder dir;
        platform::MemoryRegistry reg;
        reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, 3);
        std::atomic<int> queued{0};
        std::atomic<int> handled{0};
        EngineParts parts;
        parts.work = [&](Engine&, int) {
            int q = queued.load();
            while (q > 0 && !queued.compare_exchange_weak(q, q - 1)) {
            }
            if (q > 0) handled.fetch_add(1);
        };
        parts.workWaiting = [&](Engine&) { return queued.load() > 0; };
        Engine engine(reg, dir.path(), parts, fast());
        ASSERT_TRUE(engine.start());
        ASSERT_TRUE(engine.waitRunning(10s));
        constexpr int kPerProducer = 20000;
        std::vector<std::thread> producers;
        for (int t = 0; t < 2; ++t)
            producers.emplace_back([&] {
                for (int i = 0; i < kPerProducer; ++i) {
                    const int now = queued.fetch_add(1) + 1;
                    if (withLength)
                        engine.signalWorker(static_cast<size_t>(now));
                    else
                        engine.signalWorker();
                }
            });
        for (auto& t : producers) t.join();
        EXPECT_TRUE(eventually([&] { return handled.load() == 2 * kPerProducer; })) << handled.load();
        EXPECT_LE(engine.workerWakeUps(), engine.workerRounds());
        ASSERT_TRUE(engine.stop(10s));
    }
}
