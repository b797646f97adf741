#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "crypto/tests/bytes_util.h"
#include "crypto/tovi_triple_cipher.h"
#include "crypto/triple_aes.h"

namespace corvan::crypto {
namespace {

using testutil::Bytes;
using testutil::toHex;

constexpr int kEcb = 0;
constexpr int kCbc = 1;

Bytes slice(const Bytes& b, std::size_t off, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

Bytes xorBlocks(const Bytes& a, const Bytes& b) {
    Bytes r(16);
    for (int i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
    return r;
}

// Reference: OpenSSL AES-128 applied as E1(D2(E1(x))) per block, with the
// modes written out plainly.
struct TripleModel {
    Bytes k1, k2;
    Bytes block(const Bytes& x, bool enc) const {
        if (enc) {
            return testutil::opensslAesBlock(
                k1, testutil::opensslAesBlock(k2, testutil::opensslAesBlock(k1, x, true), false), true);
        }
        return testutil::opensslAesBlock(
            k1, testutil::opensslAesBlock(k2, testutil::opensslAesBlock(k1, x, false), true), false);
    }
    Bytes run(const Bytes& in, int mode, Bytes& chain, bool enc) const {
        Bytes out;
        for (std::size_t off = 0; off < in.size(); off += 16) {
            const Bytes x = slice(in, off, 16);
            Bytes y;
            if (mode == kEcb) {
                y = block(x, enc);
            } else if (enc) {
                chain = block(xorBlocks(chain, x), true);
                y = chain;
            } else {
                y = xorBlocks(block(x, false), chain);
                chain = x;
            }
            out.insert(out.end(), y.begin(), y.end());
        }
        return out;
    }
};

class TripleAesTest : public ::testing::Test {
protected:
    const Bytes key = testutil::patternBytes(32, 100);
    const Bytes iv = testutil::patternBytes(16, 101);
    const TripleModel model{slice(key, 0, 16), slice(key, 16, 16)};
};

TEST_F(TripleAesTest, MatchesOpenSslModelInBothModes) {
    for (int mode : {kEcb, kCbc}) {
        for (std::size_t n : {16u, 32u, 64u, 80u}) {
            const Bytes plain = testutil::patternBytes(n, static_cast<std::uint32_t>(n + mode));
            TripleAes t;
            t.setKey(key.data(), iv.data());
            Bytes cipher(n);
            t.encrypt(plain.data(), cipher.data(), static_cast<std::uint32_t>(n), mode);
            Bytes chain = iv;
            EXPECT_EQ(toHex(cipher), toHex(model.run(plain, mode, chain, true))) << mode << "/" << n;

            Bytes back(n);
            t.setIV(iv.data());
            t.decrypt(cipher.data(), back.data(), static_cast<std::uint32_t>(n), mode);
            EXPECT_EQ(back, plain) << mode << "/" << n;
        }
    }
}

// The chain carries from one call to the next until setIV; successive
// calls continue one CBC stream in both directions.
TEST_F(TripleAesTest, CbcChainCarriesBetweenCalls) {
    const Bytes plain = testutil::patternBytes(64, 7);
    TripleAes2 t;  // the twin class behaves the same
    t.setKey(key.data(), iv.data());
    Bytes cipher(64);
    t.encrypt(plain.data(), cipher.data(), 16, kCbc);
    t.encrypt(plain.data() + 16, cipher.data() + 16, 48, kCbc);
    Bytes chain = iv;
    EXPECT_EQ(cipher, model.run(plain, kCbc, chain, true));

    Bytes back(64);
    t.setIV(iv.data());
    t.decrypt(cipher.data(), back.data(), 32, kCbc);
    t.decrypt(cipher.data() + 32, back.data() + 32, 32, kCbc);
    EXPECT_EQ(back, plain);

    // ECB leaves the chain alone.
    t.setIV(iv.data());
    Bytes ecb(16);
    t.encrypt(plain.data(), ecb.data(), 16, kEcb);
    Bytes first(16);
    t.encrypt(plain.data(), first.data(), 16, kCbc);
    EXPECT_EQ(first, slice(cipher, 0, 16));
}

TEST_F(TripleAesTest, RunsInPlace) {
    const Bytes plain = testutil::patternBytes(48, 8);
    for (int mode : {kEcb, kCbc}) {
        TripleAes t;
        t.setKey(key.data(), iv.data());
        Bytes buf = plain;
        t.encrypt(buf.data(), buf.data(), 48, mode);
        Bytes chain = iv;
        EXPECT_EQ(buf, model.run(plain, mode, chain, true)) << mode;
        t.setIV(iv.data());
        t.decrypt(buf.data(), buf.data(), 48, mode);
        EXPECT_EQ(buf, plain) << mode;
    }
}

TEST_F(TripleAesTest, EqualHalvesArePlainAes128) {
    Bytes k = slice(key, 0, 16);
    Bytes doubled = k;
    doubled.insert(doubled.end(), k.begin(), k.end());
    TripleAes t;
    t.setKey(doubled.data(), iv.data());
    const Bytes plain = testutil::patternBytes(32, 9);
    Bytes cipher(32);
    t.encrypt(plain.data(), cipher.data(), 32, kEcb);
    EXPECT_EQ(slice(cipher, 0, 16), testutil::opensslAesBlock(k, slice(plain, 0, 16), true));
    EXPECT_EQ(slice(cipher, 16, 16), testutil::opensslAesBlock(k, slice(plain, 16, 16), true));
}

TEST_F(TripleAesTest, ZeroLengthAndUnknownModeDoNothing) {
    TripleAes t;
    t.setKey(key.data(), iv.data());
    const Bytes plain = testutil::patternBytes(32, 10);
    Bytes out(32, 0xAB);
    t.encrypt(plain.data(), out.data(), 0, kCbc);
    t.encrypt(plain.data(), out.data(), 32, 2);
    t.decrypt(plain.data(), out.data(), 32, 2);
    EXPECT_EQ(out, Bytes(32, 0xAB));
    // The chain is still the IV.
    t.encrypt(plain.data(), out.data(), 32, kCbc);
    Bytes chain = iv;
    EXPECT_EQ(out, model.run(plain, kCbc, chain, true));
}

// Failures are reported and never leave the caller's plaintext in a buffer
// it takes for ciphertext; the chain stays as before the call.
TEST_F(TripleAesTest, FailuresReportAndWipeOutput) {
    const Bytes plain = testutil::patternBytes(32, 11);
    struct Case {
        const char* name;
        bool keyed;
        std::uint32_t length;
        bool encrypt;
        const char* text;
    };
    const Case cases[] = {
        {"unkeyed encrypt", false, 32, true, "Key is not set."},
        {"unkeyed decrypt", false, 32, false, "Key is not set."},
        {"bad size encrypt", true, 20, true, "Invalid Plain Size."},
        {"bad size decrypt", true, 17, false, "Invalid Cipher Size."},
    };
    for (const Case& c : cases) {
        TripleAes t;
        if (c.keyed) t.setKey(key.data(), iv.data());
        Bytes buf = plain;  // in place: the input is the output buffer
        try {
            if (c.encrypt) {
                t.encrypt(buf.data(), buf.data(), c.length, kCbc);
            } else {
                t.decrypt(buf.data(), buf.data(), c.length, kCbc);
            }
            ADD_FAILURE() << c.name << ": no failure reported";
        } catch (const char* text) {
            EXPECT_STREQ(text, c.text) << c.name;
        }
        EXPECT_EQ(slice(buf, 0, c.length), Bytes(c.length, 0)) << c.name;
        EXPECT_EQ(slice(buf, c.length, 32 - c.length), slice(plain, c.length, 32 - c.length)) << c.name;
        if (c.keyed) {
            Bytes out(32);
            t.encrypt(plain.data(), out.data(), 32, kCbc);
            Bytes chain = iv;
            EXPECT_EQ(out, model.run(plain, kCbc, chain, true)) << c.name << ": chain moved";
        }
    }
}

// ---- Token-backed triple cipher, with a test double of the token that
// computes AES-128 with one key per slot.

class FakeToken : public TokenCipherPort {
public:
    std::map<std::uint8_t, Bytes> keys;
    int failOnCall = 0;  // 1-based index of the step call that fails; 0 = none
    int failCode = 1167;
    int calls = 0;
    std::vector<std::uint8_t> slots;
    std::vector<std::uint16_t> lengths;
    std::vector<int> errorTextCodes;

    int EncryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                     std::uint16_t len) override {
        return step(slot, in, out, len, true);
    }
    int DecryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                     std::uint16_t len) override {
        return step(slot, in, out, len, false);
    }
    void GetErrorText(int code, char* text) override {
        errorTextCodes.push_back(code);
        std::memset(text, 'x', kTokenErrorTextCapacity - 1);  // uses all the room it is promised
        text[kTokenErrorTextCapacity - 1] = '\0';
    }

private:
    int step(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out, std::uint16_t len, bool enc) {
        ++calls;
        slots.push_back(slot);
        lengths.push_back(len);
        if (calls == failOnCall) {
            std::memset(out, 0x5A, 16);  // a failing token may still write garbage
            return failCode;
        }
        const Bytes r = testutil::opensslAesBlock(keys.at(slot), Bytes(in, in + 16), enc);
        std::memcpy(out, r.data(), 16);
        return 0;
    }
};

class ToviTripleCipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        token.keys[3] = slice(key, 0, 16);
        token.keys[7] = slice(key, 16, 16);
    }
    const Bytes key = testutil::patternBytes(32, 200);
    const Bytes iv = testutil::patternBytes(16, 201);
    const TripleModel model{slice(key, 0, 16), slice(key, 16, 16)};
    FakeToken token;
};

