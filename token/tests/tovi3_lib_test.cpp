#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

#include "sim/tovi3_device.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/tovi3_cmd.h"
#include "token/tovi3/tovi3_lib.h"

extern char** environ;

namespace corvan::token {
namespace {

using testing::SimTokens;

// --- a second process: this test binary run again with a role ---------------

constexpr char kRoleVar[] = "CORVAN_TOVI3_CHILD_ROLE";
constexpr char kFdVar[] = "CORVAN_TOVI3_CHILD_FD";
constexpr int kContendRounds = 20;

void tell(char c) {
    const char* fd = std::getenv(kFdVar);
    if (fd != nullptr) [[maybe_unused]] ssize_t n = write(std::atoi(fd), &c, 1);
}

bool transmitOk(const std::vector<uint8_t>& apdu, Tovi3Context* ctx, std::vector<uint8_t>* data = nullptr) {
    std::vector<uint8_t> resp(kTovi3ResponseCapacity);
    uint16_t len = 0;
    if (Tovi3Transmit(apdu.data(), static_cast<uint16_t>(apdu.size()), resp.data(), &len, ctx) != 0) return false;
    if (len < 2 || resp[len - 2] != 0x90 || resp[len - 1] != 0x00) return false;
    if (data) data->assign(resp.begin(), resp.begin() + len - 2);
    return true;
}

// Runs only when started by a test below, in a process of its own.
TEST(Tovi3Child, Role) {
    const char* role = std::getenv(kRoleVar);
    if (role == nullptr) GTEST_SKIP() << "runs as a child process of the two-process tests";
    if (std::string(role) == "init") {
        // Keeps the start-up semaphore, as a process in the midst of its start-up.
        std::error_code ec;
        auto sem = platform::NamedLock::openBreakable(kTovi3InitSemaphoreName, ec);
        ASSERT_TRUE(sem && sem->lock(0) == platform::LockResult::Acquired);
        tell('L');
        for (;;) pause();  // until killed
    }
    ASSERT_EQ(Tovi3LibInit(), 0);
    Tovi3Context* ctx = nullptr;
    ASSERT_EQ(Tovi3CreateContext(&ctx), 0);
    ASSERT_EQ(Tovi3AttachContext(0, ctx), 0);
    if (std::string(role) == "hold") {
        ASSERT_EQ(Tovi3LockToken(ctx), 0);
        tell('L');
        for (;;) pause();  // until killed
    }
    if (std::string(role) == "slow") {
        // One command that the token is slow to answer, under the token lock.
        ASSERT_EQ(Tovi3LockToken(ctx), 0);
        tell('L');
        std::vector<uint8_t> back;
        const bool ok = transmitOk({0x80, sim::kSimInsEcho, 0, 0, 3, 1, 2, 3}, ctx, &back) &&
                        back == std::vector<uint8_t>{1, 2, 3};
        tell(ok ? 'D' : 'F');
        EXPECT_EQ(Tovi3UnlockToken(ctx), 0);
        Tovi3DetachContext(ctx);
        Tovi3FreeContext(ctx);
        Tovi3LibRelease();
        return;
    }
    const uint8_t tag = static_cast<uint8_t>(getpid());
    bool ok = true;
    for (int i = 0; i < kContendRounds && ok; ++i) {
        ok = Tovi3LockToken(ctx) == 0;
        std::vector<uint8_t> echo = {0x80, sim::kSimInsEcho, 0, 0, 150};
        for (int k = 0; k < 150; ++k) echo.push_back(static_cast<uint8_t>(tag + i + k));
        std::vector<uint8_t> back;
        ok = ok && transmitOk({0x80, sim::kSimInsEnter, 0, 0, 1, tag}, ctx);
        ok = ok && transmitOk(echo, ctx, &back) && back == std::vector<uint8_t>(echo.begin() + 5, echo.end());
        ok = ok && transmitOk({0x80, sim::kSimInsLeave, 0, 0, 1, tag}, ctx);
        ok = Tovi3UnlockToken(ctx) == 0 && ok;
    }
    tell(ok ? 'D' : 'F');
    Tovi3DetachContext(ctx);
    Tovi3FreeContext(ctx);
    Tovi3LibRelease();
}

struct Child {
    pid_t pid = -1;
    int fd = -1;  // read end of the child's report pipe
};

Child spawnChild(const std::string& role, const std::string& socket) {
    int p[2];
    if (pipe(p) != 0) return {};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRoleVar) + "=" + role);
    env.push_back(std::string(kFdVar) + "=" + std::to_string(p[1]));
    env.push_back("CORVAN_HID_SIM_SOCKET=" + socket);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=Tovi3Child.Role";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return {};
    }
    return {pid, p[0]};
}

