// The write probe of the registries: asked before an edit is offered, it
// answers from the store's access and changes nothing.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/registry.h"
#include "platform/sqlite_registry.h"
#include "testsupport/private_instance.h"

using namespace corvan::platform;
using corvan::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

TEST(RegistryWriteProbe, MemoryRegistryAnswersPerRootAndCreatesNothing) {
    MemoryRegistry reg;
    EXPECT_TRUE(reg.canWrite(RegistryRoot::LocalMachine));
    reg.setWritable(RegistryRoot::LocalMachine, false);
    EXPECT_FALSE(reg.canWrite(RegistryRoot::LocalMachine));
    EXPECT_TRUE(reg.canWrite(RegistryRoot::CurrentUser));
    EXPECT_FALSE(reg.values(RegistryRoot::LocalMachine, "SYSTEM"));
}

// An account that may only read the machine database is told so; its own
// database stays writable. Run in a child that takes the unprivileged
// account "nobody", since root may write any file.
TEST(RegistryWriteProbe, SqliteFollowsTheFilesAccess) {
    TempFolder dir;
    const fs::path machine = dir / "machine.db", user = dir / "users/user.db";
    {
        std::string error;
        auto reg = SqliteRegistry::open(machine, dir / "root-user.db", error);
        ASSERT_TRUE(reg) << error;
        EXPECT_TRUE(reg->canWrite(RegistryRoot::LocalMachine));
        EXPECT_TRUE(reg->canWrite(RegistryRoot::CurrentUser));
        ASSERT_TRUE(reg->setDword(RegistryRoot::LocalMachine, "K", "v", 1));
    }
    if (geteuid() != 0) GTEST_SKIP() << "taking another account needs root";
    const uid_t nobody = 65534;
    fs::permissions(dir.path(), fs::perms::all);
    fs::create_directories(user.parent_path());
    fs::permissions(user.parent_path(), fs::perms::all);
    fs::permissions(machine, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(10);
        if (access(machine.c_str(), R_OK) != 0) _exit(77);  // a temporary folder this account cannot reach
        std::string error;
        auto reg = SqliteRegistry::open(machine, user, error);
        if (!reg) _exit(11);
        if (reg->canWrite(RegistryRoot::LocalMachine)) _exit(12);
        if (!reg->canWrite(RegistryRoot::CurrentUser)) _exit(13);
        if (reg->dword(RegistryRoot::LocalMachine, "K", "v") != 1u) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the temporary folder is out of reach of \"nobody\"";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no account change, 11 open failed, 12 machine writable, "
                                         "13 user not writable, 14 machine value not read";
}

}  // namespace
