#include "policy/server_policy_sorting.h"

#include <gtest/gtest.h>

#include <vector>

#include "policy/module_policy_manager.h"
#include "policy/tests/fake_token_login.h"
#include "policy/token_policy_db.h"

namespace corvan::policy {
namespace {

using testutil::FakeTokenLogin;
using Bytes = std::vector<std::uint8_t>;

// A server record whose ends pass the token files' checks.
PolicyPublicStruct serverRecord(std::uint32_t id, std::uint16_t applyTime, std::uint16_t userServerType = 0) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = userServerType;
    r.PolicyType = 1;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    r.TunnelID = 950 + id;
    setText(r.Name, "srv" + std::to_string(id));
    r.sourceTunnelType = kEndHost;
    setText(r.sourceTunnelValue, "167772161");
    r.DestinationTunnelType = kEndHost;
    setText(r.DestinationTunnelValue, "3232235777");
    setText(r.EncryptionKey, "00112233445566778899aabbccddeeff");
    return r;
}

Bytes bufferOf(const std::vector<PolicyPublicStruct>& records) {
    Bytes out;
    for (const auto& r : records) out.insert(out.end(), r.bytes().begin(), r.bytes().end());
    return out;
}

std::vector<std::uint32_t> idsOf(const std::vector<PolicyPublicStruct>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : records) ids.push_back(r.ID);
    return ids;
}

class ServerPolicySortingTest : public ::testing::Test {
protected:
    FakeTokenLogin token;
    std::vector<std::vector<PolicyPublicStruct>> onlineCalls;
    ClientWizardPolicyProcessor processor{
        [this](const std::vector<PolicyPublicStruct>& online) { onlineCalls.push_back(online); }};

    bool process(token::LoginType* login, const Bytes& buffer) {
        return processor.processServerPolicies(login, buffer.data(),
                                               static_cast<std::uint32_t>(buffer.size()));
    }
    std::vector<token::TokenMemoryId> writtenIds() const {
        std::vector<token::TokenMemoryId> ids;
        for (const auto& c : token.calls) {
            if (c.write) ids.push_back(c.id);
        }
        return ids;
    }
};

// Server buffer -> processor -> token -> a fresh manager.
TEST_F(ServerPolicySortingTest, MixedApplyTimesEndToEnd) {
    const std::vector<PolicyPublicStruct> sent = {
        serverRecord(1, 1), serverRecord(2, 3),     serverRecord(3, 0), serverRecord(4, 2),
        serverRecord(5, 5), serverRecord(6, 1),     serverRecord(7, 3), serverRecord(8, 0),
        serverRecord(9, 2), serverRecord(10, 1, 1),  // a user-list record: the save leaves it out
    };
    ASSERT_TRUE(process(&token, bufferOf(sent)));

    ASSERT_EQ(onlineCalls.size(), 1u);
    EXPECT_EQ(onlineCalls[0], (std::vector<PolicyPublicStruct>{sent[1], sent[6]}));
    EXPECT_EQ(processor.getSystemPolicies(), (std::vector<PolicyPublicStruct>{sent[2], sent[7]}));
    EXPECT_EQ(processor.receivedPolicies(), sent);
    EXPECT_EQ(writtenIds(), (std::vector<token::TokenMemoryId>{4608, 5150}));  // server files only

    ModulePolicyManager fresh(&token);
    ASSERT_TRUE(fresh.loadList(0));
    EXPECT_EQ(fresh.getServerPolicies(),
              (std::vector<PolicyPublicStruct>{sent[3], sent[8], sent[0], sent[5]}));
    ASSERT_TRUE(fresh.loadList(1));
    EXPECT_TRUE(fresh.getUserPolicies().empty());
}

