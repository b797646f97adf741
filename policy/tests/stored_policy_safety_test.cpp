// The roads by which stored policies could be lost while every call reported
// success, each taken on a fake token (or a ModernPolicy.ini folder): the
// step is refused and the stored bytes are as they were.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "policy/modern_policy_ini_store.h"
#include "policy/module_policy_manager.h"
#include "policy/policy_envelope.h"
#include "policy/tests/fake_token_login.h"
#include "policy/tests/policy_test_util.h"
#include "policy/token_policy_db.h"
#include "token/memory_map.h"

namespace corvan::policy {
namespace {

using testutil::Bytes;
using testutil::FakeTokenLogin;
using testutil::kGoldenPassword;
using testutil::TempDir;
using Space = FakeTokenLogin::Space;

PolicyPublicStruct userRecord(std::uint32_t id, std::uint16_t applyTime) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = 1;
    r.PolicyType = kPolicyFirewall;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    setText(r.Name, "p" + std::to_string(id));
    r.sourceTunnelType = kEndHost;
    setText(r.sourceTunnelValue, "167772161");  // 10.0.0.1
    r.DestinationTunnelType = kEndSubnet;
    setText(r.DestinationTunnelValue, "3232235776/24");  // 192.168.1.0/24
    return r;
}

// A fake token whose list-1 files hold two records each, and a program
// folder whose ModernPolicy.ini holds one system policy.
struct Stored {
    FakeTokenLogin token;
    TempDir dir;

    Stored() {
        TokenPolicyDb db(&token, kGoldenPassword);
        EXPECT_TRUE(db.writePolicies(1, 1, {userRecord(1, 1), userRecord(2, 1)}));
        EXPECT_TRUE(db.writePolicies(1, 2, {userRecord(3, 2), userRecord(4, 2)}));
        ModernPolicyIniStore ini(dir.path(), kGoldenPassword);
        EXPECT_TRUE(ini.writePolicy(testutil::fullRecord()));
        EXPECT_TRUE(ini.encryptToProgramFolder());
        token.calls.clear();
    }

    std::uint8_t* area(Space space, token::TokenMemoryId id) { return token.area(space, id).data(); }
    std::filesystem::path iniFile() const { return dir.path() / kModernPolicyFileName; }

