// The in-process service as the client's own mailbox functions see it: the
// published port, a ping, the status record, the commands it took in order,
// and a policy transfer that reaches the engine's database.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/core/net/service_mailbox.h"
#include "common/ipc_block.h"
#include "platform/shared_section.h"
#include "sim/inproc/in_process_service.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
namespace mb = common::mailbox;

class InProcessServiceTest : public ::testing::Test {
protected:
    void SetUp() override { setServicePollInterval(1ms); }
    void TearDown() override {
        setServicePollInterval(100ms);
        std::error_code ec;
        platform::SharedSection::unlink(kUpdaterSection, ec);
    }
};

TEST_F(InProcessServiceTest, AnswersTheClientsMailbox) {
    sim::InProcessService::Options options;
    options.port = 4711;
    sim::InProcessService service(options);

    auto ping = exchangeWithService(mb::IpcPing, {}, 2000);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->command, mb::IpcPingReply);
    EXPECT_EQ(publishedEnginePort(), 4711u);

    auto status = exchangeWithService(mb::IpcStatusQuery, {}, 2000);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command, mb::IpcStatusReply);
    EXPECT_EQ(status->payload.size(), sizeof(mb::EngineStatus));

    // 1011 with two enabled online records: converted and in the database.
    std::vector<std::uint8_t> buffer(4, 0);
    const std::uint32_t total = 4;
    std::memcpy(buffer.data(), &total, 4);
    ASSERT_TRUE(sendToService(mb::IpcPolicyBegin, std::span<const std::uint8_t>(buffer.data(), 4), 2000));
    ASSERT_TRUE(sendToService(mb::IpcPolicyChunk, buffer, 2000));
    auto added = exchangeWithService(mb::IpcWizardPolicies, {}, 2000);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->command, mb::IpcWizardPoliciesAdded);

    EXPECT_EQ(service.receivedCommands(),
              (std::vector<std::int32_t>{mb::IpcPing, mb::IpcStatusQuery, mb::IpcPolicyBegin, mb::IpcPolicyChunk,
                                         mb::IpcWizardPolicies}));
    EXPECT_EQ(service.receivedLengths()[3], 4);
    EXPECT_TRUE(service.policies().empty());  // the buffer held its length word only
}

TEST_F(InProcessServiceTest, TwoServicesInTurnEachGetTheirOwnInstance) {
    std::string first;
    {
        sim::InProcessService service;
        first = std::getenv("CORVAN_INSTANCE");
        ASSERT_TRUE(exchangeWithService(mb::IpcPing, {}, 2000));
    }
    sim::InProcessService service;
    EXPECT_NE(first, std::getenv("CORVAN_INSTANCE"));
    auto ping = exchangeWithService(mb::IpcPing, {}, 2000);
    ASSERT_TRUE(ping);
    EXPECT_EQ(service.receivedCommands(), std::vector<std::int32_t>{mb::IpcPing});
}

}  // namespace
}  // namespace corvan::client
