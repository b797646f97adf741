// The module policy lists on simulated tokens, through the real token
// libraries: the new and the old Tovi2 model and the Tovi3 card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/module_policy_manager.h"
#include "sim/tovi3_card.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::policy {
namespace {

PolicyPublicStruct listRecord(std::uint16_t list, std::uint32_t id, std::uint16_t applyTime) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = list;
    r.PolicyType = id % 2 == 0 ? kPolicyHostToHost : kPolicyFirewall;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    r.TunnelID = id % 2 == 0 ? 950 + 2 * id : 0;
    setText(r.Name, "L" + std::to_string(list) + "-" + std::to_string(id));
    r.sourceTunnelType = kEndUser;
    setText(r.sourceTunnelValue, "Me");
    r.DestinationTunnelType = id % 3 == 0 ? kEndAny : kEndHost;
    setText(r.DestinationTunnelValue, "3232235777");  // 192.168.1.1
    setText(r.EncryptionKey, "key of " + std::to_string(id));
    return r;
}

// Each list full: five records per ApplyTime, ApplyTime-2 records first as
// a load gives them back.
std::vector<PolicyPublicStruct> fullList(std::uint16_t list) {
    std::vector<PolicyPublicStruct> records;
    for (std::uint32_t i = 1; i <= 5; ++i) records.push_back(listRecord(list, 10 * list + i + 5, 2));
    for (std::uint32_t i = 1; i <= 5; ++i) records.push_back(listRecord(list, 10 * list + i, 1));
    return records;
}

// Saves both lists on a blank token and reads them back with a new manager.
void roundTripEveryList(token::LoginType& login) {
    {
        ModulePolicyManager writer(&login);
        ASSERT_TRUE(writer.loadList(ModulePolicyManager::kUserList));
        ASSERT_TRUE(writer.loadList(ModulePolicyManager::kServerList));
        EXPECT_TRUE(writer.getUserPolicies().empty());
        EXPECT_TRUE(writer.getServerPolicies().empty());
        for (const auto& r : fullList(1)) writer.addUserPolicy(r);
        for (const auto& r : fullList(0)) writer.addServerPolicy(r);
        ASSERT_TRUE(writer.saveList(ModulePolicyManager::kUserList)) << writer.lastError();
        ASSERT_TRUE(writer.saveList(ModulePolicyManager::kServerList)) << writer.lastError();
    }
    ModulePolicyManager reader(&login);
    ASSERT_TRUE(reader.loadList(ModulePolicyManager::kUserList));
    ASSERT_TRUE(reader.loadList(ModulePolicyManager::kServerList));
    EXPECT_EQ(reader.getUserPolicies(), fullList(1));
    EXPECT_EQ(reader.getServerPolicies(), fullList(0));

    // Emptying a list stores empty files, which read back as empty lists.
    ModulePolicyManager clearer(&login);
    ASSERT_TRUE(clearer.saveList(ModulePolicyManager::kUserList));
    ModulePolicyManager again(&login);
    ASSERT_TRUE(again.loadList(ModulePolicyManager::kUserList));
    EXPECT_TRUE(again.getUserPolicies().empty());
    ASSERT_TRUE(again.loadList(ModulePolicyManager::kServerList));
    EXPECT_EQ(again.getServerPolicies(), fullList(0));
}

using Tovi2PolicyLists = token::testing::Tovi2Tokens;

TEST_F(Tovi2PolicyLists, NewModelKeepsEveryList) {
    attachTovi2(0x0101);
    token::LoginTypeTovi2 login;
    ASSERT_EQ(login.OpenDevice(0), 0);
    ASSERT_EQ(login.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(token::testing::kUserPin), 6), 0);
    roundTripEveryList(login);
    login.CloseDevice();
}

TEST_F(Tovi2PolicyLists, OldModelHasNoPolicyAreasAndSaysSo) {
    attachTovi2(0x0100);
    token::LoginTypeTovi2 login;
    ASSERT_EQ(login.OpenDevice(0), 0);
    ModulePolicyManager manager(&login);
    // Neither an empty list nor a success: the model cannot hold the files.
    EXPECT_FALSE(manager.loadList(ModulePolicyManager::kUserList));
    manager.addUserPolicy(listRecord(1, 1, 1));
    EXPECT_FALSE(manager.saveList(ModulePolicyManager::kUserList));
    EXPECT_FALSE(manager.saveList(ModulePolicyManager::kUserList,
                                  ModulePolicyManager::SaveMode::kReplaceUnreadable));
    login.CloseDevice();
}

class Tovi3PolicyLists : public token::testing::SimTokens {
protected:
    void TearDown() override {
        token::Tovi3SetSettings(token::Tovi3Settings{});
        SimTokens::TearDown();
    }
};

TEST_F(Tovi3PolicyLists, CardKeepsEveryList) {
    sim::Tovi3CardProfile profile;
    sim::DeviceSpec spec;
    spec.serial = profile.encode();
    ASSERT_TRUE(control().attach(spec));
    token::Tovi3Settings settings;
    settings.smKey.assign(profile.smKey.begin(), profile.smKey.end());
    settings.identification = profile.identification;
    settings.factoryValue = profile.factoryValue;
    token::Tovi3SetSettings(settings);

    token::LoginTypeTovi3 login;
    ASSERT_EQ(login.OpenDevice(0), 0);
    ASSERT_EQ(login.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
    roundTripEveryList(login);
    login.CloseDevice();
}

}  // namespace
}  // namespace corvan::policy