char readReport(const Child& c) {
    char ch = 0;
    return read(c.fd, &ch, 1) == 1 ? ch : 0;
}

int reap(Child& c) {
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.fd);
    return status;
}

// --- in-process tests ----------------------------------------------------------

class Tovi3Lib : public SimTokens {
protected:
    void TearDown() override {
        while (initCount_-- > 0) Tovi3LibRelease();
        SimTokens::TearDown();
    }
    void init() {
        ASSERT_EQ(Tovi3LibInit(), 0);
        ++initCount_;
    }
    Tovi3Context* newContext() {
        Tovi3Context* c = nullptr;
        EXPECT_EQ(Tovi3CreateContext(&c), 0);
        return c;
    }
    static uint8_t modules(Tovi3Context* c) {
        uint8_t n = 0xEE;
        EXPECT_EQ(Tovi3GetModuleCount(&n, c), 0);
        return n;
    }
    int initCount_ = 0;
};

TEST_F(Tovi3Lib, StartUpIsReferenceCounted) {
    Tovi3Context* c = nullptr;
    EXPECT_EQ(Tovi3CreateContext(&c), kTovi3LibraryNotReady);
    attach();
    init();
    init();
    c = newContext();
    EXPECT_EQ(modules(c), 1);
    Tovi3FreeContext(c);
    Tovi3LibRelease();
    --initCount_;
    c = newContext();  // still up after one of two releases
    ASSERT_NE(c, nullptr);
    Tovi3FreeContext(c);
    Tovi3LibRelease();
    --initCount_;
    EXPECT_EQ(Tovi3CreateContext(&c), kTovi3LibraryNotReady);
    EXPECT_EQ(Tovi3CheckContext(c, false), kTovi3DeviceContextInvalid);
}

TEST_F(Tovi3Lib, ContextTableHoldsFiveHundredTwelve) {
    init();
    EXPECT_EQ(Tovi3CreateContext(nullptr), kTovi3DeviceContextNull);
    std::vector<Tovi3Context*> all;
    for (size_t i = 0; i < kTovi3ContextCount; ++i) {
        Tovi3Context* c = nullptr;
        ASSERT_EQ(Tovi3CreateContext(&c), 0) << i;
        all.push_back(c);
    }
    Tovi3Context* extra = reinterpret_cast<Tovi3Context*>(0x1);
    EXPECT_EQ(Tovi3CreateContext(&extra), kTovi3TooManyContexts);
    EXPECT_EQ(extra, nullptr);
    Tovi3FreeContext(all[100]);
    EXPECT_EQ(Tovi3CheckContext(all[101], false), 0);
    ASSERT_EQ(Tovi3CreateContext(&all[100]), 0);
    for (auto* c : all) Tovi3FreeContext(c);
}

struct CallbackLog {
    std::mutex m;
    std::vector<uint32_t> attached, detached;
    std::atomic<int> onCallerThread{0};
    std::thread::id caller;
};

void onAttach(Tovi3CallbackRecord* r) {
    auto* log = reinterpret_cast<CallbackLog*>(r->userContext);
    std::lock_guard<std::mutex> g(log->m);
    log->attached.push_back(r->slotIndex);
    if (std::this_thread::get_id() == log->caller) ++log->onCallerThread;
}
void onDetach(Tovi3CallbackRecord* r) {
    auto* log = reinterpret_cast<CallbackLog*>(r->userContext);
    std::lock_guard<std::mutex> g(log->m);
    log->detached.push_back(r->slotIndex);
    if (std::this_thread::get_id() == log->caller) ++log->onCallerThread;
}

