// The Rijndael core and the "aes" module: FIPS-197 examples, every key length
// against a plain byte-wise model of the cipher, and random keys and blocks
// against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "crypto/aes_core.h"
#include "crypto/tests/module_test_util.h"

namespace corvan::crypto {
namespace {

using testing::Bytes;
using testing::fromHex;
using testing::kAes;
using testing::ModuleCipher;
using testing::opensslEcb;
using testing::TestRandom;
using testing::toHex;

// --- A slow, byte-wise Rijndael written from the definition ----------------------
//
// It shares nothing with the module: the S-box is computed (inverse in
// GF(2^8), then the affine map), and the rounds are SubBytes, ShiftRows,
// MixColumns and AddRoundKey on a 4x4 byte state. Encryption only.
class RijndaelModel {
public:
    RijndaelModel() {
        for (int x = 0; x < 256; ++x) {
            uint8_t inv = 0;
            for (int y = 1; y < 256 && x != 0; ++y) {
                if (mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
            }
            uint8_t s = 0x63;
            for (int bit = 0; bit < 8; ++bit) {
                const int v = ((inv >> bit) ^ (inv >> ((bit + 4) % 8)) ^ (inv >> ((bit + 5) % 8)) ^
                               (inv >> ((bit + 6) % 8)) ^ (inv >> ((bit + 7) % 8))) &
                              1;
                s ^= static_cast<uint8_t>(v << bit);
            }
            sbox_[x] = s;
        }
    }

    // `key` holds exactly 4 * nk bytes.
    Bytes encrypt(const Bytes& key, const Bytes& block) const {
        const int nk = static_cast<int>(key.size() / 4);
        const int nr = std::max(nk, 4) + 6;
        // Key expansion as bytes: word i is w[4i .. 4i+3].
        std::vector<uint8_t> w(key);
        w.resize(static_cast<size_t>(16 * (nr + 1)));
        uint8_t rcon = 1;
        for (int i = nk; i < 4 * (nr + 1); ++i) {
            uint8_t t[4];
            for (int j = 0; j < 4; ++j) t[j] = w[static_cast<size_t>(4 * (i - 1) + j)];
            if (i % nk == 0) {
                const uint8_t first = t[0];
                t[0] = static_cast<uint8_t>(sbox_[t[1]] ^ rcon);
                t[1] = sbox_[t[2]];
                t[2] = sbox_[t[3]];
                t[3] = sbox_[first];
                rcon = mul(rcon, 2);
            } else if (nk > 6 && i % nk == 4) {
                for (auto& b : t) b = sbox_[b];
            }
            for (int j = 0; j < 4; ++j) {
                w[static_cast<size_t>(4 * i + j)] = w[static_cast<size_t>(4 * (i - nk) + j)] ^ t[j];
            }
        }
        // state[r][c] = block[r + 4c]
        uint8_t s[4][4];
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) s[r][c] = block[static_cast<size_t>(r + 4 * c)];
        }
        addRoundKey(s, w, 0);
        for (int round = 1; round <= nr; ++round) {
            for (auto& row : s) {
                for (auto& b : row) b = sbox_[b];
            }
            for (int r = 1; r < 4; ++r) {
                uint8_t row[4];
                for (int c = 0; c < 4; ++c) row[c] = s[r][(c + r) % 4];
                for (int c = 0; c < 4; ++c) s[r][c] = row[c];
            }
            if (round != nr) {
                for (int c = 0; c < 4; ++c) {
                    const uint8_t a0 = s[0][c], a1 = s[1][c], a2 = s[2][c], a3 = s[3][c];
                    s[0][c] = mul(a0, 2) ^ mul(a1, 3) ^ a2 ^ a3;
                    s[1][c] = a0 ^ mul(a1, 2) ^ mul(a2, 3) ^ a3;
                    s[2][c] = a0 ^ a1 ^ mul(a2, 2) ^ mul(a3, 3);
                    s[3][c] = mul(a0, 3) ^ a1 ^ a2 ^ mul(a3, 2);
                }
            }
            addRoundKey(s, w, round);
        }
        Bytes out(16);
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) out[static_cast<size_t>(r + 4 * c)] = s[r][c];
        }
        return out;
    }

