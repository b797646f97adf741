#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/instance.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

using corvan::platform::Paths;

// Each folder follows its environment override, and otherwise derives its
// default from the instance name.
TEST(Paths, OverridesAndInstanceDefaults) {
    struct Row {
        const char* variable;
        std::filesystem::path (*get)();
        const char* overridden;
        std::filesystem::path fallback;
    } rows[] = {
        {"CORVAN_DATA_DIR", Paths::dataDir, "/srv/data", "/var/lib/demo1"},
        {"CORVAN_LOG_DIR", Paths::logDir, "/srv/log", "/var/log/demo1"},
        {"CORVAN_HOSTS_FILE", Paths::hostsFile, "/srv/hosts", "/etc/hosts"},
        {"CORVAN_CONF", Paths::configFile, "/srv/c.conf", "/etc/demo1/corvan.conf"},
    };
    setenv("CORVAN_INSTANCE", "demo1", 1);
    for (const auto& r : rows) {
        unsetenv(r.variable);
        EXPECT_EQ(r.get(), r.fallback) << r.variable;
        setenv(r.variable, r.overridden, 1);
        EXPECT_EQ(r.get(), r.overridden) << r.variable;
        unsetenv(r.variable);
    }
    unsetenv("CORVAN_INSTANCE");
}

TEST(Paths, ProgramDirIsTheExecutablesFolder) {
    unsetenv("CORVAN_PROGRAM_DIR");
    EXPECT_TRUE(std::filesystem::exists(Paths::programDir() / "platform_tests"));
    setenv("CORVAN_PROGRAM_DIR", "/opt/x", 1);
    EXPECT_EQ(Paths::programDir(), "/opt/x");
    unsetenv("CORVAN_PROGRAM_DIR");
}

// A desktop user's runtime folder is their own; the machine-wide locks live
// in the service's folder whoever asks, and a private instance keeps both in
// its one folder.
TEST(Paths, MachineLocksDoNotFollowTheUsersRuntimeFolder) {
    std::optional<std::string> xdg;
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) xdg = v;
    setenv("CORVAN_INSTANCE", "demo1", 1);
    unsetenv("CORVAN_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    // Root never takes a user's folder (below).
    EXPECT_EQ(corvan::platform::runtimeDir(), geteuid() == 0 ? "/run/demo1" : "/run/user/1000/demo1");
    EXPECT_EQ(corvan::platform::machineRuntimeDir(), "/run/demo1");
    EXPECT_EQ(corvan::platform::machineLockDir(), "/run/demo1/locks");
    setenv("CORVAN_RUNTIME_DIR", "/tmp/private-run", 1);
    EXPECT_EQ(corvan::platform::runtimeDir(), "/tmp/private-run");
    EXPECT_EQ(corvan::platform::machineLockDir(), "/tmp/private-run/locks");
    unsetenv("CORVAN_RUNTIME_DIR");
    if (xdg) {
        setenv("XDG_RUNTIME_DIR", xdg->c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    unsetenv("CORVAN_INSTANCE");
}

// Root's runtime folder follows XDG_RUNTIME_DIR only into a folder of
// root's own: a user's, passed on by sudo -E, would put root's token locks
// where that user may replace them and the service never looks. A desktop
// user's follows it as before.
TEST(Paths, RootsRuntimeFolderIsNeverAUsersOne) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root";
    const corvan::testing::TempFolder folder("corvan-xdg");
    const std::filesystem::path users = folder.path() / "user", roots = folder.path() / "root";
    std::filesystem::create_directory(users);
    std::filesystem::create_directory(roots);
    ASSERT_EQ(chown(users.c_str(), corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
    corvan::testing::ScopedEnv instance("CORVAN_INSTANCE", "demo2");
    corvan::testing::ScopedEnv shared("CORVAN_RUNTIME_DIR", nullptr);
    struct Row {
        const char* what;
        std::filesystem::path xdg;
        std::filesystem::path expected;
    } rows[] = {
        {"a user's folder", users, "/run/demo2"},
        {"a folder that is not there", folder.path() / "gone", "/run/demo2"},
        {"root's own folder", roots, roots / "demo2"},
    };
    for (const Row& r : rows) {
        corvan::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", r.xdg.c_str());
        EXPECT_EQ(corvan::platform::runtimeDir(), r.expected) << r.what;
        EXPECT_EQ(corvan::platform::runtimeDirIsPerUser(), r.expected != "/run/demo2") << r.what;
    }
    corvan::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", users.c_str());
    EXPECT_EQ(corvan::testing::runAsOutsider(
                  [&] { return corvan::platform::runtimeDir() == users / "demo2" ? 0 : 1; }),
              0);
}

// The shipped files of an installed program are under <prefix>/share, of
// a program in the build tree beside it; an instance of its own name uses
// the installation's folder unless it has one of its own. State never
// follows the program: it is in the data folder in every layout.
TEST(Paths, ShippedFilesAndStateInEachLayout) {
    corvan::testing::TempFolder prefix("corvan-paths");
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_directories(prefix / "share/corvan");
    std::filesystem::create_directories(prefix / "share/own1");
    struct Row {
        const char* instance;
        std::filesystem::path program;
        std::filesystem::path share;
        std::filesystem::path data;
    } rows[] = {
        {nullptr, prefix / "bin", prefix / "share/corvan", "/var/lib/corvan"},
        {nullptr, prefix / "bin/", prefix / "share/corvan", "/var/lib/corvan"},
        {nullptr, "/work/build/client/ui", "/work/build/client/ui", "/var/lib/corvan"},
        {"own1", prefix / "bin", prefix / "share/own1", "/var/lib/own1"},
        {"other2", prefix / "bin", prefix / "share/corvan", "/var/lib/other2"},
    };
    unsetenv("CORVAN_DATA_DIR");
    for (const auto& r : rows) {
        if (r.instance) {
            setenv("CORVAN_INSTANCE", r.instance, 1);
        } else {
            unsetenv("CORVAN_INSTANCE");
        }
        EXPECT_EQ(Paths::shareDirFor(r.program), r.share) << r.program;
        setenv("CORVAN_PROGRAM_DIR", r.program.c_str(), 1);
        EXPECT_EQ(Paths::shareDir(), r.share) << r.program;
        EXPECT_EQ(Paths::dataDir(), r.data) << r.program;
    }
    // A private instance keeps its state under its own root.
    setenv("CORVAN_DATA_DIR", (prefix / "private/data").c_str(), 1);
    EXPECT_EQ(Paths::dataDir(), prefix / "private/data");
    setenv("CORVAN_SHARE_DIR", "/srv/share", 1);
    EXPECT_EQ(Paths::shareDir(), "/srv/share");
    for (const char* v : {"CORVAN_SHARE_DIR", "CORVAN_DATA_DIR", "CORVAN_PROGRAM_DIR", "CORVAN_INSTANCE"}) unsetenv(v);
}
