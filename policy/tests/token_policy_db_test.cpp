#include "policy/token_policy_db.h"

#include <gtest/gtest.h>

#include "policy/policy_envelope.h"
#include "policy/tests/fake_token_login.h"
#include "policy/tests/policy_test_util.h"
#include "token/memory_map.h"

namespace corvan::policy {
namespace {

using testutil::Bytes;
using testutil::FakeTokenLogin;
using testutil::kGoldenPassword;
using Space = FakeTokenLogin::Space;
using EndCheck = TokenPolicyDb::EndCheck;

struct TokenFile {
    std::uint16_t list;
    std::uint16_t applyTime;
    token::TokenMemoryId id;
    Space space;
};

const TokenFile kFiles[] = {
    {0, 1, 4608, Space::kFree},
    {0, 2, 5150, Space::kProtected},
    {1, 1, 6017, Space::kFree},
    {1, 2, 6622, Space::kProtected},
};

// A record whose ends pass the checks: host to subnet.
PolicyPublicStruct validRecord(std::uint32_t id) {
    PolicyPublicStruct r = testutil::fullRecord();
    r.ID = id;
    r.sourceTunnelType = kEndHost;
    setText(r.sourceTunnelValue, "167772161");  // 10.0.0.1
    r.DestinationTunnelType = kEndSubnet;
    setText(r.DestinationTunnelValue, "3232235776/24");  // 192.168.1.0/24
    return r;
}

std::vector<PolicyPublicStruct> validRecords(int n) {
    std::vector<PolicyPublicStruct> out;
    for (int i = 0; i < n; ++i) out.push_back(validRecord(std::uint32_t(100 + i)));
    return out;
}

class TokenPolicyDbTest : public ::testing::Test {
protected:
    FakeTokenLogin token;
    TokenPolicyDb db{&token, kGoldenPassword};

