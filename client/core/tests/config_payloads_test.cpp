#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "client/core/session/auth_configurs.h"
#include "client/core/session/config_payloads.h"
#include "client/core/tests/config_payload_builders.h"
#include "common/common_tools.h"
#include "crypto/crlib.h"

namespace corvan::client {
namespace {

using namespace testing;
using Buffer = std::vector<std::uint8_t>;

struct LogEntry {
    QString text;
    QColor colour;
    bool shown;
};

SessionInfo keyedSession() {
    SessionInfo s;
    for (std::size_t i = 0; i < 32; ++i) {
        s.cipherKey[i] = static_cast<std::uint8_t>(0x11 * (i % 15) + 1);
        s.macKey[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    }
    return s;
}

class ConfigPayloads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK); }
    std::vector<LogEntry> log;
    AuthConfigurs configurs{[this](const QString& t, const QColor& c, bool shown) { log.push_back({t, c, shown}); }};
};

TEST_F(ConfigPayloads, MacAgreesWithOpenSsl) {
    const SessionInfo s = keyedSession();
    for (std::size_t length : {1u, 19u, 20u, 55u, 64u, 65u, 1000u, 6124u}) {
        Buffer data(length);
        std::iota(data.begin(), data.end(), static_cast<std::uint8_t>(length));
        std::uint8_t mac[20];
        ASSERT_EQ(computePayloadMac(s.macKey.data(), data.data(), data.size(), mac), crypto::CRLIB_OK);
        const auto expected = hmacSha1(s.macKey, data);
        EXPECT_EQ(0, std::memcmp(mac, expected.data(), 20)) << length;
    }
    std::uint8_t mac[20];
    std::memset(mac, 0xEE, sizeof mac);
    ASSERT_EQ(computePayloadMac(s.macKey.data(), nullptr, 0, mac), crypto::CRLIB_OK);
    EXPECT_EQ(Buffer(mac, mac + 20), Buffer(20, 0));
}

TEST_F(ConfigPayloads, SealedAndPackedRoundTrip) {
    const SessionInfo s = keyedSession();
    const Buffer content = bytesOf("policy records for the round trip, longer than one cipher block");
    Buffer payload = seal(s.cipherKey, s.macKey, pack(content));
    const std::size_t sealedLength = payload.size();
    Buffer plain;
    ASSERT_TRUE(configurs.decryptPolicies(s, payload, plain));
    EXPECT_EQ(plain.size(), sealedLength - 20);
    // The zero padding of the cipher's last block stays behind the packed block.
    Buffer out;
    std::string error;
    ASSERT_TRUE(AuthConfigurs::unpackPayload(plain, out, error)) << error;
    EXPECT_EQ(out, content);
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(log.empty());
}

TEST_F(ConfigPayloads, EmptySealedPayloadHasZeroMacAndNoPlaintext) {
    const SessionInfo s = keyedSession();
    Buffer payload(20, 0);
    Buffer plain{1, 2, 3};
    ASSERT_TRUE(configurs.decryptPolicies(s, payload, plain));
    EXPECT_TRUE(plain.empty());
    payload.assign(20, 0);
    payload[7] = 1;
    EXPECT_FALSE(configurs.decryptPolicies(s, payload, plain));
}

TEST_F(ConfigPayloads, AnyFlippedByteIsRefusedAndLogged) {
    const SessionInfo s = keyedSession();
    const Buffer good = seal(s.cipherKey, s.macKey, pack(bytesOf("abcdefgh")));
    for (std::size_t i = 0; i < good.size(); ++i) {
        Buffer payload = good;
        payload[i] ^= 0x01;
        Buffer plain;
        log.clear();
        EXPECT_FALSE(configurs.decryptPolicies(s, payload, plain)) << i;
        EXPECT_TRUE(plain.empty());
        EXPECT_TRUE(payload.empty()) << "the payload is released";
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, QStringLiteral("[Received Policies Are Invalid.]"));
        EXPECT_EQ(log[0].colour, QColor(Qt::red));
        EXPECT_TRUE(log[0].shown);
    }
}

