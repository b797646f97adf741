// ModulePolicyWorker's reading of the token's lists and its record copy;
// the transfer itself runs against the service in the thread tests.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/core/session/module_policy_worker.h"
#include "policy/module_policy_manager.h"
#include "policy/tests/fake_token_login.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

using policy::ModulePolicyManager;
using policy::PolicyPublicStruct;
using policy::testutil::FakeTokenLogin;

PolicyPublicStruct record(std::uint32_t id, std::uint16_t list, std::uint16_t applyTime) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = list;
    r.PolicyType = 3;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    policy::setText(r.Name, "P" + std::to_string(id));
    r.sourceTunnelType = policy::kEndHost;
    policy::setText(r.sourceTunnelValue, "167772161");
    r.DestinationTunnelType = policy::kEndSubnet;
    policy::setText(r.DestinationTunnelValue, "3232235776/24");
    r.ProtocolType = 6;
    policy::setText(r.DestinationPrt, "443");
    policy::setText(r.EncryptionKey, "secret " + std::to_string(id));
    return r;
}

std::vector<std::uint32_t> idsOf(const std::vector<PolicyPublicStruct>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : records) ids.push_back(r.ID);
    return ids;
}

class ModulePolicyWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Server list: three records, user list: two, over both ApplyTimes.
        ModulePolicyManager writer(&token);
        writer.addServerPolicy(record(1, 0, 1));
        writer.addServerPolicy(record(2, 0, 2));
        writer.addServerPolicy(record(3, 0, 1));
        writer.addUserPolicy(record(11, 1, 2));
        writer.addUserPolicy(record(12, 1, 1));
        ASSERT_TRUE(writer.saveList(ModulePolicyManager::kServerList)) << writer.lastError();
        ASSERT_TRUE(writer.saveList(ModulePolicyManager::kUserList)) << writer.lastError();
    }

    ModulePolicyWorker worker() {
        return ModulePolicyWorker([this] { return login; }, [this](const std::string& l) { lines.push_back(l); });
    }

    // The token's policy files are sealed with the shipped configuration's password.
    testing::ScopedEnv conf{"CORVAN_CONF", CORVAN_SHIPPED_CONF};
    FakeTokenLogin token;
    token::LoginType* login = &token;
    std::vector<std::string> lines;
};

TEST_F(ModulePolicyWorkerTest, ReadsEachListAsTheManagerLoadsIt) {
    ModulePolicyManager reference(&token);
    ASSERT_TRUE(reference.loadList(ModulePolicyManager::kServerList));
    ASSERT_TRUE(reference.loadList(ModulePolicyManager::kUserList));

    auto w = worker();
    std::vector<PolicyPublicStruct> server, user = {record(99, 1, 1)};
    ASSERT_TRUE(w.readServerModulePolicies(server));
    ASSERT_TRUE(w.readUserModulePolicies(user));
    // The vectors are replaced, in the manager's order (ApplyTime 2 first).
    EXPECT_EQ(idsOf(server), idsOf(reference.getServerPolicies()));
    EXPECT_EQ(idsOf(server), (std::vector<std::uint32_t>{2, 1, 3}));
    EXPECT_EQ(idsOf(user), (std::vector<std::uint32_t>{11, 12}));
    EXPECT_EQ(std::memcmp(server.data(), reference.getServerPolicies().data(), server.size() * 272), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"Reading server module policies ... Done.[Count:3]",
                                               "Reading user module policies ... Done.[Count:2]"}));
}

TEST_F(ModulePolicyWorkerTest, FailedReadsLeaveTheVectorAndLogNothing) {
    struct Case {
        const char* what;
        bool noLogin;
        int failWith;
    } cases[] = {{"no login object", true, 0}, {"token refuses reads", false, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        login = c.noLogin ? nullptr : &token;
        token.failWith = c.failWith;
        lines.clear();
        auto w = worker();
        std::vector<PolicyPublicStruct> server = {record(99, 0, 1)}, user = {record(98, 1, 1)};
        EXPECT_FALSE(w.readServerModulePolicies(server));
        EXPECT_FALSE(w.readUserModulePolicies(user));
        EXPECT_EQ(idsOf(server), (std::vector<std::uint32_t>{99}));
        EXPECT_EQ(idsOf(user), (std::vector<std::uint32_t>{98}));
        EXPECT_TRUE(lines.empty());
    }
    token.failWith = 0;
}

TEST(ModulePolicyWorkerCopy, RecordsLandAt272ByteStepsFromTheOffset) {
    std::vector<PolicyPublicStruct> records = {record(1, 0, 1), record(2, 0, 2), record(3, 1, 1)};
    std::vector<std::uint8_t> buffer(4 + 3 * 272 + 5, 0xcc);
    ModulePolicyWorker::copyRecords(records, buffer, 4);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(std::memcmp(buffer.data() + 4 + 272 * i, &records[i], 272), 0) << i;
    // Nothing before the offset or after the last record is touched.
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 4), std::vector<std::uint8_t>(4, 0xcc));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.end() - 5, buffer.end()), std::vector<std::uint8_t>(5, 0xcc));

    // Two lists one behind the other, as the module-policy buffer holds them.
    std::vector<std::uint8_t> both(4 + 5 * 272);
    ModulePolicyWorker::copyRecords(records, both, 4);
    ModulePolicyWorker::copyRecords({records[0], records[1]}, both, 4 + 3 * 272);
    EXPECT_EQ(std::memcmp(both.data() + 4 + 4 * 272, &records[1], 272), 0);

    // Records that do not fit: nothing is copied.
    std::vector<std::uint8_t> small(4 + 2 * 272 + 271, 0xcc);
    EXPECT_THROW(ModulePolicyWorker::copyRecords(records, small, 4), std::out_of_range);
    EXPECT_EQ(small, std::vector<std::uint8_t>(small.size(), 0xcc));
    EXPECT_THROW(ModulePolicyWorker::copyRecords({}, small, small.size() + 1), std::out_of_range);
    EXPECT_NO_THROW(ModulePolicyWorker::copyRecords({}, small, small.size()));
}

TEST(ModulePolicyWorkerCopy, CallerMistakesAreRefusedBeforeAnythingIsSent) {
    ModulePolicyWorker w([] { return nullptr; }, [](const std::string&) {});
    // A total beyond the buffer, and closing commands that have no success reply.
    EXPECT_THROW(w.sendPolicies(10, std::vector<std::uint8_t>(9), 1011, 1013), std::invalid_argument);
    EXPECT_THROW(w.sendPolicies(0, {}, 103, 1013), std::invalid_argument);
    EXPECT_THROW(w.sendPolicies(0, {}, 1011, 1012), std::invalid_argument);
}

}  // namespace
}  // namespace corvan::client
