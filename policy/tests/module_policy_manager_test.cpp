#include "policy/module_policy_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "policy/tests/fake_token_login.h"
#include "policy/token_policy_db.h"

namespace corvan::policy {
namespace {

using testutil::FakeTokenLogin;
using Space = FakeTokenLogin::Space;

// A record whose ends pass the token files' checks (host to subnet).
PolicyPublicStruct record(std::uint32_t id, std::uint16_t applyTime, const std::string& name,
                          std::uint16_t type = 3, std::uint32_t tunnelId = 0, std::uint16_t order = 0,
                          std::uint16_t list = 1) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = list;
    r.PolicyType = type;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = order != 0 ? order : static_cast<std::uint16_t>(id);
    r.TunnelID = tunnelId;
    setText(r.Name, name);
    r.sourceTunnelType = kEndHost;
    setText(r.sourceTunnelValue, "167772161");  // 10.0.0.1
    r.DestinationTunnelType = kEndSubnet;
    setText(r.DestinationTunnelValue, "3232235776/24");  // 192.168.1.0/24
    r.ProtocolType = 6;
    setText(r.DestinationPrt, "80");
    return r;
}

std::vector<std::uint32_t> idsOf(const std::vector<PolicyPublicStruct>& records) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : records) ids.push_back(r.ID);
    return ids;
}

class ModulePolicyManagerTest : public ::testing::Test {
protected:
    FakeTokenLogin token;

    // Writes one token file directly, the way another manager would.
    void storeFile(std::uint16_t list, std::uint16_t applyTime,
                   const std::vector<PolicyPublicStruct>& records) {
        TokenPolicyDb db(&token);
        ASSERT_TRUE(db.writePolicies(list, applyTime, records));
    }
    std::vector<PolicyPublicStruct> readFile(std::uint16_t list, std::uint16_t applyTime) {
        TokenPolicyDb db(&token);
        std::vector<PolicyPublicStruct> out;
        EXPECT_TRUE(db.readPolicies(list, applyTime, &out));
        return out;
    }
    std::vector<token::TokenMemoryId> writtenIds() const {
        std::vector<token::TokenMemoryId> ids;
        for (const auto& c : token.calls) {
            if (c.write) ids.push_back(c.id);
        }
        return ids;
    }
};

TEST_F(ModulePolicyManagerTest, FreshModuleLoadsEmptyListsAndUnknownListsAreRefused) {
    ModulePolicyManager manager(&token);
    EXPECT_TRUE(manager.loadList(1));
    EXPECT_TRUE(manager.loadList(0));
    EXPECT_TRUE(manager.getUserPolicies().empty());
    EXPECT_TRUE(manager.getServerPolicies().empty());

    manager.addUserPolicy(record(1, 1, "user"));
    manager.addServerPolicy(record(2, 1, "server", 3, 0, 0, 0));
    const auto calls = token.calls.size();
    EXPECT_FALSE(manager.loadList(2));
    EXPECT_FALSE(manager.saveList(2));
    EXPECT_EQ(token.calls.size(), calls);
    EXPECT_EQ(idsOf(manager.getUserPolicies()), std::vector<std::uint32_t>{1});
    EXPECT_EQ(idsOf(manager.getServerPolicies()), std::vector<std::uint32_t>{2});
}

TEST_F(ModulePolicyManagerTest, LoadPutsTheAuthenticatedFileFirst) {
    storeFile(1, 1, {record(11, 1, "a"), record(12, 1, "b")});
    storeFile(1, 2, {record(13, 2, "c")});
    storeFile(0, 1, {record(21, 1, "s1", 3, 0, 0, 0)});
    storeFile(0, 2, {record(22, 2, "s2", 3, 0, 0, 0), record(23, 2, "s3", 3, 0, 0, 0)});

    ModulePolicyManager manager(&token);
    ASSERT_TRUE(manager.loadList(1));
    EXPECT_EQ(idsOf(manager.getUserPolicies()), (std::vector<std::uint32_t>{13, 11, 12}));
    EXPECT_TRUE(manager.getServerPolicies().empty());
    ASSERT_TRUE(manager.loadList(0));
    EXPECT_EQ(idsOf(manager.getServerPolicies()), (std::vector<std::uint32_t>{22, 23, 21}));
    EXPECT_EQ(manager.getUserPolicies().size(), 3u);

    // Loading again replaces the list instead of adding to it.
    ASSERT_TRUE(manager.loadList(1));
    EXPECT_EQ(manager.getUserPolicies().size(), 3u);
}