TEST_F(ToviTripleCipherTest, MatchesHostTripleAesWithTheSameKeys) {
    const Bytes plain = testutil::patternBytes(64, 12);
    for (int mode : {kEcb, kCbc}) {
        ToviTripleCipher c;
        c.init(&token, 0x103, 0x207);  // only the low 8 bits reach the token
        c.setIV(iv.data());
        Bytes cipher(64);
        c.encrypt(plain.data(), cipher.data(), 32, mode);
        c.encrypt(plain.data() + 32, cipher.data() + 32, 32, mode);
        Bytes chain = iv;
        EXPECT_EQ(toHex(cipher), toHex(model.run(plain, mode, chain, true))) << mode;

        Bytes back(64);
        c.setIV(iv.data());
        c.decrypt(cipher.data(), back.data(), 64, mode);
        EXPECT_EQ(back, plain) << mode;
    }
    for (std::uint8_t s : token.slots) EXPECT_TRUE(s == 3 || s == 7);
    for (std::uint16_t len : token.lengths) EXPECT_EQ(len, 0);
    EXPECT_EQ(token.calls, 2 * 3 * 4 * 2);
}

TEST_F(ToviTripleCipherTest, UsesSlotAForOuterStepsAndSlotBForTheMiddle) {
    ToviTripleCipher c;
    c.init(&token, 3, 7);
    const Bytes plain = testutil::patternBytes(16, 13);
    Bytes out(16);
    c.encrypt(plain.data(), out.data(), 16, kEcb);
    c.decrypt(out.data(), out.data(), 16, kEcb);
    EXPECT_EQ(token.slots, (std::vector<std::uint8_t>{3, 7, 3, 3, 7, 3}));
    EXPECT_EQ(out, plain);
}

