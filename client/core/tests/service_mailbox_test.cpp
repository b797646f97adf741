// The client's mailbox sections and its send and receive, with no service
// running: the test plays the service by making the sections and reading and
// writing the blocks itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/core/net/service_mailbox.h"
#include "client/core/net/shared_memory_object.h"
#include "common/ipc_block.h"
#include "platform/named_lock.h"
#include "platform/shared_section.h"
#include "testsupport/other_user.h"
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
        makeSections();
    }
    // The service's side: its four sections, made anew.
    void makeSections() {
        std::error_code ec;
        std::string note;
        for (const char* n : {mb::kRequestSection, mb::kReplySection, mb::kPortSection, kUpdaterSection})
            platform::SharedSection::unlink(n, ec);
        request_ = platform::SharedSection::create(mb::kRequestSection, sizeof(IpcBlock), ec, note);
        ASSERT_TRUE(request_) << note;
        reply_ = platform::SharedSection::create(mb::kReplySection, sizeof(IpcBlock), ec, note);
        ASSERT_TRUE(reply_) << note;
        port_ = platform::SharedSection::create(mb::kPortSection, mb::kPortSectionSize, ec, note);
        ASSERT_TRUE(port_) << note;
        updater_ = platform::SharedSection::create(kUpdaterSection, kUpdaterBlockSize, ec, note);
        ASSERT_TRUE(updater_) << note;
    }
    void TearDown() override {
        setServicePollInterval(100ms);
        request_.reset();
        reply_.reset();
        port_.reset();
        updater_.reset();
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
    std::unique_ptr<platform::SharedSection> request_, reply_, port_, updater_;
};

TEST_F(ServiceMailboxTest, SectionsHaveTheServiceNamesAndSizes) {
    ASSERT_TRUE(mailboxReachable()) << mailboxProblem();
    struct Case {
        const char* what;
        SharedMemoryObject& object;
        const char* name;
        std::size_t size;
        platform::SharedSection& service;
    } cases[] = {
        {"engine port", EnginePortBlock(), "Global\\GIS_G4", 4, *port_},
        {"updater", UpdaterBlock(), "Global\\CUS_G4", 501, *updater_},
        {"send", SendBlock(), "Global\\Shared_ClientManager_ClientService_for_Send_G4", 102412, *request_},
        {"recv", RecvBlock(), "Global\\Shared_ClientManager_ClientService_for_Recv_G4", 102412, *reply_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.object.handle(), nullptr) << c.object.note();
        EXPECT_EQ(c.object.name(), c.name);
        EXPECT_EQ(c.object.size(), c.size);
        // The same memory as the service's section of that name.
        c.service.data()[c.size - 1] = 0x5a;
        EXPECT_EQ(c.object.view()[c.size - 1], 0x5a);
        c.object.view()[0] = 0xa5;
        EXPECT_EQ(c.service.data()[0], 0xa5);
    }

    port_->store(0, 5000);
    EXPECT_EQ(publishedEnginePort(), 5000u);
}

TEST_F(ServiceMailboxTest, SectionsMadeAnewByARestartedServiceAreFollowed) {
    port_->store(0, 5000);
    ASSERT_EQ(publishedEnginePort(), 5000u);
    platform::SharedSection* before = SendBlock().handle();
    makeSections();
    port_->store(0, 6000);
    EXPECT_EQ(publishedEnginePort(), 6000u);
    ASSERT_TRUE(sendToService(mb::IpcSetUdpPort, std::vector<std::uint8_t>{1, 2}, 1));
    EXPECT_EQ(request_->load(mb::kFullOffset), 1u);
    EXPECT_NE(SendBlock().handle(), before);
}

TEST_F(ServiceMailboxTest, NoServiceNoSectionsAndNoRequest) {
    request_.reset();
    reply_.reset();
    std::error_code ec;
    for (const char* n : {mb::kRequestSection, mb::kReplySection, mb::kPortSection, kUpdaterSection})
        platform::SharedSection::unlink(n, ec);
    EXPECT_FALSE(sendToService(mb::IpcPing, {}, 1));
    EXPECT_NE(mailboxProblem().find("missing"), std::string::npos) << mailboxProblem();
    // The client made nothing.
    dev_t device = 0;
    ino_t inode = 0;
    EXPECT_FALSE(platform::SharedSection::identify(mb::kRequestSection, device, inode));
}

