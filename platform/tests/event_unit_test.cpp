#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/systemd_unit.h"
#include "testsupport/private_instance.h"

using namespace corvan::platform;
using corvan::testing::TempFolder;
namespace fs = std::filesystem;

// One set() releases every waiter, and the event stays set until reset().
TEST(ManualResetEvent, SetReleasesAllWaitersUntilReset) {
    ManualResetEvent e;
    EXPECT_FALSE(e.wait(10));
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            e.wait();
            ++through;
        });
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(through.load(), 4);
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.isSet());
    e.reset();
    EXPECT_FALSE(e.waitFor(std::chrono::milliseconds(5)));
    ManualResetEvent initially(true);
    EXPECT_TRUE(initially.wait(0));
}

TEST(ServiceUnit, WritesQuotedUnitAndRemovesIt) {
    TempFolder dir;
    ServiceUnit unit;
    unit.name = "demo-svc";
    unit.description = "Demo\nService";
    unit.command = {"/opt/my dir/svc", "100%", "$HOME", "a\"b\\c"};
    unit.environment = {"CORVAN_INSTANCE=t1"};
    unit.after = {"network-online.target"};
    std::string error;
    ASSERT_TRUE(installServiceUnit(dir.path(), unit, error)) << error;
    std::ifstream in(dir.path() / "demo-svc.service");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "[Unit]\nDescription=Demo Service\nAfter=network-online.target\n"
              "StartLimitIntervalSec=600\nStartLimitBurst=3\n\n"
              "[Service]\nType=simple\nEnvironment=\"CORVAN_INSTANCE=t1\"\n"
              "ExecStart=\"/opt/my dir/svc\" \"100%%\" \"$$HOME\" \"a\\\"b\\\\c\"\n"
              "Restart=on-failure\nRestartSec=5000ms\n\n[Install]\nWantedBy=multi-user.target\n");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "demo-svc.service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Rewriting replaces it; no temporary file is left behind.
    ASSERT_TRUE(installServiceUnit(dir.path(), unit, error));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(removeServiceUnit(dir.path(), "demo-svc", error));
    EXPECT_FALSE(removeServiceUnit(dir.path(), "demo-svc", error));
    EXPECT_TRUE(error.empty());
    // Names that could leave the directory are refused.
    for (const char* bad : {"", "../x", "a/b", ".hidden", "a b"}) {
        unit.name = bad;
        EXPECT_FALSE(installServiceUnit(dir.path(), unit, error)) << bad;
    }
}

// The stop runs "systemctl stop <name>.service" through the runner only when
// the systemd marker folder exists; the runner's status decides the result.
TEST(ServiceUnit, StopRunsSystemctlOnlyWhenSystemdRuns) {
    TempFolder dir;
    const fs::path running = dir.path() / "system";
    fs::create_directory(running);
    const fs::path absent = dir.path() / "absent";
    struct Case {
        const char* name;
        std::string unit;
        fs::path runDir;
        int status;  // what the runner returns
        StopResult result;
        bool ran;
    } cases[] = {
        {"stopped", "GClientConsole-t1", running, 0, StopResult::Stopped, true},
        {"not loaded", "GClientConsole", running, 5, StopResult::Failed, true},
        {"not runnable", "GClientConsole", running, -1, StopResult::Failed, true},
        {"no systemd", "GClientConsole", absent, 0, StopResult::NoSystemd, false},
        {"path in the name", "../x", running, 0, StopResult::InvalidName, false},
        {"option as the name", "-f x", running, 0, StopResult::InvalidName, false},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<std::string>> calls;
        auto runner = [&](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return c.status;
        };
        std::string error;
        EXPECT_EQ(stopServiceUnit(c.unit, error, runner, c.runDir), c.result) << c.name;
        ASSERT_EQ(calls.size(), c.ran ? 1u : 0u) << c.name;
        if (c.ran) {
            ASSERT_EQ(calls[0].size(), 3u) << c.name;
            EXPECT_TRUE(calls[0][0] == "/usr/bin/systemctl" || calls[0][0] == "/bin/systemctl") << calls[0][0];
            EXPECT_EQ(calls[0][1], "stop") << c.name;
            EXPECT_EQ(calls[0][2], c.unit + ".service") << c.name;
        }
        EXPECT_EQ(error.empty(), c.result == StopResult::Stopped || c.result == StopResult::NoSystemd) << c.name;
    }
}

// The runner runs a program by its absolute path without a shell and gives
// back its exit status; what cannot run is -1.
TEST(ServiceUnit, RunCommandExitStatus) {
    TempFolder dir;
    const fs::path script = dir.path() / "exit3";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nexit 3\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    struct Case {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"/bin/true"}, 0},
        {{"/bin/false"}, 1},
        {{script.string()}, 3},
        {{"/bin/sh", "-c", "read line || exit 7"}, 7},  // standard input is empty
        {{"/bin/sh", "-c", "exit $#", "sh", "a b", "c; exit 9"}, 2},  // two arguments, as given
        {{dir.path().string() + "/missing"}, -1},
        {{"true"}, -1},  // not an absolute path
        {{}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runCommand(c.argv), c.status) << (c.argv.empty() ? std::string("(empty)") : c.argv[0]);
    }
}