    // Puts sealed records straight into an area.
    void store(const TokenFile& f, const Bytes& sealed) {
        auto& a = token.area(f.space, f.id);
        std::copy(sealed.begin(), sealed.end(), a.begin());
    }
};

TEST_F(TokenPolicyDbTest, FreshModuleReadsFourEmptyFiles) {
    for (const auto& f : kFiles) {
        std::vector<PolicyPublicStruct> out = validRecords(1);
        EXPECT_TRUE(db.readPolicies(f.list, f.applyTime, &out)) << f.id;
        EXPECT_TRUE(out.empty()) << f.id;
    }
    ASSERT_EQ(token.calls.size(), 4u);  // only the probes
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(token.calls[i].write);
        EXPECT_EQ(token.calls[i].id, kFiles[i].id);
        EXPECT_EQ(token.calls[i].space, kFiles[i].space);
        EXPECT_EQ(token.calls[i].len, 16);
    }
}

TEST_F(TokenPolicyDbTest, RoundTripOfZeroToFiveRecordsThroughEachFile) {
    for (const auto& f : kFiles) {
        for (int n = 0; n <= 5; ++n) {
            SCOPED_TRACE(::testing::Message() << "id " << f.id << ", " << n << " records");
            const auto records = validRecords(n);
            token.calls.clear();
            ASSERT_TRUE(db.writePolicies(f.list, f.applyTime, records));
            ASSERT_EQ(token.calls.size(), 1u);
            EXPECT_TRUE(token.calls[0].write);
            EXPECT_EQ(token.calls[0].id, f.id);
            EXPECT_EQ(token.calls[0].space, f.space);
            EXPECT_EQ(std::uint32_t(token.calls[0].len), TokenPolicyDb::envelopeSize(std::uint32_t(n)));
            const auto& area = token.area(f.space, f.id);
            EXPECT_EQ(Bytes(area.begin(), area.begin() + token.calls[0].len),
                      sealEnvelope(testutil::concat(records), kGoldenPassword));

            std::vector<PolicyPublicStruct> out;
            ASSERT_TRUE(db.readPolicies(f.list, f.applyTime, &out));
            EXPECT_EQ(out, records);
            EXPECT_EQ(db.records(), records);
        }
    }
    // Each file kept its own last write.
    for (const auto& f : kFiles) {
        std::vector<PolicyPublicStruct> out;
        ASSERT_TRUE(db.readPolicies(f.list, f.applyTime, &out));
        EXPECT_EQ(out.size(), 5u);
    }
}

TEST_F(TokenPolicyDbTest, ReadsTheGoldenEnvelopes) {
    // The golden records' ends (subnet range source, host destination) pass.
    store(kFiles[2], testutil::readHex("envelope_5.hex"));
    std::vector<PolicyPublicStruct> out;
    ASSERT_TRUE(db.readPolicies(1, 1, &out));
    ASSERT_EQ(out.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[std::size_t(i)], testutil::numberedRecord(i));
}

TEST_F(TokenPolicyDbTest, SixRecordsFailAndLeaveTheFileAlone) {
    ASSERT_TRUE(db.writePolicies(1, 2, validRecords(2)));
    const auto before = token.memory();
    token.calls.clear();
    EXPECT_FALSE(db.writePolicies(1, 2, validRecords(6)));
    EXPECT_TRUE(token.calls.empty());
    EXPECT_EQ(token.memory(), before);
}

TEST_F(TokenPolicyDbTest, UserSecurityFileHoldsNoPolicies) {
    FakeTokenLogin usf(token::kKindUSF);
    TokenPolicyDb onFile(&usf, kGoldenPassword);
    for (const auto& f : kFiles) {
        EXPECT_FALSE(onFile.writePolicies(f.list, f.applyTime, validRecords(1))) << f.id;
        EXPECT_FALSE(onFile.writePolicies(f.list, f.applyTime, {})) << f.id;
        std::vector<PolicyPublicStruct> out = validRecords(1);
        EXPECT_TRUE(onFile.readPolicies(f.list, f.applyTime, &out)) << f.id;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(usf.calls.empty());  // the file was never touched
}

TEST_F(TokenPolicyDbTest, UnknownFilesAndNoModuleFail) {
    std::vector<PolicyPublicStruct> out;
    for (auto [list, applyTime] : {std::pair{2, 1}, std::pair{0, 0}, std::pair{1, 3}}) {
        EXPECT_FALSE(db.readPolicies(std::uint16_t(list), std::uint16_t(applyTime), &out));
        EXPECT_FALSE(db.writePolicies(std::uint16_t(list), std::uint16_t(applyTime), validRecords(1)));
    }
    EXPECT_TRUE(token.calls.empty());

    TokenPolicyDb none(nullptr, kGoldenPassword);
    EXPECT_FALSE(none.readPolicies(1, 1, &out));
    EXPECT_FALSE(none.writePolicies(1, 1, {}));
}

TEST_F(TokenPolicyDbTest, ModuleFailuresFailTheReadOrWrite) {
    ASSERT_TRUE(db.writePolicies(0, 1, validRecords(3)));
    std::vector<PolicyPublicStruct> out;

    token.failWith = 0x6982;
    EXPECT_FALSE(db.readPolicies(0, 1, &out));  // not an empty list
    EXPECT_FALSE(db.writePolicies(0, 1, validRecords(1)));
    token.failWith = 0;

    token.throwOnAccess = true;
    EXPECT_FALSE(db.readPolicies(0, 1, &out));
    EXPECT_FALSE(db.writePolicies(0, 1, validRecords(1)));
    token.throwOnAccess = false;

    ASSERT_TRUE(db.readPolicies(0, 1, &out));
    EXPECT_EQ(out.size(), 3u);
}

TEST_F(TokenPolicyDbTest, StoredLengthBeyondTheAreaFailsAfterTheProbe) {
    Bytes sealed = sealEnvelope(testutil::concat(validRecords(5)), kGoldenPassword);
    sealed[12] = 0x82;  // total 1410
    sealed[13] = 0x05;
    store(kFiles[3], sealed);
    token.calls.clear();
    std::vector<PolicyPublicStruct> out;
    EXPECT_FALSE(db.readPolicies(1, 2, &out));
    ASSERT_EQ(token.calls.size(), 1u);
    EXPECT_EQ(token.calls[0].len, 16);
}

TEST_F(TokenPolicyDbTest, DamagedOrForeignEnvelopes) {
    const Bytes good = sealEnvelope(testutil::concat(validRecords(2)), kGoldenPassword);
    std::vector<PolicyPublicStruct> out;

    Bytes damaged = good;
    damaged[100] ^= 1;
    store(kFiles[0], damaged);
    EXPECT_FALSE(db.readPolicies(0, 1, &out));

    store(kFiles[0], sealEnvelope(testutil::concat(validRecords(2)), "another password"));
    EXPECT_FALSE(db.readPolicies(0, 1, &out));

    // A damaged total or magic is a failed read, not an empty list.
    Bytes small = good;
    small[12] = 200;
    small[13] = 0;
    store(kFiles[0], small);
    EXPECT_FALSE(db.readPolicies(0, 1, &out));

    Bytes noMagic = good;
    noMagic[3] = '5';
    store(kFiles[0], noMagic);
    EXPECT_FALSE(db.readPolicies(0, 1, &out));
}

TEST_F(TokenPolicyDbTest, InvalidRecordsAreDroppedAndParseErrorsFailTheRead) {
    PolicyPublicStruct group = validRecord(2);
    group.sourceTunnelType = kEndGroup;
    PolicyPublicStruct lowerMe = validRecord(3);
    lowerMe.sourceTunnelType = kEndUser;
    setText(lowerMe.sourceTunnelValue, "me");
    PolicyPublicStruct me = validRecord(4);
    me.sourceTunnelType = kEndUser;
    setText(me.sourceTunnelValue, "Me");
    PolicyPublicStruct broken = validRecord(5);
    broken.DestinationTunnelType = kEndHost;
    setText(broken.DestinationTunnelValue, "abc");
    PolicyPublicStruct brokenSource = validRecord(6);
    brokenSource.sourceTunnelType = kEndHost;
    setText(brokenSource.sourceTunnelValue, "abc");

    store(kFiles[1], sealEnvelope(testutil::concat({validRecord(1), group, lowerMe, me}), kGoldenPassword));
    std::vector<PolicyPublicStruct> out;
    ASSERT_TRUE(db.readPolicies(0, 2, &out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ID, 1u);
    EXPECT_EQ(out[1].ID, 4u);

    for (const auto& bad : {broken, brokenSource}) {
        store(kFiles[1],
              sealEnvelope(testutil::concat({validRecord(1), bad, validRecord(7)}), kGoldenPassword));
        EXPECT_FALSE(db.readPolicies(0, 2, &out));
        ASSERT_EQ(out.size(), 1u);  // what was accepted before the failure
        EXPECT_EQ(out[0].ID, 1u);
    }
}

TEST_F(TokenPolicyDbTest, PadBytesAreWrittenAsZero) {
    PolicyPublicStruct r = validRecord(1);
    r.pad23 = 0x77;
    r.pad250[1] = 0x66;
    ASSERT_TRUE(db.writePolicies(1, 1, {r}));
    std::vector<PolicyPublicStruct> out;
    ASSERT_TRUE(db.readPolicies(1, 1, &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], validRecord(1));
}

struct EndCase {
    std::uint16_t kind;
    const char* text;
    EndCheck expected;
};

TEST(TokenPolicyEndCheck, Table) {
    const EndCase cases[] = {
        {kEndAny, "", EndCheck::kValid},
        {kEndAny, "anything at all", EndCheck::kValid},
        {kEndUser, "Me", EndCheck::kValid},
        {kEndUser, "me", EndCheck::kInvalid},
        {kEndUser, "Me ", EndCheck::kInvalid},
        {kEndUser, "UseRs:AnY", EndCheck::kInvalid},
        {kEndGroup, "staff", EndCheck::kInvalid},
        {kEndGatewayUser, "gw", EndCheck::kInvalid},
        {9, "167772161", EndCheck::kInvalid},
        // Hosts: the address's decimal with the first octet high.
        {kEndHost, "167772161", EndCheck::kValid},    // 10.0.0.1
        {kEndHost, "4278190081", EndCheck::kValid},   // 255.0.0.1
        {kEndHost, "167772415", EndCheck::kInvalid},  // 10.0.0.255
        {kEndHost, "65537", EndCheck::kInvalid},      // 0.1.0.1
        {kEndHost, " 167772161junk", EndCheck::kValid},
        {kEndHost, "abc", EndCheck::kParseError},
        {kEndHost, "", EndCheck::kParseError},
        {kEndHost, "4294967296", EndCheck::kParseError},
        // Subnets.
        {kEndSubnet, "4294967295/24", EndCheck::kValid},
        {kEndSubnet, "4294967295/31", EndCheck::kValid},
        {kEndSubnet, "4294967295/32", EndCheck::kInvalid},
        {kEndSubnet, "167772160/32", EndCheck::kValid},  // 10.0.0.0
        {kEndSubnet, "167772160/1", EndCheck::kValid},
        {kEndSubnet, "167772160/0", EndCheck::kInvalid},
        {kEndSubnet, "167772160/33", EndCheck::kInvalid},
        {kEndSubnet, "167772160/-8", EndCheck::kInvalid},
        {kEndSubnet, "65536/24", EndCheck::kInvalid},
        {kEndSubnet, "167772160/", EndCheck::kParseError},
        {kEndSubnet, "/24", EndCheck::kParseError},
        {kEndSubnet, "167772160/99999999999", EndCheck::kParseError},
        {kEndSubnet, "167772160-167772170/24", EndCheck::kValid},  // "/" decides
        // Ranges, compared as unsigned addresses.
        {kEndSubnet, "167772161-167772170", EndCheck::kValid},    // 10.0.0.1-10.0.0.10
        {kEndSubnet, "167772170-167772161", EndCheck::kInvalid},  // reversed
        {kEndSubnet, "167772161-3355443201", EndCheck::kValid},   // 10.0.0.1-200.0.0.1
        {kEndSubnet, "3355443201-4278190081", EndCheck::kValid},  // 200.0.0.1-255.0.0.1
        {kEndSubnet, "167772161-167772415", EndCheck::kInvalid},  // end is x.x.x.255
        {kEndSubnet, "167772161-", EndCheck::kParseError},
        {kEndSubnet, "-167772161", EndCheck::kParseError},
        {kEndSubnet, "x-167772161", EndCheck::kParseError},
        // A single address.
        {kEndSubnet, "167772161", EndCheck::kValid},
        {kEndSubnet, "255", EndCheck::kInvalid},
        {kEndSubnet, "net", EndCheck::kParseError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenPolicyDb::checkEndPoint(c.text, c.kind), c.expected)
            << c.kind << " \"" << c.text << '"';
    }
}

TEST(TokenPolicyEndCheck, TextIsTakenUpToTwentyOneCharacters) {
    // The longest range fills the field with no NUL.
    PolicyPublicStruct r = validRecord(1);
    r.sourceTunnelType = kEndSubnet;
    setText(r.sourceTunnelValue, "3232235777-3232235876");
    EXPECT_EQ(textOf(r.sourceTunnelValue).size(), 21u);
    EXPECT_EQ(TokenPolicyDb::checkEndPoint(textOf(r.sourceTunnelValue), kEndSubnet), EndCheck::kValid);
    // Characters past the 21st are not looked at.
    EXPECT_EQ(TokenPolicyDb::checkRangeOrSubnet("3232235777-3232235876/0"), EndCheck::kValid);
}

}  // namespace
}  // namespace corvan::policy
