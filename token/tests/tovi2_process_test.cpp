#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "token/tests/tovi2_fixture.h"

extern char** environ;

namespace corvan::token {
namespace {

using testing::Tovi2Tokens;
using testing::u8;

constexpr char kRoleVar[] = "CORVAN_TOVI2_CHILD_ROLE";
constexpr char kFdVar[] = "CORVAN_TOVI2_CHILD_FD";
// Few rounds: the named lock is not fair, and a process that gives the lock
// back and takes it again at once can keep a polling waiter out; long runs
// on a loaded machine (sanitizers) then end in 21 rather than in a mix-up.
constexpr int kRounds = 4;

// Writes and reads back a pattern of its own and runs the token's cipher,
// round after round; an empty text when every answer was right, else what
// went wrong first.
std::string workRounds(CTovi& tovi, int address, uint8_t tag) {
    const uint8_t value[16] = {tag, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int round = 0; round < kRounds; ++round) {
        const std::string at = " in round " + std::to_string(round) + ": ";
        std::vector<uint8_t> data(100), back(100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(tag + round + i);
        if (int rc = tovi.WriteMemory(address, 100, data.data())) return "write" + at + std::to_string(rc);
        if (int rc = tovi.ReadMemory(address, 100, back.data())) return "read" + at + std::to_string(rc);
        if (back != data) return "read back other bytes" + at;
        uint8_t a[16], b[16];
        if (int rc = tovi.EncryptBlockEx(value, data.data(), a)) return "EncryptBlockEx" + at + std::to_string(rc);
        if (int rc = tovi.SetKV(tag % 16, value)) return "SetKV" + at + std::to_string(rc);
        if (int rc = tovi.EncryptBlock(tag % 16, data.data(), b)) return "EncryptBlock" + at + std::to_string(rc);
        if (std::memcmp(a, b, 16) != 0) return "EncryptBlock gave another block" + at;
    }
    return {};
}

// Runs only when started by the test below, in a process of its own.
TEST(Tovi2Child, Role) {
    if (std::getenv(kRoleVar) == nullptr) GTEST_SKIP() << "runs as a child process of the two-process test";
    CTovi tovi(1);
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    if (std::string(std::getenv(kRoleVar)) == "hold") {
        // Takes the token lock and keeps it until killed.
        auto lock = tovi.transport()->tokenLock();
        ASSERT_TRUE(lock);
        ASSERT_EQ(lock->lock(-1), platform::LockResult::Acquired);
        const char* fd = std::getenv(kFdVar);
        const char held = 'L';
        if (fd != nullptr) [[maybe_unused]] ssize_t n = write(std::atoi(fd), &held, 1);
        for (;;) pause();
    }
    ASSERT_EQ(tovi.VerifyUserPIN(u8(testing::kUserPin), 6), 0);
    EXPECT_EQ(workRounds(tovi, 2000, 0x40), "");
}

// `reportFd`: a descriptor the child inherits and reports on.
pid_t spawnChild(const std::string& socket, const std::string& config, const char* role = "work",
                 int reportFd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRoleVar) + "=" + role);
    if (reportFd >= 0) env.push_back(std::string(kFdVar) + "=" + std::to_string(reportFd));
    env.push_back("CORVAN_HID_SIM_SOCKET=" + socket);
    env.push_back("CORVAN_CONF=" + config);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=Tovi2Child.Role";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

TEST_F(Tovi2Tokens, TwoProcessesNeverInterleaveCommands) {
    const std::string path = attachTovi2();
    CTovi tovi(1);
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    ASSERT_EQ(tovi.VerifyUserPIN(u8(testing::kUserPin), 6), 0);
    pid_t child = spawnChild(socket_, config_);
    ASSERT_GT(child, 0);
    EXPECT_EQ(workRounds(tovi, 3000, 0x81), "");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The token saw every dialogue whole.
    EXPECT_EQ(simCounter(path, sim::kT2SimFramingErrors), 0u);
    EXPECT_EQ(simCounter(path, sim::kT2SimProofFailures), 0u);
    EXPECT_EQ(simCounter(path, sim::kT2SimEchoErrors), 0u);
}

// Another process keeps the token lock. While it runs (a slow holder) a
// command waits three times and fails with 21; once it is stopped, the
// release before the third wait frees the lock and the command goes through.
TEST_F(Tovi2Tokens, AStoppedHolderOfTheTokenLockIsTakenOverAndARunningOneIsNot) {
    attachTovi2();
    CTovi tovi(1);
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = spawnChild(socket_, config_, "hold", report[1]);
    close(report[1]);
    ASSERT_GT(child, 0);
    char held = 0;
    pollfd wait{report[0], POLLIN, 0};
    const bool reported = poll(&wait, 1, 60'000) == 1 && read(report[0], &held, 1) == 1;
    close(report[0]);
    if (!reported) kill(child, SIGKILL);
    ASSERT_EQ(held, 'L') << "the child did not take the token lock";
    const auto k0 = sk(0), k1 = sk(1), k2 = sk(2), k3 = sk(3);
    EXPECT_EQ(tovi.LoadSessionKeys(k0.data(), k1.data(), k2.data(), k3.data()), kT2NotReady);

    ASSERT_EQ(kill(child, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(tovi.LoadSessionKeys(k0.data(), k1.data(), k2.data(), k3.data()), 0);
    uint8_t serial[6];
    EXPECT_EQ(tovi.GetModuleSerial(serial), 0);
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

struct Events {
    std::mutex mutex;
    std::vector<int> seen;
    size_t count(int what) {
        std::lock_guard<std::mutex> g(mutex);
        size_t n = 0;
        for (int s : seen) n += s == what;
        return n;
    }
};

void onNotify(int attached, void* context) {
    auto* e = static_cast<Events*>(context);
    std::lock_guard<std::mutex> g(e->mutex);
    e->seen.push_back(attached);
}

TEST_F(Tovi2Tokens, ArrivalsAndTheRemovalOfTheOpenTokenAreReported) {
    Events events;
    CTovi tovi(1);
    ASSERT_EQ(tovi.SetNotifyCallback(onNotify, &events), 0);
    const std::string path = attachTovi2();
    ASSERT_TRUE(eventually([&] { return events.count(1) == 1; }));
    ASSERT_EQ(tovi.OpenDevice(0), 0);
    uint8_t serial[6];
    ASSERT_EQ(tovi.GetModuleSerial(serial), 0);
    ASSERT_TRUE(control().detach(path));
    ASSERT_TRUE(eventually([&] { return events.count(0) == 1; }));
    // The handle is closed: the next command fails at once.
    EXPECT_EQ(tovi.GetModuleSerial(serial), kT2GenFailure);
    EXPECT_EQ(tovi.CheckModulePresence(), 1);
    attachTovi2();
    ASSERT_TRUE(eventually([&] { return events.count(1) == 2; }));
    EXPECT_EQ(events.count(0), 1u);
}

// Another holder of the presence lock, past the presence thread's wait:
// the thread waits on and still reports the token that arrives meanwhile.
TEST_F(Tovi2Tokens, ThePresenceWatchOutlivesABusyLock) {
    Events events;
    CTovi tovi(1);
    ASSERT_EQ(tovi.SetNotifyCallback(onNotify, &events), 0);
    std::error_code ec;
    auto other = platform::NamedLock::open(kTovi2PresenceLockName, ec);
    ASSERT_TRUE(other) << ec.message();
    ASSERT_EQ(other->lock(5000), platform::LockResult::Acquired);
    attachTovi2();
    // Longer than any one wait for the lock, and than the 5 s after which
    // the thread used to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    EXPECT_EQ(events.count(1), 0u);  // nothing polled while the lock was held
    other->unlock();
    ASSERT_TRUE(eventually([&] { return events.count(1) == 1; }));
}

TEST_F(Tovi2Tokens, NoReportsWhileTheDriverTransportIsSelected) {
    Events events;
    CTovi tovi(0);
    ASSERT_EQ(tovi.SetNotifyCallback(onNotify, &events), 0);
    attachTovi2();
    // A second transport object on the HID side sees the arrival; this one does not.
    Events hidEvents;
    CTovi hid(1);
    ASSERT_EQ(hid.SetNotifyCallback(onNotify, &hidEvents), 0);
    ASSERT_TRUE(eventually([&] { return hidEvents.count(1) == 1; }));
    ASSERT_TRUE(eventually([&] { return hidEvents.count(1) == 1 && events.count(1) == 0; }));
    std::lock_guard<std::mutex> g(events.mutex);
    EXPECT_TRUE(events.seen.empty());
}

}  // namespace
}  // namespace corvan::token
