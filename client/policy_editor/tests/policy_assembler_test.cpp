// The assembler's records: whole expected records for each kind of save,
// the TunnelID rules, text cutting and algorithm ids. Every record the
// assembler stores is also written through the token-file writer and read
// back by its reader, which must return it unchanged.
#include "client/policy_editor/wizard/policy_assembler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crlib.h"
#include "policy/tests/fake_token_login.h"
#include "policy/token_policy_db.h"
#include "service/spad/modern_policy.h"

namespace corvan::policy_editor {
namespace {

using policy::PolicyPublicStruct;

constexpr std::uint32_t kAesId = 0x1004;
constexpr std::uint32_t kVesk2Id = 0x1105;
constexpr std::uint32_t kMd5Id = 0x5004;
const char* const kEncKey = "00112233445566778899aabbccddeeff";
const char* const kMacKey = "ffeeddccbbaa99887766554433221100";

void initCrypto() {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "md5") == crypto::CRLIB_NOT_INITIALISED) crypto::crlib_init();
    crypto::crlib_remove_handle(probe);
}

class AssemblerTest : public ::testing::Test {
protected:
    // The token files are sealed under the shipped configuration's
    // password, which the manager reads when it is made.
    static bool useShippedConf() {
        ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
        initCrypto();
        return true;
    }

    // The record read back from the token after writing `record` alone into
    // its list-1 file.
    PolicyPublicStruct roundTrip(const PolicyPublicStruct& record) {
        policy::testutil::FakeTokenLogin token(token::kKindTovi3);
        policy::TokenPolicyDb db(&token);
        EXPECT_TRUE(db.writePolicies(1, record.ApplyTime, {record})) << db.lastError();
        std::vector<PolicyPublicStruct> back;
        EXPECT_TRUE(db.readPolicies(1, record.ApplyTime, &back));
        return back.size() == 1 ? back.front() : PolicyPublicStruct();
    }

    bool conf_ = useShippedConf();
    policy::testutil::FakeTokenLogin token_{token::kKindTovi3};
    policy::ModulePolicyManager manager_{&token_};
    QStringList used_;
};

PolicyValues hostToHostValues() {
    PolicyValues v;
    v.tunnelChoice = true;
    v.topology = 0;
    v.compressionYes = true;
    v.name = "office";
    v.applyTime = 2;
    v.sourceEndType = 0;
    v.sourceEndValue = "Me";
    v.destinationEndType = 2;
    v.destinationEndValue = "3232235876";  // 192.168.1.100
    v.direction = 7;
    v.protocol = "TCP";
    v.sourcePort = "0";
    v.destinationPort = "443";
    v.encryptionKey = kEncKey;
    v.authenticationKey = kMacKey;
    v.encryptionName = "AES";
    v.integrityName = "MD5";
    return v;
}

PolicyValues subnetValues() {
    PolicyValues v;
    v.tunnelChoice = true;
    v.topology = 1;
    v.name = "branch";
    v.applyTime = 1;
    v.sourceEndType = 0;
    v.sourceEndValue = "3232235777";  // gateway 192.168.1.1
    v.destinationEndType = 0;
    v.destinationEndValue = "167772161";  // gateway 10.0.0.1
    v.sourceTrafficType = 3;
    v.sourceTrafficValue = "2886729728/16";  // 172.16.0.0/16, apart from its gateway
    v.destinationTrafficType = 3;
    v.destinationTrafficValue = "167772160-167772170";
    v.direction = 4;
    v.protocol = "ANY";
    v.encryptionKey = kEncKey;
    v.authenticationKey = kMacKey;
    v.encryptionName = "VESK2";
    v.integrityName = "VESK2-MAC";
    return v;
}

PolicyValues firewallValues(std::uint16_t directionType) {
    PolicyValues v;
    v.firewallChoice = true;
    v.name = "deny-web";
    v.applyTime = 2;
    v.firewallSourceType = 2;
    v.firewallSourceValue = "167772165";  // 10.0.0.5
    v.firewallDestinationType = 3;
    v.firewallDestinationValue = "3232235776/24";
    v.firewallDirectionType = directionType;
    v.protocol = "UDP";
    v.sourcePort = "1024-65535";
    v.destinationPort = "53";
    // Keys and profile on a firewall save are never stored.
    v.encryptionKey = kEncKey;
    v.encryptionName = "AES";
    v.direction = 4;
    return v;
}

