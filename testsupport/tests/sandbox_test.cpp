// The sandbox every test program runs in: each folder the programs would
// otherwise take from the machine or the user's home lies inside it, even
// where the environment names the machine's own; a test program run again
// as a child keeps its parent's; the folder goes when its maker ends.
#include "testsupport/sandbox.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/sqlite_registry.h"
#include "testsupport/child_process.h"

namespace corvan::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVar = "CORVAN_SANDBOX_TEST_CHILD";

// The folders the programs would write to, as the platform layer finds them.
std::map<std::string, std::string> placesInUse() {
    return {
        {"runtime", platform::runtimeDir().string()},
        {"machine-runtime", platform::machineRuntimeDir().string()},
        {"data", platform::Paths::dataDir().string()},
        {"log", platform::Paths::logDir().string()},
        {"state", platform::Paths::userStateDir().string()},
        {"hosts", platform::Paths::hostsFile().string()},
        {"machine-registry", platform::SqliteRegistry::defaultMachinePath().string()},
        {"user-registry", platform::SqliteRegistry::defaultUserPath().string()},
        {"home", std::getenv("HOME") ? std::getenv("HOME") : ""},
        {"user-runtime", std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : ""},
        {"config", std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : ""},
        {"units", std::getenv("CORVAN_UNIT_DIR") ? std::getenv("CORVAN_UNIT_DIR") : ""},
        {"systemd", std::getenv("CORVAN_SYSTEMD_RUN_DIR") ? std::getenv("CORVAN_SYSTEMD_RUN_DIR") : ""},
        {"resolver", std::getenv("CORVAN_RESOLV_CONF") ? std::getenv("CORVAN_RESOLV_CONF") : ""},
    };
}

void expectAllInside(const std::map<std::string, std::string>& places, const fs::path& root) {
    ASSERT_FALSE(root.empty());
    for (const auto& [what, place] : places)
        EXPECT_EQ(place.rfind(root.string() + "/", 0), 0u) << what << " is " << place << ", outside " << root;
}

// Run as a child of the tests below, before the report when asked: a test
// that "restores" what it changed by unsetting it.
TEST(SandboxChild, Unsets) {
    if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs as a child process of the sandbox tests";
    for (const char* variable : {"CORVAN_RUNTIME_DIR", "CORVAN_DATA_DIR", "HOME", "XDG_STATE_HOME"})
        ::unsetenv(variable);
    ::setenv("CORVAN_LOG_DIR", "/var/log/corvan", 1);
}

// Run as a child of the tests below: its sandbox and its places, a line each.
TEST(SandboxChild, Report) {
    if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs as a child process of the sandbox tests";
    std::printf("root=%s\n", sandboxRoot().c_str());
    for (const auto& [what, place] : placesInUse()) std::printf("%s=%s\n", what.c_str(), place.c_str());
    std::fflush(stdout);
}

std::map<std::string, std::string> runReport(const std::vector<std::string>& env,
                                             const std::string& tests = "SandboxChild.Report") {
    std::vector<std::string> all = env;
    all.push_back(std::string(kChildVar) + "=1");
    const auto r =
        runChild({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + tests}, {}, all);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line[0] != '[' && line.find(' ') > eq)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

TEST(Sandbox, EveryPlaceOfThisProgramIsInside) {
    const fs::path root = sandboxRoot();
    expectAllInside(placesInUse(), root);
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::lstat(std::getenv("HOME"), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* variable : {"CORVAN_MACHINE_REGISTRY", "CORVAN_USER_REGISTRY", "CORVAN_HID_SIM_SOCKET"})
        EXPECT_EQ(std::getenv(variable), nullptr) << variable;
}

// An environment that names the machine's own instance, the user's real
// home and a folder that is no sandbox (/tmp) as the sandbox: the program
// still gets a sandbox of its own, removed when it ends.
TEST(Sandbox, TheMachinesFoldersInTheEnvironmentAreNotUsed) {
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string home = pw != nullptr ? pw->pw_dir : "/root";
    const auto places =
        runReport({"CORVAN_TEST_SANDBOX=/tmp", "CORVAN_RUNTIME_DIR=/run/corvan",
                   "CORVAN_DATA_DIR=/var/lib/corvan", "CORVAN_LOG_DIR=/var/log/corvan", "HOME=" + home,
                   "XDG_STATE_HOME=" + home + "/.local/state", "XDG_CONFIG_HOME=" + home + "/.config",
                   "XDG_RUNTIME_DIR=/run/user/0", "CORVAN_MACHINE_REGISTRY=/var/lib/corvan/registry.db",
                   "CORVAN_USER_REGISTRY=" + home + "/.config/corvan/registry.db",
                   "CORVAN_UNIT_DIR=/etc/systemd/system", "CORVAN_SYSTEMD_RUN_DIR=/run/systemd/system",
                   "CORVAN_HOSTS_FILE=/etc/hosts", "CORVAN_RESOLV_CONF=/etc/resolv.conf"});
    ASSERT_TRUE(places.count("root")) << "no report";
    const fs::path root = places.at("root");
    EXPECT_NE(root, sandboxRoot());
    auto others = places;
    others.erase("root");
    EXPECT_EQ(others.size(), placesInUse().size());
    expectAllInside(others, root);
    EXPECT_FALSE(fs::exists(root)) << "left behind";
}

// A test program started by a test (a child role, a death test) keeps the
// sandbox its parent gave it, and leaves it to the parent to remove.
TEST(Sandbox, AChildKeepsItsParentsSandbox) {
    const auto places = runReport({});
    ASSERT_TRUE(places.count("root")) << "no report";
    EXPECT_EQ(fs::path(places.at("root")), sandboxRoot());
    EXPECT_EQ(places.at("data"), platform::Paths::dataDir().string());
    EXPECT_TRUE(fs::is_directory(sandboxRoot()));
}

// What one test changed of the sandbox's variables is back for the next.
TEST(Sandbox, TheNextTestFindsItAgain) {
    const auto places = runReport({"CORVAN_TEST_SANDBOX="}, "SandboxChild.Unsets:SandboxChild.Report");
    ASSERT_TRUE(places.count("root")) << "no report";
    auto others = places;
    others.erase("root");
    expectAllInside(others, places.at("root"));
}

}  // namespace
}  // namespace corvan::testing
