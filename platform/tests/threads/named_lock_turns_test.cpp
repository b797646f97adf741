// Named locks between processes: waiters take turns, and neither a dead
// holder nor a dead waiter keeps the others out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_lock.h"
#include "testsupport/private_instance.h"

namespace corvan::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Below the Tovi2 library's 15 s and far above a fair hand-over, yet shorter
// than one process's rounds on their own: a waiter left to poll while the
// other process keeps retaking the lock runs out of time.
constexpr int kWaitMs = 1000;
constexpr auto kHold = std::chrono::milliseconds(1);
constexpr int kRounds = 1500;

std::unique_ptr<NamedLock> openIn(const std::filesystem::path& dir, const std::string& name) {
    std::error_code ec;
    return NamedLock::open(name, ec, dir);
}

void holdFor(std::chrono::milliseconds d) {
    // Busy, as a holder doing work would be; a sleep would give the waiter
    // a head start it does not have in the field.
    Clock::time_point end = Clock::now() + d;
    while (Clock::now() < end) {
    }
}

// One hammering process: takes the lock, keeps it a moment, gives it back
// and at once asks again. Exit code: 0 when every round got the lock in
// time, 1 when one did not, 2 on a set-up failure.
[[noreturn]] void hammer(const std::filesystem::path& dir, int rounds, int readyFd, int goFd) {
    alarm(120);  // a hang ends the child rather than the test run
    std::unique_ptr<NamedLock> lock = openIn(dir, "hammered");
    char c = 'r';
    if (!lock || write(readyFd, &c, 1) != 1 || read(goFd, &c, 1) != 1) _exit(2);
    for (int i = 0; i < rounds; ++i) {
        if (lock->lock(kWaitMs) != LockResult::Acquired) _exit(1);
        holdFor(kHold);
        if (!lock->unlock()) _exit(2);
    }
    _exit(0);
}

class NamedLockTurnsTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = std::make_unique<corvan::testing::TempFolder>("corvan-lock-turns"); }
    std::filesystem::path dir() const { return folder_->path() / "locks"; }

    std::unique_ptr<corvan::testing::TempFolder> folder_;
};

TEST_F(NamedLockTurnsTest, ProcessesThatRetakeAtOnceStillLetTheOtherInEveryRound) {
    constexpr int kProcesses = 2;
    static_assert(kRounds * kHold > std::chrono::milliseconds(kWaitMs));
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) hammer(dir(), kRounds, ready[1], go[0]);
        pids.push_back(pid);
    }
    char c = 0;
    for (int p = 0; p < kProcesses; ++p) ASSERT_EQ(read(ready[0], &c, 1), 1);
    const std::string start(kProcesses, 'g');
    ASSERT_EQ(write(go[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "hammering process ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a waiter did not get the lock within " << kWaitMs << " ms";
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(NamedLockTurnsTest, AKilledHolderAndAKilledWaiterAheadDoNotKeepTheNextWaiterOut) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    auto child = [&](bool holder) {
        pid_t pid = fork();
        if (pid != 0) return pid;
        alarm(60);
        std::unique_ptr<NamedLock> lock = openIn(dir(), "killed");
        char c = 'x';
        if (!lock) _exit(2);
        if (holder && lock->lock(0) != LockResult::Acquired) _exit(2);
        if (write(pipefd[1], &c, 1) != 1) _exit(2);
        if (!holder) lock->lock(-1);  // queues behind the holder
        for (;;) pause();
    };
    pid_t holder = child(true);
    ASSERT_GE(holder, 0);
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    pid_t waiter = child(false);
    ASSERT_GE(waiter, 0);
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the waiter draws its ticket

    std::unique_ptr<NamedLock> lock = openIn(dir(), "killed");
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->lock(0), LockResult::Timeout);
    LockResult got = LockResult::Failed;
    std::thread mine([&] { got = lock->lock(kWaitMs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // queued behind the waiter
    for (pid_t pid : {waiter, holder}) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "child gave up before it was killed";
    }
    mine.join();
    EXPECT_EQ(got, LockResult::Acquired);
    close(pipefd[0]);
    close(pipefd[1]);
}

}  // namespace
}  // namespace corvan::platform