TEST_F(ModulePolicyManagerTest, FailedReadKeepsWhatTheOtherFileDelivered) {
    storeFile(1, 1, {record(11, 1, "a")});
    storeFile(1, 2, {record(13, 2, "c")});
    // The authenticated file claims more bytes than its area holds.
    auto& area = token.area(Space::kProtected, 6622);
    area[12] = 0x82;
    area[13] = 0x05;  // total 1410

    ModulePolicyManager manager(&token);
    manager.addUserPolicy(record(99, 1, "stale"));
    EXPECT_FALSE(manager.loadList(1));
    EXPECT_EQ(idsOf(manager.getUserPolicies()), std::vector<std::uint32_t>{11});

    token.failWith = 0x6A82;
    EXPECT_FALSE(manager.loadList(1));
    EXPECT_TRUE(manager.getUserPolicies().empty());
}

TEST_F(ModulePolicyManagerTest, SetUserPoliciesReplacesList1InTheGivenOrder) {
    storeFile(1, 1, {record(11, 1, "a")});
    storeFile(1, 2, {record(13, 2, "c")});
    ModulePolicyManager manager(&token);
    ASSERT_TRUE(manager.loadList(1));
    manager.addServerPolicy(record(7, 1, "server", 3, 0, 0, 0));

    manager.setUserPolicies({record(3, 1, "z"), record(1, 2, "y"), record(2, 1, "x")});
    EXPECT_EQ(idsOf(manager.getUserPolicies()), (std::vector<std::uint32_t>{3, 1, 2}));
    EXPECT_EQ(idsOf(manager.getServerPolicies()), std::vector<std::uint32_t>{7});
    EXPECT_EQ(manager.maxPolicyId(), 3u);
    ASSERT_TRUE(manager.saveList(1));
    EXPECT_EQ(idsOf(readFile(1, 1)), (std::vector<std::uint32_t>{3, 2}));
    EXPECT_EQ(idsOf(readFile(1, 2)), std::vector<std::uint32_t>{1});

    manager.setUserPolicies({});
    EXPECT_TRUE(manager.getUserPolicies().empty());
}

TEST_F(ModulePolicyManagerTest, SetUserPoliciesKeepsAnUnreadListProtected) {
    storeFile(1, 1, {record(11, 1, "a")});
    storeFile(1, 2, {record(13, 2, "c")});
    auto& area = token.area(Space::kProtected, 6622);
    area[12] = 0x82;
    area[13] = 0x05;  // a total of 1410 bytes: the read fails
    ModulePolicyManager manager(&token);
    EXPECT_FALSE(manager.loadList(1));

    manager.setUserPolicies({record(11, 1, "a"), record(12, 2, "b")});
    token.calls.clear();
    EXPECT_FALSE(manager.saveList(1));
    EXPECT_TRUE(token.calls.empty());
    EXPECT_EQ(manager.loadState(1), ModulePolicyManager::LoadState::kFailed);
    ASSERT_TRUE(manager.saveList(1, ModulePolicyManager::SaveMode::kReplaceUnreadable));
    EXPECT_EQ(idsOf(readFile(1, 2)), std::vector<std::uint32_t>{12});
}