TEST_F(ServerPolicySortingTest, PartialRecordAtTheEndIsIgnored) {
    Bytes buffer = bufferOf({serverRecord(1, 3), serverRecord(2, 0), serverRecord(3, 1)});
    buffer.resize(buffer.size() + 100, 0xEE);
    ASSERT_TRUE(process(&token, buffer));
    EXPECT_EQ(idsOf(processor.receivedPolicies()), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(idsOf(onlineCalls.at(0)), std::vector<std::uint32_t>{1});
}

TEST_F(ServerPolicySortingTest, EmptyBufferSignalsAndClearsTheServerFiles) {
    TokenPolicyDb db(&token);
    ASSERT_TRUE(db.writePolicies(0, 1, {serverRecord(1, 1)}));
    ASSERT_TRUE(db.writePolicies(0, 2, {serverRecord(2, 2)}));
    token.calls.clear();

    ASSERT_TRUE(processor.processServerPolicies(&token, nullptr, 0));
    ASSERT_EQ(onlineCalls.size(), 1u);
    EXPECT_TRUE(onlineCalls[0].empty());
    ASSERT_EQ(token.calls.size(), 2u);
    for (const auto& c : token.calls) {
        EXPECT_TRUE(c.write);
        EXPECT_EQ(c.len, 48);
    }
    ModulePolicyManager fresh(&token);
    ASSERT_TRUE(fresh.loadList(0));
    EXPECT_TRUE(fresh.getServerPolicies().empty());
}

TEST_F(ServerPolicySortingTest, UserSecurityFileIsNeverWritten) {
    FakeTokenLogin usf(token::kKindUSF);
    const std::vector<PolicyPublicStruct> sent = {serverRecord(1, 1), serverRecord(2, 2), serverRecord(3, 0),
                                                  serverRecord(4, 3)};
    EXPECT_TRUE(processor.processServerPolicies(&usf, bufferOf(sent).data(), 272 * 4));
    EXPECT_TRUE(usf.calls.empty());
    EXPECT_EQ(idsOf(onlineCalls.at(0)), std::vector<std::uint32_t>{4});
    EXPECT_EQ(idsOf(processor.getSystemPolicies()), std::vector<std::uint32_t>{3});
}

// Each call saves the module records of every call so far.
TEST_F(ServerPolicySortingTest, RecordsAccumulateOverCalls) {
    ASSERT_TRUE(process(&token, bufferOf({serverRecord(1, 1), serverRecord(2, 1), serverRecord(3, 1),
                                          serverRecord(4, 1), serverRecord(5, 0)})));
    ASSERT_TRUE(process(&token, bufferOf({serverRecord(6, 2), serverRecord(7, 0)})));
    ModulePolicyManager afterTwo(&token);
    ASSERT_TRUE(afterTwo.loadList(0));
    EXPECT_EQ(idsOf(afterTwo.getServerPolicies()), (std::vector<std::uint32_t>{6, 1, 2, 3, 4}));

    // Two more attached records make six: that file's write fails and keeps
    // the four, the authenticated file is still written.
    EXPECT_FALSE(process(&token, bufferOf({serverRecord(8, 1), serverRecord(9, 1), serverRecord(10, 2)})));
    ModulePolicyManager afterThree(&token);
    ASSERT_TRUE(afterThree.loadList(0));
    EXPECT_EQ(idsOf(afterThree.getServerPolicies()), (std::vector<std::uint32_t>{6, 10, 1, 2, 3, 4}));

    EXPECT_EQ(idsOf(processor.getSystemPolicies()), (std::vector<std::uint32_t>{5, 7}));
    EXPECT_EQ(processor.receivedPolicies().size(), 10u);
    EXPECT_EQ(onlineCalls.size(), 3u);
}

TEST_F(ServerPolicySortingTest, FailedSaveStillSortsAndSignals) {
    token.failWith = 0x6581;
    EXPECT_FALSE(process(&token, bufferOf({serverRecord(1, 1), serverRecord(2, 3), serverRecord(3, 0)})));
    EXPECT_EQ(idsOf(onlineCalls.at(0)), std::vector<std::uint32_t>{2});
    EXPECT_EQ(idsOf(processor.getSystemPolicies()), std::vector<std::uint32_t>{3});

    ClientWizardPolicyProcessor noModule;  // and no callback connected
    const Bytes one = bufferOf({serverRecord(1, 2)});
    EXPECT_FALSE(noModule.processServerPolicies(nullptr, one.data(), 272));
    EXPECT_EQ(noModule.receivedPolicies().size(), 1u);
}

}  // namespace
}  // namespace corvan::policy