TEST_F(Tovi3Lib, AttachAndDetachDriveSlotsAndCallbacksOnTheLibrarysThreads) {
    const std::string a = attach(64, 64, 1), b = attach(64, 64, 2);
    init();
    Tovi3Context* c = newContext();
    CallbackLog log;
    log.caller = std::this_thread::get_id();
    const auto user = reinterpret_cast<uintptr_t>(&log);
    ASSERT_EQ(Tovi3SetDetachCallback(onDetach, user, c), 0);
    ASSERT_EQ(Tovi3SetAttachCallback(onAttach, user, c), 0);  // hears of both present tokens
    auto sizes = [&](size_t at, size_t de) {
        return eventually([&] {
            std::lock_guard<std::mutex> g(log.m);
            return log.attached.size() >= at && log.detached.size() >= de;
        });
    };
    ASSERT_TRUE(sizes(2, 0));
    const std::string third = attach(64, 64, 3);
    ASSERT_TRUE(sizes(3, 0));
    EXPECT_EQ(modules(c), 3);
    ASSERT_TRUE(control().detach(b));
    ASSERT_TRUE(sizes(3, 1));
    EXPECT_EQ(modules(c), 2);
    // A repeated arrival notification of a known token takes no second slot.
    Tovi3OnDeviceChange(a, 1, 0);
    EXPECT_EQ(modules(c), 2);
    // A token that comes back after removal takes the free slot again.
    const std::string fourth = attach(64, 64, 4);
    ASSERT_TRUE(sizes(4, 1));
    EXPECT_EQ(modules(c), 3);
    {
        std::lock_guard<std::mutex> g(log.m);
        // The first two threads start together and may report in either order.
        ASSERT_EQ(log.attached.size(), 4u);
        std::sort(log.attached.begin(), log.attached.begin() + 2);
        EXPECT_EQ(log.attached, (std::vector<uint32_t>{0, 1, 2, 1}));
        EXPECT_EQ(log.detached, (std::vector<uint32_t>{1}));
        EXPECT_EQ(log.onCallerThread.load(), 0);
    }
    Tovi3FreeContext(c);
}

TEST_F(Tovi3Lib, TokenRemovedWhileAContextIsOpen) {
    const std::string path = attach();
    init();
    Tovi3Context* c = newContext();
    EXPECT_EQ(Tovi3Transmit(reinterpret_cast<const uint8_t*>("\x80\x02\x00\x00\x08"), 5, nullptr, nullptr, c),
              kTovi3ModuleIsNotOpen);
    EXPECT_EQ(Tovi3AttachContext(kTovi3SlotCount, c), kTovi3ModuleNotExist);
    EXPECT_EQ(Tovi3AttachContext(1, c), kTovi3ModuleNotExist);  // empty slot
    EXPECT_EQ(Tovi3ReleaseSlot(kTovi3SlotCount), kTovi3ModuleIndexWrong);
    ASSERT_EQ(Tovi3AttachContext(0, c), 0);
    std::vector<uint8_t> serial;
    ASSERT_TRUE(transmitOk({0x80, 0x02, 0x00, 0x00, 0x08}, c, &serial));
    EXPECT_EQ(serial, (std::vector<uint8_t>{0x54, 0x33, 0x00, 0x10, 0x20, 0x30, 0x40, 1}));
    uint8_t resp[kTovi3ResponseCapacity];
    uint16_t len = 0;
    EXPECT_EQ(Tovi3Transmit(resp, 0, resp, &len, c), kTovi3ParameterWrong);
    ASSERT_EQ(Tovi3LockToken(c), 0);
    ASSERT_EQ(Tovi3UnlockToken(c), 0);

    ASSERT_TRUE(control().detach(path));
    ASSERT_TRUE(eventually([&] { return c->opened.load() == 0; }));
    const uint8_t apdu[] = {0x80, 0x02, 0x00, 0x00, 0x08};
    EXPECT_EQ(Tovi3Transmit(apdu, sizeof apdu, resp, &len, c), kTovi3ModuleIsNotOpen);
    EXPECT_EQ(Tovi3LockToken(c), kTovi3ModuleIsNotOpen);
    EXPECT_EQ(c->slotIndex.load(), kTovi3NoSlot);
    Tovi3FreeContext(c);
}

