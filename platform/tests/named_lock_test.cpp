#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "platform/named_lock.h"
#include "testsupport/private_instance.h"

namespace corvan::platform {
namespace {

class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::make_unique<corvan::testing::TempFolder>("corvan-lock-test");
        root_ = folder_->path();
        dir_ = root_ / "locks";
    }
    void TearDown() override { folder_.reset(); }

    std::unique_ptr<NamedLock> open(const std::string& name) {
        std::error_code ec;
        auto l = NamedLock::open(name, ec, dir_);
        EXPECT_TRUE(l) << ec.message();
        return l;
    }
    // A child process that takes a lock through `take` and keeps it until
    // killed; its pid once it holds the lock, -1 when it could not.
    pid_t holderChild(const std::function<bool()>& take) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            if (!take()) _exit(1);
            char c = 'x';
            if (write(pipefd[1], &c, 1) != 1) _exit(1);
            for (;;) pause();
        }
        char c = 0;
        const bool holds = pid > 0 && read(pipefd[0], &c, 1) == 1;
        close(pipefd[0]);
        close(pipefd[1]);
        if (!holds && pid > 0) killChild(pid);
        return holds ? pid : -1;
    }
    static void killChild(pid_t pid) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::unique_ptr<NamedLock> openBreakable(const std::string& name) {
        std::error_code ec;
        auto l = NamedLock::openBreakable(name, ec, dir_);
        EXPECT_TRUE(l) << ec.message();
        return l;
    }

    std::unique_ptr<corvan::testing::TempFolder> folder_;
    std::filesystem::path root_;
    std::filesystem::path dir_;
};

TEST_F(NamedLockTest, ObjectsOfOneNameExcludeEachOtherAndOthersDoNot) {
    auto a = open("Tovi3TokenEvent1a2b&0");
    auto b = open("Tovi3TokenEvent1a2b&0");
    auto other = open("Tovi3TokenEvent1a2b&1");
    EXPECT_EQ(a->lock(0), LockResult::Acquired);
    EXPECT_EQ(b->lock(0), LockResult::Timeout);
    EXPECT_EQ(b->lock(20), LockResult::Timeout);
    EXPECT_EQ(other->lock(0), LockResult::Acquired);
    EXPECT_TRUE(a->unlock());
    EXPECT_FALSE(a->unlock()) << "giving back a lock that is not held must fail";
    EXPECT_EQ(b->lock(0), LockResult::Acquired);
    EXPECT_TRUE(b->held());
    EXPECT_FALSE(a->held());
}

TEST_F(NamedLockTest, OneObjectAdmitsOneThreadAndAnyThreadMayGiveItBack) {
    auto l = open("shared");
    LockResult first{}, second{};
    std::thread t([&] { first = l->lock(0); });
    t.join();
    ASSERT_EQ(first, LockResult::Acquired);
    // Same object, same open file: flock alone would let this through.
    std::thread u([&] { second = l->lock(0); });
    u.join();
    EXPECT_EQ(second, LockResult::Timeout);
    EXPECT_TRUE(l->unlock());  // from another thread than the taker
    EXPECT_EQ(l->lock(0), LockResult::Acquired);
}

TEST_F(NamedLockTest, WaiterGetsTheLockWhenItIsGivenBack) {
    auto a = open("handover");
    auto b = open("handover");
    ASSERT_EQ(a->lock(0), LockResult::Acquired);
    LockResult got = LockResult::Failed;
    std::thread waiter([&] { got = b->lock(-1); });
    ASSERT_TRUE(a->unlock());
    waiter.join();
    EXPECT_EQ(got, LockResult::Acquired);
}

