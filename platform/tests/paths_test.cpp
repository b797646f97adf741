#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
