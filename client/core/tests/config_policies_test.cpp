#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/core/session/auth_configurs.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/config_payload_builders.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "sim/server/config_messages.h"
#include "testsupport/private_instance.h"
#include "token/tests/usf_test_support.h"

namespace corvan::client {
namespace {

using namespace testing;
namespace mb = common::mailbox;
using Buffer = std::vector<std::uint8_t>;
using Sent = std::pair<std::uint32_t, Buffer>;

struct LogEntry {
    QString text;
    QColor colour;
    bool shown;
};

Buffer le32(std::uint32_t v) {
    Buffer b;
    putLe32(b, v);
    return b;
}

Buffer message(std::int32_t type, const Buffer& payload) {
    Buffer out;
    putLe32(out, static_cast<std::uint32_t>(type));
    putLe32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One 288-byte specific-policy record with the fields the client reads.
struct Rule {
    std::array<std::uint8_t, 4> address;
    std::array<std::uint8_t, 4> mask;
    std::uint8_t protocol;
    std::int32_t first, last;
};
Buffer specificContent(const std::vector<Rule>& rules) {
    Buffer out{0xAA, 0xBB, 0xCC, 0xDD};  // the prefix
    for (const Rule& r : rules) {
        Buffer rec(288, 0);
        std::copy(r.address.begin(), r.address.end(), rec.begin());
        std::copy(r.mask.begin(), r.mask.end(), rec.begin() + 4);
        rec[8] = r.protocol;
        std::memcpy(rec.data() + 272, &r.first, 4);
        std::memcpy(rec.data() + 276, &r.last, 4);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

std::uint32_t addressOf(std::array<std::uint8_t, 4> bytes) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

const std::array<std::uint8_t, 4> kServer{192, 0, 2, 1};
const std::array<std::uint8_t, 4> kClient{198, 51, 100, 7};

class ConfigPolicies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        ASSERT_GE(link.peer, 0);
        for (std::size_t i = 0; i < 32; ++i) {
            session.cipherKey[i] = static_cast<std::uint8_t>(3 * i + 1);
            session.macKey[i] = static_cast<std::uint8_t>(0xF0 - i);
        }
        session.serverVersion = {4, 7, 2, 1530};
        context.login = &login;
        context.activeZone.userId = 101;
        context.serverAddress = addressOf(kServer);
        context.clientAddress = addressOf(kClient);
        context.accessRulesAllowed = true;
        AuthConfigurs::clearAccessRules();
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& e : log) std::cerr << "log: " << e.text.toStdString() << "\n";
    }

    Buffer sealed(const Buffer& plain) const { return seal(session.cipherKey, session.macKey, plain); }
    // MsgPolicies (with n alias bytes from build 1144) and the advanced policies behind it.
    Buffer policyMessages(const Buffer& content, const Buffer& aliases, const Buffer& advanced) const {
        Buffer plain;
        if (session.serverVersion[3] >= 1144) {
            putLe32(plain, static_cast<std::uint32_t>(aliases.size()));
            plain.insert(plain.end(), aliases.begin(), aliases.end());
        }
        const Buffer packed = pack(content);
        plain.insert(plain.end(), packed.begin(), packed.end());
        Buffer out = message(MsgPolicies, sealed(plain));
        const Buffer adv = message(MsgAdvancedPolicies, sealed(pack(advanced)));
        out.insert(out.end(), adv.begin(), adv.end());
        return out;
    }
    bool runPolicies(const Buffer& stream) {
        link.serve(stream);
        const MessageHeader h = readHeader(stream.data());
        std::uint8_t head[8];
        int error = -1;
        if (link.client.receiveData(head, 8, 8, error) != 8) return false;
        return configurs.handlePolicies(link.client, h, session);
    }
    bool logged(const QString& text) const {
        for (const auto& e : log)
            if (e.text == text) return true;
        return false;
    }

    // The token's policy files are sealed with the shipped configuration's password.
    corvan::testing::ScopedEnv conf{"CORVAN_CONF", CORVAN_SHIPPED_CONF};
    Loopback link;
    SessionInfo session;
    LoginContext context;
    token::testing::FakeToken login{token::kKindUSF};
    FakeMailbox mailbox;
    std::vector<LogEntry> log;
    AuthConfigurs configurs{ConfigParts{&context, &mailbox,
                                        [this](const QString& t, const QColor& c, bool s) { log.push_back({t, c, s}); },
                                        1}};
};

TEST_F(ConfigPolicies, MailboxSequenceAndAcknowledgementsByServerBuild) {
    const Buffer aliases{'a', 'l', 'i', 'a', 's', '-', '0', '1'};
    const Buffer content = specificContent({{{10, 1, 0, 0}, {255, 255, 0, 0}, 6, 80, 80},
                                            {kServer, {255, 255, 255, 255}, 17, 53, 53},
                                            {{10, 2, 3, 0}, {255, 255, 255, 0}, 6, 1024, 2048}});
    const Buffer advanced = bytesOf("engine policy records, forwarded unread");
    for (std::uint16_t build : {1529, 1530}) {
        SCOPED_TRACE(build);
        session.serverVersion[3] = build;
        mailbox.sent.clear();
        mailbox.replies = {mb::IpcAdvancedPoliciesAdded, mb::IpcPoliciesAdded};
        ASSERT_TRUE(runPolicies(policyMessages(content, aliases, advanced)));

        Buffer block;
        block.insert(block.end(), kClient.begin(), kClient.end());
        block.insert(block.end(), kServer.begin(), kServer.end());
        putLe32(block, 101);
        putLe32(block, 8);
        block.insert(block.end(), aliases.begin(), aliases.end());
        const std::vector<Sent> expected = {
            {mb::IpcPolicyBegin, le32(static_cast<std::uint32_t>(advanced.size()))},
            {mb::IpcPolicyChunk, advanced},
            {mb::IpcAdvancedPolicies, {}},
            {mb::IpcPolicyBegin, le32(0xFFFFFFFFu)},
            {mb::IpcPolicyBegin, le32(24)},
            {mb::IpcSessionInfo, block},
            {mb::IpcPolicyBegin, le32(static_cast<std::uint32_t>(content.size()))},
            {mb::IpcPolicyChunk, content},
            {mb::IpcApplySimplePolicies, {}},
        };
        EXPECT_EQ(mailbox.sent, expected);
        const Buffer acks = link.received();
        if (build >= 1530) {
            EXPECT_EQ(acks, (Buffer{0x7D, 0x15, 0, 0, 8, 0, 0, 0, 0x7D, 0x15, 0, 0, 8, 0, 0, 0}));
        } else {
            EXPECT_TRUE(acks.empty());
        }
        const std::vector<AccessRule> rules = accessRuleList();
        const std::vector<AccessRule> wanted = {{"10.1.0.0/255.255.0.0", 6, "80"},
                                                {"10.2.3.0/255.255.255.0", 6, "1024-2048"}};
        EXPECT_EQ(rules, wanted);
        EXPECT_TRUE(logged("Applying Specific Policies ... Done."));
    }
}

TEST_F(ConfigPolicies, OldServerSendsNoAliases) {
    session.serverVersion[3] = 1143;
    mailbox.replies = {mb::IpcAdvancedPoliciesAdded, mb::IpcPoliciesAdded};
    ASSERT_TRUE(runPolicies(policyMessages(specificContent({}), {}, {})));
    ASSERT_GE(mailbox.sent.size(), 5u);
    // No advanced policies: an empty transfer (begin 0, no chunk, closing).
    EXPECT_EQ(mailbox.sent[0], (Sent{mb::IpcPolicyBegin, le32(0)}));
    EXPECT_EQ(mailbox.sent[1].first, static_cast<std::uint32_t>(mb::IpcAdvancedPolicies));
    EXPECT_EQ(mailbox.sent[3], (Sent{mb::IpcPolicyBegin, le32(16)}));
    EXPECT_EQ(mailbox.sent[4].second.size(), 16u);
    EXPECT_TRUE(link.received().empty()) << "build 1143 gets no acknowledgements";
}

TEST_F(ConfigPolicies, TamperedOrMalformedPoliciesApplyNothing) {
    const Buffer content = specificContent({{{10, 1, 0, 0}, {255, 255, 0, 0}, 6, 80, 80}});
    struct Case {
        const char* name;
        std::function<Buffer()> stream;
        const char* line;
    } cases[] = {
        {"flipped byte",
         [&] {
             Buffer s = policyMessages(content, {}, {});
             s[8 + 30] ^= 0x04;
             return s;
         },
         "[Received Policies Are Invalid.]"},
        {"alias length beyond the plaintext",
         [&] {
             Buffer plain = le32(4000);
             const Buffer packed = pack(content);
             plain.insert(plain.end(), packed.begin(), packed.end());
             return message(MsgPolicies, sealed(plain));
         },
         "[Specific Policies aliases ... Error.]"},
        {"declared size off by one",
         [&] {
             Buffer packed = pack(content);
             Buffer plain = le32(0);
             plain.insert(plain.end(), packed.begin(), packed.end());
             Buffer wrong = plain;
             // Re-pack with a wrong declared size: the stream no longer matches.
             wrong[4] ^= 1;
             return message(MsgPolicies, sealed(wrong));
         },
         "[Policy decompressing... Error]"},
        {"another message instead of the advanced policies",
         [&] {
             Buffer plain = le32(0);
             const Buffer packed = pack(content);
             plain.insert(plain.end(), packed.begin(), packed.end());
             Buffer s = message(MsgPolicies, sealed(plain));
             const Buffer other = message(MsgModernPolicies, sealed(pack(bytesOf("x"))));
             s.insert(s.end(), other.begin(), other.end());
             return s;
         },
         "[Unexpected message [1063] instead of advanced policies.]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mailbox.sent.clear();
        mailbox.replies = {mb::IpcAdvancedPoliciesAdded, mb::IpcPoliciesAdded};
        log.clear();
        EXPECT_FALSE(runPolicies(c.stream()));
        EXPECT_TRUE(mailbox.sent.empty());
        EXPECT_TRUE(accessRuleList().empty());
        EXPECT_TRUE(logged(c.line));
        link.received();
        // Drain what the handler left unread so the next case starts clean.
        std::uint8_t sink[8192];
        while (::recv(link.client.socketHandle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
}

TEST_F(ConfigPolicies, ServiceWithoutReplyFailsTheLogin) {
    mailbox.replies = {mb::IpcAdvancedPoliciesAdded};  // none for the specific policies
    EXPECT_FALSE(runPolicies(policyMessages(specificContent({}), {}, {})));
    EXPECT_TRUE(logged("Applying policies error: [Service not responding.]"));
}

TEST_F(ConfigPolicies, AccessRuleLimits) {
    std::vector<Rule> many;
    for (int i = 0; i < 101; ++i)
        many.push_back({{10, 0, static_cast<std::uint8_t>(i), 0}, {255, 255, 255, 0}, 6, 22, 22});
    std::vector<AccessRule> rules;
    ASSERT_TRUE(parseAccessRules(specificContent(many), addressOf(kServer), rules));
    EXPECT_EQ(rules.size(), 100u);

    ASSERT_TRUE(parseAccessRules(specificContent({{{10, 0, 0, 1}, {255, 255, 255, 255}, 6, -1, 80},
                                                  {{10, 0, 0, 2}, {255, 255, 255, 255}, 6, 80, -1},
                                                  {{10, 0, 0, 3}, {255, 255, 255, 255}, 1, 0x10050, 0x10050}}),
                                 addressOf(kServer), rules));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0], (AccessRule{"10.0.0.3/255.255.255.255", 1, "80"}));

    for (std::size_t size : {0u, 3u, 5u, 4u + 287u}) {
        Buffer bad(size, 0);
        EXPECT_FALSE(parseAccessRules(bad, 0, rules)) << size;
        EXPECT_TRUE(rules.empty());
    }

    // A zone user ID of 100 reads no access rules.
    context.activeZone.userId = 100;
    mailbox.replies = {mb::IpcAdvancedPoliciesAdded, mb::IpcPoliciesAdded};
    ASSERT_TRUE(runPolicies(policyMessages(specificContent(many), {}, {})));
    EXPECT_TRUE(accessRuleList().empty());
}

// The simulator's scripted configuration, with its faults, against the handlers.
TEST_F(ConfigPolicies, SimulatorConfigurationAndFaults) {
    sim::ConfigKeys keys{session.cipherKey, session.macKey};
    sim::ScriptedConfiguration config;
    config.build = 1530;
    config.specificPolicies = specificContent({{{10, 1, 0, 0}, {255, 255, 0, 0}, 6, 80, 80}});
    config.aliases = {'s', 'i', 'm'};
    config.advancedPolicies = bytesOf("advanced");
    struct {
        sim::ConfigFault fault;
        bool ok;
        const char* line;
    } cases[] = {
        {sim::ConfigFault::None, true, "Applying Specific Policies ... Done."},
        {sim::ConfigFault::FlipSealedByte, false, "[Received Policies Are Invalid.]"},
        {sim::ConfigFault::SizeOffByOne, false, "[Policy decompressing... Error]"},
        {sim::ConfigFault::AliasBeyondPlain, false, "[Specific Policies aliases ... Error.]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        config.fault = c.fault;
        const std::vector<Buffer> messages = sim::configurationMessages(keys, config);
        ASSERT_EQ(messages.size(), 2u);
        Buffer stream = messages[0];
        stream.insert(stream.end(), messages[1].begin(), messages[1].end());
        mailbox.sent.clear();
        mailbox.replies = {mb::IpcAdvancedPoliciesAdded, mb::IpcPoliciesAdded};
        log.clear();
        EXPECT_EQ(runPolicies(stream), c.ok);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(mailbox.sent.empty(), !c.ok);
        if (c.ok) {
            EXPECT_EQ(mailbox.sent[5].second.size(), 16u + 3) << "the session block carries the aliases";
        }
        link.received();
        std::uint8_t sink[8192];
        while (::recv(link.client.socketHandle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

    // A ragged modern-policy ciphertext with a right MAC is refused.
    config.fault = sim::ConfigFault::RaggedCiphertext;
    config.modernPolicies = Buffer(272, 0);
    const std::vector<Buffer> messages = sim::configurationMessages(keys, config);
    ASSERT_EQ(messages.size(), 3u);
    const Buffer& modern = messages[2];
    link.serve(Buffer(modern.begin() + 8, modern.end()));
    EXPECT_FALSE(configurs.handleModernPolicies(link.client, session, static_cast<int>(modern.size() - 8)));
    EXPECT_TRUE(logged("[Decrypt Policies ... Error.]"));
}

policy::PolicyPublicStruct record(std::uint32_t id, std::uint16_t applyTime) {
    policy::PolicyPublicStruct r;
    r.ID = id;
    r.ApplyTime = applyTime;
    return r;
}

Buffer recordsBuffer(const std::vector<policy::PolicyPublicStruct>& records) {
    Buffer out(records.size() * policy::kPolicyRecordSize);
    ModulePolicyWorker::copyRecords(records, out, 0);
    return out;
}

TEST_F(ConfigPolicies, ModernPoliciesFeedWizardSystemAndOnlineBuffers) {
    const std::vector<policy::PolicyPublicStruct> records = {record(1, 3), record(2, 0), record(3, 3)};
    const Buffer payload = sealed(pack(recordsBuffer(records)));
    link.serve(payload);
    mailbox.replies = {mb::IpcSystemPoliciesStored};
    ASSERT_TRUE(configurs.handleModernPolicies(link.client, session, static_cast<int>(payload.size())));

    const auto wizard = onlineWizardPolicies();
    ASSERT_EQ(wizard.size(), 2u);
    EXPECT_EQ(wizard[0].ID, 1u);
    EXPECT_EQ(wizard[1].ID, 3u);
    Buffer system = le32(4 + 272);
    const Buffer rec = recordsBuffer({record(2, 0)});
    system.insert(system.end(), rec.begin(), rec.end());
    const std::vector<Sent> expected = {{mb::IpcPolicyBegin, le32(4 + 272)},
                                        {mb::IpcPolicyChunk, system},
                                        {mb::IpcSystemPolicies, {}}};
    EXPECT_EQ(mailbox.sent, expected);
    EXPECT_TRUE(logged("Sending System Policies ... Done.[Cnt:1]"));
    EXPECT_EQ(link.received(), (Buffer{0x7D, 0x15, 0, 0, 8, 0, 0, 0}));

    // The next MsgPolicies of the connection forwards all modern records as
    // online policies instead of removing the system policies.
    ASSERT_EQ(configurs.onlinePolicyBuffer().size(), 4u + 3 * 272);
    mailbox.sent.clear();
    mailbox.replies = {mb::IpcAdvancedPoliciesAdded, mb::IpcWizardPoliciesAdded, mb::IpcPoliciesAdded};
    ASSERT_TRUE(runPolicies(policyMessages(specificContent({}), {}, {})));
    // (The empty advanced-policy transfer is a begin and its closing command.)
    ASSERT_GE(mailbox.sent.size(), 5u);
    EXPECT_EQ(mailbox.sent[2], (Sent{mb::IpcPolicyBegin, le32(4 + 3 * 272)}));
    EXPECT_EQ(mailbox.sent[3].second, configurs.onlinePolicyBuffer());
    EXPECT_EQ(mailbox.sent[4].first, static_cast<std::uint32_t>(mb::IpcWizardPolicies));

    // An empty payload fails at the read.
    EXPECT_FALSE(configurs.handleModernPolicies(link.client, session, 0));
    EXPECT_TRUE(logged("Receiving modern policy failed[-1]."));
}

}  // namespace
}  // namespace corvan::client
