#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "policy/policy_public_struct.h"
#include "policy/tests/policy_test_util.h"

namespace corvan::policy {
namespace {

using testutil::Bytes;
using testutil::bytesOf;

TEST(PolicyRecord, FreshRecordIsAllZero) {
    EXPECT_EQ(bytesOf(PolicyPublicStruct()), Bytes(kPolicyRecordSize, 0));
}

// Every argument of assign has a value of its own, so an argument landing in
// the wrong field, or a field at the wrong offset, changes the bytes.
TEST(PolicyRecord, FullRecordMatchesGoldenBytes) {
    EXPECT_EQ(bytesOf(testutil::fullRecord()), testutil::readHex("record_full.hex"));
}

TEST(PolicyRecord, AssignZeroesWhatItDoesNotSet) {
    PolicyPublicStruct r = testutil::fullRecord();
    std::memset(reinterpret_cast<std::uint8_t*>(&r) + 23, 0xEE, 1);  // a pad byte
    r.assign(0, 0, 0, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0, 0, nullptr,
             nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(bytesOf(r), Bytes(kPolicyRecordSize, 0));
}

TEST(PolicyRecord, FromBytesKeepsFieldsAndClearsPad) {
    Bytes stored = bytesOf(testutil::fullRecord());
    for (std::size_t pad : {23u, 177u, 201u, 237u, 238u, 239u, 250u, 251u, 258u, 259u, 266u, 267u})
        stored[pad] = 0xA5;
    const PolicyPublicStruct r =
        PolicyPublicStruct::fromBytes(std::span<const std::uint8_t, kPolicyRecordSize>(stored.data(), 272));
    EXPECT_EQ(r, testutil::fullRecord());
}

struct TextCase {
    const char* text;
    std::size_t width;
    std::string stored;  // the field's bytes
};

class FixedTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(FixedTextTest, TextRules) {
    const TextCase& c = GetParam();
    PolicyPublicStruct r;
    // Name (10), a tunnel value (21), a port (11) and a key (64) by width.
    const char* name = c.width == 10 ? c.text : nullptr;
    const char* tunnel = c.width == 21 ? c.text : nullptr;
    const char* port = c.width == 11 ? c.text : nullptr;
    const char* key = c.width == 64 ? c.text : nullptr;
    r.assign(1, 0, 0, 0, name, 0, 0, 0, 0, tunnel, 0, nullptr, 0, 0, port, nullptr, 0, 0, key, nullptr, 0, 0,
             0, 0, 0, 0, 0, 0, 0, 0);
    const char* field = c.width == 10   ? r.Name
                        : c.width == 21 ? r.sourceTunnelValue
                        : c.width == 11 ? r.SourcePrt
                                        : r.EncryptionKey;
    EXPECT_EQ(std::string(field, c.width), c.stored);
    const std::string_view read = c.width == 10   ? textOf(r.Name)
                                  : c.width == 21 ? textOf(r.sourceTunnelValue)
                                  : c.width == 11 ? textOf(r.SourcePrt)
                                                  : textOf(r.EncryptionKey);
    EXPECT_EQ(read, c.stored.substr(0, c.stored.find('\0')));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedTextTest,
    ::testing::Values(TextCase{nullptr, 10, std::string(10, '\0')}, TextCase{"", 10, std::string(10, '\0')},
                      TextCase{"abc", 10, std::string("abc") + std::string(7, '\0')},
                      TextCase{"ABCDEFGHIJ", 10, "ABCDEFGHIJ"},   // fills, no NUL
                      TextCase{"ABCDEFGHIJK", 10, "ABCDEFGHIJ"},  // an 11th character is never stored
                      TextCase{"4294967294-4294967295", 21, "4294967294-4294967295"},
                      TextCase{"12345678901", 11, "12345678901"},
                      TextCase{"80", 11, std::string("80") + std::string(9, '\0')},
                      TextCase{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefXYZ", 64,
                               "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}));

TEST(PolicyServiceRow, NameBoundAndTexts) {
    const std::u16string fits(59, u'x');
    PolicySrvStruct s;
    s.set(7, fits.c_str(), "TCP", "1024", "80", 3);
    EXPECT_EQ(s.id, 7);
    EXPECT_EQ(s.flag, 3);
    EXPECT_EQ(std::u16string(s.name), fits);
    EXPECT_EQ(std::string(s.protocol), "TCP");
    EXPECT_EQ(std::string(s.sourcePort), "1024");
    EXPECT_EQ(std::string(s.destinationPort), "80");

    const std::u16string tooLong(75, u'y');
    s.set(8, tooLong.c_str(), "01234567890123456789XX", nullptr, nullptr, 0);
    EXPECT_EQ(std::u16string(s.name), std::u16string(59, u'y'));  // cut and still terminated
    EXPECT_EQ(std::string(s.protocol, 20), "01234567890123456789");
    EXPECT_EQ(std::string(s.sourcePort, 20), std::string(20, '\0'));
}

TEST(PolicyAdvancedRow, CopiesTheTenFieldsAndClears) {
    const PolicyPublicStruct r = testutil::fullRecord();
    PolicyAdvancedStruct a = PolicyAdvancedStruct::fromRecord(r);
    EXPECT_EQ(a.ID, r.ID);
    EXPECT_EQ(a.TunnelID, 996u);
    EXPECT_EQ(a.AllowNat, 0x24);
    EXPECT_EQ(a.NatIP, 4042388211u);
    EXPECT_EQ(a.VirtualIPType, 0x0A0B);
    EXPECT_EQ(a.VirtualIPValue, 0x0700000Au);
    EXPECT_EQ(a.detSourceTunnelType, 0x0C0D);
    EXPECT_EQ(a.detSourceTunnelValue, 0x0101A8C0u);
    EXPECT_EQ(a.detDestinationTunnelType, 0x0E0F);
    EXPECT_EQ(a.detDestinationTunnelValue, 0x0201A8C0u);
    a.clear();
    EXPECT_EQ(a, PolicyAdvancedStruct());
}

}  // namespace
}  // namespace corvan::policy
