// CVeskAlg (the byte-oriented Vesk2) and its layers.
#include "crypto/vesk2.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

using namespace corvan::crypto;

namespace {

using Block = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;

template <std::size_t N>
std::array<uint8_t, N> randomBytes(std::mt19937& rng) {
    std::array<uint8_t, N> out;
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

std::vector<uint8_t> randomVector(std::mt19937& rng, std::size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// The nibble layer read literally: one bit position at a time.
Block referenceNibbles(const Block& in, const std::array<uint8_t, 16>& table) {
    uint32_t w[4], o[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        w[k] = uint32_t{in[4 * k]} | uint32_t{in[4 * k + 1]} << 8 | uint32_t{in[4 * k + 2]} << 16 |
               uint32_t{in[4 * k + 3]} << 24;
    }
    for (int j = 0; j < 32; ++j) {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) v |= ((w[k] >> j) & 1u) << k;
        unsigned p = table[v];
        for (int k = 0; k < 4; ++k) o[k] |= ((p >> k) & 1u) << j;
    }
    Block out;
    for (int k = 0; k < 4; ++k) {
        for (int b = 0; b < 4; ++b) out[4 * k + b] = static_cast<uint8_t>(o[k] >> (8 * b));
    }
    return out;
}

}  // namespace

TEST(Vesk2Layers, InversesUndoLayers) {
    std::mt19937 rng(11);
    for (int n = 0; n < 2000; ++n) {
        Block x = randomBytes<16>(rng), y, z;
        vesk2::diffuse(x.data(), y.data());
        vesk2::diffuseInverse(y.data(), z.data());
        ASSERT_EQ(z, x);
        vesk2::diffuseInverse(x.data(), y.data());
        vesk2::diffuse(y.data(), z.data());
        ASSERT_EQ(z, x);

        y = x;
        vesk2::nibbleLayer(y.data());
        vesk2::nibbleLayerInverse(y.data());
        ASSERT_EQ(y, x);

        y = x;
        vesk2::substitute(y.data());
        vesk2::substituteInverse(y.data());
        ASSERT_EQ(y, x);
    }
}

TEST(Vesk2Layers, NibbleLayerMatchesBitByBitReading) {
    std::mt19937 rng(12);
    for (int n = 0; n < 500; ++n) {
        Block x = randomBytes<16>(rng);
        Block y = x;
        vesk2::nibbleLayer(y.data());
        ASSERT_EQ(y, referenceNibbles(x, kVesk2P));
        y = x;
        vesk2::nibbleLayerInverse(y.data());
        ASSERT_EQ(y, referenceNibbles(x, vesk2::kPInverse));
    }
}

// D is linear over GF(2): D(x ^ y) = D(x) ^ D(y). The fast form's table
// construction depends on that. A single set input bit spreads to the four
// columns' placement positions only.
TEST(Vesk2Layers, DiffusionIsLinearAndPlacesColumnResults) {
    std::mt19937 rng(13);
    for (int n = 0; n < 500; ++n) {
        Block x = randomBytes<16>(rng), y = randomBytes<16>(rng), xy, dx, dy, dxy;
        for (int k = 0; k < 16; ++k) xy[k] = x[k] ^ y[k];
        vesk2::diffuse(x.data(), dx.data());
        vesk2::diffuse(y.data(), dy.data());
        vesk2::diffuse(xy.data(), dxy.data());
        for (int k = 0; k < 16; ++k) ASSERT_EQ(dxy[k], dx[k] ^ dy[k]);
    }
    // A byte in column 1 may only reach positions 4, 9, 14 and 3.
    Block in{}, out;
    in[5] = 0x01;
    vesk2::diffuse(in.data(), out.data());
    for (int k = 0; k < 16; ++k) {
        bool allowed = k == 4 || k == 9 || k == 14 || k == 3;
        if (!allowed) {
            EXPECT_EQ(out[k], 0) << "position " << k;
        }
    }
}

TEST(Vesk2Key, EqualHalvesGiveZeroFirstRoundKeyAndStillWork) {
    std::mt19937 rng(14);
    Key key;
    Block half = randomBytes<16>(rng);
    std::memcpy(key.data(), half.data(), 16);
    std::memcpy(key.data() + 16, half.data(), 16);
    uint8_t rk[15][16];
    vesk2::expandKey(key.data(), vesk2::kBuiltInConstant.data(), rk);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(rk[0][k], 0);

    CVeskAlg alg;
    alg.setKey(key.data(), nullptr);
    Block plain = randomBytes<16>(rng), cipher, back;
    alg.encryptBlock(plain.data(), cipher.data());
    EXPECT_NE(cipher, plain);
    alg.decryptBlock(cipher.data(), back.data());
    EXPECT_EQ(back, plain);
}

TEST(Vesk2Key, ScheduleFoldsRoundKeysFourAndNine) {
    std::mt19937 rng(15);
    Key key = randomBytes<32>(rng);
    uint8_t rk[15][16];
    vesk2::expandKey(key.data(), vesk2::kBuiltInConstant.data(), rk);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(rk[0][k], key[k] ^ key[16 + k]);
        EXPECT_EQ(rk[4][k], rk[0][k] ^ rk[1][k] ^ rk[2][k] ^ rk[3][k]);
        EXPECT_EQ(rk[9][k], rk[5][k] ^ rk[6][k] ^ rk[7][k] ^ rk[8][k]);
    }
    // RK1 = D(S(RK0 ^ BC)).
    Block t, d;
    for (int k = 0; k < 16; ++k) t[k] = rk[0][k] ^ vesk2::kBuiltInConstant[k];
    vesk2::substitute(t.data());
    vesk2::diffuse(t.data(), d.data());
    EXPECT_EQ(0, std::memcmp(d.data(), rk[1], 16));
}