TEST_F(ConfigPayloads, RaggedOrShortSealedPayloadsAreRefused) {
    const SessionInfo s = keyedSession();
    // A correct MAC over 17 bytes of "ciphertext": never handed on as plaintext.
    Buffer cipher(17, 0x42);
    const auto mac = hmacSha1(s.macKey, cipher);
    Buffer ragged(mac.begin(), mac.end());
    ragged.insert(ragged.end(), cipher.begin(), cipher.end());
    Buffer plain;
    EXPECT_EQ(openSealedPayload(s, ragged, plain), SealedResult::NotWholeBlocks);
    EXPECT_TRUE(plain.empty());
    EXPECT_FALSE(configurs.decryptPolicies(s, ragged, plain));
    EXPECT_EQ(log.back().text, QStringLiteral("[Decrypt Policies ... Error.]"));

    for (std::size_t n : {0u, 1u, 19u}) {
        Buffer shortPayload(n, 0);
        EXPECT_EQ(openSealedPayload(s, shortPayload, plain), SealedResult::BadMac) << n;
    }
}

TEST_F(ConfigPayloads, CheckValueOfAbcKnownAnswer) {
    // The stored check value of "abc" is the complement of CRC-32 0x352441C2.
    const Buffer content = bytesOf("abc");
    Buffer unpacked{0x3D, 0xBE, 0xDB, 0xCA, 'a', 'b', 'c'};
    Buffer packed;
    putLe32(packed, 7);
    const Buffer block = qtBlock(unpacked);
    putLe32(packed, static_cast<std::uint32_t>(block.size()));
    packed.insert(packed.end(), block.begin(), block.end());
    Buffer out;
    ASSERT_EQ(unpackPayload(packed, out), UnpackResult::Ok);
    EXPECT_EQ(out, content);

    for (std::uint8_t& b : std::span(unpacked).first(4)) {
        Buffer wrong = unpacked;
        wrong[static_cast<std::size_t>(&b - unpacked.data())] ^= 0x80;
        Buffer p;
        putLe32(p, 7);
        const Buffer blk = qtBlock(wrong);
        putLe32(p, static_cast<std::uint32_t>(blk.size()));
        p.insert(p.end(), blk.begin(), blk.end());
        EXPECT_EQ(unpackPayload(p, out), UnpackResult::Crc);
        EXPECT_TRUE(out.empty());
        std::string error;
        EXPECT_FALSE(AuthConfigurs::unpackPayload(p, out, error));
        EXPECT_EQ(error, "CRC Checking... Error");
    }
}