// A removed token's slot is empty before its contexts are detached: from
// the moment the module count no longer holds the token, a context that had
// it open answers 4155, never the closed transport's 4104. The context's
// detach is held back here, so that moment lasts.
TEST_F(Tovi3Lib, ARemovedTokensContextIsNotOpenOnceTheCountDrops) {
    const std::string path = attach();
    init();
    Tovi3Context* c = newContext();
    ASSERT_EQ(Tovi3AttachContext(0, c), 0);
    uint8_t serial[8] = {};
    ASSERT_EQ(Tovi3GetSerial(serial, sizeof serial, c), 0);
    {
        std::lock_guard<std::mutex> detachWaits(c->stateMutex);
        ASSERT_TRUE(control().detach(path));
        ASSERT_TRUE(eventually([&] { return modules(c) == 0; }));
        EXPECT_EQ(c->opened.load(), 1u) << "the detach was to wait";
        EXPECT_EQ(Tovi3GetSerial(serial, sizeof serial, c), kTovi3ModuleIsNotOpen);
        EXPECT_EQ(Tovi3LockToken(c), kTovi3ModuleIsNotOpen);
        const uint8_t apdu[] = {0x80, 0x02, 0x00, 0x00, 0x08};
        uint8_t resp[kTovi3ResponseCapacity];
        uint16_t len = 0;
        EXPECT_EQ(Tovi3Transmit(apdu, sizeof apdu, resp, &len, c), kTovi3ModuleIsNotOpen);
    }
    ASSERT_TRUE(eventually([&] { return c->opened.load() == 0; }));
    EXPECT_EQ(Tovi3GetSerial(serial, sizeof serial, c), kTovi3ModuleIsNotOpen);
    Tovi3FreeContext(c);
}

TEST_F(Tovi3Lib, LogicalChannelKeepAliveAndItsLoss) {
    const std::string path = attach();
    init();
    Tovi3Context* c = newContext();
    ASSERT_EQ(Tovi3AttachContext(0, c), 0);
    std::vector<uint8_t> data;
    ASSERT_TRUE(transmitOk({0x00, 0x70, 0x00, 0x00, 0x01}, c, &data));  // MANAGE CHANNEL open
    ASSERT_EQ(data.size(), 1u);
    const uint8_t n = data[0];
    EXPECT_EQ(Tovi3RecordChannelOpened(c, kTovi3ChannelCount), kTovi3ManageChannelFail);
    ASSERT_EQ(Tovi3RecordChannelOpened(c, n), 0);
    EXPECT_EQ(Tovi3Slot(0)->channelMask.load(), 1u << n);
    EXPECT_EQ(Tovi3Slot(0)->basicChannelUsers.load(), 0);
    const std::vector<uint8_t> keepAlive = {Tovi3KeepAliveClass(n), 0x06, 0x00, 0x00};
    ASSERT_TRUE(eventually([&] {
        auto s = control().stats(path);
        return s && s->lastCommand == keepAlive;
    }));
    EXPECT_EQ(c->opened.load(), 1u);
    // The token forgets its channels: the next keep-alive finds the channel lost.
    ASSERT_TRUE(control().control(path, sim::kOptDropChannels, 0));
    ASSERT_TRUE(eventually([&] { return c->opened.load() == 0; }));
    EXPECT_EQ(Tovi3Slot(0)->channelMask.load(), 0u);
    uint8_t resp[kTovi3ResponseCapacity];
    uint16_t len = 0;
    EXPECT_EQ(Tovi3Transmit(keepAlive.data(), 4, resp, &len, c), kTovi3ModuleIsNotOpen);
    EXPECT_EQ(Tovi3DetachContext(c), 0);
    Tovi3FreeContext(c);
}