    // Everything stored: the token's areas and the ini file's bytes.
    std::pair<std::map<std::pair<Space, token::TokenMemoryId>, Bytes>, Bytes> snapshot() {
        return {token.memory(), testutil::readBytes(iniFile())};
    }
};

// Loads list 1 and saves it back with one more record, as the editor does.
bool editAndSave(Stored& s, const PolicyPublicStruct& added, std::string* error, bool expectLoad = true) {
    ModulePolicyManager manager(&s.token, "WINDOWS-1252");
    EXPECT_EQ(manager.loadList(1), expectLoad);
    if (added.ID != 0) manager.addUserPolicy(added);
    const bool saved = manager.saveList(1);
    *error = manager.lastError();
    return saved;
}

PolicyPublicStruct withSource(std::uint16_t kind, const char* text) {
    PolicyPublicStruct r = userRecord(9, 1);
    r.sourceTunnelType = kind;
    setText(r.sourceTunnelValue, text);
    return r;
}

PolicyPublicStruct withDestination(std::uint16_t kind, const char* text) {
    PolicyPublicStruct r = userRecord(9, 1);
    r.DestinationTunnelType = kind;
    setText(r.DestinationTunnelValue, text);
    return r;
}

struct LossRoad {
    const char* name;
    // Damage done to the stored data first (may be empty).
    std::function<void(Stored&)> damage;
    // The user's step; true when it claimed success. error receives the
    // text the step gave.
    std::function<bool(Stored&, std::string*)> step;
    const char* errorNames;  // a text the error must hold, or null
};

// A ModernPolicy.ini seal that cannot be written: the file-size limit stops
// the new file's bytes (SIGXFSZ ignored for the while).
bool sealWithFailingWrite(Stored& s, std::string*) {
    ModernPolicyIniStore service(s.dir.path(), kGoldenPassword);
    service.reset();
    // A reader between reset and seal still finds the old policies.
    EXPECT_EQ(ModernPolicyIniStore(s.dir.path(), kGoldenPassword).readAll().size(), 1u);
    EXPECT_TRUE(service.writePolicy(userRecord(7, 0)));

    rlimit before{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 64;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool sealed = service.encryptToProgramFolder();
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, oldHandler);
    return sealed;
}

TEST(StoredPolicyLoss, EveryRoadIsRefusedAndLeavesTheStoredBytesAlone) {
    auto save = [](const PolicyPublicStruct& added) {
        return [added](Stored& s, std::string* error) { return editAndSave(s, added, error); };
    };
    auto saveAfterFailedLoad = [](Stored& s, std::string* error) { return editAndSave(s, {}, error, false); };
    const LossRoad roads[] = {
        {"save after a failed load",
         [](Stored& s) { s.area(Space::kProtected, token::kMemPolicyList1Apply2)[100] ^= 1; },  // body
         saveAfterFailedLoad, "could not be read"},
        {"flipped magic byte", [](Stored& s) { s.area(Space::kFree, token::kMemPolicyList1Apply1)[2] ^= 0x20; },
         saveAfterFailedLoad, "could not be read"},
        {"damaged total below one record",
         [](Stored& s) {
             std::uint8_t* a = s.area(Space::kFree, token::kMemPolicyList1Apply1);
             a[12] = 200;
             a[13] = 0;
         },
         saveAfterFailedLoad, "could not be read"},
        {"damaged total that no list has",
         [](Stored& s) { s.area(Space::kProtected, token::kMemPolicyList1Apply2)[12] ^= 0x10; },  // 592 -> 608
         saveAfterFailedLoad, "could not be read"},
        {"group source, which the reader drops", {}, save(withSource(kEndGroup, "staff")),
         "record 3 (ID 9, \"p9\"): source end"},
        {"gateway-user destination", {}, save(withDestination(kEndGatewayUser, "gw")), "ID 9"},
        {"host ending in .255", {}, save(withDestination(kEndHost, "167772415")), "destination end \"167772415\""},
        {"\"me\" in lower case", {}, save(withSource(kEndUser, "me")), "ID 9"},
        {"reversed range", {}, save(withSource(kEndSubnet, "167772170-167772161")), "ID 9"},
        {"subnet with prefix 0", {}, save(withDestination(kEndSubnet, "167772160/0")), "ID 9"},
        {"host text abc, which would make the file unreadable", {}, save(withDestination(kEndHost, "abc")),
         "does not read as a number"},
        {"range text that does not read", {}, save(withSource(kEndSubnet, "x-167772161")),
         "does not read as a number"},
        {"ModernPolicy.ini seal that fails", {}, sealWithFailingWrite, nullptr},
    };
    for (const LossRoad& road : roads) {
        SCOPED_TRACE(road.name);
        Stored s;
        if (road.damage) road.damage(s);
        const auto before = s.snapshot();
        std::string error;
        EXPECT_FALSE(road.step(s, &error));
        EXPECT_EQ(s.snapshot(), before);
        if (road.errorNames != nullptr) {
            EXPECT_NE(error.find(road.errorNames), std::string::npos) << error;
        }
        EXPECT_EQ(ModernPolicyIniStore(s.dir.path(), kGoldenPassword).readAll().size(), 1u);
    }
}

TEST(StoredPolicyLoss, TheCallerMayReplaceWhatCouldNotBeRead) {
    Stored s;
    s.area(Space::kProtected, token::kMemPolicyList1Apply2)[100] ^= 1;
    ModulePolicyManager manager(&s.token, "WINDOWS-1252");
    EXPECT_FALSE(manager.loadList(1));
    EXPECT_EQ(manager.loadState(1), ModulePolicyManager::LoadState::kFailed);
    EXPECT_EQ(manager.getUserPolicies().size(), 2u);  // the attached file's records
    manager.addUserPolicy(userRecord(5, 2));
    EXPECT_FALSE(manager.saveList(1));
    ASSERT_TRUE(manager.saveList(1, ModulePolicyManager::SaveMode::kReplaceUnreadable));
    EXPECT_EQ(manager.loadState(1), ModulePolicyManager::LoadState::kComplete);
    EXPECT_TRUE(manager.lastError().empty());

    ModulePolicyManager reader(&s.token, "WINDOWS-1252");
    ASSERT_TRUE(reader.loadList(1));
    std::vector<std::uint32_t> ids;
    for (const auto& r : reader.getUserPolicies()) ids.push_back(r.ID);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{5, 1, 2}));

    // A list that was never loaded is saved as given (the server's list).
    ModulePolicyManager server(&s.token, "WINDOWS-1252");
    EXPECT_EQ(server.loadState(0), ModulePolicyManager::LoadState::kNotLoaded);
    PolicyPublicStruct fromServer = userRecord(30, 1);
    fromServer.UserServerType = 0;
    server.addServerPolicy(fromServer);
    EXPECT_TRUE(server.saveList(0));
}