TEST(CVeskAlg, DecryptUndoesEncryptForRandomKeys) {
    std::mt19937 rng(16);
    for (int n = 0; n < 300; ++n) {
        Key key = randomBytes<32>(rng);
        CVeskAlg alg;
        ASSERT_TRUE(alg.setKey(key.data(), nullptr));
        Block plain = randomBytes<16>(rng), cipher, back;
        alg.encryptBlock(plain.data(), cipher.data());
        alg.decryptBlock(cipher.data(), back.data());
        ASSERT_EQ(back, plain);
    }
}

// Flipping one key or plaintext bit changes about half the output bits.
TEST(CVeskAlg, SingleBitChangesSpreadOverTheBlock) {
    std::mt19937 rng(17);
    long total = 0;
    const int trials = 256;
    for (int n = 0; n < trials; ++n) {
        Key key = randomBytes<32>(rng);
        Block plain = randomBytes<16>(rng), c1, c2;
        CVeskAlg a, b;
        a.setKey(key.data(), nullptr);
        a.encryptBlock(plain.data(), c1.data());
        if (n % 2 == 0) {
            key[n % 32] ^= static_cast<uint8_t>(1u << (n % 8));
            b.setKey(key.data(), nullptr);
            b.encryptBlock(plain.data(), c2.data());
        } else {
            plain[n % 16] ^= static_cast<uint8_t>(1u << (n % 8));
            a.encryptBlock(plain.data(), c2.data());
        }
        int bits = 0;
        for (int k = 0; k < 16; ++k) bits += __builtin_popcount(c1[k] ^ c2[k]);
        ASSERT_GE(bits, 30);
        ASSERT_LE(bits, 98);
        total += bits;
    }
    double mean = static_cast<double>(total) / trials;
    EXPECT_GT(mean, 60.0);
    EXPECT_LT(mean, 68.0);
}

TEST(CVeskAlg, CbcChainCarriesAcrossEncryptCalls) {
    std::mt19937 rng(18);
    for (int blocks : {2, 3, 5}) {
        Key key = randomBytes<32>(rng);
        std::vector<uint8_t> plain = randomVector(rng, 16u * blocks);
        std::vector<uint8_t> once(plain.size()), twice(plain.size()), back(plain.size());

        CVeskAlg a;
        a.setKey(key.data(), nullptr);
        ASSERT_EQ(0, a.encrypt(plain.data(), once.data(), static_cast<int>(plain.size()), 1));
        EXPECT_EQ(0, std::memcmp(a.chain(), once.data() + once.size() - 16, 16));

        CVeskAlg b;
        b.setKey(key.data(), nullptr);
        ASSERT_EQ(0, b.encrypt(plain.data(), twice.data(), 16, 1));
        ASSERT_EQ(0, b.encrypt(plain.data() + 16, twice.data() + 16, static_cast<int>(plain.size()) - 16, 1));
        EXPECT_EQ(once, twice);

        // A fresh object starts from a zero chain and decrypts in one call.
        CVeskAlg c;
        c.setKey(key.data(), nullptr);
        ASSERT_EQ(0, c.decrypt(once.data(), back.data(), static_cast<int>(once.size()), 1));
        EXPECT_EQ(back, plain);
        // Decryption does not move the chain: a second decryption gives the same.
        ASSERT_EQ(0, c.decrypt(once.data(), back.data(), static_cast<int>(once.size()), 1));
        EXPECT_EQ(back, plain);

        // CBC by hand over encryptBlock.
        Block chain{};
        for (int i = 0; i < blocks; ++i) {
            Block x;
            for (int k = 0; k < 16; ++k) x[k] = plain[16 * i + k] ^ chain[k];
            c.encryptBlock(x.data(), chain.data());
            ASSERT_EQ(0, std::memcmp(chain.data(), once.data() + 16 * i, 16));
        }
    }
}