TEST_F(Tovi3Lib, FreeingAContextWhoseCloseFailedDetachesItOnce) {
    attach();
    init();
    Tovi3Context* other = newContext();
    ASSERT_EQ(Tovi3AttachContext(0, other), 0);
    for (bool last : {false, true}) {
        SCOPED_TRACE(last ? "the slot's last user" : "beside another user");
        if (last) {
            ASSERT_EQ(Tovi3DetachContext(other), 0);
            Tovi3FreeContext(other);
        }
        Tovi3Context* c = newContext();
        ASSERT_EQ(Tovi3AttachContext(0, c), 0);
        ASSERT_EQ(Tovi3LockToken(c), 0);
        // Wrapped commands without a session: the token refuses the one that
        // ends secure messaging, so the close fails and leaves the context bound.
        c->commandSmBits = 0x08;
        const Tovi3Status closed = Tovi3CloseDevice(c);
        EXPECT_NE(closed, kTovi3Ok);
        EXPECT_NE(closed, kTovi3ModuleIsNotOpen);
        ASSERT_EQ(c->opened.load(), 1u);
        EXPECT_EQ(Tovi3Slot(0)->basicChannelUsers.load(), last ? 1 : 2);
        Tovi3FreeContext(c);
        EXPECT_EQ(Tovi3Slot(0)->basicChannelUsers.load(), last ? 0 : 1);
        EXPECT_EQ(Tovi3Slot(0)->transport == nullptr, last) << "the last user's going closes the transport";
        // The token lock the freed context held is free again.
        Tovi3Context* probe = newContext();
        ASSERT_EQ(Tovi3AttachContext(0, probe), 0);
        EXPECT_EQ(Tovi3LockToken(probe), 0);
        EXPECT_EQ(Tovi3UnlockToken(probe), 0);
        ASSERT_EQ(Tovi3DetachContext(probe), 0);
        Tovi3FreeContext(probe);
    }
}

TEST(Tovi3DeviceText, NamesTheLocksAfterTheInstancePartOfThePath) {
    const struct {
        const char* path;
        const char* stable;
        const char* text;
    } cases[] = {
        {"\\\\?\\hid#vid_f6b5&pid_bd60#7&1A2B&0&0000#{4d1e55b2}", "", "1a2b&0"},
        {"sim:hid#vid_f6b5&pid_bd60#7&3&0&0000", "sim-port-3", "3&0"},
        {"/dev/hidraw3", "usb-1-1.2:1.0", "usb-1-1.2:1.0"},
        {"a&b&C", "USB-X", "usb-x"},  // fewer than four '&'
    };
    for (const auto& c : cases) EXPECT_EQ(Tovi3DeviceText(c.path, c.stable), c.text) << c.path;
    EXPECT_EQ(Tovi3KeepAliveClass(0), 0x80);
    EXPECT_EQ(Tovi3KeepAliveClass(3), 0x83);
    EXPECT_EQ(Tovi3KeepAliveClass(5), 0xC1);
}

// --- two processes -----------------------------------------------------------------

TEST_F(Tovi3Lib, TwoProcessesNeverInterleaveCommandsOnOneToken) {
    const std::string path = attach(32, 64);  // multi-frame commands, multi-report answers
    Child a = spawnChild("contend", socket_);
    Child b = spawnChild("contend", socket_);
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    EXPECT_EQ(readReport(a), 'D');
    EXPECT_EQ(readReport(b), 'D');
    EXPECT_EQ(reap(a), 0);
    EXPECT_EQ(reap(b), 0);
    EXPECT_EQ(counter(path, sim::kCommandsDone), 2u * kContendRounds * 3);
    EXPECT_EQ(counter(path, sim::kOverlaps), 0u);
    EXPECT_EQ(counter(path, sim::kSessionMixes), 0u);
    EXPECT_EQ(counter(path, sim::kFramingErrors), 0u);
    EXPECT_EQ(counter(path, sim::kChecksumErrors), 0u);
}

TEST_F(Tovi3Lib, AKilledHolderOfTheTokenLockLetsTheOtherProcessIn) {
    attach();
    Child holder = spawnChild("hold", socket_);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readReport(holder), 'L');
    init();
    Tovi3Context* c = newContext();
    ASSERT_EQ(Tovi3AttachContext(0, c), 0);
    std::error_code ec;
    auto probe = platform::NamedLock::openBreakable(std::string(kTovi3TokenEventPrefix) + c->deviceText, ec);
    ASSERT_TRUE(probe) << ec.message();
    EXPECT_EQ(probe->lock(0), platform::LockResult::Timeout) << "the child holds the token lock";
    kill(holder.pid, SIGKILL);
    reap(holder);
    EXPECT_EQ(Tovi3LockToken(c), 0);
    EXPECT_EQ(Tovi3UnlockToken(c), 0);
    EXPECT_EQ(Tovi3UnlockToken(c), kTovi3ReleaseSemaphoreFailed);
    Tovi3DetachContext(c);
    Tovi3FreeContext(c);
}

