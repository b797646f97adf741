// The per-user runtime folder (XDG_RUNTIME_DIR/<instance>, else
// /tmp/<instance>-<uid>) is this user's own or nothing: a folder on the way
// that another account made, could write, or made setgid is refused with a
// message, and so is a lock file of another account inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/instance.h"
#include "platform/named_lock.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

namespace fs = std::filesystem;
using corvan::testing::ScopedEnv;
using corvan::testing::TempFolder;

namespace {

constexpr uid_t kOtherUid = 12345;  // an account that is neither the user nor root

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class UserRuntimeDir : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other accounts";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    TempFolder dir_;
    ScopedEnv instance_{"CORVAN_INSTANCE", ("urt" + std::to_string(getpid())).c_str()};
    ScopedEnv shared_{"CORVAN_RUNTIME_DIR", nullptr};
    ScopedEnv lockGroup_{"CORVAN_LOCK_GROUP", nullptr};
};

TEST_F(UserRuntimeDir, FoldersOthersMadeOrMayWriteAreRefused) {
    const fs::path xdg = dir_.path() / "xdg";
    const fs::path own = xdg / corvan::platform::instanceName();
    struct Row {
        const char* what;
        std::function<void()> prepare;
        fs::path named;  // the folder the message names
        const char* because;
    } rows[] = {
        {"setgid parent",
         [&] {
             fs::create_directory(xdg);
             ASSERT_EQ(chown(xdg.c_str(), 0, 100), 0);
             ASSERT_EQ(chmod(xdg.c_str(), 02700), 0);
         },
         xdg, "setgid"},
        {"parent others may write",
         [&] {
             fs::create_directory(xdg);
             chmod(xdg.c_str(), 0777);
         },
         xdg, "others may write"},
        {"folder of another account",
         [&] {
             fs::create_directories(own);
             ASSERT_EQ(chown(own.c_str(), kOtherUid, kOtherUid), 0);
             chmod(own.c_str(), 0777);
         },
         own, "another account"},
        {"locks of another account",
         [&] {
             fs::create_directories(own / "locks");
             ASSERT_EQ(chown((own / "locks").c_str(), kOtherUid, kOtherUid), 0);
         },
         own / "locks", "another account"},
        {"a symbolic link",
         [&] {
             fs::create_directories(dir_.path() / "elsewhere");
             fs::create_directories(xdg);
             fs::create_directory_symlink(dir_.path() / "elsewhere", own);
         },
         own, "symbolic link"},
    };
    for (const Row& r : rows) {
        fs::remove_all(xdg);
        fs::remove_all(dir_.path() / "elsewhere");
        r.prepare();
        ScopedEnv env("XDG_RUNTIME_DIR", xdg.c_str());
        ASSERT_TRUE(corvan::platform::runtimeDirIsPerUser()) << r.what;
        const std::string problem = corvan::platform::ensureUserRuntimeDir();
        EXPECT_EQ(problem.rfind("The folder " + r.named.string() + " is not private to this account: ", 0),
                  0u)
            << r.what << ": " << problem;
        EXPECT_NE(problem.find(r.because), std::string::npos) << r.what << ": " << problem;
        std::error_code ec;
        EXPECT_FALSE(corvan::platform::NamedLock::open("Corvan Client", ec)) << r.what;
        EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied)) << r.what;
        EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere" / "locks")) << r.what;
    }
}

TEST_F(UserRuntimeDir, OwnFoldersAreMadeOrClosedAndForeignLockFilesRefused) {
    const fs::path xdg = dir_.path() / "xdg";
    fs::create_directory(xdg);
    chmod(xdg.c_str(), 0700);
    const fs::path own = xdg / corvan::platform::instanceName();
    ScopedEnv env("XDG_RUNTIME_DIR", xdg.c_str());
    // Missing: made 0700 whatever the umask.
    const mode_t before = umask(0);
    EXPECT_EQ(corvan::platform::ensureUserRuntimeDir(), "");
    umask(before);
    EXPECT_EQ(modeOf(own), 0700u);
    EXPECT_EQ(modeOf(own / "locks"), 0700u);
    // Ours but left open (an earlier release made the locks folder 2770).
    chmod((own / "locks").c_str(), 02770);
    EXPECT_EQ(corvan::platform::ensureUserRuntimeDir(), "");
    EXPECT_EQ(modeOf(own / "locks"), 0700u);

    std::error_code ec;
    auto mine = corvan::platform::NamedLock::open("Corvan Client", ec);
    ASSERT_TRUE(mine) << ec.message();
    EXPECT_EQ(mine->path().parent_path(), own / "locks");
    // A lock file another account left there is not adopted.
    const fs::path planted = own / "locks" / corvan::platform::lockFileName("Corvan Client Console");
    { ASSERT_TRUE(std::ofstream(planted)); }
    ASSERT_EQ(chown(planted.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_FALSE(corvan::platform::NamedLock::open("Corvan Client Console", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
}

// Without XDG_RUNTIME_DIR a desktop user falls back to /tmp/<instance>-<uid>:
// one made first by another account is refused; else it is made private.
TEST_F(UserRuntimeDir, FallbackFolderMadeByAnotherAccountIsRefused) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    ScopedEnv noXdg("XDG_RUNTIME_DIR", nullptr);
    const fs::path fallback = fs::path("/tmp") / (corvan::platform::instanceName() + "-" +
                                                  std::to_string(corvan::testing::kOutsiderUid));
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{fallback};
    fs::remove_all(fallback);
    ASSERT_TRUE(fs::create_directory(fallback));
    ASSERT_EQ(chown(fallback.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(chmod(fallback.c_str(), 0777), 0);
    const std::string expected = "The folder " + fallback.string() + " is not private to this account: ";
    EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                  if (!corvan::platform::runtimeDirIsPerUser() || corvan::platform::runtimeDir() != fallback)
                      return 1;
                  if (corvan::platform::ensureUserRuntimeDir().rfind(expected, 0) != 0) return 2;
                  std::error_code ec;
                  if (corvan::platform::NamedLock::open("Corvan Client", ec)) return 3;
                  return 0;
              }),
              0);
    EXPECT_FALSE(fs::exists(fallback / "locks"));

    fs::remove_all(fallback);
    EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                  if (!corvan::platform::ensureUserRuntimeDir().empty()) return 1;
                  std::error_code ec;
                  return corvan::platform::NamedLock::open("Corvan Client", ec) ? 0 : 2;
              }),
              0);
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, corvan::testing::kOutsiderUid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
