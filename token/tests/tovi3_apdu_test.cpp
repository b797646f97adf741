// Byte-exact command layouts and the wrapping of secure messaging, checked
// against expectations written out by hand and against OpenSSL.
#include "token/tovi3/tovi3_apdu.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/vesk2_core.h"
#include "token/tovi3/tovi3_lib.h"
#include "token/tovi3/tovi3_sm.h"

namespace corvan::token {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// OpenSSL CBC with a zero IV, no padding: the reference the wrapping is checked against.
Bytes opensslCbc(const char* name, bool encrypt, const Bytes& key, const Bytes& data) {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, name, nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    Bytes out(data.size() + 32);
    int n = 0, f = 0;
    EXPECT_EQ(EVP_CipherInit_ex2(c, cipher, key.data(), iv, encrypt ? 1 : 0, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(c, out.data() + n, &f), 1);
    out.resize(static_cast<size_t>(n + f));
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    return out;
}

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// CRC-32 bit by bit, without the final inversion.
uint32_t bitCrc(const Bytes& b) {
    uint32_t r = 0xFFFFFFFFu;
    for (uint8_t v : b) {
        r ^= v;
        for (int i = 0; i < 8; ++i) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return r;
}

Tovi3ChannelState stateFor(uint8_t algorithm, uint32_t counter) {
    Tovi3ChannelState st;
    st.algorithmId = algorithm;
    for (size_t i = 0; i < sizeof st.sessionKeys; ++i) st.sessionKeys[i] = static_cast<uint8_t>(0x30 + i);
    st.sendCounter = counter;
    return st;
}

Bytes sessionKey(const Tovi3ChannelState& st, size_t n) {
    return Bytes(st.sessionKeys, st.sessionKeys + n);
}

// --- class byte and lengths -------------------------------------------------------

TEST(Tovi3Apdu, ClassByteByChannelSecureMessagingAndKind) {
    struct Case {
        uint8_t channel, smBits;
        bool proprietary;
        uint8_t cla;
    } cases[] = {
        {0, 0x00, false, 0x00}, {3, 0x00, false, 0x03}, {3, 0x08, false, 0x0B}, {1, 0x08, true, 0x89},
        {4, 0x00, false, 0x40}, {5, 0x20, false, 0x61}, {5, 0x00, true, 0xC1},  {19, 0x20, true, 0xEF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tovi3Class(c.channel, c.smBits, c.proprietary), c.cla)
            << int(c.channel) << " " << int(c.smBits);
    }
    // The keep-alive's class on channel 5 is the proprietary class without secure messaging.
    EXPECT_EQ(Tovi3KeepAliveClass(5), 0xC1);
}

TEST(Tovi3Apdu, ShortAndExtendedLengths) {
    const Bytes pin = {'1', '2', '3', '4'};
    const Bytes data255(255, 0xAB), data256(256, 0xCD), data300(300, 0x11);
    struct Case {
        const char* what;
        Bytes apdu;
        Bytes expected;
    } cases[] = {
        {"READ BINARY 2048 at 0x0800", Tovi3EncodeApdu(0x00, 0xB0, 0x08, 0x00, {}, 2048),
         hex("00B0080000 0800")},
        {"READ BINARY 255", Tovi3EncodeApdu(0x00, 0xB0, 0x00, 0x10, {}, 255), hex("00B00010FF")},
        {"VERIFY four characters", Tovi3EncodeApdu(0x00, 0x20, 0x00, 0x81, pin, 0),
         hex("0020008104 31323334")},
        {"GET CHALLENGE 8", Tovi3EncodeApdu(0x00, 0x84, 0x00, 0x00, {}, 8), hex("0084000008")},
        {"LIST FILES 255 identifiers", Tovi3EncodeApdu(0x80, 0x04, 0x00, 0x00, {}, 510),
         hex("80040000 0001FE")},
        {"LIST FILES 127 identifiers", Tovi3EncodeApdu(0x80, 0x04, 0x00, 0x00, {}, 254), hex("80040000FE")},
        {"UPDATE BINARY 255", Tovi3EncodeApdu(0x00, 0xD6, 0, 0, data255, 0),
         concat(hex("00D60000FF"), data255)},
        {"UPDATE BINARY 256", Tovi3EncodeApdu(0x00, 0xD6, 0, 0, data256, 0),
         concat(hex("00D60000 000100"), data256)},
        {"PSO with 300 bytes", Tovi3EncodeApdu(0x00, 0x2A, 0x84, 0x80, data300, 300),
         concat(concat(hex("002A8480 00012C"), data300), hex("012C"))},
        {"PSO with 16 bytes", Tovi3EncodeApdu(0x00, 0x2A, 0x84, 0x80, Bytes(16, 7), 16),
         concat(concat(hex("002A848010"), Bytes(16, 7)), hex("10"))},
    };
    for (const Case& c : cases) EXPECT_EQ(c.apdu, c.expected) << c.what;
}

TEST(Tovi3Apdu, EncryptionTemplateAndItsCommand) {
    Bytes iv(16);
    for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xE0 + i);
    const Bytes t = Tovi3EncryptionTemplate(68, 2, 0xF001, iv);
    EXPECT_EQ(t, concat(hex("B81C 800144 830102 8102F001 8710"), iv));
    EXPECT_EQ(Tovi3EncodeApdu(0x00, 0x22, 0x01, t[0], t, 0), concat(hex("002201B81E"), t));
    // Algorithm 64 takes no IV: no tag 87, whatever is passed.
    EXPECT_EQ(Tovi3EncryptionTemplate(64, 1, 0xF001, {}), hex("B80A 800140 830101 8102F001"));
    EXPECT_EQ(Tovi3EncryptionTemplate(48, 4, 0xF002, {}), hex("B80A 800130 830104 8102F002"));
}

TEST(Tovi3Apdu, PathsOfTheLevelsInBothLayouts) {
    struct Case {
        uint32_t level;
        bool shortLayout;
        uint16_t file;
        Tovi3Status status;
        Bytes path;
    } cases[] = {
        {0, false, 0, 0, hex("3F01")},
        {1, false, 0, 0, hex("3F013F02")},
        {2, false, 0, 0, hex("3F013F023F03")},
        {3, false, 0, 0, hex("3F013F023F033F04")},
        {3, true, 0, 0, hex("3F013F023F04")},
        {0, false, 0xFFF2, 0, hex("3F01FFF2")},
        {3, false, 0xF201, 0, hex("3F013F023F033F04F201")},
        {3, true, 0xF202, 0, hex("3F013F023F04F202")},
        {2, true, 0, kTovi3IsAdminless, {}},
        {2, true, 0xFFF2, kTovi3IsAdminless, {}},
        {4, false, 0, kTovi3InvalidCase, {}},
    };
    for (const Case& c : cases) {
        Bytes path;
        EXPECT_EQ(Tovi3LevelPath(c.level, c.shortLayout, c.file, path), c.status) << c.level << c.shortLayout;
        if (c.status == 0) {
            EXPECT_EQ(path, c.path) << c.level << c.shortLayout;
        }
    }
}

// --- wrapping ---------------------------------------------------------------------

// The decrypted wrapped block: CRC-32 (no final inversion) of the plain APDU,
// the counter, the APDU, 0x80, zero fill.
Bytes expectedBlock(const Bytes& apdu, uint32_t crc, uint32_t counter, size_t length) {
    Bytes b = concat(concat(le32(crc), le32(counter)), apdu);
    b.push_back(0x80);
    b.resize(length, 0);
    return b;
}

TEST(Tovi3Wrap, GetChallengeUnderVesk2) {
    Tovi3ChannelState st = stateFor(kTovi3AlgVesk2, 0x01020304);
    const Bytes apdu = hex("0884000008");  // class byte already carries the secure-messaging bit
    Tovi3Status status = 1;
    const Bytes wire = Tovi3WrapWith(st, 0x08, apdu, 8, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(wire.size(), 22u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), hex("0800000010"));
    EXPECT_EQ(wire.back(), 0x20);  // 8 + 11 rounded up to 32
    EXPECT_EQ(st.sendCounter, 0x01020305u);
    // One Vesk2 block: CBC with a zero IV is the block cipher itself.
    crypto::Vesk2Schedule* ks = nullptr;
    ASSERT_EQ(crypto::vesk2_alloc(&ks), 0);
    ASSERT_EQ(crypto::vesk2_set_key(ks, st.sessionKeys, 32), 0);
    Bytes plain(16);
    crypto::vesk2_decrypt_block(ks, wire.data() + 5, plain.data());
    crypto::vesk2_free(ks);
    EXPECT_EQ(plain, expectedBlock(apdu, 0x654DEA7D, 0x01020304, 16));
}

TEST(Tovi3Wrap, CommandWithoutLeUnderTripleDes) {
    Tovi3ChannelState st = stateFor(kTovi3Alg3Des, 7);
    const Bytes apdu = hex("08840000");
    Tovi3Status status = 1;
    const Bytes wire = Tovi3WrapWith(st, 0x08, apdu, 0, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(wire.size(), 4u + 1 + 16 + 1);
    EXPECT_EQ(wire[4], 0x10);
    EXPECT_EQ(wire.back(), 0x10);  // 0 + 11 rounded up to 16
    const Bytes block(wire.begin() + 5, wire.end() - 1);
    EXPECT_EQ(opensslCbc("DES-EDE3-CBC", false, sessionKey(st, 24), block),
              expectedBlock(apdu, 0xFD33BB50, 7, 16));
}

TEST(Tovi3Wrap, WholeWireMatchesOpensslForEveryCipher) {
    struct Case {
        uint8_t algorithm;
        const char* cipher;
        size_t key;
    } cases[] = {
        {kTovi3AlgDes, "DES-CBC", 8},         {kTovi3Alg3Des, "DES-EDE3-CBC", 24},
        {kTovi3AlgAes128, "AES-128-CBC", 16}, {kTovi3AlgAes192, "AES-192-CBC", 24},
        {kTovi3AlgAes256, "AES-256-CBC", 32},
    };
    const Bytes apdu = concat(hex("0BD6000020"), Bytes(32, 0x5A));  // UPDATE BINARY of 32 bytes, channel 3
    for (const Case& c : cases) {
        Tovi3ChannelState st = stateFor(c.algorithm, 0xA0B0C0D0);
        Tovi3Status status = 1;
        const Bytes wire = Tovi3WrapWith(st, 0x08, apdu, 0, &status);
        ASSERT_EQ(status, 0) << c.cipher;
        const size_t b = c.algorithm == kTovi3AlgDes || c.algorithm == kTovi3Alg3Des ? 8 : 16;
        const size_t l = (apdu.size() + 9 + b - 1) / b * b;
        const Bytes plain = expectedBlock(apdu, bitCrc(apdu), 0xA0B0C0D0, l);
        Bytes expectedWire = {0x0B, 0x00, 0x00, 0x00, static_cast<uint8_t>(l)};
        expectedWire = concat(expectedWire, opensslCbc(c.cipher, true, sessionKey(st, c.key), plain));
        expectedWire.push_back(static_cast<uint8_t>((11 + b - 1) / b * b));
        EXPECT_EQ(wire, expectedWire) << c.cipher;
    }
}

TEST(Tovi3Wrap, LargeBlockUsesExtendedLengthsAndCountersAdvanceByOne) {
    Tovi3ChannelState st = stateFor(kTovi3AlgAes128, 41);
    const Bytes apdu = concat(hex("08D60000F2"), Bytes(242, 1));  // 247 bytes: 247 + 9 = 256
    Tovi3Status status = 1;
    const Bytes wire = Tovi3WrapWith(st, 0x08, apdu, 0, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(wire.size(), 4u + 3 + 256 + 2);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 7), hex("000100"));
    EXPECT_EQ(Bytes(wire.end() - 2, wire.end()), hex("0010"));
    // Two consecutive commands carry 41 and 42.
    const Bytes next = Tovi3WrapWith(st, 0x08, hex("0884000008"), 8, &status);
    const Bytes first =
        opensslCbc("AES-128-CBC", false, sessionKey(st, 16), Bytes(wire.begin() + 7, wire.end() - 2));
    const Bytes second =
        opensslCbc("AES-128-CBC", false, sessionKey(st, 16), Bytes(next.begin() + 5, next.end() - 1));
    EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 8), le32(41));
    EXPECT_EQ(Bytes(second.begin() + 4, second.begin() + 8), le32(42));
    EXPECT_EQ(st.sendCounter, 43u);
}