TEST_F(ModulePolicyManagerTest, SaveWritesOnlyTheListsOwnAttachedAndAuthenticatedRecords) {
    ModulePolicyManager manager(&token);
    manager.addUserPolicy(record(1, 1, "attached"));
    manager.addUserPolicy(record(2, 3, "online"));
    manager.addUserPolicy(record(3, 2, "authentic"));
    manager.addUserPolicy(record(4, 0, "system"));
    manager.addUserPolicy(record(5, 1, "server", 3, 0, 0, 0));  // UserServerType 0 in list 1
    manager.addUserPolicy(record(6, 2, "later"));
    manager.addServerPolicy(record(7, 1, "notmine"));  // list 0, never written by saveList(1)
    ASSERT_TRUE(manager.saveList(1));
    EXPECT_EQ(writtenIds(), (std::vector<token::TokenMemoryId>{6017, 6622}));

    EXPECT_EQ(idsOf(readFile(1, 1)), std::vector<std::uint32_t>{1});
    EXPECT_EQ(idsOf(readFile(1, 2)), (std::vector<std::uint32_t>{3, 6}));
    EXPECT_TRUE(readFile(0, 1).empty());

    ModulePolicyManager fresh(&token);
    ASSERT_TRUE(fresh.loadList(1));
    EXPECT_EQ(idsOf(fresh.getUserPolicies()), (std::vector<std::uint32_t>{3, 6, 1}));
}

TEST_F(ModulePolicyManagerTest, SaveOfTheServerListUsesTheServerFiles) {
    ModulePolicyManager manager(&token);
    manager.addServerPolicy(record(1, 1, "s1", 3, 0, 0, 0));
    manager.addServerPolicy(record(2, 2, "s2", 3, 0, 0, 0));
    manager.addServerPolicy(record(3, 2, "user", 3, 0, 0, 1));  // UserServerType 1 in list 0
    ASSERT_TRUE(manager.saveList(0));
    EXPECT_EQ(writtenIds(), (std::vector<token::TokenMemoryId>{4608, 5150}));
    EXPECT_EQ(idsOf(readFile(0, 1)), std::vector<std::uint32_t>{1});
    EXPECT_EQ(idsOf(readFile(0, 2)), std::vector<std::uint32_t>{2});
}

TEST_F(ModulePolicyManagerTest, EmptySelectionsClearTheFiles) {
    storeFile(1, 1, {record(11, 1, "a")});
    storeFile(1, 2, {record(13, 2, "c")});
    token.calls.clear();

    ModulePolicyManager manager(&token);
    manager.addUserPolicy(record(1, 3, "online"));
    ASSERT_TRUE(manager.saveList(1));
    ASSERT_EQ(token.calls.size(), 2u);
    for (const auto& c : token.calls) {
        EXPECT_TRUE(c.write);
        EXPECT_EQ(c.len, 48);  // an envelope of no records
    }
    EXPECT_TRUE(readFile(1, 1).empty());
    EXPECT_TRUE(readFile(1, 2).empty());
}

TEST_F(ModulePolicyManagerTest, SixRecordsInOneFileFailThatWriteButNotTheOther) {
    storeFile(1, 1, {record(11, 1, "old")});
    ModulePolicyManager manager(&token);
    for (std::uint32_t id = 1; id <= 6; ++id) manager.addUserPolicy(record(id, 1, "p" + std::to_string(id)));
    manager.addUserPolicy(record(7, 2, "auth"));
    EXPECT_FALSE(manager.saveList(1));
    EXPECT_EQ(idsOf(readFile(1, 1)), std::vector<std::uint32_t>{11});  // left as it was
    EXPECT_EQ(idsOf(readFile(1, 2)), std::vector<std::uint32_t>{7});   // still written

    // The authenticated write is attempted even when the attached one fails
    // at the module.
    token.failWith = 0x6581;
    token.calls.clear();
    manager.deletePolicy(6);
    EXPECT_FALSE(manager.saveList(1));
    EXPECT_EQ(writtenIds(), (std::vector<token::TokenMemoryId>{6017, 6622}));
}

TEST_F(ModulePolicyManagerTest, NoModuleMeansNoLoadOrSave) {
    ModulePolicyManager manager(nullptr);
    EXPECT_FALSE(manager.loadList(1));
    manager.addUserPolicy(record(1, 1, "a"));
    EXPECT_FALSE(manager.saveList(1));
}

