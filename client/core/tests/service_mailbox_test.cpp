// The client's mailbox sections and its send and receive, with no service
// running: the test plays the service by reading and writing the blocks
// through sections of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/core/net/service_mailbox.h"
#include "client/core/net/shared_memory_object.h"
#include "common/ipc_block.h"
#include "platform/shared_section.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

namespace mb = common::mailbox;
using namespace std::chrono_literals;

class ServiceMailboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<testing::PrivateInstance>("corvan-mbcl");
        setServicePollInterval(1ms);
        std::error_code ec;
        request_ = platform::SharedSection::open(mb::kRequestSection, sizeof(IpcBlock), ec);
        ASSERT_TRUE(request_) << ec.message();
        reply_ = platform::SharedSection::open(mb::kReplySection, sizeof(IpcBlock), ec);
        ASSERT_TRUE(reply_) << ec.message();
    }
    void TearDown() override {
        setServicePollInterval(100ms);
        request_.reset();
        reply_.reset();
        std::error_code ec;
        for (const char* n : {mb::kRequestSection, mb::kReplySection, mb::kPortSection, kUpdaterSection})
            platform::SharedSection::unlink(n, ec);
        instance_.reset();
    }

    // The service's side: a reply placed in the Recv block.
    void placeReply(std::int32_t command, const std::vector<std::uint8_t>& payload,
                    std::uint32_t length = UINT32_MAX) {
        if (!payload.empty()) std::memcpy(reply_->data(), payload.data(), payload.size());
        reply_->store(mb::kLengthOffset, length == UINT32_MAX ? static_cast<std::uint32_t>(payload.size()) : length);
        reply_->store(mb::kCommandOffset, static_cast<std::uint32_t>(command));
        reply_->store(mb::kFullOffset, 1);
    }

    std::unique_ptr<testing::PrivateInstance> instance_;
    std::unique_ptr<platform::SharedSection> request_, reply_;
};

TEST_F(ServiceMailboxTest, SectionsHaveTheServiceNamesAndSizes) {
    struct Case {
        const char* what;
        SharedMemoryObject& object;
        const char* name;
        std::size_t size;
    } cases[] = {
        {"engine port", EnginePortBlock(), "Global\\GIS_G4", 4},
        {"updater", UpdaterBlock(), "Global\\CUS_G4", 501},
        {"send", SendBlock(), "Global\\Shared_ClientManager_ClientService_for_Send_G4", 102412},
        {"recv", RecvBlock(), "Global\\Shared_ClientManager_ClientService_for_Recv_G4", 102412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.object.handle(), nullptr) << c.object.error().message();
        EXPECT_EQ(c.object.name(), c.name);
        EXPECT_EQ(c.object.size(), c.size);
        // The same memory as the service's section of that name.
        std::error_code ec;
        auto other = platform::SharedSection::open(c.name, c.size, ec);
        ASSERT_TRUE(other) << ec.message();
        other->data()[c.size - 1] = 0x5a;
        EXPECT_EQ(c.object.view()[c.size - 1], 0x5a);
        c.object.view()[0] = 0xa5;
        EXPECT_EQ(other->data()[0], 0xa5);
    }

    std::error_code ec;
    auto port = platform::SharedSection::open(mb::kPortSection, mb::kPortSectionSize, ec);
    ASSERT_TRUE(port);
    port->store(0, 5000);
    EXPECT_EQ(publishedEnginePort(), 5000u);
}

TEST_F(ServiceMailboxTest, ObjectsThatCannotExistStayEmpty) {
    // A section of the same name but another size, and a name that is too long.
    ASSERT_NE(EnginePortBlock().handle(), nullptr);  // the 4-byte section exists now
    SharedMemoryObject again(mb::kPortSection, 8);
    EXPECT_EQ(again.handle(), nullptr);
    EXPECT_EQ(again.view(), nullptr);
    EXPECT_EQ(again.size(), 0u);
    EXPECT_TRUE(again.error());

    SharedMemoryObject longName("Global\\" + std::string(253, 'n'), 16);
    EXPECT_EQ(longName.handle(), nullptr);
    EXPECT_EQ(longName.error(), std::make_error_code(std::errc::filename_too_long));
}

TEST_F(ServiceMailboxTest, RequestIntoAnEmptyBlockIsPlacedAndTheReceiveTimesOut) {
    const std::vector<std::uint8_t> payload = {0x10, 0x20, 0x30, 0x40, 0x50};
    ASSERT_TRUE(sendToService(mb::IpcSetDnsServers, payload, 3));
    EXPECT_EQ(request_->load(mb::kFullOffset), 1u);
    EXPECT_EQ(request_->load(mb::kCommandOffset), static_cast<std::uint32_t>(mb::IpcSetDnsServers));
    EXPECT_EQ(request_->load(mb::kLengthOffset), payload.size());
    EXPECT_EQ(std::vector<std::uint8_t>(request_->data(), request_->data() + payload.size()), payload);

    ServiceExchange hold;
    ReplyBlock.command = 77;
    ReplyBlock.length = 9;
    EXPECT_FALSE(receiveFromService(ReplyBlock, 3));
    EXPECT_EQ(ReplyBlock.command, 0);
    EXPECT_EQ(ReplyBlock.length, 0);
}