// A wrapped response built with OpenSSL: block of CRC, a word, inner, 0x80, zeros; then 90 00.
Bytes response(const Tovi3ChannelState& st, const Bytes& inner, uint32_t crc, uint8_t mark = 0x80) {
    Bytes block = concat(concat(le32(crc), le32(0xDEADBEEF)), inner);
    block.push_back(mark);
    block.resize((block.size() + 15) / 16 * 16, 0);
    return concat(opensslCbc("AES-128-CBC", true, sessionKey(st, 16), block), hex("9000"));
}

TEST(Tovi3Wrap, ResponsesAreCheckedForPaddingAndCrc) {
    const Tovi3ChannelState st = stateFor(kTovi3AlgAes128, 0);
    const Bytes inner = hex("0102039000");
    const uint32_t crc = 0xDDB3DD9A;  // of 01 02 03 90 00, no final inversion
    Bytes out;
    EXPECT_EQ(Tovi3UnwrapWith(st, response(st, inner, crc), out), 0);
    EXPECT_EQ(out, inner);
    struct Case {
        const char* what;
        Bytes wire;
    } bad[] = {
        {"wrong CRC", response(st, inner, crc ^ 1)},
        {"last non-zero byte is not 0x80", response(st, inner, crc, 0x81)},
        {"status word alone", hex("6988")},
        {"not whole blocks", concat(Bytes(15, 1), hex("9000"))},
        {"nothing", {}},
    };
    for (const Case& c : bad) EXPECT_EQ(Tovi3UnwrapWith(st, c.wire, out), kTovi3PackNotUsable) << c.what;
}

