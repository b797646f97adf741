#include "token/tovi2/tovi2_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/tests/tovi2_reference.h"

namespace corvan::token {
namespace {

using testing::blk;
using testing::Blk;

const Blk kHandshake = blk("0feda7258782d7c2d25dfb618262acac");

TEST(Tovi2Aes, Fips197AppendixC1BothWays) {
    const Blk key = blk("000102030405060708090a0b0c0d0e0f");
    const Blk plain = blk("00112233445566778899aabbccddeeff");
    const Blk cipher = blk("69c4e0d86a7b0430d8cdb78070b4c55a");
    Blk out{};
    Tovi2AesEncrypt(key.data(), plain.data(), out.data());
    EXPECT_EQ(out, cipher);
    Tovi2AesDecrypt(key.data(), cipher.data(), out.data());
    EXPECT_EQ(out, plain);
    // In place.
    Blk b = plain;
    Tovi2AesEncrypt(key.data(), b.data(), b.data());
    EXPECT_EQ(b, cipher);
}

TEST(Tovi2PinKey, FoldsBlocksAsOpenSslDoes) {
    struct Case {
        std::string pin;
        const char* note;
    };
    const Case cases[] = {
        {"", "no blocks: the zero block"},
        {"1234", "one short block"},
        {"0123456789abcdef", "16 bytes: one block"},
        {"0123456789abcdefX", "17 bytes: two blocks, the second X and 15 zeros"},
        {std::string(128, 'z'), "eight blocks"},
    };
    for (const Case& c : cases) {
        Tovi2Block p = Tovi2PinKey(reinterpret_cast<const uint8_t*>(c.pin.data()), c.pin.size(), kHandshake.data());
        EXPECT_EQ(p, testing::refPinKey(c.pin, kHandshake)) << c.note;
    }
    // The 16- and 17-byte keys by their definition.
    const Blk first = blk("30313233343536373839616263646566");
    EXPECT_EQ(Tovi2PinKey(first.data(), 16, kHandshake.data()), testing::refAes(first, kHandshake));
    Blk second{};
    second[0] = 'X';
    Blk a = testing::refAes(first, kHandshake), b = testing::refAes(second, kHandshake);
    Blk both{};
    for (size_t i = 0; i < 16; ++i) both[i] = a[i] ^ b[i];
    std::string pin17 = "0123456789abcdefX";
    EXPECT_EQ(Tovi2PinKey(reinterpret_cast<const uint8_t*>(pin17.data()), 17, kHandshake.data()), both);
    EXPECT_EQ(Tovi2PinKey(nullptr, 0, kHandshake.data()), Tovi2Block{});
}

TEST(Tovi2Proof, IsSk1UnderTheMixedHandshake) {
    const Blk sk1 = blk("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    const uint8_t r[6] = {1, 2, 3, 4, 5, 6};
    Blk s = testing::refAes(sk1, kHandshake);
    for (int i = 0; i < 6; ++i) s[i] ^= r[i];
    EXPECT_EQ(Tovi2Proof(sk1.data(), kHandshake.data(), r), testing::refAes(s, sk1));
    Blk mixed = Tovi2MixChallenge(sk1.data(), r);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mixed[i], sk1[i] ^ (i < 6 ? r[i] : 0)) << i;
}

TEST(Tovi2KeyStream, NewModelAddress70StartsInSegmentOneAtOffsetSix) {
    const Blk key = blk("6162636465666768696a6b6c6d6e6f70");
    // By hand: q = E(k, HC) with byte 0 ^ 1, six steps, then one step per byte.
    Blk q = testing::refAes(key, kHandshake);
    q[0] ^= 1;
    for (int i = 0; i < 6; ++i) q = testing::refAes(key, q);
    std::vector<uint8_t> expect;
    for (int i = 0; i < 4; ++i) {
        q = testing::refAes(key, q);
        expect.push_back(q[0]);
    }
    std::vector<uint8_t> data(4, 0);
    Tovi2ApplyKeyStream(key.data(), kHandshake.data(), 70, data.data(), data.size(), true);
    EXPECT_EQ(data, expect);
}

TEST(Tovi2KeyStream, MatchesTheReferenceAndUndoesItself) {
    const Blk key = blk("7a7978777675747372717a7978777675");
    struct Case {
        uint32_t address;
        size_t n;
        bool newModel;
    };
    const Case cases[] = {
        {0, 1, true},     {70, 20, true},   {60, 10, true},  {63, 130, true}, {1300, 64, true},
        {16383, 3, true}, {0, 16, false},   {10, 20, false}, {1500, 36, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> plain(c.n);
        for (size_t i = 0; i < c.n; ++i) plain[i] = static_cast<uint8_t>(i * 7 + c.address);
        std::vector<uint8_t> data = plain;
        Tovi2ApplyKeyStream(key.data(), kHandshake.data(), c.address, data.data(), data.size(), c.newModel);
        std::vector<uint8_t> stream = testing::refKeyStream(key, kHandshake, c.address, c.n, c.newModel);
        for (size_t i = 0; i < c.n; ++i)
            ASSERT_EQ(data[i], plain[i] ^ stream[i]) << "address " << c.address << " byte " << i << " new " << c.newModel;
        Tovi2ApplyKeyStream(key.data(), kHandshake.data(), c.address, data.data(), data.size(), c.newModel);
        EXPECT_EQ(data, plain) << "address " << c.address;
    }
    // A stream applied in two parts equals one applied at once.
    std::vector<uint8_t> whole(100, 0x55), parts(100, 0x55);
    Tovi2ApplyKeyStream(key.data(), kHandshake.data(), 30, whole.data(), 100, true);
    Tovi2ApplyKeyStream(key.data(), kHandshake.data(), 30, parts.data(), 37, true);
    Tovi2ApplyKeyStream(key.data(), kHandshake.data(), 67, parts.data() + 37, 63, true);
    EXPECT_EQ(whole, parts);
}

}  // namespace
}  // namespace corvan::token