// A token step failing in the second of four blocks, at each of its three
// steps: all three calls of the failing block are still made, the call is
// reported, the output is wiped (no plaintext left, in place or not) and the
// chain is the one before the call.
TEST_F(ToviTripleCipherTest, TokenFailureOnSecondBlockIsReportedAndWipes) {
    const Bytes plain = testutil::patternBytes(64, 14);
    for (bool encrypt : {true, false}) {
        for (int failingStep = 1; failingStep <= 3; ++failingStep) {
            for (bool inPlace : {false, true}) {
                FakeToken t = token;
                t.failOnCall = 3 + failingStep;
                ToviTripleCipher c;
                c.init(&t, 3, 7);
                c.setIV(iv.data());
                Bytes in = plain;
                Bytes separate(64, 0xCC);
                std::uint8_t* out = inPlace ? in.data() : separate.data();
                const char* expected =
                    encrypt ? "Module's Encrypt Block Error." : "Module's Decrypt Block Error";
                try {
                    if (encrypt) {
                        c.encrypt(in.data(), out, 64, kCbc);
                    } else {
                        c.decrypt(in.data(), out, 64, kCbc);
                    }
                    ADD_FAILURE() << "no failure reported";
                } catch (const char* text) {
                    EXPECT_STREQ(text, expected);
                }
                const std::string where = std::string(encrypt ? "encrypt" : "decrypt") + " step " +
                                          std::to_string(failingStep) + (inPlace ? " in place" : "");
                EXPECT_EQ(Bytes(out, out + 64), Bytes(64, 0)) << where;
                EXPECT_EQ(t.calls, 6) << where;
                if (encrypt) {
                    // The token's text is asked for the first step's code.
                    EXPECT_EQ(t.errorTextCodes, std::vector<int>{failingStep == 1 ? t.failCode : 0}) << where;
                } else {
                    EXPECT_TRUE(t.errorTextCodes.empty()) << where;
                }

                // The chain was left as before the failed call.
                t.failOnCall = 0;
                Bytes again(64);
                c.encrypt(plain.data(), again.data(), 64, kCbc);
                Bytes chain = iv;
                EXPECT_EQ(again, model.run(plain, kCbc, chain, true)) << where;
            }
        }
    }
}

