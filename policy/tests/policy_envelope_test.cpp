#include "policy/policy_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "crypto/crypto_encrypt.h"
#include "policy/tests/policy_test_util.h"

namespace corvan::policy {
namespace {

using testutil::Bytes;
using testutil::kGoldenPassword;

std::uint32_t u32At(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::vector<PolicyPublicStruct> goldenRecords(int n) {
    if (n == 1) return {testutil::fullRecord()};
    std::vector<PolicyPublicStruct> out;
    for (int i = 0; i < n; ++i) out.push_back(testutil::numberedRecord(i));
    return out;
}

// A container sealed directly, without the envelope's plain header.
Bytes rawContainer(const Bytes& plain) {
    crypto::CryptoEncrypt c(std::string_view{kGoldenPassword});
    Bytes out;
    c.encryptWithMagic(plain, out, std::span<const std::uint8_t, 8>(kEnvelopeMagic));
    return out;
}

struct GoldenCase {
    int records;
    const char* file;
    std::size_t size;
};

class EnvelopeGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(EnvelopeGolden, SealsToGoldenBytesAndOpensAgain) {
    const GoldenCase& c = GetParam();
    const Bytes payload = testutil::concat(goldenRecords(c.records));
    const Bytes sealed = sealEnvelope(payload, kGoldenPassword);

    EXPECT_EQ(sealed, testutil::readHex(c.file));
    ASSERT_EQ(sealed.size(), c.size);
    EXPECT_EQ(envelopeSealedSize(payload.size()), c.size);
    EXPECT_EQ(sealed[8] | sealed[9] << 8, kEnvelopeMark);
    EXPECT_EQ(u32At(sealed, 12), c.size);

    const OpenedEnvelope opened = openEnvelope(sealed, kGoldenPassword);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.plain.size(), 272u * c.records + 12);
    EXPECT_EQ(opened.payloadLength, payload.size());
    EXPECT_EQ(Bytes(opened.payload().begin(), opened.payload().end()), payload);
    EXPECT_EQ(opened.payloadArea().size(), payload.size());
}

INSTANTIATE_TEST_SUITE_P(Records, EnvelopeGolden,
                         ::testing::Values(GoldenCase{0, "envelope_0.hex", 48},
                                           GoldenCase{1, "envelope_1.hex", 320},
                                           GoldenCase{5, "envelope_5.hex", 1408}));

TEST(PolicyEnvelope, SizeFollowsThePaddedPlainEnvelope) {
    EXPECT_EQ(sealEnvelope(Bytes(5, 'x'), kGoldenPassword).size(), 64u);  // 32 + roundup16(17)
    EXPECT_EQ(sealEnvelope(Bytes(4, 'x'), kGoldenPassword).size(), 48u);  // 12 + 4 fills one block
    EXPECT_EQ(envelopeSealedSize(272 * 3), 864u);
}

TEST(PolicyEnvelope, MarkBytesAreNotChecked) {
    Bytes sealed = testutil::readHex("envelope_1.hex");
    sealed[8] ^= 0xFF;
    sealed[9] ^= 0x5A;
    sealed[13] ^= 0x01;  // nor is the stored total, once the length is known
    const OpenedEnvelope opened = openEnvelope(sealed, kGoldenPassword);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(Bytes(opened.payload().begin(), opened.payload().end()),
              testutil::bytesOf(testutil::fullRecord()));
}

struct Corruption {
    const char* what;
    std::function<void(Bytes&)> change;
    std::vector<EnvelopeStatus> expected;  // any of these
    const char* text;                      // the container's text, when fixed
};

TEST(PolicyEnvelope, EveryCorruptionGivesItsError) {
    const Corruption cases[] = {
        {"one byte short",
         [](Bytes& b) { b.pop_back(); },
         {EnvelopeStatus::kBadLength},
         "File length [319] is incorrect."},
        {"one byte more",
         [](Bytes& b) { b.push_back(0); },
         {EnvelopeStatus::kBadLength},
         "File length [321] is incorrect."},
        {"only the probe",
         [](Bytes& b) { b.resize(16); },
         {EnvelopeStatus::kBadLength},
         "File length [16] is incorrect."},
        {"empty", [](Bytes& b) { b.clear(); }, {EnvelopeStatus::kBadLength}, "File length [0] is incorrect."},
        {"magic",
         [](Bytes& b) { b[6] = 'x'; },
         {EnvelopeStatus::kCorrupted},
         "Database information was corrupted."},
        {"magic terminator", [](Bytes& b) { b[7] = '!'; }, {EnvelopeStatus::kCorrupted}, nullptr},
        {"key check",
         [](Bytes& b) { b[10] ^= 1; },
         {EnvelopeStatus::kBadPassword},
         "The password is incorrect."},
        {"check block",
         [](Bytes& b) { b[20] ^= 0x80; },
         {EnvelopeStatus::kBadPadding, EnvelopeStatus::kIntegrity},
         nullptr},
        {"body",
         [](Bytes& b) { b[100] ^= 0x01; },
         {EnvelopeStatus::kBadPadding, EnvelopeStatus::kIntegrity},
         nullptr},
        {"last block", [](Bytes& b) { b.back() ^= 0x01; }, {EnvelopeStatus::kIntegrity}, "Integrity Error"},
    };
    const Bytes good = testutil::readHex("envelope_1.hex");
    for (const auto& c : cases) {
        Bytes b = good;
        c.change(b);
        const OpenedEnvelope opened = openEnvelope(b, kGoldenPassword);
        EXPECT_FALSE(opened.ok()) << c.what;
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), opened.status), c.expected.end()) << c.what;
        if (c.text != nullptr) {
            EXPECT_EQ(opened.containerText, c.text) << c.what;
        }
        EXPECT_TRUE(opened.plain.empty()) << c.what;
    }
}