TEST(CVeskAlg, IvStartsTheChain) {
    std::mt19937 rng(19);
    Key key = randomBytes<32>(rng);
    Block iv = randomBytes<16>(rng), plain = randomBytes<16>(rng), x, expected, got, back;
    for (int k = 0; k < 16; ++k) x[k] = plain[k] ^ iv[k];
    CVeskAlg a;
    a.setKey(key.data(), iv.data());
    EXPECT_EQ(0, std::memcmp(a.chain(), iv.data(), 16));
    a.encryptBlock(x.data(), expected.data());
    ASSERT_EQ(0, a.encrypt(plain.data(), got.data(), 16, 1));
    EXPECT_EQ(got, expected);

    CVeskAlg b;
    b.setKey(key.data(), iv.data());
    ASSERT_EQ(0, b.decrypt(got.data(), back.data(), 16, 1));
    EXPECT_EQ(back, plain);
    // setKey again with a null iv clears the chain.
    b.setKey(key.data(), nullptr);
    EXPECT_EQ(0, std::memcmp(b.chain(), Block{}.data(), 16));
}

TEST(CVeskAlg, EcbModesEncryptBlocksAloneAndKeepTheChain) {
    std::mt19937 rng(20);
    Key key = randomBytes<32>(rng);
    Block iv = randomBytes<16>(rng);
    std::vector<uint8_t> plain = randomVector(rng, 48);
    for (int mode : {0, 2, 3, -1}) {
        CVeskAlg a;
        a.setKey(key.data(), iv.data());
        std::vector<uint8_t> out(48), back(48);
        ASSERT_EQ(0, a.encrypt(plain.data(), out.data(), 48, mode));
        for (int i = 0; i < 3; ++i) {
            Block one;
            a.encryptBlock(plain.data() + 16 * i, one.data());
            EXPECT_EQ(0, std::memcmp(one.data(), out.data() + 16 * i, 16));
        }
        EXPECT_EQ(0, std::memcmp(a.chain(), iv.data(), 16)) << "mode " << mode;
        ASSERT_EQ(0, a.decrypt(out.data(), back.data(), 48, mode));
        EXPECT_EQ(back, plain);
        EXPECT_EQ(0, std::memcmp(a.chain(), iv.data(), 16));
    }
}

TEST(CVeskAlg, BadLengthsReturnMinusOneAndTouchNothing) {
    std::mt19937 rng(21);
    Key key = randomBytes<32>(rng);
    Block iv = randomBytes<16>(rng);
    std::vector<uint8_t> in = randomVector(rng, 48);
    for (int len : {15, 17, 1, 31, -16, -1}) {
        for (int mode : {0, 1}) {
            CVeskAlg a;
            a.setKey(key.data(), iv.data());
            std::vector<uint8_t> out(48, 0xA5);
            EXPECT_EQ(-1, a.encrypt(in.data(), out.data(), len, mode)) << len;
            EXPECT_EQ(-1, a.decrypt(in.data(), out.data(), len, mode)) << len;
            EXPECT_EQ(out, std::vector<uint8_t>(48, 0xA5));
            EXPECT_EQ(0, std::memcmp(a.chain(), iv.data(), 16));
        }
    }
    CVeskAlg a;
    a.setKey(key.data(), iv.data());
    std::vector<uint8_t> out(16, 0xA5);
    EXPECT_EQ(0, a.encrypt(in.data(), out.data(), 0, 1));
    EXPECT_EQ(0, a.decrypt(in.data(), out.data(), 0, 1));
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xA5));
    EXPECT_EQ(0, std::memcmp(a.chain(), iv.data(), 16));
}

TEST(CVeskAlg, InPlaceCbcMatchesSeparateBuffers) {
    std::mt19937 rng(22);
    Key key = randomBytes<32>(rng);
    std::vector<uint8_t> plain = randomVector(rng, 64), out(64);
    CVeskAlg a, b;
    a.setKey(key.data(), nullptr);
    b.setKey(key.data(), nullptr);
    a.encrypt(plain.data(), out.data(), 64, 1);
    std::vector<uint8_t> buf = plain;
    b.encrypt(buf.data(), buf.data(), 64, 1);
    EXPECT_EQ(buf, out);
    CVeskAlg c;
    c.setKey(key.data(), nullptr);
    c.decrypt(buf.data(), buf.data(), 64, 1);
    EXPECT_EQ(buf, plain);
}