// A stored list-1 record to edit or to count against.
PolicyPublicStruct stored(std::uint32_t id, std::uint16_t order, std::uint32_t tunnelId,
                          std::uint16_t applyTime = 2) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = 1;
    r.PolicyType = tunnelId == 0 ? 3 : 1;
    r.ApplyTime = applyTime;
    r.PolicyOrder = order;
    r.TunnelID = tunnelId;
    r.Enablity = 1;
    policy::setText(r.Name, "p" + std::to_string(id));
    r.sourceTunnelType = 0;
    policy::setText(r.sourceTunnelValue, "Me");
    r.DestinationTunnelType = 2;
    policy::setText(r.DestinationTunnelValue, "3232235876");
    r.DirectionType = 7;
    return r;
}

struct GoldenCase {
    const char* what;
    std::vector<PolicyPublicStruct> before;
    PolicyValues values;
    AssembleRequest request;
    std::function<PolicyPublicStruct()> expected;
    std::size_t position;  // where the record lies in list 1 afterwards
};

TEST_F(AssemblerTest, BuildsWholeRecordsForEachKindOfSave) {
    std::vector<GoldenCase> cases;
    cases.push_back({"wizard host-to-host",
                     {},
                     hostToHostValues(),
                     {kAssembleTunnel, false, 0, 0},
                     [] {
                         PolicyPublicStruct r;
                         r.ID = 1;
                         r.UserServerType = 1;
                         r.PolicyType = 1;
                         r.ApplyTime = 2;
                         std::memcpy(r.Name, "office", 6);
                         r.AllowPackets = 1;
                         r.Enablity = 1;
                         r.Compression = 1;
                         r.PolicyOrder = 1;
                         std::memcpy(r.EncryptionKey, kEncKey, 32);
                         std::memcpy(r.integrityKey, kMacKey, 32);
                         r.sourceTunnelType = 0;
                         std::memcpy(r.sourceTunnelValue, "Me", 2);
                         r.DestinationTunnelType = 2;
                         std::memcpy(r.DestinationTunnelValue, "3232235876", 10);
                         r.DirectionType = 7;
                         r.ProtocolType = 6;
                         std::memcpy(r.SourcePrt, "0", 1);
                         std::memcpy(r.DestinationPrt, "443", 3);
                         r.EncryptionAlgorithm = kAesId;
                         r.integrityAlgorithm = kMd5Id;
                         r.TunnelID = 952;
                         return r;
                     },
                     0});
    cases.push_back({"wizard subnet-to-subnet",
                     {stored(5, 7, 0)},
                     subnetValues(),
                     {kAssembleTunnel, false, 0, 0},
                     [] {
                         PolicyPublicStruct r;
                         r.ID = 6;
                         r.UserServerType = 1;
                         r.PolicyType = 2;
                         r.ApplyTime = 1;
                         std::memcpy(r.Name, "branch", 6);
                         r.AllowPackets = 1;
                         r.Enablity = 1;
                         r.Compression = 0;
                         r.PolicyOrder = 8;
                         std::memcpy(r.EncryptionKey, kEncKey, 32);
                         std::memcpy(r.integrityKey, kMacKey, 32);
                         r.sourceTunnelType = 3;
                         std::memcpy(r.sourceTunnelValue, "2886729728/16", 13);
                         r.DestinationTunnelType = 3;
                         std::memcpy(r.DestinationTunnelValue, "167772160-167772170", 19);
                         r.DirectionType = 4;
                         r.ProtocolType = 0;
                         r.EncryptionAlgorithm = kVesk2Id;
                         r.integrityAlgorithm = kVesk2Id;
                         r.AllowNat = 1;
                         r.TunnelID = 952;
                         r.detSourceTunnelType = 1;
                         const std::uint8_t source[4] = {192, 168, 1, 1};
                         std::memcpy(&r.detSourceTunnelValue, source, 4);
                         r.detDestinationTunnelType = 1;
                         const std::uint8_t destination[4] = {10, 0, 0, 1};
                         std::memcpy(&r.detDestinationTunnelValue, destination, 4);
                         return r;
                     },
                     1});
    cases.push_back({"wizard firewall, deny",
                     {},
                     firewallValues(5),
                     {kAssembleFirewall, false, 0, 0},
                     [] {
                         PolicyPublicStruct r;
                         r.ID = 1;
                         r.UserServerType = 1;
                         r.PolicyType = 3;
                         r.ApplyTime = 2;
                         std::memcpy(r.Name, "deny-web", 8);
                         r.AllowPackets = 0;
                         r.Enablity = 1;
                         r.Compression = 0;
                         r.PolicyOrder = 1;
                         r.sourceTunnelType = 2;
                         std::memcpy(r.sourceTunnelValue, "167772165", 9);
                         r.DestinationTunnelType = 3;
                         std::memcpy(r.DestinationTunnelValue, "3232235776/24", 13);
                         r.DirectionType = 5;
                         r.ProtocolType = 17;
                         std::memcpy(r.SourcePrt, "1024-65535", 10);
                         std::memcpy(r.DestinationPrt, "53", 2);
                         return r;
                     },
                     0});
    PolicyValues edited = hostToHostValues();
    edited.name = "renamed";
    edited.enabled = false;
    edited.compressionYes = false;  // the wizard's page is not read on edit
    edited.compressionTicked = true;
    edited.tunnelId = 1000;  // outside 950..998, field untouched
    edited.tunnelIdChanged = false;
    edited.natAllowed = false;
    edited.virtualIpType = 2;
    edited.virtualIpText = "10.1.2.3";
    cases.push_back({"edited host-to-host tunnel",
                     {stored(1, 3, 952), stored(2, 9, 1000), stored(7, 4, 956)},
                     edited,
                     {kAssembleTunnel, true, 2, 1},
                     [] {
                         PolicyPublicStruct r;
                         r.ID = 8;
                         r.UserServerType = 1;
                         r.PolicyType = 1;
                         r.ApplyTime = 2;
                         std::memcpy(r.Name, "renamed", 7);
                         r.AllowPackets = 1;
                         r.Enablity = 0;
                         r.Compression = 1;
                         r.PolicyOrder = 10;
                         std::memcpy(r.EncryptionKey, kEncKey, 32);
                         std::memcpy(r.integrityKey, kMacKey, 32);
                         std::memcpy(r.sourceTunnelValue, "Me", 2);
                         r.DestinationTunnelType = 2;
                         std::memcpy(r.DestinationTunnelValue, "3232235876", 10);
                         r.DirectionType = 7;
                         r.ProtocolType = 6;
                         std::memcpy(r.SourcePrt, "0", 1);
                         std::memcpy(r.DestinationPrt, "443", 3);
                         r.EncryptionAlgorithm = kAesId;
                         r.integrityAlgorithm = kMd5Id;
                         r.AllowNat = 0;
                         r.TunnelID = 1000;
                         r.VirtualIPType = 2;
                         const std::uint8_t vip[4] = {10, 1, 2, 3};
                         std::memcpy(&r.VirtualIPValue, vip, 4);
                         return r;
                     },
                     1});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        policy::ModulePolicyManager manager(&token_);
        manager.setUserPolicies(c.before);
        std::string error;
        ASSERT_TRUE(assemblePolicy(c.values, c.request, manager, used_, &error)) << error;
        EXPECT_TRUE(error.empty());
        const auto list = manager.getUserPolicies();
        ASSERT_EQ(list.size(), c.before.size() + (c.request.edit ? 0 : 1));
        const PolicyPublicStruct& got = list.at(c.position);
        const PolicyPublicStruct want = c.expected();
        EXPECT_EQ(0, std::memcmp(got.bytes().data(), want.bytes().data(), policy::kPolicyRecordSize));
        EXPECT_TRUE(got == want);
        // The token's reader takes the record back unchanged.
        const PolicyPublicStruct back = roundTrip(got);
        EXPECT_EQ(0, std::memcmp(back.bytes().data(), got.bytes().data(), policy::kPolicyRecordSize));
    }
}

