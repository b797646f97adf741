// The DES core and the "des" and "3des" modules: published known answers, the
// key rules, and random keys and blocks against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/des_core.h"
#include "crypto/tests/module_test_util.h"

namespace corvan::crypto {
namespace {

using testing::ascii;
using testing::Bytes;
using testing::fromHex;
using testing::kDes;
using testing::kTdes;
using testing::ModuleCipher;
using testing::opensslEcb;
using testing::TestRandom;
using testing::toHex;

// Single DES through OpenSSL: three-key EDE with three equal keys is DES.
Bytes opensslDes(const Bytes& key8, const Bytes& in, bool encrypt) {
    Bytes key3 = key8;
    key3.insert(key3.end(), key8.begin(), key8.end());
    key3.insert(key3.end(), key8.begin(), key8.end());
    return opensslEcb(EVP_des_ede3_ecb(), key3, in, encrypt);
}

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The textbook worked example, the FIPS 81 "Now is t" block, a key whose
// result is all zero, and one entry each from the variable-plaintext and
// variable-key known-answer tests of NBS Special Publication 500-20.
constexpr DesVector kDesVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
};

TEST(DesCore, KnownAnswers) {
    for (const auto& v : kDesVectors) {
        SCOPED_TRACE(v.key);
        const Bytes key = fromHex(v.key);
        const Bytes plain = fromHex(v.plain);
        const Bytes cipher = fromHex(v.cipher);
        DesKeySchedule schedule;
        des_set_key(schedule, key.data());
        Bytes out(8);
        des_encrypt_block(schedule, plain.data(), out.data());
        EXPECT_EQ(out, cipher);
        des_decrypt_block(schedule, cipher.data(), out.data());
        EXPECT_EQ(out, plain);
    }
}

TEST(DesModule, KnownAnswersEncryptDecryptAndInPlace) {
    for (const auto& v : kDesVectors) {
        SCOPED_TRACE(v.key);
        ModuleCipher des(kDes);
        des.setKey(fromHex(v.key));
        EXPECT_EQ(des.encrypt(fromHex(v.plain)), fromHex(v.cipher));
        EXPECT_EQ(des.decrypt(fromHex(v.cipher)), fromHex(v.plain));
        EXPECT_EQ(des.encryptInPlace(fromHex(v.plain)), fromHex(v.cipher));
        EXPECT_EQ(des.decryptInPlace(fromHex(v.cipher)), fromHex(v.plain));
    }
}

TEST(DesModule, ParityBitsAreIgnoredOtherBitsAreNot) {
    TestRandom random(11);
    const Bytes plain = random.bytes(16);
    for (int trial = 0; trial < 8; ++trial) {
        const Bytes key = random.bytes(8);
        Bytes parityFlipped = key;
        Bytes dataFlipped = key;
        for (auto& b : parityFlipped) b ^= 0x01;
        dataFlipped[trial] ^= 0x02;

        ModuleCipher a(kDes), b(kDes), c(kDes);
        a.setKey(key);
        b.setKey(parityFlipped);
        c.setKey(dataFlipped);
        EXPECT_EQ(a.encrypt(plain), b.encrypt(plain));
        EXPECT_NE(a.encrypt(plain), c.encrypt(plain));
    }
}

TEST(DesModule, KeyLengthRule) {
    // des reads the first 8 bytes whatever the length; fewer are zero-extended.
    const Bytes full = fromHex("133457799BBCDFF1A0A1A2A3A4A5A6A7");
    const Bytes plain = fromHex("0123456789ABCDEF");
    struct Case {
        size_t length;
        Bytes equivalentKey;
    };
    const Case cases[] = {
        {16, fromHex("133457799BBCDFF1")}, {9, fromHex("133457799BBCDFF1")}, {8, fromHex("133457799BBCDFF1")},
        {3, fromHex("1334570000000000")},  {0, fromHex("0000000000000000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ModuleCipher des(kDes);
        des.setKey(Bytes(full.begin(), full.begin() + static_cast<long>(c.length)));
        EXPECT_EQ(des.encrypt(plain), opensslDes(c.equivalentKey, plain, true));
    }
}

TEST(DesModule, EncryptBeforeAnyKeyIsTheZeroKey) {
    const Bytes plain = fromHex("0123456789ABCDEF");
    ModuleCipher des(kDes);
    EXPECT_EQ(des.encrypt(plain), opensslDes(Bytes(8, 0), plain, true));
    ModuleCipher tdes(kTdes);
    EXPECT_EQ(tdes.encrypt(plain), opensslDes(Bytes(8, 0), plain, true));
}

TEST(DesModule, NullKeyWithLengthZero) {
    ModuleCipher des(kDes);
    EXPECT_EQ(des_module_set_key(&des.context(), nullptr, 0), CRLIB_OK);
    ModuleCipher tdes(kTdes);
    EXPECT_EQ(tdes_module_set_key(&tdes.context(), nullptr, 0), CRLIB_OK);
    const Bytes plain = fromHex("0123456789ABCDEF");
    EXPECT_EQ(des.encrypt(plain), tdes.encrypt(plain));
}

TEST(DesModule, RandomKeysAndBlocksMatchOpenSsl) {
    TestRandom random(1);
    for (int trial = 0; trial < 64; ++trial) {
        const Bytes key = random.bytes(8);
        const Bytes plain = random.bytes(8 * 4);
        ModuleCipher des(kDes);
        des.setKey(key);
        const Bytes cipher = des.encrypt(plain);
        ASSERT_EQ(toHex(cipher), toHex(opensslDes(key, plain, true))) << toHex(key);
        ASSERT_EQ(des.decrypt(cipher), plain);
    }
}

// --- 3des ------------------------------------------------------------------------

TEST(TdesModule, ThreeKeyExampleOfSp80067) {
    ModuleCipher tdes(kTdes);
    tdes.setKey(fromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
    const Bytes plain = ascii("The qufck brown fox jump");
    const Bytes cipher = fromHex("A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
    EXPECT_EQ(tdes.encrypt(plain), cipher);
    EXPECT_EQ(tdes.decrypt(cipher), plain);
    EXPECT_EQ(tdes.encryptInPlace(plain), cipher);
    EXPECT_EQ(tdes.decryptInPlace(cipher), plain);
}

// Where Key1, Key2 and Key3 start for a key of each length; bytes past the
// key's length read as zero.
TEST(TdesModule, KeyStartsByLength) {
    struct Case {
        size_t length;
        size_t key2;
        size_t key3;
    };
    const Case cases[] = {
        {0, 0, 0},   {7, 0, 0},   {8, 0, 0},   {9, 8, 0},   {14, 7, 0},  {15, 8, 0},  {16, 8, 0},
        {17, 8, 16}, {20, 8, 16}, {21, 7, 14}, {23, 8, 16}, {24, 8, 16}, {28, 7, 14}, {32, 8, 16},
    };
    TestRandom random(3);
    const Bytes material = random.bytes(40);
    const Bytes plain = random.bytes(24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes key(material.begin(), material.begin() + static_cast<long>(c.length));
        Bytes padded = key;
        padded.resize(40, 0);
        Bytes expectedKey(padded.begin(), padded.begin() + 8);
        expectedKey.insert(expectedKey.end(), padded.begin() + static_cast<long>(c.key2),
                           padded.begin() + static_cast<long>(c.key2 + 8));
        expectedKey.insert(expectedKey.end(), padded.begin() + static_cast<long>(c.key3),
                           padded.begin() + static_cast<long>(c.key3 + 8));

        ModuleCipher tdes(kTdes);
        tdes.setKey(key);
        const Bytes cipher = tdes.encrypt(plain);
        EXPECT_EQ(toHex(cipher), toHex(opensslEcb(EVP_des_ede3_ecb(), expectedKey, plain, true)));
        EXPECT_EQ(tdes.decrypt(cipher), plain);
    }
}

TEST(TdesModule, ShorterKeysEqualTheirExpandedForms) {
    TestRandom random(5);
    const Bytes plain = random.bytes(32);
    const Bytes k = random.bytes(16);

    // 16 bytes: two-key form, the same as K1 K2 K1.
    ModuleCipher twoKey(kTdes), expanded(kTdes);
    twoKey.setKey(k);
    Bytes k1k2k1 = k;
    k1k2k1.insert(k1k2k1.end(), k.begin(), k.begin() + 8);
    expanded.setKey(k1k2k1);
    EXPECT_EQ(twoKey.encrypt(plain), expanded.encrypt(plain));
    EXPECT_EQ(twoKey.encrypt(plain), opensslEcb(EVP_des_ede_ecb(), k, plain, true));

    // 8 bytes: the same as des.
    const Bytes k1(k.begin(), k.begin() + 8);
    ModuleCipher oneKey(kTdes), des(kDes);
    oneKey.setKey(k1);
    des.setKey(k1);
    EXPECT_EQ(oneKey.encrypt(plain), des.encrypt(plain));
    EXPECT_EQ(oneKey.decrypt(plain), des.decrypt(plain));
}

TEST(TdesModule, RandomKeysAndBlocksMatchOpenSsl) {
    TestRandom random(2);
    for (int trial = 0; trial < 32; ++trial) {
        const Bytes key = random.bytes(24);
        const Bytes plain = random.bytes(8 * 4);
        ModuleCipher tdes(kTdes);
        tdes.setKey(key);
        const Bytes cipher = tdes.encrypt(plain);
        ASSERT_EQ(toHex(cipher), toHex(opensslEcb(EVP_des_ede3_ecb(), key, plain, true))) << toHex(key);
        ASSERT_EQ(toHex(tdes.decrypt(cipher)), toHex(plain));
        ASSERT_EQ(toHex(opensslEcb(EVP_des_ede3_ecb(), key, cipher, false)), toHex(plain));
    }
}

TEST(TdesModule, NewKeyReplacesTheOldSchedules) {
    TestRandom random(4);
    const Bytes first = random.bytes(24);
    const Bytes second = random.bytes(16);
    const Bytes plain = random.bytes(16);
    ModuleCipher reused(kTdes), fresh(kTdes);
    reused.setKey(first);
    reused.setKey(second);
    fresh.setKey(second);
    EXPECT_EQ(reused.encrypt(plain), fresh.encrypt(plain));
}

}  // namespace
}  // namespace corvan::crypto
