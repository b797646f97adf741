#include "platform/sqlite_registry.h"

#include "platform/instance.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

using namespace corvan::platform;
using corvan::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<SqliteRegistry> openIn(const TempFolder& dir) {
    std::string error;
    auto reg = SqliteRegistry::open(dir.path() / "machine.db", dir.path() / "user.db", error);
    EXPECT_TRUE(reg) << error;
    return reg;
}

// Both registries answer the same contract, so callers and tests may use
// either.
struct Impl {
    const char* what;
    std::function<std::shared_ptr<Registry>(const TempFolder&)> make;
};

class RegistryContract : public ::testing::TestWithParam<Impl> {
protected:
    TempFolder dir;
    std::shared_ptr<Registry> reg = GetParam().make(dir);
};

TEST_P(RegistryContract, InsertionOrderCaseAndTypes) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\GIPS";
    const auto M = RegistryRoot::LocalMachine;
    EXPECT_FALSE(reg->values(M, key));
    ASSERT_TRUE(reg->setDword(M, key, "TCP_MSS", 1400));
    ASSERT_TRUE(reg->setString(M, key, "Name", "x"));
    ASSERT_TRUE(reg->setValue(M, key, {"Blob", RegistryType::Binary, {}}));
    ASSERT_TRUE(reg->setDword(M, key, "CPU_NO", 4));
    ASSERT_TRUE(reg->setDword(M, key, "tcp_mss", 1300));  // rewrite keeps its place and first spelling
    auto vals = reg->values(M, "system/currentcontrolset\\\\SERVICES\\gips\\");
    ASSERT_TRUE(vals);
    ASSERT_EQ(vals->size(), 4u);
    std::array<const char*, 4> names{"TCP_MSS", "Name", "Blob", "CPU_NO"};
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*vals)[i].name, names[i]) << i;
    EXPECT_EQ(reg->dword(M, key, "TCP_MSS"), 1300u);
    EXPECT_EQ(reg->string(M, key, "name"), "x");
    EXPECT_EQ((*vals)[2].type, RegistryType::Binary);
    EXPECT_TRUE((*vals)[2].data.empty());
    EXPECT_FALSE(reg->dword(M, key, "Name"));  // wrong type
    // Parents exist; the other root does not see the key.
    EXPECT_TRUE(reg->values(M, "SYSTEM\\CurrentControlSet"));
    EXPECT_FALSE(reg->values(RegistryRoot::CurrentUser, key));
}

