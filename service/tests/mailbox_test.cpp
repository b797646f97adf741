#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/mailbox/command_server.h"
#include "sim/mailbox_peer.h"
#include "testsupport/private_instance.h"

namespace corvan::service::mailbox {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes lengthHeaded(std::size_t records, std::size_t recordSize, std::uint8_t fill = 0x5A) {
    Bytes b(4 + records * recordSize, fill);
    std::uint32_t len = static_cast<std::uint32_t>(b.size());
    std::memcpy(b.data(), &len, 4);
    return b;
}

Bytes u32(std::uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-mailbox");
        std::error_code ec;
        auto s = MailboxSections::open(ec);
        ASSERT_TRUE(s) << ec.message();
        sections_ = std::make_unique<MailboxSections>(std::move(*s));
        peer_ = sim::MailboxPeer::open(ec);
        ASSERT_TRUE(peer_) << ec.message();
        peer_->setPoll(std::chrono::milliseconds(1), 5000);
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        peer_.reset();
        sections_.reset();
        MailboxSections::unlinkAll();
        instance_.reset();
    }

    // Hooks that record what they were given; the restart flag clears at once.
    MailboxHooks recordingHooks() {
        MailboxHooks h;
        h.port = [this] { return port_.load(); };
        h.setClientPort = [this](std::uint16_t p) { port_ = p; };
        h.requestRestart = [this] { ++restarts_; };
        h.restartPending = [] { return false; };
        h.status = [] {
            EngineStatus s{};
            s.tunnelInBytes = 7;
            s.ownerOutBytes = 0x0102030405060708ull;
            return s;
        };
        h.log = [this](const std::string& l) {
            std::lock_guard<std::mutex> g(mu_);
            logs_.push_back(l);
        };
        h.addPolicies = [this](std::span<const std::uint8_t> r) { record("106", r.size()); };
        h.addSimplePolicies = [this](std::span<const std::uint8_t> r, const SessionInfo& s) {
            record("107 owner " + std::to_string(s.ownerId), r.size());
        };
        h.applyAdvancedPolicies = [this](std::span<const std::uint8_t> r, std::size_t n) {
            record("116 count " + std::to_string(n), r.size());
        };
        h.addWizardPolicies = [this](std::span<const std::uint8_t> r) {
            if (r.size() == 272 * 3) throw std::runtime_error("Z_ERR wizard refused");
            record("1011", r.size());
        };
        h.storeSystemPolicies = [this](std::span<const std::uint8_t> r) { record("1014", r.size()); };
        h.clearSystemPolicies = [this] { record("clear", 0); };
        h.deleteOwnerPolicies = [this](std::uint32_t o) { record("119 owner " + std::to_string(o), 0); };
        h.restoreHostsFile = [this] { ++hostRestores_; };
        h.updateHosts = [](const std::string& p) { return p == "/ok"; };
        h.setDnsServers = [this](const std::string& servers, const std::string& address, bool set) {
            record("dns " + servers + " " + address + (set ? " set" : " restore"), 0);
            return true;
        };
        return h;
    }

    void startServer(MailboxHooks hooks) {
        server_ = std::make_unique<CommandServer>(*sections_, std::move(hooks));
        server_->setPollInterval(std::chrono::milliseconds(1));
        server_->setEngineWait(std::chrono::milliseconds(300));
        server_->start();
    }

    void record(const std::string& what, std::size_t bytes) {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(what + " " + std::to_string(bytes));
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& l : logs_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    // The command before got no reply: the next reply is the ping's.
    void expectNoReply() {
        auto r = peer_->exchange(IpcPing);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, IpcPingReply);
    }

    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    std::unique_ptr<MailboxSections> sections_;
    std::unique_ptr<sim::MailboxPeer> peer_;
    std::unique_ptr<CommandServer> server_;
    std::atomic<std::uint16_t> port_{4500};
    std::atomic<int> restarts_{0};
    std::atomic<int> hostRestores_{0};
    std::mutex mu_;
    std::vector<std::string> calls_;
    std::vector<std::string> logs_;
};

