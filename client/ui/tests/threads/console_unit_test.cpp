// The console's -i and -d through a fake systemctl: the unit is stopped,
// written or removed, and systemd reloads its units after either.
#include "client/core/entry/console_unit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/fake_systemctl.h"
#include "testsupport/private_instance.h"

namespace corvan::client::entry {
namespace {

// The shared fake systemctl, with the lines the console prints.
struct FakeSystemctl : corvan::testing::FakeSystemctl {
    std::vector<std::string> infos, errors;

    ConsoleUnitControl control(const std::filesystem::path& runDir) {
        ConsoleUnitControl c;
        c.runDir = runDir;
        c.runner = runner();
        c.info = [this](const std::string& line) { infos.push_back(line); };
        c.error = [this](const std::string& line) { errors.push_back(line); };
        return c;
    }
};

class ConsoleUnitTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(running); }

    platform::ServiceUnit unit() const {
        platform::ServiceUnit u;
        u.name = "GClientConsole-t";
        u.description = "Corvan GClient Console (VPN)";
        u.command = {"/opt/corvan/bin/corvan-client", "-console"};
        u.requires_ = {"GNSP-C-t.service"};
        return u;
    }

    corvan::testing::TempFolder dir;
    std::filesystem::path units = dir / "units";
    std::filesystem::path running = dir / "systemd";
    std::filesystem::path unitFile = units / "GClientConsole-t.service";
    FakeSystemctl systemctl;
};

TEST_F(ConsoleUnitTest, InstallAndRemoveReloadSystemdAfterTheFileWork) {
    std::filesystem::create_directories(units);
    dir.write("units/GClientConsole-t.service", "[Service]\nExecStart=/old\n");
    ASSERT_TRUE(InstallConsoleUnit(units, unit(), systemctl.control(running)));
    EXPECT_EQ(systemctl.calls, (std::vector<std::string>{"stop GClientConsole-t.service", "daemon-reload"}));
    std::ifstream in(unitFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("/opt/corvan/bin/corvan-client"), std::string::npos) << text;
    EXPECT_EQ(text.find("/old"), std::string::npos);
    EXPECT_EQ(systemctl.infos,
              (std::vector<std::string>{"Stopped GClientConsole-t.service.", "systemd reloaded its units."}));

    systemctl.calls.clear();
    ASSERT_TRUE(RemoveConsoleUnit(units, "GClientConsole-t", systemctl.control(running)));
    EXPECT_EQ(systemctl.calls, (std::vector<std::string>{"stop GClientConsole-t.service", "daemon-reload"}));
    EXPECT_FALSE(std::filesystem::exists(unitFile));
    EXPECT_TRUE(systemctl.errors.empty());
}

TEST_F(ConsoleUnitTest, AFailedStopGoesOnAndAFailedReloadFails) {
    // A first install: the unit is not loaded, so its stop fails.
    systemctl.answers["stop GClientConsole-t.service"] = {5, 5};
    systemctl.answers["daemon-reload"] = {1, 1};
    EXPECT_FALSE(InstallConsoleUnit(units, unit(), systemctl.control(running)));
    EXPECT_TRUE(std::filesystem::exists(unitFile));
    EXPECT_EQ(systemctl.calls, (std::vector<std::string>{"stop GClientConsole-t.service", "daemon-reload"}));
    EXPECT_EQ(systemctl.errors.size(), 1u);

    EXPECT_FALSE(RemoveConsoleUnit(units, "GClientConsole-t", systemctl.control(running)));
    EXPECT_FALSE(std::filesystem::exists(unitFile));
    EXPECT_EQ(systemctl.errors.size(), 2u);
}

TEST_F(ConsoleUnitTest, NothingToRemoveIsAFailureAndNeedsNoReload) {
    EXPECT_FALSE(RemoveConsoleUnit(units, "GClientConsole-t", systemctl.control(running)));
    EXPECT_EQ(systemctl.calls, (std::vector<std::string>{"stop GClientConsole-t.service"}));
}

TEST_F(ConsoleUnitTest, WithoutSystemdOnlyTheFileWorkIsDone) {
    ASSERT_TRUE(InstallConsoleUnit(units, unit(), systemctl.control(dir / "no-systemd")));
    EXPECT_TRUE(std::filesystem::exists(unitFile));
    ASSERT_TRUE(RemoveConsoleUnit(units, "GClientConsole-t", systemctl.control(dir / "no-systemd")));
    EXPECT_FALSE(std::filesystem::exists(unitFile));
    EXPECT_TRUE(systemctl.calls.empty());
}

}  // namespace
}  // namespace corvan::client::entry
