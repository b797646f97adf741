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
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/byte_order.h"
#include "platform/event.h"
#include "platform/named_lock.h"
#include "testsupport/other_user.h"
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

// Tickets another process keeps ahead in the queue file and never turns in
// (a member may lock any byte of it) hold a waiter off for a moment only:
// then it takes the free lock, and still waits for a held one.
TEST_F(NamedLockTest, TicketsKeptAheadHoldAWaiterOffForAMomentOnly) {
    for (const bool breakable : {false, true}) {
        SCOPED_TRACE(breakable ? "breakable" : "flock");
        const std::string name = breakable ? "kept tickets b" : "kept tickets";
        auto l = breakable ? openBreakable(name) : open(name);
        ASSERT_TRUE(l);
        const std::string queue = l->path().string() + ".queue";
        constexpr std::uint64_t kKept = 500;
        const pid_t squatter = holderChild([&] {
            const int fd = ::open(queue.c_str(), O_RDWR);
            if (fd < 0) return false;
            std::uint8_t counter[8] = {};
            storeLe32(counter, static_cast<std::uint32_t>(kKept));
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 4096;
            fl.l_len = static_cast<off_t>(kKept);
            return pwrite(fd, counter, sizeof counter, 0) == 8 && fcntl(fd, F_OFD_SETLK, &fl) == 0;
        });
        ASSERT_GT(squatter, 0);
        // A generous limit: the waiter is let through after a quarter second.
        EXPECT_EQ(l->lock(10000), LockResult::Acquired);
        // A held lock still keeps a second object out, past the patience too.
        auto other = breakable ? openBreakable(name) : open(name);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->lock(600), LockResult::Timeout);
        EXPECT_TRUE(l->unlock());
        std::atomic<bool> done{false};
        LockResult got = LockResult::Failed;
        std::thread waiter([&] {
            got = other->lock(-1);
            done = true;
        });
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool ended = done;
        killChild(squatter);  // lets a hung waiter go, so the test can end
        waiter.join();
        EXPECT_TRUE(ended) << "a wait without limit hung behind the kept tickets";
        EXPECT_EQ(got, LockResult::Acquired);
        EXPECT_TRUE(other->unlock());
    }
}

// The layout a member sees in a breakable lock's file (named_lock.h).
constexpr off_t kWordOffset = 0;
constexpr off_t kOldPidOffset = 8;  // where the holder's process id once stood
constexpr off_t kHoldBase = 4096 + 65536;
constexpr std::uint32_t kForgedSlot = 4242;

// A member of the lock group, for the tests of what one may write into a
// lock's files: the group stands for the lock group, and the test's folder
// lets the member through to the lock folder.
class NamedLockMemberTest : public NamedLockTest {
protected:
    void SetUp() override {
        NamedLockTest::SetUp();
        if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a member";
        gid_ = corvan::testing::groupWithoutTheOutsider();
        if (!gid_) GTEST_SKIP() << "no group to stand for the lock group";
        const group* g = getgrgid(*gid_);
        ASSERT_NE(g, nullptr);
        lockGroup_ = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_LOCK_GROUP", g->gr_name);
        ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    }

    std::optional<gid_t> gid_;
    std::unique_ptr<corvan::testing::ScopedEnv> lockGroup_;
};

// What a member writes into the file of a lock that a running root process
// holds: the owner word freed or pointed at a slot of its own, and its own
// stopped process put forward as the holder, by the old process-id field or
// by a hold byte that process keeps.
// Or the word freed among a hundred record locks and an open-file-description
// lock of its own on the hold bytes, to hide the holder or stall the waiters.
enum class Forgery { FreeWord, DeadOwner, StoppedPid, StoppedHolder, ManyLocks };

// A lock on [start, start + 1) of `fd`; F_SETLK or F_OFD_SETLK.
bool lockByte(int fd, int cmd, off_t start) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    return fcntl(fd, cmd, &fl) == 0;
}

// Forges as `how` says in the lock file at `path`, as the member, and tries
// the lock as a member's client would; tells `ready` and keeps its stopped
// process until `done` reads. 0 when all went as it should.
int forge(const std::string& path, Forgery how, int ready, int done, bool rootHolds = true) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 10;
    if (how == Forgery::ManyLocks) {
        for (off_t i = 0; i < 100; ++i) {
            if (!lockByte(fd, F_SETLK, kHoldBase + 1000 + 2 * i)) return 22;
        }
        const int ofd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (ofd < 0 || !lockByte(ofd, F_OFD_SETLK, kHoldBase + 999)) return 23;
    }
    int wake[2];
    if (pipe(wake) != 0) return 11;
    const pid_t stopped = fork();
    if (stopped == 0) {
        if (how == Forgery::StoppedHolder && !lockByte(fd, F_SETLK, kHoldBase + kForgedSlot)) _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    if (stopped < 0 || waitpid(stopped, &status, WUNTRACED) != stopped || !WIFSTOPPED(status)) return 12;
    std::uint8_t word[8] = {};
    if (pread(fd, word, sizeof word, kWordOffset) != 8) return 13;
    const std::uint32_t generation = loadLe32(word + 4) + 1;
    const bool freed = how == Forgery::FreeWord || how == Forgery::ManyLocks;
    storeLe32(word, freed ? 0 : kForgedSlot);
    storeLe32(word + 4, generation);
    std::uint8_t pid[4];
    storeLe32(pid, static_cast<std::uint32_t>(stopped));
    int rc = 0;
    if (how != Forgery::StoppedPid && pwrite(fd, word, sizeof word, kWordOffset) != 8) rc = 14;
    if (!freed && pwrite(fd, pid, sizeof pid, kOldPidOffset) != 4) rc = 15;
    // The member's own client waits in vain too, and cannot break the lock.
    std::error_code ec;
    auto mine = NamedLock::openBreakable("token", ec, std::filesystem::path(path).parent_path());
    if (rc == 0 && !mine) rc = 16;
    if (rootHolds) {
        if (rc == 0 && mine->lock(0) != LockResult::Timeout) rc = 17;
        if (rc == 0 && (mine->forceRelease() || mine->forceReleaseIfStopped())) rc = 18;
        if (rc == 0 && mine->lock(0) != LockResult::Timeout) rc = 19;
    }
    char c = 'r';
    if (write(ready, &c, 1) != 1) rc = 20;
    if (read(done, &c, 1) != 1) rc = 21;
    kill(stopped, SIGKILL);
    waitpid(stopped, &status, 0);
    return rc;
}