TEST_F(AssemblerTest, StoresGatewayAddressesWithTheFirstOctetInTheLowestByte) {
    std::string error;
    ASSERT_TRUE(assemblePolicy(subnetValues(), {kAssembleTunnel, false, 0, 0}, manager_, used_, &error));
    const PolicyPublicStruct r = manager_.getUserPolicies().front();
    const std::uint8_t* bytes = r.bytes().data();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 260, bytes + 264),
              (std::vector<std::uint8_t>{192, 168, 1, 1}));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 268, bytes + 272), (std::vector<std::uint8_t>{10, 0, 0, 1}));
}

TEST_F(AssemblerTest, GatewayTunnelPassesTheEnginesLocalEndTest) {
    std::string error;
    ASSERT_TRUE(assemblePolicy(subnetValues(), {kAssembleTunnel, false, 0, 0}, manager_, used_, &error));
    const PolicyPublicStruct r = manager_.getUserPolicies().front();
    // Local addresses as the engine holds them: network byte order.
    const std::uint8_t sourceGateway[4] = {192, 168, 1, 1};
    const std::uint8_t destinationGateway[4] = {10, 0, 0, 1};
    std::uint32_t local = 0;
    std::memcpy(&local, sourceGateway, 4);
    EXPECT_TRUE(service::LocalIsSourceEnd(r, std::vector<std::uint32_t>{local}));
    std::memcpy(&local, destinationGateway, 4);
    EXPECT_FALSE(service::LocalIsSourceEnd(r, std::vector<std::uint32_t>{local}));
}