TEST_F(MailboxTest, EveryCommandGetsItsReply) {
    startServer(recordingHooks());
    struct Case {
        std::int32_t command;
        Bytes payload;
        std::int32_t reply;  // 0 = none
        std::string text;
        std::size_t length;
    } cases[] = {
        {IpcPing, {}, IpcPingReply, "", 0},
        {IpcStatusQuery, {}, IpcStatusReply, "", 56},
        {IpcUserLogout, {}, IpcUserLogoutReply, "", 0},
        {IpcDnsHosts, Bytes{'/', 'o', 'k', 0}, IpcDnsHostsUpdated, "", 0},
        {IpcDnsHosts, Bytes{'/', 'n', 'o', 0}, IpcDnsHostsNotUpdated, "", 0},
        {IpcDnsHosts, Bytes{'/', 'o', 'k'}, IpcDnsHostsNotUpdated, "", 0},  // no zero
        {IpcDeleteOwnerPolicies, u32(77), IpcOwnerPoliciesDeleted, "", 0},
        {IpcSessionInfo, u32(16), IpcPoliciesFailed, "Z_ERR polPtr is Null", 21},
        {IpcPolicyBufferFull, {}, IpcPoliciesFailed, "Z_ERR polPtr is Null", 21},
        {IpcApplySimplePolicies, {}, IpcPoliciesFailed, "Z_ERR polPtr is Null", 21},
        {IpcAdvancedPolicies, {}, IpcAdvancedPoliciesFailed, "Z_ERR polPtr is Null", 21},
        {IpcWizardPolicies, {}, IpcWizardPoliciesFailed, "Z_ERR polPtr is Null", 21},
        {IpcSystemPolicies, {}, IpcSystemPoliciesFailed, "Z_ERR polPtr is Null", 21},
        {IpcEngineReady, {}, IpcEngineReadyReply, "", 0},
        {IpcResetDnsServers, {}, IpcDnsServersReset, "", 0},
        {IpcPolicyBegin, u32(0xFFFFFFFFu), 0, "", 0},
        {IpcPolicyChunk, Bytes(10, 1), 0, "", 0},  // no transfer open
        {IpcSetUdpPort, Bytes{0x88, 0x13}, 0, "", 0},
        {4242, {}, 0, "", 0},  // unknown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(peer_->send(c.command, c.payload));
        if (c.reply == 0) {
            expectNoReply();
            continue;
        }
        auto r = peer_->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, c.reply);
        EXPECT_EQ(r->payload.size(), c.length);
        if (!c.text.empty()) {
            EXPECT_EQ(r->text(), c.text);
        }
    }
    EXPECT_EQ(port_.load(), 5000);
    EXPECT_EQ(peer_->port(), 5000u);
}

TEST_F(MailboxTest, StatusIsTheEngineRecord) {
    startServer(recordingHooks());
    auto r = peer_->exchange(IpcStatusQuery);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->payload.size(), 56u);
    std::uint32_t in;
    std::uint64_t out;
    std::memcpy(&in, r->payload.data() + 12, 4);
    std::memcpy(&out, r->payload.data() + 48, 8);
    EXPECT_EQ(in, 7u);
    EXPECT_EQ(out, 0x0102030405060708ull);
}

TEST_F(MailboxTest, BufferLengthsAreChecked) {
    startServer(recordingHooks());
    struct Case {
        std::int32_t command;
        Bytes buffer;
        std::int32_t reply;
        std::string text;
    } cases[] = {
        {IpcSystemPolicies, lengthHeaded(2, 272), IpcSystemPoliciesStored, ""},
        {IpcSystemPolicies, [] { auto b = lengthHeaded(1, 272); b.push_back(0); std::uint32_t l = 277; std::memcpy(b.data(), &l, 4); return b; }(),
         IpcSystemPoliciesFailed, "\nZ_ERR BAD SystemPoliciesBufLen = 277 , 272 "},
        {IpcApplySimplePolicies, [] { auto b = lengthHeaded(1, 288); b.push_back(0); std::uint32_t l = 293; std::memcpy(b.data(), &l, 4); return b; }(),
         IpcPoliciesFailed, "\nZ_ERR BAD SimplePoliciesBufLen = 293 , 288 "},
        {IpcPolicyBufferFull, lengthHeaded(1, 296), IpcPoliciesAdded, ""},
        {IpcPolicyBufferFull, u32(2), IpcPoliciesFailed, "\nZ_ERR BAD PoliciesBufLen = 2 , 296 "},
        {IpcWizardPolicies, lengthHeaded(0, 272), IpcWizardPoliciesAdded, ""},
        {IpcWizardPolicies, lengthHeaded(3, 272), IpcWizardPoliciesFailed, "Z_ERR wizard refused"},
        // A length word beyond the transfer.
        {IpcWizardPolicies, [] { auto b = lengthHeaded(1, 272); std::uint32_t l = 4 + 272 * 2; std::memcpy(b.data(), &l, 4); return b; }(),
         IpcWizardPoliciesFailed, "\nZ_ERR BAD WizardPoliciesBufLen = 548 , 272 "},
        {IpcAdvancedPolicies, Bytes(212 * 2 + 5, 1), IpcAdvancedPoliciesAdded, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(peer_->sendTransfer(c.command, c.buffer));
        auto r = peer_->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, c.reply);
        if (!c.text.empty()) {
            EXPECT_EQ(r->text(), c.text);
            EXPECT_EQ(r->payload.size(), c.text.size() + 1);
        }
        expectNoReply();  // exactly one reply
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"1014 544", "106 296", "1011 0", "116 count 2 424"}));
    EXPECT_TRUE(logged("Number of advance policy [2]"));
}

