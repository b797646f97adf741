// Installing and removing the service's unit through a fake systemctl: the
// steps in their order, retries, and the lines each step logs.
#include "service/host/unit_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/tests/test_support.h"
#include "testsupport/fake_systemctl.h"

using namespace corvan;
using namespace corvan::service;
using service::test::TempFolder;

namespace {

// The shared fake systemctl, with the lines the control logs.
struct FakeSystemctl : corvan::testing::FakeSystemctl {
    std::vector<std::string> lines;

    UnitControl control(const std::filesystem::path& runDir) {
        UnitControl c;
        c.runDir = runDir;
        c.runner = runner();
        c.log = [this](const std::string& line) { lines.push_back(line); };
        return c;
    }
    bool logged(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

platform::ServiceUnit demoUnit() {
    platform::ServiceUnit unit;
    unit.name = "GNSP-C-t";
    unit.description = "Corvan Service (VPN)";
    unit.command = {"/opt/corvan/bin/corvan-service"};
    return unit;
}

class UnitControlTest : public ::testing::Test {
protected:
    TempFolder dir;
    std::filesystem::path units = dir.path() / "units";
    std::filesystem::path running = dir.path() / "systemd";
    std::filesystem::path unitFile = units / "GNSP-C-t.service";
    FakeSystemctl systemctl;
    void SetUp() override { std::filesystem::create_directories(running); }
};

TEST_F(UnitControlTest, InstallStopsBothThenWritesReloadsAndEnables) {
    // An older unit, running: it is stopped and replaced.
    std::filesystem::create_directories(units);
    service::test::writeFile(unitFile, "[Service]\nExecStart=/old\n");
    ASSERT_TRUE(InstallUnit(units, demoUnit(), "GClientConsole-t", systemctl.control(running)));
    EXPECT_EQ(systemctl.calls, (std::vector<std::string>{"stop GClientConsole-t.service", "stop GNSP-C-t.service",
                                                         "daemon-reload", "enable GNSP-C-t.service"}));
    EXPECT_NE(service::test::readFile(unitFile).find("/opt/corvan/bin/corvan-service"), std::string::npos);
    EXPECT_EQ(systemctl.lines, (std::vector<std::string>{
                                   "Stopped GClientConsole-t.service.",
                                   "Stopped GNSP-C-t.service.",
                                   "Removed the old " + unitFile.string() + ".",
                                   "Wrote " + unitFile.string() + ".",
                                   "systemd reloaded its units.",
                                   "Enabled GNSP-C-t.service for start at boot.",
                               }));
}

TEST_F(UnitControlTest, AFailingStepIsRetriedFromTheWrite) {
    // A first install: neither unit is loaded, so both stops fail and the
    // install goes on; the first enable fails, the second try succeeds.
    systemctl.answers["stop GClientConsole-t.service"] = {5};
    systemctl.answers["stop GNSP-C-t.service"] = {5};
    systemctl.answers["enable GNSP-C-t.service"] = {1};
    ASSERT_TRUE(InstallUnit(units, demoUnit(), "GClientConsole-t", systemctl.control(running)));
    EXPECT_EQ(systemctl.calls,
              (std::vector<std::string>{"stop GClientConsole-t.service", "stop GNSP-C-t.service", "daemon-reload",
                                        "enable GNSP-C-t.service", "daemon-reload", "enable GNSP-C-t.service"}));
    EXPECT_TRUE(systemctl.logged("systemctl stop GNSP-C-t.service ended with status 5"));
    EXPECT_TRUE(systemctl.logged("Going on without stopping GNSP-C-t.service."));
    EXPECT_TRUE(systemctl.logged("systemctl enable GNSP-C-t.service ended with status 1"));
    EXPECT_TRUE(systemctl.logged("Try 1 of 10 failed."));
    EXPECT_FALSE(systemctl.logged("Try 2 of"));
    EXPECT_TRUE(std::filesystem::exists(unitFile));
}

TEST_F(UnitControlTest, InstallGivesUpAfterTenTries) {
    systemctl.answers["daemon-reload"] = std::vector<int>(kInstallTries, 1);
    EXPECT_FALSE(InstallUnit(units, demoUnit(), "GClientConsole-t", systemctl.control(running)));
    size_t reloads = 0, enables = 0;
    for (const auto& c : systemctl.calls) {
        reloads += c == "daemon-reload";
        enables += c.rfind("enable", 0) == 0;
    }
    EXPECT_EQ(reloads, size_t(kInstallTries));
    EXPECT_EQ(enables, 0u);
    EXPECT_TRUE(systemctl.logged("Try 10 of 10 failed."));

    // A unit folder that cannot be written fails every try at the write.
    FakeSystemctl again;
    const auto notAFolder = dir.path() / "file";
    service::test::writeFile(notAFolder, "x");
    EXPECT_FALSE(InstallUnit(notAFolder, demoUnit(), "GClientConsole-t", again.control(running)));
    EXPECT_EQ(again.calls.size(), 2u);  // the two stops; nothing to reload or enable
    EXPECT_TRUE(again.logged("Try 10 of 10 failed."));
}

TEST_F(UnitControlTest, RemoveStopsDisablesRemovesAndReloads) {
    ASSERT_TRUE(InstallUnit(units, demoUnit(), "GClientConsole-t", FakeSystemctl().control(running)));
    ASSERT_TRUE(RemoveUnit(units, "GNSP-C-t", "GClientConsole-t", systemctl.control(running)));
    EXPECT_EQ(systemctl.calls, (std::vector<std::string>{"stop GClientConsole-t.service", "stop GNSP-C-t.service",
                                                         "disable GNSP-C-t.service", "daemon-reload"}));
    EXPECT_FALSE(std::filesystem::exists(unitFile));
    EXPECT_TRUE(systemctl.logged("Disabled GNSP-C-t.service."));
    EXPECT_TRUE(systemctl.logged("Removed " + unitFile.string() + "."));

    // Nothing installed: the stops run, nothing is disabled, no failure.
    FakeSystemctl none;
    EXPECT_TRUE(RemoveUnit(units, "GNSP-C-t", "GClientConsole-t", none.control(running)));
    EXPECT_EQ(none.calls, (std::vector<std::string>{"stop GClientConsole-t.service", "stop GNSP-C-t.service"}));
    EXPECT_TRUE(none.logged("No unit file " + unitFile.string() + " to remove."));

    // A failed disable still removes the file, and reports the failure.
    ASSERT_TRUE(InstallUnit(units, demoUnit(), "GClientConsole-t", FakeSystemctl().control(running)));
    FakeSystemctl refuses;
    refuses.answers["disable GNSP-C-t.service"] = {1};
    EXPECT_FALSE(RemoveUnit(units, "GNSP-C-t", "GClientConsole-t", refuses.control(running)));
    EXPECT_FALSE(std::filesystem::exists(unitFile));
}

TEST_F(UnitControlTest, WithoutSystemdTheFilesAreWrittenAndThatIsSaidOnce) {
    const auto absent = dir.path() / "no-systemd";
    ASSERT_TRUE(InstallUnit(units, demoUnit(), "GClientConsole-t", systemctl.control(absent)));
    EXPECT_TRUE(systemctl.calls.empty());
    EXPECT_TRUE(std::filesystem::exists(unitFile));
    EXPECT_EQ(systemctl.lines,
              (std::vector<std::string>{"systemd is not running: no unit was stopped, reloaded, enabled or disabled.",
                                        "Wrote " + unitFile.string() + "."}));
    FakeSystemctl removal;
    ASSERT_TRUE(RemoveUnit(units, "GNSP-C-t", "GClientConsole-t", removal.control(absent)));
    EXPECT_TRUE(removal.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(unitFile));
}

}  // namespace
