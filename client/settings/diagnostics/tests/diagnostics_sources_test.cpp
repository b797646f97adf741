// The diagnostics' Linux sources against the real things: the in-process
// service behind the mailbox, a procfs counters file of the test's own, the
// memory kit, echoes to the loopback address.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "client/core/net/service_mailbox.h"
#include "client/settings/diagnostics/diagnostics_dialog.h"
#include "common/ipc_block.h"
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

}  // namespace
}  // namespace corvan::client::diagnostics