TEST(StoredPolicyBlank, BlankAreasAndSealedEmptyListsReadAsEmpty) {
    const token::TokenMemoryId ids[] = {token::kMemPolicyList0Apply1, token::kMemPolicyList0Apply2,
                                        token::kMemPolicyList1Apply1, token::kMemPolicyList1Apply2};
    for (std::uint8_t erased : {std::uint8_t(0x00), std::uint8_t(0xFF)}) {
        FakeTokenLogin token;
        for (auto id : ids) {
            const Space space = id == token::kMemPolicyList0Apply1 || id == token::kMemPolicyList1Apply1
                                    ? Space::kFree
                                    : Space::kProtected;
            std::fill(token.area(space, id).begin(), token.area(space, id).end(), erased);
        }
        ModulePolicyManager manager(&token, "WINDOWS-1252");
        EXPECT_TRUE(manager.loadList(0)) << int(erased);
        EXPECT_TRUE(manager.loadList(1)) << int(erased);
        EXPECT_TRUE(manager.getUserPolicies().empty());
        // A brand-new token accepts its first save, and reads it back.
        manager.addUserPolicy(userRecord(1, 1));
        manager.addUserPolicy(userRecord(2, 2));
        ASSERT_TRUE(manager.saveList(1)) << manager.lastError();
        ModulePolicyManager reader(&token, "WINDOWS-1252");
        ASSERT_TRUE(reader.loadList(1));
        EXPECT_EQ(reader.getUserPolicies().size(), 2u);
    }

    // A sealed empty list (48 bytes) is an empty list; sixteen bytes that
    // are almost blank are not.
    FakeTokenLogin token;
    TokenPolicyDb db(&token, kGoldenPassword);
    ASSERT_TRUE(db.writePolicies(0, 2, {}));
    std::vector<PolicyPublicStruct> out = {userRecord(1, 1)};
    EXPECT_TRUE(db.readPolicies(0, 2, &out));
    EXPECT_TRUE(out.empty());
    auto& area = token.area(Space::kFree, token::kMemPolicyList0Apply1);
    std::fill(area.begin(), area.end(), 0xFF);
    area[15] = 0xFE;
    EXPECT_FALSE(db.readPolicies(0, 1, &out));
}

struct StreamCase {
    int kind;
    std::uint16_t applyTime;
    bool flipMagicByte;  // a sealed list with one magic byte flipped instead of noise
    bool readsEmpty;
};

TEST(StoredPolicyBlank, KeyStreamNoiseIsBlankOnlyWhereATovi2TokenReadsThroughIt) {
    const StreamCase cases[] = {
        {token::kKindTovi2, 2, false, true},   // a never-written protected area
        {token::kKindTovi2, 2, true, false},   // an envelope with a flipped magic byte
        {token::kKindTovi2, 1, false, false},  // free memory reads as stored
        {token::kKindTovi3, 2, false, false},
        {token::kKindTovi3, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << ", ApplyTime " << c.applyTime
                                          << (c.flipMagicByte ? ", flipped magic" : ", noise"));
        FakeTokenLogin token(c.kind);
        TokenPolicyDb db(&token, kGoldenPassword);
        const token::TokenMemoryId id = c.applyTime == 1 ? token::kMemPolicyList1Apply1 : token::kMemPolicyList1Apply2;
        auto& area = token.area(c.applyTime == 1 ? Space::kFree : Space::kProtected, id);
        if (c.flipMagicByte) {
            const Bytes sealed = sealEnvelope(testutil::concat({userRecord(1, c.applyTime)}), kGoldenPassword);
            std::copy(sealed.begin(), sealed.end(), area.begin());
            area[5] ^= 0x01;
        } else {
            std::uint32_t x = 0x9E3779B9u;  // noise, as a key stream over zero bytes gives
            for (auto& b : area) {
                x = x * 1664525u + 1013904223u;
                b = static_cast<std::uint8_t>(x >> 24);
            }
        }
        std::vector<PolicyPublicStruct> out;
        EXPECT_EQ(db.readPolicies(1, c.applyTime, &out), c.readsEmpty);
        EXPECT_TRUE(out.empty());
    }
}

struct TotalCase {
    std::uint32_t total;
    bool possible;
};

TEST(StoredPolicyBlank, OnlyTotalsOfZeroToFiveRecordsArePossible) {
    const TotalCase cases[] = {{0, false},    {16, false},   {32, false},  {47, false},  {48, true},
                               {64, false},   {200, false},  {320, true},  {592, true},  {608, false},
                               {1408, true},  {1409, false}, {1680, false}, {0xFFFFFFF0u, false}};
    for (const auto& c : cases) EXPECT_EQ(TokenPolicyDb::isPossibleTotal(c.total), c.possible) << c.total;
}

}  // namespace
}  // namespace corvan::policy