// Any member may write every byte of a breakable lock's file. While a
// running root process holds the lock, nothing written there lets a waiter
// in or lets forceRelease or forceReleaseIfStopped break it: who holds the
// lock is the kernel's to say. A holder that stops is still freed.
TEST_F(NamedLockMemberTest, WhatAMemberWritesNeverBreaksARunningRootHolder) {
    auto waiter = openBreakable("token");
    ASSERT_TRUE(waiter);
    const std::string path = waiter->path().string();
    const pid_t holder = holderChild([&] {
        std::error_code ec;
        auto held = NamedLock::openBreakable("token", ec, dir_);
        return held && held.release()->lock(-1) == LockResult::Acquired;  // kept until the kill
    });
    ASSERT_GT(holder, 0);
    const struct {
        const char* what;
        Forgery how;
    } cases[] = {
        {"the owner word freed", Forgery::FreeWord},
        {"the owner word freed among a hundred locks of the member's", Forgery::ManyLocks},
        {"the owner word naming a slot nobody has", Forgery::DeadOwner},
        {"the member's stopped process as the holder's process id", Forgery::StoppedPid},
        {"the member's stopped process keeping the hold byte the word names", Forgery::StoppedHolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        const pid_t member = corvan::testing::startAsOutsider([&] { return forge(path, c.how, ready[1], done[0]); }, gid_);
        close(ready[1]);
        close(done[0]);
        char r = 0;
        const bool forged = member > 0 && read(ready[0], &r, 1) == 1;
        EXPECT_TRUE(forged);
        if (forged) {
            EXPECT_EQ(waiter->lock(0), LockResult::Timeout);
            EXPECT_FALSE(waiter->forceReleaseIfStopped());
            EXPECT_FALSE(waiter->forceRelease());
            EXPECT_EQ(waiter->lock(0), LockResult::Timeout);
        }
        const char d = 'd';
        EXPECT_EQ(write(done[1], &d, 1), 1);
        close(ready[0]);
        close(done[1]);
        EXPECT_EQ(corvan::testing::waitForOutsider(member), 0);
    }
    // The root holder stops: freed as before.
    ASSERT_EQ(kill(holder, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    EXPECT_TRUE(waiter->forceReleaseIfStopped());
    EXPECT_EQ(waiter->lock(0), LockResult::Acquired);
    kill(holder, SIGCONT);
    killChild(holder);
    EXPECT_TRUE(waiter->unlock());
    // With nobody holding it, a member's many locks keep no waiter out.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t member = corvan::testing::startAsOutsider(
        [&] { return forge(path, Forgery::ManyLocks, ready[1], done[0], false); }, gid_);
    close(ready[1]);
    close(done[0]);
    char r = 0;
    EXPECT_TRUE(member > 0 && read(ready[0], &r, 1) == 1);
    EXPECT_EQ(waiter->lock(0), LockResult::Acquired);
    const char d = 'd';
    EXPECT_EQ(write(done[1], &d, 1), 1);
    close(ready[0]);
    close(done[1]);
    EXPECT_EQ(corvan::testing::waitForOutsider(member), 0);
    EXPECT_TRUE(waiter->unlock());
}

// A hold is a record lock of the process, which the kernel drops when the
// process closes any descriptor of the file: other objects of the same
// lock that come and go in the holder's process leave it standing, and
// their descriptors are taken up again rather than piling up.
TEST_F(NamedLockMemberTest, AHoldOutlivesTheOtherObjectsOfItsFileInTheProcess) {
    auto held = openBreakable("token");
    ASSERT_TRUE(held);
    ASSERT_EQ(held->lock(0), LockResult::Acquired);
    auto openFds = [] {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    { auto first = openBreakable("token"); }
    const int before = openFds();
    for (int i = 0; i < 20; ++i) {
        auto other = openBreakable("token");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->lock(0), LockResult::Timeout);
    }
    EXPECT_EQ(openFds(), before) << "the descriptors of gone objects pile up";
    const std::string path = held->path().string();
    EXPECT_EQ(corvan::testing::runAsOutsider(
                  [&] {
                      // The word freed, then a wait as a member's client.
                      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                      std::uint8_t word[8] = {};
                      if (fd < 0 || pwrite(fd, word, sizeof word, kWordOffset) != 8) return 1;
                      std::error_code ec;
                      auto mine = NamedLock::openBreakable("token", ec, std::filesystem::path(path).parent_path());
                      if (!mine) return 2;
                      return mine->lock(0) == LockResult::Timeout ? 0 : 3;
                  },
                  gid_),
              0);
    EXPECT_TRUE(held->held());
    EXPECT_TRUE(held->unlock());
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