TEST(ModulePolicyManagerTunnelIds, NextTunnelIdFromTheLargestInList1) {
    const struct {
        std::vector<std::uint32_t> tunnelIds;  // of list-1 records
        std::uint16_t policyType;
        std::uint32_t expected;
    } cases[] = {
        {{}, 1, 952},     {{}, 2, 954},    {{0, 0}, 1, 952},  // firewall policies only
        {{960}, 1, 962},  {{960}, 2, 964}, {{952, 970, 960}, 1, 972},
        {{}, 3, 1900},  // any other type: the base added to itself
        {{960}, 0, 1920},
    };
    for (const auto& c : cases) {
        ModulePolicyManager manager(nullptr);
        std::uint32_t id = 1;
        for (auto t : c.tunnelIds) manager.addUserPolicy(record(id++, 1, "t", t == 0 ? 3 : 1, t));
        manager.addServerPolicy(record(50, 1, "server", 1, 990, 0, 0));  // list 0 does not count
        EXPECT_EQ(manager.currentTunnelId(), 0u);
        EXPECT_EQ(manager.nextTunnelId(c.policyType), c.expected);
        EXPECT_EQ(manager.currentTunnelId(), c.expected);
    }
}

TEST_F(ModulePolicyManagerTest, TunnelIdCounterSequence) {
    ModulePolicyManager manager(&token);
    EXPECT_EQ(manager.nextTunnelId(1), 952u);
    manager.addUserPolicy(record(1, 1, "h2h", 1, manager.currentTunnelId()));
    manager.advanceTunnelId(2);
    EXPECT_EQ(manager.currentTunnelId(), 954u);
    manager.addUserPolicy(record(2, 1, "s2s", 2, manager.currentTunnelId()));
    manager.advanceTunnelId(4);
    EXPECT_EQ(manager.currentTunnelId(), 958u);
    EXPECT_EQ(manager.maxTunnelId(), 954u);

    // Loading does not reset the counter.
    ASSERT_TRUE(manager.loadList(1));
    EXPECT_EQ(manager.currentTunnelId(), 958u);
}

TEST(ModulePolicyManagerCopy, TunnelIdsAndRefusals) {
    const struct {
        const char* what;
        std::uint16_t type;
        std::uint32_t largestTunnelId;
        bool copied;
        std::uint32_t copyTunnelId;
    } cases[] = {
        {"host-to-host below the top", 1, 996, true, 998},
        {"subnet-to-subnet past the top", 2, 996, false, 0},
        {"subnet-to-subnet at the top", 2, 994, true, 998},
        {"host-to-host past the top", 1, 998, false, 0},
        {"firewall", 3, 996, true, 0},
        {"firewall without tunnels", 3, 0, true, 0},
        {"unknown type", 7, 960, false, 0},
    };
    for (const auto& c : cases) {
        ModulePolicyManager manager(nullptr);
        manager.addUserPolicy(record(4, 2, "src", c.type, c.type == 3 ? 0 : 952, 6));
        if (c.largestTunnelId != 0) manager.addUserPolicy(record(9, 1, "other", 1, c.largestTunnelId, 2));
        const auto before = manager.getUserPolicies();
        EXPECT_EQ(manager.copyPolicy(4), c.copied) << c.what;
        const auto after = manager.getUserPolicies();
        if (!c.copied) {
            EXPECT_EQ(after, before) << c.what;
            continue;
        }
        ASSERT_EQ(after.size(), before.size() + 1) << c.what;
        const PolicyPublicStruct& copy = after.back();
        EXPECT_EQ(copy.TunnelID, c.copyTunnelId) << c.what;
        EXPECT_EQ(copy.ID, c.largestTunnelId != 0 ? 10u : 5u) << c.what;
        EXPECT_EQ(copy.PolicyOrder, 7u) << c.what;
        EXPECT_EQ(textOf(copy.Name), "src_1") << c.what;
        EXPECT_EQ(copy.ApplyTime, 2u);
        EXPECT_EQ(copy.UserServerType, 1u);
        EXPECT_EQ(copy.Enablity, 1u);
    }
}

