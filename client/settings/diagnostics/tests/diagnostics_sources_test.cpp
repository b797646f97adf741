// The diagnostics' Linux sources against the real things: the in-process
// service behind the mailbox, a procfs counters file of the test's own, the
// memory kit, echoes to the loopback address.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "client/core/net/service_mailbox.h"
#include "client/settings/diagnostics/diagnostics_dialog.h"
#include "common/ipc_block.h"
#include "common/settings.h"
#include "platform/shared_section.h"
#include "sim/inproc/in_process_service.h"
#include "testsupport/private_instance.h"

namespace corvan::client::diagnostics {
namespace {

using namespace std::chrono_literals;
namespace mb = common::mailbox;

class LinuxSourcesTest : public ::testing::Test {
protected:
    void SetUp() override { setServicePollInterval(1ms); }
    void TearDown() override {
        setServicePollInterval(100ms);
        std::error_code ec;
        platform::SharedSection::unlink(kUpdaterSection, ec);
    }
};

TEST_F(LinuxSourcesTest, ServiceAnswersPingAndStatus) {
    sim::InProcessService service;
    auto sources = linuxDiagnosticsSources("memory");
    auto ping = sources->exchange(mb::IpcPing);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->command, mb::IpcPingReply);
    auto status = sources->exchange(mb::IpcStatusQuery);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command, mb::IpcStatusReply);
    EXPECT_EQ(status->payload.size(), sizeof(mb::EngineStatus));
}

TEST_F(LinuxSourcesTest, CountersFromTheProcfsFile) {
    testing::TempFolder dir;
    const std::string snmp = (dir / "snmp").string();
    std::ofstream(snmp) << "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
                           "InUnknownProtos InDiscards InDelivers\n"
                           "Ip: 1 64 1234 0 0 0 0 0 1200\n";
    auto sources = linuxDiagnosticsSources("memory", snmp);
    auto counters = sources->ipCounters();
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->received, 1234u);
    EXPECT_EQ(counters->delivered, 1200u);
    EXPECT_FALSE(linuxDiagnosticsSources("memory", (dir / "missing").string())->ipCounters());
}

TEST_F(LinuxSourcesTest, LoopbackEchoAndMemoryKit) {
    auto sources = linuxDiagnosticsSources("memory");
    EXPECT_TRUE(sources->driverLoaded());
    if (!sources->echo("127.0.0.1", 2000)) GTEST_SKIP() << "no ICMP socket allowed here";
    EXPECT_TRUE(sources->echo("127.0.0.1", 2000));
}

// The diagnostics read the installation's settings through the self-test's
// reader: hosts, wait and kit as configured, the defaults otherwise.
TEST(DiagnosticsConfig, ReadsTheSelfTestSettingsAndTheKit) {
    struct Case {
        const char* text;
        std::vector<std::string> hosts;
        int waitMs;
        const char* kit;
    } cases[] = {
        {"[engine]\npacket_filter = linux\n[client]\nselftest_hosts = 192.0.2.7, 198.51.100.9\n"
         "selftest_traffic_wait_ms = 750\n",
         {"192.0.2.7", "198.51.100.9"}, 750, "linux"},
        {"[client]\nselftest_hosts =\nselftest_traffic_wait_ms = -5\n", {"9.9.9.9", "www.debian.org"}, 25000, "memory"},
        {"", {"9.9.9.9", "www.debian.org"}, 25000, "memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const DiagnosticsConfig config = diagnosticsConfig(common::Settings::parse(c.text));
        EXPECT_EQ(config.settings.hosts, c.hosts);
        EXPECT_EQ(config.settings.trafficWaitMs, c.waitMs);
        EXPECT_EQ(config.settings.echoTimeoutMs, 20000);
        EXPECT_EQ(config.packetFilter, c.kit);
    }
}

}  // namespace
}  // namespace corvan::client::diagnostics