TEST_F(AssemblerTest, FirewallAllowFollowsTheAction) {
    struct Row {
        std::uint16_t directionType;
        std::uint8_t allow;
    };
    for (const Row row : {Row{1, 1}, Row{2, 0}, Row{4, 1}, Row{5, 0}, Row{7, 1}, Row{8, 0}}) {
        SCOPED_TRACE(row.directionType);
        policy::ModulePolicyManager manager(&token_);
        std::string error;
        ASSERT_TRUE(assemblePolicy(firewallValues(row.directionType), {kAssembleFirewall, false, 0, 0},
                                   manager, used_, &error));
        const PolicyPublicStruct r = manager.getUserPolicies().front();
        EXPECT_EQ(r.AllowPackets, row.allow);
        EXPECT_EQ(r.Compression, row.allow);
        EXPECT_EQ(r.DirectionType, row.directionType);
        EXPECT_EQ(r.TunnelID, 0u);
        EXPECT_EQ(manager.currentTunnelId(), 0u);
    }
}

QStringList evenIds(std::uint32_t from, std::uint32_t to, std::uint32_t step) {
    QStringList ids;
    for (std::uint32_t id = from; id <= to; id += step) ids << QString::number(id);
    return ids;
}

TEST_F(AssemblerTest, NewTunnelTakesTheFirstFreeIdFromTheCounter) {
    struct Row {
        const char* what;
        QStringList used;
        std::uint16_t direction;
        std::uint32_t tunnelId;  // 0: refused
        std::uint32_t counterAfter;
    };
    const std::vector<Row> rows = {
        {"first one-way tunnel", {}, 7, 952, 954},
        {"first left tunnel", {}, 1, 952, 954},
        {"first two-way tunnel", {}, 4, 952, 956},
        {"two-way, start listed", {"952"}, 4, 956, 956},
        {"one-way, 952..996 listed", evenIds(952, 996, 2), 7, 998, 954},
        {"one-way, every candidate listed", evenIds(952, 998, 2), 7, 0, 0},
        {"two-way from 952, every fourth listed to 996", evenIds(952, 996, 4), 4, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        policy::ModulePolicyManager manager(&token_);
        PolicyValues v = hostToHostValues();
        v.direction = row.direction;
        std::string error;
        const bool ok = assemblePolicy(v, {kAssembleTunnel, false, 0, 0}, manager, row.used, &error);
        EXPECT_EQ(manager.currentTunnelId(), row.counterAfter);
        if (row.tunnelId == 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, kTunnelIdCreationFailedText);
            EXPECT_TRUE(manager.getUserPolicies().empty());
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(manager.getUserPolicies().front().TunnelID, row.tunnelId);
        }
    }
}

TEST_F(AssemblerTest, TunnelsOfOneOpeningFollowTheCounter) {
    std::string error;
    PolicyValues twoWay = hostToHostValues();
    twoWay.direction = 4;
    ASSERT_TRUE(assemblePolicy(twoWay, {kAssembleTunnel, false, 0, 0}, manager_, used_, &error));
    EXPECT_EQ(manager_.currentTunnelId(), 956u);
    used_ << "952";
    ASSERT_TRUE(assemblePolicy(hostToHostValues(), {kAssembleTunnel, false, 0, 0}, manager_, used_, &error));
    EXPECT_EQ(manager_.getUserPolicies().back().TunnelID, 956u);
    EXPECT_EQ(manager_.getUserPolicies().back().ID, 2u);
    EXPECT_EQ(manager_.currentTunnelId(), 958u);

    // A refusal after that leaves the counter where it was.
    ASSERT_FALSE(assemblePolicy(hostToHostValues(), {kAssembleTunnel, false, 0, 0}, manager_,
                                evenIds(950, 998, 2), &error));
    EXPECT_EQ(manager_.currentTunnelId(), 958u);
    EXPECT_EQ(manager_.getUserPolicies().size(), 2u);

    // Firewall policies and edits do not move it.
    ASSERT_TRUE(assemblePolicy(firewallValues(1), {kAssembleFirewall, false, 0, 0}, manager_, used_, &error));
    ASSERT_TRUE(assemblePolicy(hostToHostValues(), {kAssembleTunnel, true, 1, 1}, manager_, used_, &error));
    EXPECT_EQ(manager_.currentTunnelId(), 958u);
}