TEST(ModulePolicyManagerCopy, FivePerApplyTimeIsTheLimit) {
    ModulePolicyManager manager(nullptr);
    for (std::uint32_t id = 1; id <= 4; ++id) manager.addUserPolicy(record(id, 1, "fw"));
    manager.addUserPolicy(record(20, 2, "auth"));
    EXPECT_TRUE(manager.categoryHasRoom(1));
    EXPECT_TRUE(manager.copyPolicy(1));  // the fifth attached policy
    EXPECT_FALSE(manager.categoryHasRoom(1));
    EXPECT_FALSE(manager.categoryOfPolicyHasRoom(1));
    const auto full = manager.getUserPolicies();
    EXPECT_FALSE(manager.copyPolicy(1));
    EXPECT_FALSE(manager.copyPolicy(2));
    EXPECT_EQ(manager.getUserPolicies(), full);

    // The authenticated category still has room, and so does attached after
    // a delete.
    EXPECT_TRUE(manager.copyPolicy(20));
    EXPECT_TRUE(manager.deletePolicy(3));
    EXPECT_TRUE(manager.copyPolicy(1));
    EXPECT_FALSE(manager.categoryHasRoom(1));

    // Copies made to the limit still save; a sixth added by hand does not.
    FakeTokenLogin token;
    ModulePolicyManager onToken(&token);
    for (const auto& r : manager.getUserPolicies()) onToken.addUserPolicy(r);
    EXPECT_TRUE(onToken.saveList(1));
    onToken.addUserPolicy(record(60, 1, "sixth"));
    EXPECT_FALSE(onToken.saveList(1));
}

TEST(ModulePolicyManagerCopy, NamesAndAbsentPolicies) {
    ModulePolicyManager manager(nullptr);
    manager.addUserPolicy(record(1, 1, "ABCDEFGHIJ"));
    manager.addUserPolicy(record(2, 2, ""));
    EXPECT_TRUE(manager.copyPolicy(1));
    const PolicyPublicStruct copy = manager.getUserPolicies().back();
    const char expected[10] = {'A', 'B', 'C', 'D', 'E', 'F', '_', '3', 0, 0};
    EXPECT_EQ(std::string(copy.Name, 10), std::string(expected, 10));

    const auto before = manager.getUserPolicies();
    EXPECT_FALSE(manager.copyPolicy(2));   // empty name
    EXPECT_FALSE(manager.copyPolicy(77));  // no such ID
    EXPECT_FALSE(manager.categoryOfPolicyHasRoom(77));
    EXPECT_EQ(manager.getUserPolicies(), before);

    // Copies of copies keep finding free names.
    EXPECT_TRUE(manager.copyPolicy(1));
    EXPECT_TRUE(manager.copyPolicy(1));
    std::vector<std::string> names;
    for (const auto& r : manager.getUserPolicies()) names.emplace_back(textOf(r.Name));
    EXPECT_EQ(names, (std::vector<std::string>{"ABCDEFGHIJ", "", "ABCDEF_3", "ABCDEF_4", "ABCDEF_5"}));
}

TEST(ModulePolicyManagerEdit, ToggleDeleteReplace) {
    ModulePolicyManager manager(nullptr);
    manager.addUserPolicy(record(1, 1, "one"));
    manager.addUserPolicy(record(2, 1, "two"));
    manager.addUserPolicy(record(3, 2, "three"));

    const struct {
        std::uint8_t before;
        std::uint8_t after;
    } toggles[] = {{0, 1}, {1, 0}, {2, 0}, {0xFF, 0}};
    for (const auto& t : toggles) {
        PolicyPublicStruct r = record(2, 1, "two");
        r.Enablity = t.before;
        ASSERT_TRUE(manager.replacePolicy(2, r));
        EXPECT_TRUE(manager.togglePolicyEnabled(2));
        EXPECT_EQ(manager.getUserPolicies()[1].Enablity, t.after) << int(t.before);
    }
    EXPECT_TRUE(manager.togglePolicyEnabled(1));
    EXPECT_TRUE(manager.togglePolicyEnabled(1));
    EXPECT_EQ(manager.getUserPolicies()[0].Enablity, 1);
    EXPECT_FALSE(manager.togglePolicyEnabled(9));

    // An edited record comes back with a new ID and order in the same place.
    PolicyPublicStruct edited =
        record(manager.maxPolicyId() + 1, 1, "two-b", 3, 0, manager.maxPolicyOrder() + 1);
    ASSERT_TRUE(manager.replacePolicy(2, edited));
    EXPECT_EQ(idsOf(manager.getUserPolicies()), (std::vector<std::uint32_t>{1, 4, 3}));
    EXPECT_EQ(manager.maxPolicyOrder(), 4u);
    const auto before = manager.getUserPolicies();
    EXPECT_FALSE(manager.replacePolicy(2, edited));
    EXPECT_EQ(manager.getUserPolicies(), before);

    EXPECT_TRUE(manager.deletePolicy(4));
    EXPECT_FALSE(manager.deletePolicy(4));
    EXPECT_EQ(idsOf(manager.getUserPolicies()), (std::vector<std::uint32_t>{1, 3}));

    // Lookups work on list 1 only.
    manager.addServerPolicy(record(40, 1, "server", 3, 0, 0, 0));
    EXPECT_FALSE(manager.deletePolicy(40));
    EXPECT_FALSE(manager.getPolicy(40, nullptr));
}