TEST_P(RegistryContract, DeletesValuesAndSubtrees) {
    const auto U = RegistryRoot::CurrentUser;
    reg->setDword(U, "A\\B\\C", "x", 1);
    reg->setDword(U, "A\\BB", "y", 2);
    reg->setDword(U, "A\\B", "z", 3);
    EXPECT_TRUE(reg->deleteValue(U, "A\\B\\C", "X"));
    EXPECT_FALSE(reg->deleteValue(U, "A\\B\\C", "x"));
    EXPECT_FALSE(reg->deleteValue(U, "No\\Such", "x"));
    EXPECT_TRUE(reg->deleteKey(U, "a\\b"));
    EXPECT_FALSE(reg->values(U, "A\\B\\C"));
    EXPECT_FALSE(reg->values(U, "A\\B"));
    EXPECT_EQ(reg->dword(U, "A\\BB", "y"), 2u);  // sibling with a common prefix survives
    EXPECT_FALSE(reg->deleteKey(U, "A\\B"));
    // A recreated key starts empty.
    reg->createKey(U, "A\\B");
    EXPECT_EQ(reg->values(U, "A\\B")->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, RegistryContract,
                         ::testing::Values(Impl{"memory", [](const TempFolder&) -> std::shared_ptr<Registry> {
                                                    return std::make_shared<MemoryRegistry>();
                                                }},
                                           Impl{"sqlite", [](const TempFolder& d) -> std::shared_ptr<Registry> {
                                                    return openIn(d);
                                                }}),
                         [](const auto& row) { return std::string(row.param.what); });

TEST(SqliteRegistry, ValuesOutliveTheConnectionAndRootsAreSeparateFiles) {
    TempFolder dir;
    {
        auto reg = openIn(dir);
        reg->setDword(RegistryRoot::LocalMachine, "K", "a", 1);
        reg->setString(RegistryRoot::CurrentUser, "K", "b", "two");
    }
    auto reg = openIn(dir);
    EXPECT_EQ(reg->dword(RegistryRoot::LocalMachine, "K", "a"), 1u);
    EXPECT_EQ(reg->string(RegistryRoot::CurrentUser, "K", "b"), "two");
    EXPECT_FALSE(reg->value(RegistryRoot::CurrentUser, "K", "a"));
    EXPECT_EQ(fs::status(dir.path() / "machine.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(fs::status(dir.path() / "user.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The owner of a machine database that an earlier release left writable by
// its group takes the group's write back when it opens it.
TEST(SqliteRegistry, OwnerWithdrawsTheGroupsWriteFromAnOldMachineDatabase) {
    TempFolder dir;
    openIn(dir);
    ASSERT_EQ(chmod((dir.path() / "machine.db").c_str(), 0660), 0);
    auto reg = openIn(dir);
    EXPECT_EQ(fs::status(dir.path() / "machine.db").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(reg->setDword(RegistryRoot::LocalMachine, "K", "a", 1));
    EXPECT_FALSE(fs::exists(dir.path() / "machine.db-wal"));  // a rollback journal, not WAL
}

std::optional<gid_t> groupId(const char* name) {
    if (const group* g = getgrnam(name)) return g->gr_gid;
    return std::nullopt;
}

// A desktop user in the lock group: reads what root wrote to the machine
// root, may not change it (directly or through the tool), and keeps its
// own root in a private folder of its own, with no service running.
TEST(SqliteRegistry, LockGroupMemberReadsTheMachineRootAndWritesOnlyItsOwn) {
    using corvan::testing::ScopedEnv;
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const auto members = groupId("users");
    if (!members) GTEST_SKIP() << "no group \"users\" to stand for the lock group";
    const auto M = RegistryRoot::LocalMachine;
    const auto U = RegistryRoot::CurrentUser;
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\GIPS";
    TempFolder dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    ScopedEnv group("CORVAN_LOCK_GROUP", "users");
    ScopedEnv conf("CORVAN_CONF", (dir.path() / "no.conf").c_str());
    ScopedEnv noUser("CORVAN_USER_REGISTRY", nullptr);
    const fs::path machine = dir.path() / "machine.db";
    {
        std::string error;
        auto root = SqliteRegistry::open(machine, dir.path() / "root-user.db", error);
        ASSERT_TRUE(root) << error;
        ASSERT_TRUE(root->setDword(M, key, "CPU_NO", 4));
    }
    struct stat st {};
    ASSERT_EQ(stat(machine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, *members);
    const fs::path home = dir.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
    ScopedEnv xdg("XDG_CONFIG_HOME", home.c_str());
    ScopedEnv machineEnv("CORVAN_MACHINE_REGISTRY", machine.c_str());
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "corvan-registry";
    const std::string set = tool.string() + " set HKLM 'Software\\AdmTest' Probe dword 1 >/dev/null 2>&1";
    const std::string get = tool.string() + " get HKLM '" + key + "' CPU_NO >/dev/null 2>&1";
    const std::string own = tool.string() + " set HKCU 'Software\\Mine' Tool dword 2 >/dev/null 2>&1";

    const int rc = corvan::testing::runAsOutsider(
        [&] {
            std::string error;
            auto reg = SqliteRegistry::openDefault(error);
            if (!reg) return 1;
            if (reg->dword(M, key, "CPU_NO") != 4u) return 2;
            if (reg->canWrite(M)) return 3;
            if (reg->setDword(M, key, "CPU_NO", 0)) return 4;
            if (reg->lastErrorCode() != kRegistryAccessDenied ||
                reg->lastError().find("Access denied") == std::string::npos)
                return 5;
            if (reg->deleteKey(M, key) || reg->deleteValue(M, key, "CPU_NO") || reg->createKey(M, "Other"))
                return 6;
            if (!reg->canWrite(U) || !reg->setDword(U, key, "Mine", 7)) return 7;
            reg.reset();
            auto status = [](const std::string& cmd) {
                const int r = std::system(cmd.c_str());
                return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
            };
            if (status(set) != 2) return 8;
            if (status(get) != 0) return 9;
            if (status(own) != 0) return 10;
            return 0;
        },
        *members);
    EXPECT_EQ(rc, 0);

    // The member's root: its own file, 0600, in its own 0700 folder.
    const fs::path userDb = home / instanceName() / "registry.db";
    ASSERT_EQ(stat(userDb.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, corvan::testing::kOutsiderUid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(userDb.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, corvan::testing::kOutsiderUid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Root (the service) still reads its values, and only those.
    std::string error;
    auto root = SqliteRegistry::open(machine, dir.path() / "root-user.db", error);
    ASSERT_TRUE(root) << error;
    EXPECT_EQ(root->dword(M, key, "CPU_NO"), 4u);
    EXPECT_FALSE(root->values(M, "Software\\AdmTest"));
    EXPECT_FALSE(root->values(M, "Other"));
    auto mine = SqliteRegistry::open(machine, userDb, error);
    ASSERT_TRUE(mine) << error;
    EXPECT_EQ(mine->dword(U, key, "Mine"), 7u);
    EXPECT_EQ(mine->dword(U, "Software\\Mine", "Tool"), 2u);
}

// Before the service first ran there is no machine database, and a member
// may not make one: the machine root reads empty and refuses writes, and
// the member's own root works.
TEST(SqliteRegistry, MemberWithoutAMachineDatabaseStillHasItsOwnRoot) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    TempFolder dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all);
    const fs::path home = dir.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
    const int rc = corvan::testing::runAsOutsider([&] {
        std::string error;
        auto reg = SqliteRegistry::open(data / "registry.db", home / "u" / "registry.db", error);
        if (!reg) return 1;
        if (reg->values(RegistryRoot::LocalMachine, "Software")) return 2;
        if (reg->setDword(RegistryRoot::LocalMachine, "Software", "x", 1)) return 3;
        if (reg->lastErrorCode() != kRegistryAccessDenied) return 4;
        if (!reg->setDword(RegistryRoot::CurrentUser, "Software", "x", 1)) return 5;
        return reg->dword(RegistryRoot::CurrentUser, "Software", "x") == 1u ? 0 : 6;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(data / "registry.db"));
}

// A file that is not one of our databases is reported with its path and
// left byte for byte as it was.
TEST(SqliteRegistry, DamagedOrForeignFileIsReportedAndKept) {
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> prepare;
    } rows[] = {
        {"text file", [](const fs::path& p) { std::ofstream(p) << std::string(5000, 'x'); }},
        {"truncated header", [](const fs::path& p) { std::ofstream(p) << "SQLite format 3"; }},
        {"damaged pages",
         [](const fs::path& p) {
             {
                 std::string error;
                 auto reg = SqliteRegistry::open(p, p.string() + ".u", error);
                 for (int i = 0; i < 300; ++i)
                     reg->setString(RegistryRoot::LocalMachine, "K" + std::to_string(i), "v", std::string(200, 'a'));
             }
             fs::remove(p.string() + "-wal");
             fs::remove(p.string() + "-shm");
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(4096 + 10);
             f << std::string(3000, '\xee');
         }},
        {"another program's database",
         [](const fs::path& p) {
             std::string cmd = "python3 -c \"import sqlite3; c=sqlite3.connect('" + p.string() +
                               "'); c.execute('create table t(x)'); c.commit()\"";
             ASSERT_EQ(std::system(cmd.c_str()), 0);
         }},
    };
    for (const auto& r : rows) {
        TempFolder dir;
        fs::path bad = dir.path() / "machine.db";
        r.prepare(bad);
        std::ifstream in(bad, std::ios::binary);
        std::string before((std::istreambuf_iterator<char>(in)), {});
        std::string error;
        EXPECT_FALSE(SqliteRegistry::open(bad, dir.path() / "user.db", error)) << r.what;
        EXPECT_NE(error.find(bad.string()), std::string::npos) << r.what << ": " << error;
        std::ifstream again(bad, std::ios::binary);
        std::string after((std::istreambuf_iterator<char>(again)), {});
        EXPECT_EQ(before, after) << r.what;
    }
}

// Two processes writing the one key at once: every value arrives.
TEST(SqliteRegistry, TwoProcessesWritingOneKeyLoseNothing) {
    TempFolder dir;
    openIn(dir);  // create the schema before the race
    constexpr int kPerProcess = 150;
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            std::string error;
            auto reg = SqliteRegistry::open(dir.path() / "machine.db", dir.path() / "user.db", error);
            int failures = reg ? 0 : 1;
            for (int i = 0; reg && i < kPerProcess; ++i) {
                if (!reg->setDword(RegistryRoot::LocalMachine, "Shared\\Key", "p" + std::to_string(p) + "_" +
                                   std::to_string(i), static_cast<uint32_t>(i)))
                    ++failures;
                // Rewrites of one value as well, the other process reading and writing beside it.
                if (!reg->setDword(RegistryRoot::LocalMachine, "Shared\\Key", "last" + std::to_string(p),
                                   static_cast<uint32_t>(i)))
                    ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto reg = openIn(dir);
    auto vals = reg->values(RegistryRoot::LocalMachine, "Shared\\Key");
    ASSERT_TRUE(vals);
    EXPECT_EQ(vals->size(), 2u * kPerProcess + 2);
    for (int p = 0; p < 2; ++p) {
        EXPECT_EQ(reg->dword(RegistryRoot::LocalMachine, "Shared\\Key", "last" + std::to_string(p)),
                  uint32_t(kPerProcess - 1));
        for (int i = 0; i < kPerProcess; ++i)
            EXPECT_EQ(reg->dword(RegistryRoot::LocalMachine, "Shared\\Key",
                                 "p" + std::to_string(p) + "_" + std::to_string(i)),
                      uint32_t(i));
    }
}

// The command-line tool on a temporary database.
std::string run(const std::string& args, int& status) {
    fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "corvan-registry";
    std::string cmd = tool.string() + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

TEST(CorvanRegistryTool, SetGetListDelete) {
    TempFolder dir;
    setenv("CORVAN_MACHINE_REGISTRY", (dir.path() / "m.db").c_str(), 1);
    setenv("CORVAN_USER_REGISTRY", (dir.path() / "u.db").c_str(), 1);
    const std::string key = "'SYSTEM\\CurrentControlSet\\Services\\GIPS'";
    struct Row {
        std::string args;
        int status;
        std::string out;
    } rows[] = {
        {"set HKLM " + key + " CPU_NO dword 4", 0, ""},
        {"set HKLM " + key + " TCP_MSS dword 0x5B4", 0, ""},
        {"set HKLM " + key + " Label string 'a b'", 0, ""},
        {"set HKLM " + key + " Raw binary 00ff10", 0, ""},
        {"get HKLM " + key + " tcp_mss", 0, "1460\n"},
        {"get HKLM " + key + " Raw", 0, "00ff10\n"},
        {"list HKLM " + key, 0, "CPU_NO\tdword\t4\nTCP_MSS\tdword\t1460\nLabel\tstring\ta b\nRaw\tbinary\t00ff10\n"},
        {"get HKCU " + key + " CPU_NO", 1, ""},
        {"delete HKLM " + key + " Label", 0, ""},
        {"delete HKLM " + key + " Label", 1, ""},
        {"get HKLM " + key + " Label", 1, ""},
        {"delete HKLM 'SYSTEM\\CurrentControlSet'", 0, ""},
        {"list HKLM " + key, 1, ""},
    };
    for (const auto& r : rows) {
        int status = -1;
        std::string out = run(r.args, status);
        EXPECT_EQ(status, r.status) << r.args << "\n" << out;
        EXPECT_EQ(out, r.out) << r.args;
    }
    // Bad input: usage errors, nothing written.
    for (const char* bad : {"", "get", "get HKXX k n", "set HKLM k n dword -1", "set HKLM k n dword 4294967296",
                            "set HKLM k n dword 12x", "set HKLM k n binary abc", "set HKLM k n qword 1",
                            "frob HKLM k"}) {
        int status = -1;
        run(bad, status);
        EXPECT_EQ(status, 2) << bad;
    }
    int status = -1;
    run("list HKLM k", status);
    EXPECT_EQ(status, 1);
    // A damaged database is named in the message.
    { std::ofstream(dir.path() / "bad.db") << std::string(4096, 'z'); }
    setenv("CORVAN_MACHINE_REGISTRY", (dir.path() / "bad.db").c_str(), 1);
    std::string out = run("list HKLM k", status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find((dir.path() / "bad.db").string()), std::string::npos) << out;
    unsetenv("CORVAN_MACHINE_REGISTRY");
    unsetenv("CORVAN_USER_REGISTRY");
}

}  // namespace

// Root's own registry is machine state, in the data folder; one an earlier
// release kept in root's configuration folder moves there with its values
// and leaves nothing behind.
TEST(SqliteRegistry, RootsOwnRegistryLivesInTheDataFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "root's own registry";
    namespace fs = std::filesystem;
    using corvan::testing::ScopedEnv;
    TempFolder dir;
    ScopedEnv noUser("CORVAN_USER_REGISTRY", nullptr);
    ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", (dir.path() / "root").c_str());
    ScopedEnv data("CORVAN_DATA_DIR", (dir.path() / "data").c_str());
    ScopedEnv machine("CORVAN_MACHINE_REGISTRY", (dir.path() / "data" / "registry.db").c_str());
    const fs::path expected = dir.path() / "data" / "users" / "0" / instanceName() / "registry.db";
    EXPECT_EQ(SqliteRegistry::defaultUserPath(), expected);
    EXPECT_EQ(SqliteRegistry::rootUserPath(), expected);
    EXPECT_EQ(SqliteRegistry::defaultUserPath("/srv/configured.db"), fs::path("/srv/configured.db"));

    // An earlier release's database.
    const fs::path oldFolder = dir.path() / "root" / ".config" / instanceName();
    const fs::path old = oldFolder / "registry.db";
    std::string error;
    auto earlier = SqliteRegistry::open(dir.path() / "old-machine.db", old, error);
    ASSERT_TRUE(earlier) << error;
    ASSERT_TRUE(earlier->setDword(RegistryRoot::CurrentUser, "Software\\Kept", "ModuleLess", 1));
    ASSERT_TRUE(earlier->setString(RegistryRoot::CurrentUser, "Software\\Kept", "FilePath", "/srv/a.usf"));
    earlier.reset();

    auto reg = SqliteRegistry::openDefault(error);
    ASSERT_TRUE(reg) << error;
    EXPECT_EQ(reg->dword(RegistryRoot::CurrentUser, "Software\\Kept", "ModuleLess"), 1u);
    EXPECT_EQ(reg->string(RegistryRoot::CurrentUser, "Software\\Kept", "FilePath"), std::string("/srv/a.usf"));
    EXPECT_FALSE(fs::exists(oldFolder)) << "the old folder is left behind";
    struct stat st {};
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(expected.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    reg.reset();

    // Once moved, a database that turns up at the old place again is not taken over the new one.
    earlier = SqliteRegistry::open(dir.path() / "old-machine.db", old, error);
    ASSERT_TRUE(earlier) << error;
    ASSERT_TRUE(earlier->setDword(RegistryRoot::CurrentUser, "Software\\Kept", "ModuleLess", 7));
    earlier.reset();
    reg = SqliteRegistry::openDefault(error);
    ASSERT_TRUE(reg) << error;
    EXPECT_EQ(reg->dword(RegistryRoot::CurrentUser, "Software\\Kept", "ModuleLess"), 1u);
}