TEST_F(ServiceMailboxTest, BlockThatStaysFullFailsAfterItsTries) {
    const std::vector<std::uint8_t> earlier = {1, 2, 3};
    ASSERT_TRUE(sendToService(mb::IpcDnsHosts, earlier, 1));
    const std::vector<std::uint8_t> later = {9, 9, 9, 9};
    setServicePollInterval(10ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendToService(mb::IpcPing, later, 5));
    // Each try is one poll interval.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // The unread request is left as it was.
    EXPECT_EQ(request_->load(mb::kCommandOffset), static_cast<std::uint32_t>(mb::IpcDnsHosts));
    EXPECT_EQ(request_->load(mb::kLengthOffset), earlier.size());
    EXPECT_EQ(std::vector<std::uint8_t>(request_->data(), request_->data() + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 0}));
}

TEST_F(ServiceMailboxTest, RequestsBeyondThePayloadAreaAreRefused) {
    std::vector<std::uint8_t> big(mb::kPayloadSize + 1, 0xee);
    EXPECT_FALSE(sendToService(mb::IpcPolicyChunk, big, 1));
    EXPECT_EQ(request_->load(mb::kFullOffset), 0u);
    big.pop_back();
    EXPECT_TRUE(sendToService(mb::IpcPolicyChunk, big, 1));
    EXPECT_EQ(request_->load(mb::kLengthOffset), mb::kPayloadSize);
    EXPECT_EQ(request_->data()[mb::kPayloadSize - 1], 0xee);
}

TEST_F(ServiceMailboxTest, ReplyIsCopiedAndTaken) {
    const std::vector<std::uint8_t> status(56, 0x42);
    placeReply(mb::IpcStatusReply, status);
    auto reply = exchangeWithService(mb::IpcStatusQuery);
    // The status reply was already waiting when the request was placed: it
    // belongs to an earlier exchange and is dropped, so nothing answers.
    EXPECT_FALSE(reply);
    EXPECT_EQ(reply_->load(mb::kFullOffset), 0u);

    request_->store(mb::kFullOffset, 0);
    placeReply(mb::IpcStatusReply, status);
    ServiceExchange hold;
    ASSERT_TRUE(receiveFromService(ReplyBlock, 1));
    EXPECT_EQ(ReplyBlock.command, mb::IpcStatusReply);
    EXPECT_EQ(ReplyBlock.length, 56);
    EXPECT_EQ(std::vector<std::uint8_t>(ReplyBlock.payload, ReplyBlock.payload + 56), status);
    EXPECT_EQ(reply_->load(mb::kFullOffset), 0u);
}

TEST_F(ServiceMailboxTest, RepliesThatAreNotTaken) {
    ServiceExchange hold;
    // Command code 0: never consumed, however often asked.
    placeReply(0, {7, 7});
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(receiveFromService(ReplyBlock, 1));
        EXPECT_EQ(reply_->load(mb::kFullOffset), 1u);
        EXPECT_EQ(ReplyBlock.command, 0);
    }
    // A length beyond the payload area: dropped, never copied.
    placeReply(mb::IpcPingReply, {}, mb::kPayloadSize + 1);
    EXPECT_FALSE(receiveFromService(ReplyBlock, 1));
    EXPECT_EQ(reply_->load(mb::kFullOffset), 0u);
    EXPECT_EQ(ReplyBlock.length, 0);
    // A negative length is as bad.
    placeReply(mb::IpcPingReply, {}, 0xFFFFFFFFu - 1);
    EXPECT_FALSE(receiveFromService(ReplyBlock, 1));
}

TEST_F(ServiceMailboxTest, LeftOverReplyIsDroppedBeforeARequest) {
    placeReply(mb::IpcEngineReadyReply, {});
    ASSERT_TRUE(sendToService(mb::IpcPing, {}, 1));
    EXPECT_EQ(reply_->load(mb::kFullOffset), 0u);
    ServiceExchange hold;
    EXPECT_FALSE(receiveFromService(ReplyBlock, 2));
}

TEST(ServiceMailboxTries, QuickCommandsAndTheRest) {
    struct Case {
        std::int32_t command;
        int tries;
    } cases[] = {
        {mb::IpcPing, 50},           {mb::IpcStatusQuery, 50},       {mb::IpcPolicyBegin, 200},
        {mb::IpcPolicyChunk, 200},   {mb::IpcEngineReady, 200},      {mb::IpcWizardPolicies, 200},
        {mb::IpcUserLogout, 200},    {mb::IpcSetUdpPort, 200},       {mb::IpcSetDnsServers, 200},
    };
    for (const Case& c : cases) EXPECT_EQ(serviceTries(c.command), c.tries) << c.command;
}

TEST(ServiceMailboxTries, SuccessRepliesOfTheCommands) {
    struct Case {
        std::int32_t command, success;
    } cases[] = {
        {100, 101},   {106, 108},   {107, 108},   {110, 111},   {113, 114},   {116, 117},  {119, 120},
        {121, 122},   {1002, 1003}, {1005, 1006}, {1008, 1009}, {1011, 1012}, {1014, 1015},
        {102, 0},     {103, 0},     {105, 0},     {1000, 0},    {4711, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(successReplyOf(c.command), c.success) << c.command;
}

}  // namespace
}  // namespace corvan::client