TEST(ModulePolicyManagerEdit, SwapExchangesOrderAndPlace) {
    ModulePolicyManager manager(nullptr);
    manager.addUserPolicy(record(10, 1, "a", 3, 0, 1));
    manager.addUserPolicy(record(20, 1, "b", 3, 0, 2));
    manager.addUserPolicy(record(30, 1, "c", 3, 0, 3));
    ASSERT_TRUE(manager.swapPolicyOrder(10, 30));
    const auto after = manager.getUserPolicies();
    EXPECT_EQ(idsOf(after), (std::vector<std::uint32_t>{30, 20, 10}));
    EXPECT_EQ(after[0].PolicyOrder, 1u);
    EXPECT_EQ(after[1].PolicyOrder, 2u);
    EXPECT_EQ(after[2].PolicyOrder, 3u);

    EXPECT_TRUE(manager.swapPolicyOrder(20, 20));
    EXPECT_EQ(manager.getUserPolicies(), after);
    EXPECT_FALSE(manager.swapPolicyOrder(10, 99));
    EXPECT_FALSE(manager.swapPolicyOrder(99, 10));
    EXPECT_EQ(manager.getUserPolicies(), after);

    // The editor's form with the two orders swaps back.
    ASSERT_TRUE(manager.swapPolicyOrder(30, 1, 10, 3));
    const auto back = manager.getUserPolicies();
    EXPECT_EQ(idsOf(back), (std::vector<std::uint32_t>{10, 20, 30}));
    EXPECT_EQ(back[0].PolicyOrder, 1u);
    EXPECT_EQ(back[2].PolicyOrder, 3u);
}

TEST(ModulePolicyManagerViews, GetPolicyGivesACleanCopy) {
    ModulePolicyManager manager(nullptr);
    PolicyPublicStruct stored = record(5, 1, "x");
    std::memcpy(stored.Name, "ab\0junk\0zz", 10);
    std::memcpy(stored.DestinationPrt, "80\0999", 6);
    std::memset(stored.EncryptionKey, 'k', sizeof stored.EncryptionKey);  // full, no NUL
    stored.AllowPackets = 0x11;
    stored.AllowNat = 0x22;
    stored.pad23 = 0x7F;
    manager.addUserPolicy(stored);

    PolicyPublicStruct out;
    ASSERT_TRUE(manager.getPolicy(5, &out));
    EXPECT_EQ(std::string(out.Name, 10), std::string("ab\0\0\0\0\0\0\0\0", 10));
    EXPECT_EQ(std::string(out.DestinationPrt, 11), std::string("80\0\0\0\0\0\0\0\0\0", 11));
    EXPECT_EQ(std::string(out.EncryptionKey, 64), std::string(64, 'k'));
    EXPECT_EQ(out.AllowPackets, 0x11);
    EXPECT_EQ(out.AllowNat, 0x22);
    EXPECT_EQ(out.pad23, 0);
    EXPECT_EQ(out.ID, 5u);
    EXPECT_EQ(out.DestinationTunnelType, kEndSubnet);

    PolicyPublicStruct untouched;
    untouched.ID = 1234;
    EXPECT_FALSE(manager.getPolicy(6, &untouched));
    EXPECT_EQ(untouched.ID, 1234u);
}