TEST_F(NamedLockTest, KernelReleasesTheLockOfAKilledHolder) {
    auto l = open("victim");
    const std::string path = l->path().string();
    const pid_t pid = holderChild([&] {
        // Only async-signal-safe calls in the child.
        int fd = ::open(path.c_str(), O_RDWR);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(l->lock(0), LockResult::Timeout);
    killChild(pid);
    EXPECT_EQ(l->lock(-1), LockResult::Acquired);
}

// A breakable lock excludes like any other until a waiter frees it from its
// live holder; the old holder's give-back then leaves the new holder's lock
// alone.
TEST_F(NamedLockTest, BreakableLockIsTakenOverAndTheOldHolderLeavesItAlone) {
    auto a = openBreakable("device");
    auto b = openBreakable("device");
    auto c = openBreakable("device");
    ASSERT_EQ(a->lock(0), LockResult::Acquired);
    EXPECT_EQ(b->lock(0), LockResult::Timeout);
    EXPECT_TRUE(b->forceRelease());
    ASSERT_EQ(b->lock(0), LockResult::Acquired);
    EXPECT_TRUE(a->unlock());
    EXPECT_FALSE(a->held());
    EXPECT_EQ(c->lock(0), LockResult::Timeout) << "the old holder's give-back freed the new holder's lock";
    EXPECT_TRUE(b->unlock());
    ASSERT_EQ(c->lock(0), LockResult::Acquired);
    // A holder that frees its own lock no longer holds it.
    EXPECT_TRUE(c->forceRelease());
    EXPECT_FALSE(c->held());
    EXPECT_FALSE(c->unlock());
    EXPECT_FALSE(c->forceRelease()) << "nothing was held";
    // Plain locks are never broken.
    auto plain = open("plain");
    auto other = open("plain");
    ASSERT_EQ(plain->lock(0), LockResult::Acquired);
    EXPECT_FALSE(other->forceRelease());
    EXPECT_EQ(other->lock(0), LockResult::Timeout);
}

// The kernel's release is kept beneath a breakable lock: a holder that dies
// gives it up at once, with no one breaking it.
TEST_F(NamedLockTest, BreakableLockOfAKilledHolderIsFreeAtOnce) {
    auto l = openBreakable("victim");
    const pid_t pid = holderChild([&] {
        std::error_code ec;
        auto held = NamedLock::openBreakable("victim", ec, dir_);
        return held && held.release()->lock(-1) == LockResult::Acquired;  // kept until the kill
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(l->lock(0), LockResult::Timeout);
    killChild(pid);
    EXPECT_EQ(l->lock(0), LockResult::Acquired);
}

// Only a holder whose process is stopped is freed by forceReleaseIfStopped:
// a running one (another process, or another object of this one) keeps the
// lock, and so does the asker itself.
TEST_F(NamedLockTest, BreakableLockIsFreedFromAStoppedHolderOnly) {
    auto waiter = openBreakable("token");
    const pid_t pid = holderChild([&] {
        std::error_code ec;
        auto held = NamedLock::openBreakable("token", ec, dir_);
        return held && held.release()->lock(-1) == LockResult::Acquired;  // kept until the kill
    });
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(waiter->forceReleaseIfStopped()) << "the holder runs";
    EXPECT_EQ(waiter->lock(0), LockResult::Timeout);

    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_TRUE(waiter->forceReleaseIfStopped());
    EXPECT_EQ(waiter->lock(0), LockResult::Acquired);
    // Held by the asker, or by another object of this process: kept.
    auto local = openBreakable("token");
    EXPECT_FALSE(waiter->forceReleaseIfStopped());
    EXPECT_FALSE(local->forceReleaseIfStopped());
    EXPECT_EQ(local->lock(0), LockResult::Timeout);
    // The stopped holder, continued, finds the lock gone from it and leaves it alone.
    kill(pid, SIGCONT);
    killChild(pid);
    EXPECT_TRUE(waiter->held());
    EXPECT_TRUE(waiter->unlock());
    EXPECT_EQ(local->lock(0), LockResult::Acquired);
    // A plain lock is never freed this way.
    auto plain = open("plain");
    EXPECT_FALSE(plain->forceReleaseIfStopped());
}

// The byte ranges guarding the ticket counter and the owner word are held for
// a read and a write only. Anyone of the lock group can keep one locked; a
// waiter then fails after a bounded wait instead of hanging, even one that
// would wait for the lock itself for ever.
TEST_F(NamedLockTest, AKeptCounterOrOwnerWordFailsTheWaitInsteadOfHangingIt) {
    struct Case {
        const char* what;
        bool breakable;
        const char* suffix;  // the file whose first 8 bytes are kept
    };
    for (const Case& c : {Case{"ticket counter", false, ".queue"}, Case{"owner word", true, ""}}) {
        SCOPED_TRACE(c.what);
        auto l = c.breakable ? openBreakable(c.what) : open(c.what);
        const std::string path = l->path().string() + c.suffix;
        const pid_t pid = holderChild([&] {
            int fd = ::open(path.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = 8;
            return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
        });
        ASSERT_GT(pid, 0);
        std::atomic<bool> done{false};
        LockResult got = LockResult::Acquired;
        std::thread waiter([&] {
            got = l->lock(-1);
            done = true;
        });
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool ended = done;
        killChild(pid);  // lets a hung waiter go, so the test can end
        waiter.join();
        EXPECT_TRUE(ended) << "the wait hung on a range another process keeps";
        EXPECT_EQ(got, LockResult::Failed);
        EXPECT_EQ(l->lock(0), LockResult::Acquired) << "the failed wait left its ticket or word behind";
    }
}

TEST_F(NamedLockTest, FilesAreNotWorldAccessibleAndBelongToTheLockGroup) {
    group* g = getgrgid(getegid());
    ASSERT_NE(g, nullptr);
    setenv("CORVAN_LOCK_GROUP", g->gr_name, 1);
    auto l = open("modes");
    unsetenv("CORVAN_LOCK_GROUP");
    ASSERT_TRUE(l);
    struct stat fst {}, dst {};
    ASSERT_EQ(stat(l->path().c_str(), &fst), 0);
    ASSERT_EQ(stat(dir_.c_str(), &dst), 0);
    EXPECT_EQ(fst.st_mode & 07777, 0660u);
    EXPECT_EQ(dst.st_mode & 0777, 0770u);
    EXPECT_EQ(fst.st_gid, getegid());
    struct stat qst {};
    ASSERT_EQ(stat((l->path().string() + ".queue").c_str(), &qst), 0) << "the waiters' queue file";
    EXPECT_EQ(qst.st_mode & 07777, 0660u);
    EXPECT_EQ(qst.st_gid, getegid());

    setenv("CORVAN_LOCK_GROUP", "corvan-no-such-group-here", 1);
    std::error_code ec;
    auto none = NamedLock::open("modes2", ec, dir_);
    unsetenv("CORVAN_LOCK_GROUP");
    EXPECT_FALSE(none) << "an unknown lock group must not fall back to open permissions";
    EXPECT_TRUE(ec);
}

TEST_F(NamedLockTest, RefusesALockDirectoryThatIsASymlink) {
    std::filesystem::create_directory(root_ / "elsewhere");
    std::filesystem::create_directory_symlink(root_ / "elsewhere", dir_);
    std::error_code ec;
    EXPECT_FALSE(NamedLock::open("x", ec, dir_));
    EXPECT_TRUE(ec);
}

TEST(LockFileName, MapsEveryNameToItsOwnPlainFile) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"Tovi3TokenEvent1a2b&0", "Tovi3TokenEvent1a2b&0.lock"},
        {"a/b", "a%2Fb.lock"},
        {"a%2Fb", "a%252Fb.lock"},
        {"Global\\x", "Global%5Cx.lock"},
        {"..", "%...lock"},
        {"", "%.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(lockFileName(c.name), c.file) << c.name;
}

TEST(AutoResetEvent, OneSetLetsExactlyOneWaitThrough) {
    AutoResetEvent initiallySet(true);
    EXPECT_TRUE(initiallySet.wait(0));
    EXPECT_FALSE(initiallySet.wait(0));

    AutoResetEvent e;
    EXPECT_FALSE(e.wait(0));
    e.set();
    e.set();  // setting twice still lets only one through
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
    std::thread setter([&] { e.set(); });
    EXPECT_TRUE(e.wait(-1));
    setter.join();
}

}  // namespace
}  // namespace corvan::platform