// Replaces the 4-byte LE value at `offset`.
Buffer withLe32(Buffer b, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

TEST_F(ConfigPayloads, MalformedPackedPayloadsFailWithoutContent) {
    const Buffer content = bytesOf("content of a fair length, repeated content of a fair length");
    const Buffer good = pack(content);
    const std::uint32_t s = static_cast<std::uint32_t>(content.size() + 4);
    const std::uint32_t l = static_cast<std::uint32_t>(good.size() - 8);

    Buffer bomb;
    {
        // 64 MiB of zeros claimed as a small payload, and as one beyond the cap.
        Buffer zeros(64u << 20, 0);
        const Buffer block = qtBlock(zeros);
        putLe32(bomb, 1000);
        putLe32(bomb, static_cast<std::uint32_t>(block.size()));
        bomb.insert(bomb.end(), block.begin(), block.end());
    }
    struct Case {
        const char* name;
        Buffer packed;
        UnpackResult expected;
    } cases[] = {
        {"empty", {}, UnpackResult::Malformed},
        {"head only partly there", Buffer(good.begin(), good.begin() + 7), UnpackResult::Malformed},
        {"S below 4", withLe32(good, 0, 3), UnpackResult::Malformed},
        {"S beyond the cap", withLe32(good, 0, kMaxUnpackedSize + 1), UnpackResult::Malformed},
        {"L beyond the payload", withLe32(good, 4, l + 1), UnpackResult::Malformed},
        {"L huge", withLe32(good, 4, 0xFFFFFFFFu), UnpackResult::Malformed},
        {"L shorter than the size hint", withLe32(good, 4, 3), UnpackResult::Decompress},
        {"stream cut short", withLe32(Buffer(good.begin(), good.end() - 5), 4, l - 5), UnpackResult::Decompress},
        {"unpacks to S+1", withLe32(good, 0, s - 1), UnpackResult::Decompress},
        {"unpacks to S-1", withLe32(good, 0, s + 1), UnpackResult::Decompress},
        {"not a zlib stream", withLe32(good, 12, 0x01020304), UnpackResult::Decompress},
        {"decompression bomb", bomb, UnpackResult::Decompress},
        {"bomb beyond the cap", withLe32(bomb, 0, 64u << 20), UnpackResult::Malformed},
    };
    for (const Case& c : cases) {
        Buffer out{9};
        EXPECT_EQ(unpackPayload(c.packed, out), c.expected) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        Buffer packed = c.packed;
        std::string error;
        EXPECT_FALSE(AuthConfigurs::unpackPayload(packed, out, error)) << c.name;
        EXPECT_EQ(error, "decompressing... Error") << c.name;
        EXPECT_TRUE(packed.empty()) << c.name;
    }

    // Bytes behind the block are padding.
    Buffer padded = good;
    padded.insert(padded.end(), 13, 0);
    Buffer out;
    EXPECT_EQ(unpackPayload(padded, out), UnpackResult::Ok);
    EXPECT_EQ(out, content);
}

TEST(InfoKinds, EachKindNamesItsMessage) {
    const struct {
        InfoKind kind;
        const char* name;
    } cases[] = {{kInfoDns, "DNS"},
                 {kInfoSimplePolicy, "Simple Policy"},
                 {kInfoAdvancePolicy, "Advance Policy"},
                 {kInfoNeighbor, "Neighbor"},
                 {kInfoServerOrder, "Server Order"},
                 {kInfoScript, "Script"},
                 {kInfoModernPolicy, "Modern Policy"}};
    for (const auto& c : cases) EXPECT_STREQ(common::configKindName(c.kind), c.name) << c.name;
    EXPECT_STREQ(common::configKindName(7), "No value");
    EXPECT_STREQ(common::configKindName(-1), "No value");
}

TEST_F(ConfigPayloads, AcknowledgementOnlyFromBuild1530) {
    Loopback link;
    ASSERT_GE(link.peer, 0);
    SessionInfo s;
    s.serverVersion = {4, 7, 2, 1529};
    for (int kind = 0; kind <= 6; ++kind) EXPECT_TRUE(configurs.sendSuccessAck(link.client, s, kind));
    EXPECT_TRUE(link.received().empty());
    EXPECT_TRUE(log.empty());

    s.serverVersion[3] = 1530;
    EXPECT_TRUE(configurs.sendSuccessAck(link.client, s, kInfoServerOrder));
    EXPECT_EQ(link.received(), (Buffer{0x7D, 0x15, 0, 0, 8, 0, 0, 0}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, QStringLiteral("Server Order Info received and ack sent."));
    EXPECT_EQ(log[0].colour, QColor(Qt::black));
    EXPECT_FALSE(log[0].shown);
}

TEST_F(ConfigPayloads, AcknowledgementThatCannotGoOutRaises) {
    myTcpSocket unconnected;
    SessionInfo s;
    s.serverVersion = {4, 7, 2, 2000};
    EXPECT_THROW(
        {
            try {
                configurs.sendSuccessAck(unconnected, s, kInfoDns);
            } catch (const ConfigError& e) {
                EXPECT_STREQ(e.what(), "Send Success Ack to Server ... Error");
                throw;
            }
        },
        ConfigError);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].text.startsWith(QStringLiteral("Send Success Ack to Server ... Error[")));
    EXPECT_FALSE(log[0].shown);
}

}  // namespace
}  // namespace corvan::client