// A holder that stops (SIGSTOP) with the token lock taken keeps it only
// until a waiter's probe finds the token answering: the waiter's command
// then goes through, and the stopped holder no longer owns the lock.
TEST_F(Tovi3Lib, AHolderThatStopsIsTakenOverWhileTheTokenAnswers) {
    const std::string path = attach();
    Child holder = spawnChild("hold", socket_);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readReport(holder), 'L');
    ASSERT_EQ(kill(holder.pid, SIGSTOP), 0);
    init();
    Tovi3Context* c = newContext();
    ASSERT_EQ(Tovi3AttachContext(0, c), 0);
    auto locked = std::async(std::launch::async, [c] { return Tovi3LockToken(c); });
    // The bound only keeps a broken build from hanging; the kill below frees
    // a waiter that would otherwise wait for ever.
    const bool done = locked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the waiter did not take the lock over from the stopped holder";
    if (!done) kill(holder.pid, SIGKILL);
    EXPECT_EQ(locked.get(), 0);
    EXPECT_GE(counter(path, sim::kProbesEchoed), 1u);
    std::vector<uint8_t> back;
    EXPECT_TRUE(transmitOk({0x80, sim::kSimInsEcho, 0, 0, 2, 7, 9}, c, &back));
    EXPECT_EQ(back, (std::vector<uint8_t>{7, 9}));
    // The stopped holder's lock is ours now.
    std::error_code ec;
    auto other = platform::NamedLock::openBreakable(std::string(kTovi3TokenEventPrefix) + c->deviceText, ec);
    ASSERT_TRUE(other) << ec.message();
    EXPECT_EQ(other->lock(0), platform::LockResult::Timeout);
    EXPECT_EQ(Tovi3UnlockToken(c), 0);
    EXPECT_EQ(other->lock(0), platform::LockResult::Acquired);
    other->unlock();
    kill(holder.pid, SIGKILL);
    reap(holder);
    Tovi3DetachContext(c);
    Tovi3FreeContext(c);
}

// After a failed wait the start-up semaphore is freed from a stopped holder
// only: one that runs keeps it, and the start-up fails with 4147.
TEST_F(Tovi3Lib, TheStartUpSemaphoreIsFreedFromAStoppedHolderOnly) {
    attach();
    Child holder = spawnChild("init", socket_);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readReport(holder), 'L');
    EXPECT_EQ(Tovi3LibInit(), kTovi3InitWaitFailed) << "a running holder was broken into";
    ASSERT_EQ(kill(holder.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder.pid, &status, WUNTRACED), holder.pid);
    init();
    kill(holder.pid, SIGKILL);
    reap(holder);
}

// A holder whose command the token is slow to answer is not broken into:
// the waiter's probe finds the token busy, and the waiter gets the lock only
// once the holder has its answer.
TEST_F(Tovi3Lib, AHolderInASlowCommandIsNotBrokenInto) {
    const std::string path = attach();
    init();
    Tovi3Context* c = newContext();
    ASSERT_EQ(Tovi3AttachContext(0, c), 0);
    ASSERT_TRUE(control().control(path, sim::kOptAnswerDelay, 8000));
    Child holder = spawnChild("slow", socket_);
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(readReport(holder), 'L');
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(Tovi3LockToken(c), 0);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(readReport(holder), 'D');
    // Not before the token answered the holder, 8 s after its command began
    // (a load only makes this later); breaking in would have come after
    // about two 1000 ms waits.
    EXPECT_GE(waited, std::chrono::seconds(5)) << "the waiter got in while the holder's command ran";
    EXPECT_GE(counter(path, sim::kProbesUnanswered), 1u) << "the waiter never probed";
    ASSERT_TRUE(control().control(path, sim::kOptAnswerDelay, 0));
    EXPECT_TRUE(transmitOk({0x80, sim::kSimInsEcho, 0, 0, 1, 5}, c));
    EXPECT_EQ(Tovi3UnlockToken(c), 0);
    const int status = reap(holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Tovi3DetachContext(c);
    Tovi3FreeContext(c);
}

}  // namespace
}  // namespace corvan::token