TEST_F(MailboxTest, LargeTransferInThreeChunks) {
    startServer(recordingHooks());
    Bytes buffer = lengthHeaded(940, 272);  // 255,684 bytes
    ASSERT_GT(buffer.size(), 2 * kPayloadSize);
    ASSERT_TRUE(peer_->sendTransfer(IpcSystemPolicies, buffer));
    auto r = peer_->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcSystemPoliciesStored);
    EXPECT_EQ(calls(), (std::vector<std::string>{"1014 255680"}));
}

TEST_F(MailboxTest, BadTransfersAreRefusedAndTheThreadGoesOn) {
    startServer(recordingHooks());
    // Beyond the cap: no buffer is made, the closing command finds none.
    ASSERT_TRUE(peer_->sendU32(IpcPolicyBegin, CommandServer::kMaxTransfer + 1));
    ASSERT_TRUE(peer_->send(IpcSystemPolicies));
    auto r = peer_->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcSystemPoliciesFailed);
    EXPECT_EQ(r->text(), "Z_ERR polPtr is Null");

    // Incomplete.
    Bytes buffer = lengthHeaded(2, 272);
    ASSERT_TRUE(peer_->sendU32(IpcPolicyBegin, static_cast<std::uint32_t>(buffer.size())));
    ASSERT_TRUE(peer_->send(IpcPolicyChunk, std::span<const std::uint8_t>(buffer).first(100)));
    ASSERT_TRUE(peer_->send(IpcSystemPolicies));
    r = peer_->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcSystemPoliciesFailed);
    EXPECT_EQ(r->text(), "Z_ERR incomplete transfer");

    // Chunks past the announced total drop the transfer.
    ASSERT_TRUE(peer_->sendU32(IpcPolicyBegin, 10));
    ASSERT_TRUE(peer_->send(IpcPolicyChunk, Bytes(11, 0)));
    ASSERT_TRUE(peer_->send(IpcSystemPolicies));
    r = peer_->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "Z_ERR polPtr is Null");

    // A length word in the block larger than the payload is clamped.
    sections_->request->store(kLengthOffset, 0x7FFFFFFF);
    expectNoReply();
    EXPECT_TRUE(calls().empty());
}

TEST_F(MailboxTest, SessionInfoIsKeptAndBoundsChecked) {
    startServer(recordingHooks());
    Bytes info(16 + 8, 0);
    std::uint32_t head[4] = {0x0100000A, 0x0200000A, 42, 8};
    std::memcpy(info.data(), head, 16);
    info[16] = 9;
    ASSERT_TRUE(peer_->sendU32(IpcPolicyBegin, static_cast<std::uint32_t>(info.size())));
    ASSERT_TRUE(peer_->send(IpcSessionInfo, info));
    expectNoReply();
    EXPECT_EQ(server_->session().ownerId, 42u);
    EXPECT_EQ(server_->session().aliases[0], 9);

    // n beyond the alias area or the transfer: refused, no reply, the old copy stays.
    for (std::uint32_t n : {300u, 200u}) {
        Bytes bad(16 + 8, 0);
        std::uint32_t h2[4] = {1, 2, 99, n};
        std::memcpy(bad.data(), h2, 16);
        ASSERT_TRUE(peer_->sendU32(IpcPolicyBegin, static_cast<std::uint32_t>(bad.size())));
        ASSERT_TRUE(peer_->send(IpcSessionInfo, bad));
        expectNoReply();
        EXPECT_EQ(server_->session().ownerId, 42u);
    }
    ASSERT_TRUE(peer_->sendTransfer(IpcApplySimplePolicies, lengthHeaded(1, 288)));
    auto r = peer_->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcPoliciesAdded);
    EXPECT_EQ(calls(), (std::vector<std::string>{"107 owner 42 288"}));
}

TEST_F(MailboxTest, DnsServers) {
    startServer(recordingHooks());
    struct Case {
        std::string text;
        std::int32_t reply;
    } cases[] = {
        {"192.168.1.10,10.0.0.1,10.0.0.2", IpcDnsServersSet},
        {"", IpcDnsServersNotSet},
        {"not-an-address,10.0.0.1", IpcDnsServersNotSet},
        {"10.1.1.1," + std::string(260, '1'), IpcDnsServersNotSet},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(peer_->sendText(IpcSetDnsServers, c.text));
        auto r = peer_->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, c.reply) << c.text;
    }
    auto r = peer_->exchange(IpcResetDnsServers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcDnsServersReset);
    EXPECT_EQ(server_->rememberedAddress(), "192.168.1.10");
    EXPECT_EQ(calls(), (std::vector<std::string>{"dns 10.0.0.1,10.0.0.2 192.168.1.10 set 0",
                                                 "dns 0 192.168.1.10 restore 0"}));
}