TEST_F(ToviTripleCipherTest, SizeAndMissingTokenFailures) {
    const Bytes plain = testutil::patternBytes(32, 15);
    struct Case {
        const char* name;
        bool withToken;
        std::uint32_t length;
        bool encrypt;
        const char* text;
    };
    const Case cases[] = {
        {"length 20 encrypt", true, 20, true, "Invalid Plain Size."},
        {"length 20 decrypt", true, 20, false, "Invalid Cipher Size."},
        {"no token encrypt", false, 16, true, "pTovi == NULL"},
        {"no token decrypt", false, 32, false, "pTovi == NULL"},
    };
    for (const Case& c : cases) {
        FakeToken t = token;
        ToviTripleCipher cipher;
        if (c.withToken) cipher.init(&t, 3, 7);
        cipher.setIV(iv.data());
        Bytes buf = plain;
        try {
            if (c.encrypt) {
                cipher.encrypt(buf.data(), buf.data(), c.length, kEcb);
            } else {
                cipher.decrypt(buf.data(), buf.data(), c.length, kEcb);
            }
            ADD_FAILURE() << c.name << ": no failure reported";
        } catch (const char* text) {
            EXPECT_STREQ(text, c.text) << c.name;
        }
        EXPECT_EQ(slice(buf, 0, c.length), Bytes(c.length, 0)) << c.name;
        EXPECT_EQ(slice(buf, c.length, 32 - c.length), slice(plain, c.length, 32 - c.length)) << c.name;
        EXPECT_EQ(t.calls, 0) << c.name;
    }
}

TEST_F(ToviTripleCipherTest, ZeroLengthAndUnknownModeDoNothing) {
    ToviTripleCipher unbound;  // not even a token: nothing to do is no failure
    Bytes out(16, 0xAB);
    const Bytes plain = testutil::patternBytes(16, 16);
    EXPECT_NO_THROW(unbound.encrypt(plain.data(), out.data(), 0, kEcb));

    ToviTripleCipher c;
    c.init(&token, 3, 7);
    c.setIV(iv.data());
    c.encrypt(plain.data(), out.data(), 16, 2);
    c.decrypt(plain.data(), out.data(), 16, 2);
    EXPECT_EQ(out, Bytes(16, 0xAB));
    EXPECT_EQ(token.calls, 0);
}

}  // namespace
}  // namespace corvan::crypto