TEST(PolicyEnvelope, WrongPasswordIsRefused) {
    const Bytes sealed = testutil::readHex("envelope_5.hex");
    for (const char* password : {"", "Zq!7mW_x2%&%&L905 r#Tt%&%&9UV", "Zq!7mW_x2%&%&L905 r#Tt%&%&9UV; "}) {
        const OpenedEnvelope opened = openEnvelope(sealed, password);
        EXPECT_EQ(opened.status, EnvelopeStatus::kBadPassword) << '"' << password << '"';
    }
}

TEST(PolicyEnvelope, ShortPlaintexts) {
    // A container that decrypts to nothing is an empty envelope.
    const OpenedEnvelope empty = openEnvelope(rawContainer({}), kGoldenPassword);
    EXPECT_TRUE(empty.ok());
    EXPECT_FALSE(empty.hasPlainHeader());
    EXPECT_TRUE(empty.payload().empty());
    EXPECT_TRUE(empty.payloadArea().empty());

    // One that decrypts to less than the plain header is refused.
    for (std::size_t n : {1u, 4u, 11u}) {
        const OpenedEnvelope shortOne = openEnvelope(rawContainer(Bytes(n, 0x7F)), kGoldenPassword);
        EXPECT_EQ(shortOne.status, EnvelopeStatus::kNoPlainHeader) << n;
        EXPECT_TRUE(shortOne.payload().empty()) << n;
    }

    // Exactly the header: no payload.
    const OpenedEnvelope headerOnly = openEnvelope(rawContainer(Bytes(12, 0)), kGoldenPassword);
    EXPECT_TRUE(headerOnly.ok());
    EXPECT_TRUE(headerOnly.hasPlainHeader());
    EXPECT_TRUE(headerOnly.payload().empty());
}

TEST(PolicyEnvelope, PayloadLengthNeverReachesPastTheDecryptedData) {
    Bytes plain(12 + 272, 0x33);
    plain[0] = 0xFF;  // claims 0xFFFFFFFF bytes
    plain[1] = 0xFF;
    plain[2] = 0xFF;
    plain[3] = 0xFF;
    const OpenedEnvelope opened = openEnvelope(rawContainer(plain), kGoldenPassword);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.payloadLength, 0xFFFFFFFFu);
    EXPECT_EQ(opened.payload().size(), 272u);
    EXPECT_EQ(opened.payloadArea().size(), 272u);
}

TEST(PolicyEnvelope, Probe) {
    const Bytes sealed = testutil::readHex("envelope_5.hex");
    EnvelopeProbe p = probeEnvelope(sealed);
    EXPECT_TRUE(p.hasMagic);
    EXPECT_EQ(p.total, 1408u);

    p = probeEnvelope(std::span<const std::uint8_t>(sealed).first(15));
    EXPECT_FALSE(p.hasMagic);

    Bytes other = sealed;
    other[0] = 'o';
    p = probeEnvelope(other);
    EXPECT_FALSE(p.hasMagic);
    EXPECT_EQ(p.total, 0u);
}

}  // namespace
}  // namespace corvan::policy
