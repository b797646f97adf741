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
