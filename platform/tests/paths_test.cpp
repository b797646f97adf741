#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/instance.h"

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
    EXPECT_EQ(corvan::platform::runtimeDir(), "/run/user/1000/demo1");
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