TEST(ModulePolicyManagerViews, ServiceView) {
    const struct {
        std::uint16_t protocol;
        const char* destinationPort;
        const char* sourcePort;
        std::u16string name;
        const char* protocolText;
    } cases[] = {
        {6, "80", "", u"TCP:80", "TCP"},
        {6, "0", "", u"TCP", "TCP"},
        {6, "", "1024", u"TCP", "TCP"},
        {17, "53", "53", u"UDP:53", "UDP"},
        {0, "", "", u"ANY", "ANY"},
        {22, "7", "", u"XNS_IDP:7", "XNS_IDP"},
        {99, "12345678901", "", u"Other:12345678901", "Other"},
    };
    for (const auto& c : cases) {
        ModulePolicyManager manager(nullptr);
        PolicyPublicStruct r = record(8, 1, "svc");
        r.ProtocolType = c.protocol;
        setText(r.DestinationPrt, c.destinationPort);
        setText(r.SourcePrt, c.sourcePort);
        manager.addUserPolicy(r);

        PolicySrvStruct out;
        out.flag = 5;
        std::memset(out.protocol, 'z', sizeof out.protocol);
        ASSERT_TRUE(manager.getPolicyService(8, &out));
        EXPECT_EQ(out.id, 8);
        EXPECT_EQ(std::u16string(out.name), c.name);
        EXPECT_STREQ(out.protocol, c.protocolText);
        EXPECT_STREQ(out.destinationPort, c.destinationPort);
        EXPECT_STREQ(out.sourcePort, c.sourcePort);
        EXPECT_EQ(out.flag, 5);  // not part of the view
    }

    ModulePolicyManager manager(nullptr);
    PolicySrvStruct untouched;
    untouched.id = 42;
    EXPECT_FALSE(manager.getPolicyService(1, &untouched));
    EXPECT_EQ(untouched.id, 42);
}

TEST(ModulePolicyManagerViews, AdvancedView) {
    ModulePolicyManager manager(nullptr);
    PolicyPublicStruct r = record(3, 1, "adv", 1, 962);
    r.AllowNat = 1;
    r.NatIP = 0x01020304;
    r.VirtualIPType = 2;
    r.VirtualIPValue = 0x0A0B0C0D;
    r.detSourceTunnelType = 1;
    r.detSourceTunnelValue = 0x11223344;
    r.detDestinationTunnelType = 1;
    r.detDestinationTunnelValue = 0x55667788;
    manager.addUserPolicy(r);

    PolicyAdvancedStruct out;
    ASSERT_TRUE(manager.getPolicyAdvanced(3, &out));
    EXPECT_EQ(out, PolicyAdvancedStruct::fromRecord(r));
    EXPECT_EQ(out.TunnelID, 962u);
    EXPECT_EQ(out.detDestinationTunnelValue, 0x55667788u);

    PolicyAdvancedStruct untouched;
    untouched.ID = 9;
    EXPECT_FALSE(manager.getPolicyAdvanced(4, &untouched));
    EXPECT_EQ(untouched.ID, 9u);
}

TEST(ModulePolicyManagerViews, LargestValuesOfList1) {
    ModulePolicyManager manager(nullptr);
    EXPECT_EQ(manager.maxPolicyId(), 0u);
    EXPECT_EQ(manager.maxPolicyOrder(), 0u);
    EXPECT_EQ(manager.maxTunnelId(), 0u);
    manager.addUserPolicy(record(7, 1, "a", 1, 960, 3));
    manager.addUserPolicy(record(4, 1, "b", 2, 990, 9));
    manager.addServerPolicy(record(100, 1, "s", 1, 998, 50, 0));
    EXPECT_EQ(manager.maxPolicyId(), 7u);
    EXPECT_EQ(manager.maxPolicyOrder(), 9u);
    EXPECT_EQ(manager.maxTunnelId(), 990u);
}

}  // namespace
}  // namespace corvan::policy