TEST_F(ServiceMailboxTest, PlantedSectionsAreRefusedAndNothingIsSent) {
    if (!::corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to give files to a second user";
    // Another account's files under the names, with the right sizes and open to all.
    request_.reset();
    reply_.reset();
    std::error_code ec;
    for (const char* n : {mb::kRequestSection, mb::kReplySection}) platform::SharedSection::unlink(n, ec);
    const std::string send = platform::SharedSection::path(mb::kRequestSection);
    const std::string recv = platform::SharedSection::path(mb::kReplySection);
    for (const std::string& o : {send, recv}) {
        int fd = ::open(o.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0) << o;
        ASSERT_EQ(fchmod(fd, 0666), 0);
        ASSERT_EQ(ftruncate(fd, sizeof(IpcBlock)), 0);
        ASSERT_EQ(fchown(fd, ::corvan::testing::kOutsiderUid, ::corvan::testing::kOutsiderGid), 0);
        close(fd);
    }
    EXPECT_FALSE(sendToService(mb::IpcPing, {}, 1));
    EXPECT_EQ(mailboxProblem().rfind(send + " refused: owned by uid 65534", 0), 0u) << mailboxProblem();
    EXPECT_FALSE(exchangeWithService(mb::IpcStatusQuery, {}, 1));
    // Nothing reached the planted request block.
    int fd = ::open(send.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::uint32_t full = 7;
    ASSERT_EQ(pread(fd, &full, 4, mb::kFullOffset), 4);
    close(fd);
    EXPECT_EQ(full, 0u);
    for (const char* n : {mb::kRequestSection, mb::kReplySection}) platform::SharedSection::unlink(n, ec);
}

// A reply nobody took while the service still holds a request (it waits for
// that reply to go before it answers): the client drops the reply before it
// waits for the Send block, so the service can finish, rather than wait for
// a block that the waiting service keeps full.
TEST_F(ServiceMailboxTest, AStaleReplyGoesBeforeTheSendBlockIsWaitedFor) {
    placeReply(mb::IpcStatusReply, {});
    request_->store(mb::kCommandOffset, static_cast<std::uint32_t>(mb::IpcPing));
    request_->store(mb::kFullOffset, 1);
    EXPECT_FALSE(sendToService(mb::IpcStatusQuery, {}, 3));
    EXPECT_EQ(reply_->load(mb::kFullOffset), 0u) << "the stale reply is gone";
    EXPECT_EQ(request_->load(mb::kCommandOffset), static_cast<std::uint32_t>(mb::IpcPing)) << "nothing was placed";

    // Once the service has answered and taken the request, the next send
    // drops that answer too, and its own reply is the one received.
    placeReply(mb::IpcPingReply, {});
    request_->store(mb::kFullOffset, 0);
    ASSERT_TRUE(sendToService(mb::IpcStatusQuery, {}, 3));
    EXPECT_EQ(reply_->load(mb::kFullOffset), 0u);
    EXPECT_EQ(request_->load(mb::kCommandOffset), static_cast<std::uint32_t>(mb::IpcStatusQuery));
}

TEST_F(ServiceMailboxTest, SessionLockFromSessionInformationToTheLogoutReply) {
    EXPECT_FALSE(holdsSessionLock());
    ASSERT_TRUE(sendToService(mb::IpcPolicyBegin, std::vector<std::uint8_t>{16, 0, 0, 0}, 1));
    request_->store(mb::kFullOffset, 0);
    ASSERT_TRUE(sendToService(mb::IpcSessionInfo, std::vector<std::uint8_t>(16, 0), 1));
    request_->store(mb::kFullOffset, 0);
    EXPECT_TRUE(holdsSessionLock());
    // Another process finds it taken.
    std::error_code ec;
    auto other = platform::NamedLock::open(mb::kSessionLockName, ec);
    ASSERT_TRUE(other) << ec.message();
    EXPECT_NE(other->lock(0), platform::LockResult::Acquired);

    ASSERT_TRUE(sendToService(mb::IpcUserLogout, {}, 1));
    request_->store(mb::kFullOffset, 0);
    placeReply(mb::IpcUserLogoutReply, {});
    {
        ServiceExchange hold;
        ASSERT_TRUE(receiveFromService(ReplyBlock, 1));
    }
    EXPECT_FALSE(holdsSessionLock());
    EXPECT_EQ(other->lock(0), platform::LockResult::Acquired);
}

TEST_F(ServiceMailboxTest, ExchangeLockKeepsAnotherProcessOutUntilTheReplyIsTaken) {
    // The other process, forked before this one holds anything: on each byte
    // it reads it tries to place a ping and writes back whether it could.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        close(done[0]);
        char c;
        while (read(go[0], &c, 1) == 1) {
            const char placed = sendToService(mb::IpcPing, {}, 20) ? '1' : '0';
            if (write(done[1], &placed, 1) != 1) break;
        }
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    go[0] = done[1] = -1;
    auto otherTries = [&] {
        char c = 'g';
        if (write(go[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) return 'x';
        return c;
    };

    // Whatever the test finds, the other process ends with it.
    struct End {
        int fd0, fd1;
        pid_t pid;
        ~End() {
            close(fd0);
            close(fd1);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    } end{go[1], done[0], pid};

    // This process places a request whose reply is to come: the exchange is open.
    ASSERT_TRUE(sendToService(mb::IpcStatusQuery, {}, 1));
    request_->store(mb::kFullOffset, 0);
    EXPECT_EQ(otherTries(), '0');  // kept out
    EXPECT_EQ(request_->load(mb::kFullOffset), 0u);
    EXPECT_EQ(mailboxProblem(), "");
    placeReply(mb::IpcStatusReply, std::vector<std::uint8_t>(56, 1));
    {
        ServiceExchange hold;
        ASSERT_TRUE(receiveFromService(ReplyBlock, 1));
    }
    EXPECT_EQ(otherTries(), '1');  // the exchange is over: its turn
    EXPECT_EQ(request_->load(mb::kCommandOffset), static_cast<std::uint32_t>(mb::IpcPing));

}

TEST_F(ServiceMailboxTest, ObjectsThatCannotExistStayEmpty) {
    // A section of the same name but another size, and a name that is too long.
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
