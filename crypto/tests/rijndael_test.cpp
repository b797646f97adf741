#include "crypto/rijndael.h"

#include <gtest/gtest.h>

#include <array>

#include "crypto/tests/bytes_util.h"

namespace corvan::crypto {
namespace {

using testutil::Bytes;
using testutil::fromHex;
using testutil::toHex;

Bytes encryptWith(CRijndael& c, const Bytes& in) {
    Bytes out(in.size());
    c.encryptBlock(in.data(), out.data());
    return out;
}
Bytes decryptWith(CRijndael& c, const Bytes& in) {
    Bytes out(in.size());
    c.decryptBlock(in.data(), out.data());
    return out;
}

// FIPS-197 appendices B and C.
TEST(CRijndael, Fips197Vectors) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        const Bytes key = fromHex(c.key);
        CRijndael aes;
        aes.setKey(key.data(), static_cast<int>(key.size()), 16);
        EXPECT_EQ(toHex(encryptWith(aes, fromHex(c.plain))), c.cipher) << c.key;
        EXPECT_EQ(toHex(decryptWith(aes, fromHex(c.cipher))), c.plain) << c.key;
    }
}

TEST(CRijndael, MatchesOpenSslAesForAllKeySizes) {
    for (int keyLength : {16, 24, 32}) {
        for (std::uint32_t seed = 1; seed <= 20; ++seed) {
            const Bytes key = testutil::patternBytes(keyLength, seed);
            const Bytes block = testutil::patternBytes(16, seed + 100);
            CRijndael aes;
            aes.setKey(key.data(), keyLength, 16);
            EXPECT_EQ(encryptWith(aes, block), testutil::opensslAesBlock(key, block, true)) << keyLength;
            EXPECT_EQ(decryptWith(aes, block), testutil::opensslAesBlock(key, block, false)) << keyLength;
        }
    }
}

TEST(CRijndael, EncryptsInPlace) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    CRijndael aes;
    aes.setKey(key.data(), 16, 16);
    Bytes block = fromHex("00112233445566778899aabbccddeeff");
    aes.encryptBlock(block.data(), block.data());
    EXPECT_EQ(toHex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
    aes.decryptBlock(block.data(), block.data());
    EXPECT_EQ(toHex(block), "00112233445566778899aabbccddeeff");
}