TEST_F(AssemblerTest, ChangedTunnelIdOfAnEditIsChecked) {
    struct Row {
        const char* what;
        std::uint32_t id;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"its own id typed back (listed)", 956, false},
        {"odd", 953, false},
        {"below the range", 948, false},
        {"above the range", 1000, false},
        {"free and even", 960, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        policy::ModulePolicyManager manager(&token_);
        manager.setUserPolicies({stored(3, 1, 956)});
        PolicyValues v = hostToHostValues();
        v.tunnelId = row.id;
        v.tunnelIdChanged = true;
        std::string error;
        const bool ok =
            assemblePolicy(v, {kAssembleTunnel, true, 3, 1}, manager, QStringList{"956", "0"}, &error);
        EXPECT_EQ(ok, row.ok);
        EXPECT_EQ(manager.getUserPolicies().front().TunnelID, row.ok ? row.id : 956u);
        if (!row.ok) {
            EXPECT_EQ(error, kTunnelIdInvalidText);
        }
    }
}

TEST_F(AssemblerTest, EditOfAMissingPolicyIsRefused) {
    manager_.setUserPolicies({stored(3, 1, 956)});
    std::string error;
    EXPECT_FALSE(assemblePolicy(hostToHostValues(), {kAssembleTunnel, true, 4, 1}, manager_, used_, &error));
    EXPECT_EQ(error, kEditedPolicyMissingText);
    ASSERT_EQ(manager_.getUserPolicies().size(), 1u);
    EXPECT_EQ(manager_.getUserPolicies().front().ID, 3u);
}

TEST_F(AssemblerTest, TextsAreCutToTheirFieldsOnCharacterBoundaries) {
    PolicyValues v = firewallValues(1);
    v.firewallSourceType = 1;  // a group: free text
    v.name = "abcdefghij";
    v.firewallSourceValue =
        QString(20, QLatin1Char('g')) + QChar(0x00E9);  // 20 bytes, then a two-byte character
    std::string error;
    ASSERT_TRUE(assemblePolicy(v, {kAssembleFirewall, false, 0, 0}, manager_, used_, &error));
    v.name = "short";
    v.firewallSourceValue = QString(19, QLatin1Char('g')) + QChar(0x00E9);  // exactly 21 bytes
    ASSERT_TRUE(assemblePolicy(v, {kAssembleFirewall, false, 0, 0}, manager_, used_, &error));
    const auto list = manager_.getUserPolicies();

    EXPECT_EQ(std::string(list[0].Name, 10), "abcdefghij");  // no terminator
    EXPECT_EQ(std::string(list[0].sourceTunnelValue, 21), std::string(20, 'g') + '\0');
    EXPECT_EQ(std::string(list[1].Name, 10), std::string("short\0\0\0\0\0", 10));
    EXPECT_EQ(std::string(list[1].sourceTunnelValue, 21), std::string(19, 'g') + "\xC3\xA9");

    EXPECT_EQ(assembly::fieldText(std::string("ab\xE2\x82\xAC"), 4), "ab");  // three-byte character
    EXPECT_EQ(assembly::fieldText(std::string("ab\xE2\x82\xAC"), 5), "ab\xE2\x82\xAC");
}

TEST_F(AssemblerTest, ProfileNamesGiveAlgorithmIds) {
    struct Row {
        const char* integrity;
        const char* encryption;
        std::uint32_t integrityId;
        std::uint32_t encryptionId;
    };
    for (const Row row : {Row{"VESK2-MAC", "VESK2", kVesk2Id, kVesk2Id}, Row{"MD5", "AES", kMd5Id, kAesId},
                          Row{"MD5", "NONE", kMd5Id, 0}, Row{"NOSUCH-MAC", "nosuch", 0, 0}}) {
        SCOPED_TRACE(std::string(row.integrity) + "/" + row.encryption);
        EXPECT_EQ(assembly::algorithmId(row.integrity, true), row.integrityId);
        EXPECT_EQ(assembly::algorithmId(row.encryption, false), row.encryptionId);
    }
}

}  // namespace
}  // namespace corvan::policy_editor