TEST(Tovi3Wrap, Vesk2CbcLeavesPartialLengthsAloneAndReportsBadKeys) {
    const Bytes key(32, 9);
    const uint8_t iv[16] = {};
    Bytes in(20, 3), out(20, 0x77);
    EXPECT_EQ(Tovi3Vesk2CbcEncrypt(in.data(), out.data(), in.size(), key.data(), 32, iv), 0);
    EXPECT_EQ(out, Bytes(20, 0x77));
    Bytes two(32, 3), enc(32), dec(32);
    EXPECT_EQ(Tovi3Vesk2CbcEncrypt(two.data(), enc.data(), 32, key.data(), 16, iv), kTovi3Vesk2Fail);
    ASSERT_EQ(Tovi3Vesk2CbcEncrypt(two.data(), enc.data(), 32, key.data(), 32, iv), 0);
    // Equal plain blocks give different cipher blocks under CBC, and decrypt back.
    EXPECT_NE(Bytes(enc.begin(), enc.begin() + 16), Bytes(enc.begin() + 16, enc.end()));
    ASSERT_EQ(Tovi3Vesk2CbcDecrypt(enc.data(), dec.data(), 32, key.data(), 32, iv), 0);
    EXPECT_EQ(dec, two);
}

}  // namespace
}  // namespace corvan::token