// Ignored keys: a bad size leaves a new object unkeyed (its block operations
// write nothing); a null key or bad size after a valid key keeps that key.
TEST(CRijndael, IgnoresInvalidKeys) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes untouched(16, 0xAA);

    CRijndael fresh;
    fresh.setKey(key.data(), 20, 16);
    fresh.setKey(key.data(), 16, 20);
    fresh.setKey(nullptr, 16, 16);
    EXPECT_FALSE(fresh.keyed());
    Bytes out = untouched;
    fresh.encryptBlock(plain.data(), out.data());
    EXPECT_EQ(out, untouched);
    fresh.decryptBlock(plain.data(), out.data());
    EXPECT_EQ(out, untouched);

    CRijndael keyedOnce;
    keyedOnce.setKey(key.data(), 16, 16);
    const Bytes other = testutil::patternBytes(32, 3);
    keyedOnce.setKey(nullptr, 16, 16);
    keyedOnce.setKey(other.data(), 20, 16);
    keyedOnce.setKey(other.data(), 32, 12);
    EXPECT_EQ(toHex(encryptWith(keyedOnce, plain)), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// A plain byte-oriented Rijndael written from the algorithm's definition
// (state as rows and columns, GF(2^8) arithmetic by shifting), for block
// sizes that OpenSSL does not offer.
class RijndaelModel {
public:
    RijndaelModel(const Bytes& key, int blockSize)
        : nk_(static_cast<int>(key.size()) / 4), nb_(blockSize / 4), nr_(std::max(nk_, nb_) + 6) {
        w_.resize(static_cast<std::size_t>(nb_ * (nr_ + 1)));
        for (int i = 0; i < nk_; ++i)
            for (int b = 0; b < 4; ++b) w_[i][b] = key[4 * i + b];
        std::uint8_t rcon = 1;
        for (int i = nk_; i < nb_ * (nr_ + 1); ++i) {
            auto t = w_[i - 1];
            if (i % nk_ == 0) {
                t = {sbox(t[1]), sbox(t[2]), sbox(t[3]), sbox(t[0])};
                t[0] ^= rcon;
                rcon = mul(rcon, 2);
            } else if (nk_ > 6 && i % nk_ == 4) {
                for (auto& b : t) b = sbox(b);
            }
            for (int b = 0; b < 4; ++b) w_[i][b] = w_[i - nk_][b] ^ t[b];
        }
    }

    Bytes encrypt(const Bytes& in) const {
        std::array<std::array<std::uint8_t, 8>, 4> s{};
        for (int c = 0; c < nb_; ++c)
            for (int r = 0; r < 4; ++r) s[r][c] = in[4 * c + r];
        addRoundKey(s, 0);
        const int shift[4] = {0, 1, nb_ == 8 ? 3 : 2, nb_ == 8 ? 4 : 3};
        for (int round = 1; round <= nr_; ++round) {
            for (auto& row : s)
                for (int c = 0; c < nb_; ++c) row[c] = sbox(row[c]);
            for (int r = 1; r < 4; ++r) {
                auto row = s[r];
                for (int c = 0; c < nb_; ++c) s[r][c] = row[(c + shift[r]) % nb_];
            }
            if (round != nr_) {
                for (int c = 0; c < nb_; ++c) {
                    const std::uint8_t a0 = s[0][c], a1 = s[1][c], a2 = s[2][c], a3 = s[3][c];
                    s[0][c] = mul(a0, 2) ^ mul(a1, 3) ^ a2 ^ a3;
                    s[1][c] = a0 ^ mul(a1, 2) ^ mul(a2, 3) ^ a3;
                    s[2][c] = a0 ^ a1 ^ mul(a2, 2) ^ mul(a3, 3);
                    s[3][c] = mul(a0, 3) ^ a1 ^ a2 ^ mul(a3, 2);
                }
            }
            addRoundKey(s, round);
        }
        Bytes out(static_cast<std::size_t>(4 * nb_));
        for (int c = 0; c < nb_; ++c)
            for (int r = 0; r < 4; ++r) out[4 * c + r] = s[r][c];
        return out;
    }

private:
    static std::uint8_t mul(std::uint8_t a, std::uint8_t b) {
        std::uint8_t p = 0;
        for (int i = 0; i < 8; ++i) {
            if (b & 1) p ^= a;
            const bool hi = a & 0x80;
            a = std::uint8_t(a << 1);
            if (hi) a ^= 0x1B;
            b >>= 1;
        }
        return p;
    }
    static std::uint8_t sbox(std::uint8_t x) {
        std::uint8_t inv = 0;
        for (int y = 1; y < 256 && x != 0; ++y)
            if (mul(x, std::uint8_t(y)) == 1) inv = std::uint8_t(y);
        std::uint8_t out = 0x63;
        for (int bit = 0; bit < 8; ++bit) {
            const int v = ((inv >> bit) ^ (inv >> ((bit + 4) % 8)) ^ (inv >> ((bit + 5) % 8)) ^
                           (inv >> ((bit + 6) % 8)) ^ (inv >> ((bit + 7) % 8))) &
                          1;
            out ^= std::uint8_t(v << bit);
        }
        return out;
    }
    void addRoundKey(std::array<std::array<std::uint8_t, 8>, 4>& s, int round) const {
        for (int c = 0; c < nb_; ++c)
            for (int r = 0; r < 4; ++r) s[r][c] ^= w_[round * nb_ + c][r];
    }

    int nk_, nb_, nr_;
    std::vector<std::array<std::uint8_t, 4>> w_;
};

TEST(CRijndael, ModelAgreesWithFips197) {
    const RijndaelModel model(fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                              16);
    EXPECT_EQ(toHex(model.encrypt(fromHex("00112233445566778899aabbccddeeff"))),
              "8ea2b7ca516745bfeafc49904b496089");
}

// Every key size with the 24- and 32-byte blocks: agreement with the model
// and decryption undoing encryption.
TEST(CRijndael, LargeBlocksMatchModelAndRoundTrip) {
    for (int blockSize : {24, 32}) {
        for (int keyLength : {16, 24, 32}) {
            for (std::uint32_t seed = 1; seed <= 3; ++seed) {
                const Bytes key = testutil::patternBytes(keyLength, seed * 31 + blockSize);
                const Bytes plain = testutil::patternBytes(blockSize, seed * 17 + keyLength);
                CRijndael c;
                c.setKey(key.data(), keyLength, blockSize);
                ASSERT_TRUE(c.keyed());
                const Bytes cipher = encryptWith(c, plain);
                EXPECT_EQ(cipher, RijndaelModel(key, blockSize).encrypt(plain))
                    << "block " << blockSize << " key " << keyLength;
                EXPECT_EQ(decryptWith(c, cipher), plain) << "block " << blockSize << " key " << keyLength;
            }
        }
    }
}

}  // namespace
}  // namespace corvan::crypto