TEST_F(MailboxTest, EmptyHooksAnswerFailures) {
    startServer(MailboxHooks{});
    struct Case {
        std::int32_t command;
        std::int32_t reply;
    } cases[] = {
        {IpcSystemPolicies, IpcSystemPoliciesFailed},
        {IpcWizardPolicies, IpcWizardPoliciesFailed},
        {IpcApplySimplePolicies, IpcPoliciesFailed},
        {IpcAdvancedPolicies, IpcAdvancedPoliciesFailed},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(peer_->sendTransfer(c.command, lengthHeaded(1, 272 * 212)));
        auto r = peer_->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, c.reply);
    }
    for (auto [cmd, rep] : {std::pair{IpcDnsHosts, IpcDnsHostsNotUpdated}, std::pair{IpcResetDnsServers, IpcDnsServersNotReset}}) {
        ASSERT_TRUE(peer_->sendText(cmd, "/x"));
        auto r = peer_->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, rep);
    }
}

TEST_F(MailboxTest, EngineReadyWaitsForTheRestart) {
    auto hooks = recordingHooks();
    std::atomic<bool> pending{false};
    std::atomic<bool> engineAlive{true};
    hooks.requestRestart = [&] { pending = true; };
    hooks.restartPending = [&] { return pending.load(); };
    startServer(hooks);
    std::thread engine([&] {
        while (engineAlive) {
            if (pending) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                pending = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto r = peer_->exchange(IpcEngineReady);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcEngineReadyReply);
    EXPECT_FALSE(pending.load());
    engineAlive = false;
    engine.join();

    // An engine that never restarts: no reply, a log line, the thread goes on.
    ASSERT_TRUE(peer_->send(IpcEngineReady));
    expectNoReply();
    EXPECT_TRUE(logged("did not restart"));
}

TEST_F(MailboxTest, StopEndsAReplyWait) {
    startServer(recordingHooks());
    ASSERT_TRUE(peer_->send(IpcPing));
    ASSERT_TRUE(peer_->send(IpcPing));  // its reply waits: the first is never read
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server_->stop();  // must return
    SUCCEED();
}

// The listing's text: lines joined by "\n" within the payload, its zero
// included; lines that do not fit are counted in a last line.
TEST(PolicyListText, FitsThePayload) {
    const std::vector<std::string> three = {"aaaa", "bbbb", "cccc"};  // 14 bytes joined
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::size_t limit;
        std::string text;
    } cases[] = {
        {"nothing held", {}, 100, ""},
        {"all fit", three, 100, "aaaa\nbbbb\ncccc"},
        {"all fit exactly", three, 15, "aaaa\nbbbb\ncccc"},
        {"one byte short", three, 14, "... 3 more"},
        {"one line and the count", {"aaaa", "bbbb", "cccc", "dddd"}, 16, "aaaa\n... 3 more"},
        {"room for the count only", three, 11, "... 3 more"},
        {"not even the count", three, 10, ""},
        {"no room at all", three, 0, ""},
    };
    for (const auto& c : cases) {
        const std::string text = PolicyListText(c.lines, c.limit);
        EXPECT_EQ(text, c.text) << c.name;
        if (c.limit > 0) {
            EXPECT_LE(text.size() + 1, c.limit) << c.name;
        }
    }
    // A full payload of listing lines.
    const std::vector<std::string> many(5000, std::string(99, 'x'));
    const std::string text = PolicyListText(many);
    EXPECT_LE(text.size() + 1, kPayloadSize);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "... 3977 more");
}

TEST_F(MailboxTest, PolicyListIsTheHooksText) {
    MailboxHooks hooks;
    hooks.listPolicies = [] { return std::vector<std::string>{"SI POLNO-1 ID:7", "SO POLNO-2 ID:7"}; };
    startServer(hooks);
    auto r = peer_->exchange(IpcPolicyListQuery);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, IpcPolicyListReply);
    const std::string expected = "SI POLNO-1 ID:7\nSO POLNO-2 ID:7";
    ASSERT_EQ(r->payload.size(), expected.size() + 1);
    EXPECT_EQ(r->text(), expected);
    EXPECT_EQ(r->payload.back(), 0);
}

}  // namespace
}  // namespace corvan::service::mailbox