private:
    static uint8_t mul(uint8_t a, uint8_t b) {
        uint8_t p = 0;
        for (int i = 0; i < 8; ++i) {
            if (b & 1) p ^= a;
            const bool high = a & 0x80;
            a = static_cast<uint8_t>(a << 1);
            if (high) a ^= 0x1b;
            b >>= 1;
        }
        return p;
    }
    static void addRoundKey(uint8_t s[4][4], const std::vector<uint8_t>& w, int round) {
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) s[r][c] ^= w[static_cast<size_t>(16 * round + 4 * c + r)];
        }
    }

    std::array<uint8_t, 256> sbox_{};
};

const RijndaelModel& model() {
    static const RijndaelModel instance;
    return instance;
}

// --- Known answers ----------------------------------------------------------------

struct AesVector {
    const char* name;
    const char* key;
    const char* cipher;
};

// FIPS-197 Appendix C.1, C.2 and C.3, plaintext 00112233445566778899aabbccddeeff.
constexpr AesVector kFips197[] = {
    {"C.1", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(AesModule, Fips197Examples) {
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    for (const auto& v : kFips197) {
        SCOPED_TRACE(v.name);
        const Bytes cipher = fromHex(v.cipher);
        ModuleCipher aes(kAes);
        aes.setKey(fromHex(v.key));
        EXPECT_EQ(aes.encrypt(plain), cipher);
        EXPECT_EQ(aes.decrypt(cipher), plain);
        EXPECT_EQ(aes.encryptInPlace(plain), cipher);
        EXPECT_EQ(aes.decryptInPlace(cipher), plain);
    }
}

TEST(AesCore, Fips197ExamplesAndRoundCounts) {
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const int rounds[] = {10, 12, 14};
    for (size_t i = 0; i < std::size(kFips197); ++i) {
        SCOPED_TRACE(kFips197[i].name);
        const Bytes key = fromHex(kFips197[i].key);
        AesKeySchedule schedule;
        aes_set_key(schedule, key.data(), static_cast<int32_t>(key.size()));
        EXPECT_EQ(schedule.rounds, rounds[i]);
        Bytes out(16);
        aes_encrypt_block(schedule, plain.data(), out.data());
        EXPECT_EQ(toHex(out), kFips197[i].cipher);
        aes_decrypt_block(schedule, out.data(), out.data());
        EXPECT_EQ(out, plain);
    }
}

// --- Key lengths ------------------------------------------------------------------

// For each given length: the rounds, and how many key bytes take part (the
// key they are equivalent to is those bytes, zero-extended to at least 4).
TEST(AesModule, EveryKeyLengthAgainstTheModel) {
    struct Case {
        size_t length;
        int rounds;
        size_t used;
    };
    const Case cases[] = {
        {0, 10, 4},   {1, 10, 4},   {3, 10, 4},   {4, 10, 4},   {7, 10, 4},   {8, 10, 8},   {12, 10, 12},
        {16, 10, 16}, {18, 10, 16}, {19, 10, 16}, {20, 11, 20}, {23, 11, 20}, {24, 12, 24}, {28, 13, 28},
        {31, 13, 28}, {32, 14, 32}, {35, 14, 32}, {36, 14, 32}, {40, 14, 32}, {64, 14, 32},
    };
    TestRandom random(7);
    const Bytes material = random.bytes(64);
    const Bytes plain = random.bytes(16 * 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes key(material.begin(), material.begin() + static_cast<long>(c.length));
        Bytes used(material.begin(), material.begin() + static_cast<long>(std::min(c.length, c.used)));
        used.resize(c.used, 0);

        ModuleCipher aes(kAes);
        aes.setKey(key);
        EXPECT_EQ(static_cast<AesKeySchedule*>(aes.context().state)->rounds, c.rounds);
        const Bytes cipher = aes.encrypt(plain);
        for (size_t off = 0; off < plain.size(); off += 16) {
            const Bytes block(plain.begin() + static_cast<long>(off),
                              plain.begin() + static_cast<long>(off + 16));
            const Bytes got(cipher.begin() + static_cast<long>(off),
                            cipher.begin() + static_cast<long>(off + 16));
            EXPECT_EQ(toHex(got), toHex(model().encrypt(used, block)));
        }
        EXPECT_EQ(aes.decrypt(cipher), plain);
    }
}

TEST(AesModule, LongerKeysUseOnlyTheirLeadingBytes) {
    // 18 bytes are AES-128 over the first 16; 40 bytes are AES-256 over the
    // first 32 (a key of 36 bytes or more is capped at eight words).
    TestRandom random(8);
    const Bytes material = random.bytes(40);
    const Bytes plain = random.bytes(32);
    const std::pair<size_t, size_t> cases[] = {{18, 16}, {40, 32}};
    for (const auto& [length, used] : cases) {
        SCOPED_TRACE(length);
        ModuleCipher longer(kAes), exact(kAes);
        longer.setKey(Bytes(material.begin(), material.begin() + static_cast<long>(length)));
        exact.setKey(Bytes(material.begin(), material.begin() + static_cast<long>(used)));
        EXPECT_EQ(longer.encrypt(plain), exact.encrypt(plain));
    }
}

TEST(AesModule, TwentyByteKeyDiffersFromItsTruncations) {
    TestRandom random(9);
    const Bytes key = random.bytes(20);
    const Bytes plain = random.bytes(16);
    ModuleCipher nk5(kAes), nk4(kAes);
    nk5.setKey(key);
    nk4.setKey(Bytes(key.begin(), key.begin() + 16));
    EXPECT_NE(nk5.encrypt(plain), nk4.encrypt(plain));
    EXPECT_EQ(nk5.decrypt(nk5.encrypt(plain)), plain);
}

TEST(AesModule, NewKeyReplacesTheOldSchedule) {
    // A shorter key after a longer one must not keep rounds or words of it.
    TestRandom random(10);
    const Bytes plain = random.bytes(32);
    const Bytes longKey = random.bytes(32);
    const Bytes shortKey = random.bytes(16);
    ModuleCipher reused(kAes), fresh(kAes);
    reused.setKey(longKey);
    reused.setKey(shortKey);
    fresh.setKey(shortKey);
    EXPECT_EQ(reused.encrypt(plain), fresh.encrypt(plain));
    EXPECT_EQ(reused.decrypt(plain), fresh.decrypt(plain));
}

TEST(AesModule, BeforeAnyKeyAndNullKeyAreTheZeroKey) {
    const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
    const Bytes expected = opensslEcb(EVP_aes_128_ecb(), Bytes(16, 0), plain, true);
    ModuleCipher unset(kAes);
    EXPECT_EQ(unset.encrypt(plain), expected);
    EXPECT_EQ(unset.decrypt(expected), plain);

    ModuleCipher nullKey(kAes);
    EXPECT_EQ(aes_module_set_key(&nullKey.context(), nullptr, 0), CRLIB_OK);
    EXPECT_EQ(toHex(nullKey.encrypt(plain)), toHex(model().encrypt(Bytes(4, 0), plain)));
}

// --- OpenSSL ------------------------------------------------------------------------

TEST(AesModule, RandomKeysAndBlocksMatchOpenSsl) {
    struct Variant {
        size_t keyLength;
        const EVP_CIPHER* (*cipher)();
    };
    const Variant variants[] = {{16, EVP_aes_128_ecb}, {24, EVP_aes_192_ecb}, {32, EVP_aes_256_ecb}};
    TestRandom random(6);
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.keyLength);
        for (int trial = 0; trial < 32; ++trial) {
            const Bytes key = random.bytes(variant.keyLength);
            const Bytes plain = random.bytes(16 * 4);
            ModuleCipher aes(kAes);
            aes.setKey(key);
            const Bytes cipher = aes.encrypt(plain);
            ASSERT_EQ(toHex(cipher), toHex(opensslEcb(variant.cipher(), key, plain, true))) << toHex(key);
            ASSERT_EQ(toHex(aes.decrypt(cipher)), toHex(plain));
            // Our decryption of OpenSSL's ciphertext of random blocks, too.
            const Bytes other = random.bytes(16 * 4);
            ASSERT_EQ(toHex(aes.decrypt(opensslEcb(variant.cipher(), key, other, true))), toHex(other));
        }
    }
}

}  // namespace
}  // namespace corvan::crypto
