#include "crypto/sha1_le.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

#include "crypto/hmac_pbkdf2.h"
#include "crypto/tests/bytes_util.h"

namespace corvan::crypto {
namespace {

using testutil::Bytes;
using testutil::fromHex;
using testutil::fromText;
using testutil::toHex;

// ---- Independent model: standard SHA-1 (OpenSSL) over the message with the
// bytes of every 4-byte group reversed (a final partial group as well).

Bytes reverseGroups(const Bytes& m) {
    Bytes r(m.size());
    for (std::size_t g = 0; g < m.size(); g += 4) {
        const std::size_t n = std::min<std::size_t>(4, m.size() - g);
        for (std::size_t j = 0; j < n; ++j) r[g + j] = m[g + n - 1 - j];
    }
    return r;
}

Bytes modelHash(const Bytes& m) {
    return testutil::opensslDigest(EVP_sha1(), reverseGroups(m));
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes modelHmac(Bytes key, const Bytes& data) {
    if (key.size() > 64) key = modelHash(key);
    key.resize(64, 0);
    Bytes ipad(64), opad(64);
    for (int i = 0; i < 64; ++i) {
        ipad[i] = key[i] ^ 0x36;
        opad[i] = key[i] ^ 0x5C;
    }
    return modelHash(concat(opad, modelHash(concat(ipad, data))));
}

Bytes modelPbkdf2(const Bytes& password, const Bytes& salt, int iterations, std::size_t outLength) {
    Bytes out;
    for (std::uint32_t i = 1; out.size() < outLength; ++i) {
        Bytes u = modelHmac(password, concat(salt, {std::uint8_t(i >> 24), std::uint8_t(i >> 16),
                                                    std::uint8_t(i >> 8), std::uint8_t(i)}));
        Bytes t = u;
        for (int c = 1; c < iterations; ++c) {
            u = modelHmac(password, u);
            for (std::size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
        }
        out = concat(out, t);
    }
    out.resize(outLength);
    return out;
}

Bytes hashLe(const Bytes& m) {
    Sha1LeState st;
    sha1_start(&st);
    sha1_add(m.data(), static_cast<std::int32_t>(m.size()), &st);
    Bytes out(20);
    sha1_finish(out.data(), &st);
    return out;
}

Bytes hmacLe(const Bytes& key, const Bytes& data, std::int32_t outLength = 20) {
    Bytes out(20);
    hmac_sha1(key.data(), static_cast<std::int32_t>(key.size()), data.data(),
              static_cast<std::int32_t>(data.size()), out.data(), outLength);
    return out;
}

Bytes pbkdf2Le(const Bytes& password, const Bytes& salt, int iterations, std::size_t outLength) {
    Bytes out(outLength);
    pbkdf2_hmac_sha1(password.data(), static_cast<std::int32_t>(password.size()), salt.data(),
                     static_cast<std::int32_t>(salt.size()), iterations, out.data(),
                     static_cast<std::int32_t>(outLength));
    return out;
}

// ---- The hash.

TEST(Sha1Le, KnownAnswers) {
    // Empty: the standard digest of the empty message.
    EXPECT_EQ(toHex(hashLe({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // "abcd" hashes like standard SHA-1 of "dcba" ...
    EXPECT_EQ(toHex(hashLe(fromText("abcd"))), "1c2ac638c61bcdbc434fc74649e281bcb1381da2");
    EXPECT_EQ(toHex(testutil::opensslDigest(EVP_sha1(), fromText("dcba"))),
              "1c2ac638c61bcdbc434fc74649e281bcb1381da2");
    // ... and is not standard SHA-1 of "abcd": the two never stand in for each other.
    EXPECT_NE(hashLe(fromText("abcd")), testutil::opensslDigest(EVP_sha1(), fromText("abcd")));
}

// All lengths over three blocks, which covers the pad word in every
// position, the extra block from 56 bytes on, and partial final groups.
TEST(Sha1Le, MatchesModelForEveryLength) {
    for (std::size_t n = 0; n <= 200; ++n) {
        const Bytes m = testutil::patternBytes(n, static_cast<std::uint32_t>(1000 + n));
        EXPECT_EQ(toHex(hashLe(m)), toHex(modelHash(m))) << n;
    }
}

TEST(Sha1Le, SplitAddsEqualOneCall) {
    const Bytes m = testutil::patternBytes(260, 5);
    const Bytes whole = hashLe(m);
    for (const std::vector<int>& parts :
         std::vector<std::vector<int>>{{1, 259}, {63, 1, 196}, {64, 64, 132}, {3, 5, 7, 11, 234}, {0, 260}}) {
        Sha1LeState st;
        sha1_start(&st);
        int off = 0;
        for (int p : parts) {
            sha1_add(m.data() + off, p, &st);
            off += p;
        }
        Bytes out(20);
        sha1_finish(out.data(), &st);
        EXPECT_EQ(out, whole);
    }
}

// ---- HMAC and PBKDF2 over the variant.

TEST(HmacSha1Le, MatchesModelForKeyAndDataLengths) {
    for (std::size_t keyLength : {0u, 1u, 16u, 20u, 63u, 64u, 65u, 68u, 130u}) {
        for (std::size_t dataLength : {0u, 4u, 20u, 55u, 56u, 64u, 68u, 200u}) {
            const Bytes key = testutil::patternBytes(keyLength, 7 + keyLength);
            const Bytes data = testutil::patternBytes(dataLength, 9 + dataLength);
            EXPECT_EQ(toHex(hmacLe(key, data)), toHex(modelHmac(key, data)))
                << "key " << keyLength << " data " << dataLength;
        }
    }
    // Computed with Python's hashlib over the group-reversed messages.
    EXPECT_EQ(toHex(hmacLe(fromText("key"), fromText("The quick brown fox jumps over the lazy dog"))),
              "95204e1c0eeee5472662c8c8e758ac5a12c3fbdb");
}

TEST(HmacSha1Le, KeyLongerThanABlockIsReplacedByItsHash) {
    const Bytes data = fromText("data");
    const Bytes key68 = testutil::patternBytes(68, 1);
    EXPECT_EQ(hmacLe(key68, data), hmacLe(hashLe(key68), data));
    const Bytes key64 = testutil::patternBytes(64, 2);
    EXPECT_NE(hmacLe(key64, data), hmacLe(hashLe(key64), data));
}

TEST(HmacSha1Le, WritesAtMostTwentyBytes) {
    const Bytes key = fromText("k"), data = fromText("abcd");
    const Bytes mac = hmacLe(key, data);
    const struct {
        std::int32_t outLength;
        std::size_t written;
    } cases[] = {{32, 20}, {20, 20}, {7, 7}, {1, 1}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) {
        Bytes out(40, 0xEE);
        hmac_sha1(key.data(), 1, data.data(), 4, out.data(), c.outLength);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i], i < c.written ? mac[i] : 0xEE) << "outLength " << c.outLength << " byte " << i;
        }
    }
}

// The User Security File key: the 16-byte zero-padded PIN field, a 64-byte
// salt, 1000 iterations, 32 bytes (block 1 and 12 bytes of block 2).
TEST(Pbkdf2Sha1Le, UserSecurityFileParameters) {
    Bytes pin = fromText("1234");
    pin.resize(16, 0);
    Bytes salt(64);
    for (int i = 0; i < 64; ++i) salt[i] = std::uint8_t(i);
    const Bytes key = pbkdf2Le(pin, salt, 1000, 32);
    // Computed independently with Python's hashlib.
    EXPECT_EQ(toHex(key), "2f09bdc6f7a1c3a7ac2259440c77ae0ab1455cb9e7a33a36aa1dfa6a6c0e571e");
    EXPECT_EQ(key, modelPbkdf2(pin, salt, 1000, 32));

    const Bytes pin2 = testutil::patternBytes(16, 77);
    const Bytes salt2 = testutil::patternBytes(64, 78);
    EXPECT_EQ(pbkdf2Le(pin2, salt2, 1000, 32), modelPbkdf2(pin2, salt2, 1000, 32));
}

TEST(Pbkdf2Sha1Le, OutputLengthsAndIterationEdges) {
    const Bytes pw = testutil::patternBytes(16, 3);
    const Bytes salt = testutil::patternBytes(64, 4);
    const Bytes k20 = pbkdf2Le(pw, salt, 5, 20);
    const Bytes k21 = pbkdf2Le(pw, salt, 5, 21);
    const Bytes k32 = pbkdf2Le(pw, salt, 5, 32);
    Bytes block2(20);
    pbkdf2_block(pw.data(), 16, salt.data(), 64, 5, block2.data(), 2);
    EXPECT_EQ(Bytes(k21.begin(), k21.begin() + 20), k20);
    EXPECT_EQ(k21[20], block2[0]);
    EXPECT_EQ(Bytes(k32.begin(), k32.begin() + 20), k20);
    EXPECT_EQ(Bytes(k32.begin() + 20, k32.end()), Bytes(block2.begin(), block2.begin() + 12));
    EXPECT_EQ(k32, modelPbkdf2(pw, salt, 5, 32));

    // Fewer than one iteration acts as one: T = U1.
    const Bytes one = pbkdf2Le(pw, salt, 1, 20);
    EXPECT_EQ(pbkdf2Le(pw, salt, 0, 20), one);
    EXPECT_EQ(pbkdf2Le(pw, salt, -3, 20), one);
    Bytes counter1 = salt;
    counter1.insert(counter1.end(), {0, 0, 0, 1});
    EXPECT_EQ(one, hmacLe(pw, counter1));

    // A salt longer than the stored files use still works.
    const Bytes longSalt = testutil::patternBytes(300, 5);
    EXPECT_EQ(pbkdf2Le(pw, longSalt, 2, 32), modelPbkdf2(pw, longSalt, 2, 32));
}

// ---- The same HMAC and PBKDF2 code over standard SHA-1, against RFC 6070
// and OpenSSL. This checks the generic construction independently of the
// variant hash.

struct OpenSslSha1 {
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kDigestSize = 20;
    struct State {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    };
    static void start(State& s) { EVP_DigestInit_ex(s.ctx.get(), EVP_sha1(), nullptr); }
    static void add(State& s, const std::uint8_t* data, std::size_t n) {
        EVP_DigestUpdate(s.ctx.get(), data, n);
    }
    static void finish(State& s, std::uint8_t* out) {
        unsigned int len = 0;
        EVP_DigestFinal_ex(s.ctx.get(), out, &len);
        EVP_MD_CTX_reset(s.ctx.get());
    }
};

Bytes pbkdf2Standard(const Bytes& pw, const Bytes& salt, long iterations, std::size_t outLength) {
    Bytes out(outLength);
    pbkdf2_of<OpenSslSha1>(pw.data(), pw.size(), salt.data(), salt.size(), iterations, out.data(), outLength);
    return out;
}

TEST(Pbkdf2Generic, Rfc6070Vectors) {
    using namespace std::string_literals;
    const struct {
        std::string password, salt;
        long iterations;
        std::size_t length;
        const char* expected;
    } cases[] = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"s, "sa\0lt"s, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(pbkdf2Standard(fromText(c.password), fromText(c.salt), c.iterations, c.length)),
                  c.expected)
            << c.password << " " << c.iterations;
    }
}

TEST(Pbkdf2Generic, MatchesOpenSsl) {
    const struct {
        std::size_t pw, salt, out;
        int iterations;
    } cases[] = {{16, 64, 32, 1000}, {0, 0, 1, 1}, {65, 130, 61, 3}, {100, 8, 40, 2}};
    for (const auto& c : cases) {
        const Bytes pw = testutil::patternBytes(c.pw, 21), salt = testutil::patternBytes(c.salt, 22);
        Bytes expected(c.out);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(
                      reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()), salt.data(),
                      static_cast<int>(salt.size()), c.iterations, static_cast<int>(c.out), expected.data()),
                  1);
        EXPECT_EQ(toHex(pbkdf2Standard(pw, salt, c.iterations, c.out)), toHex(expected))
            << c.pw << "/" << c.salt;
    }
}

TEST(HmacGeneric, MatchesOpenSslForKeyLengths) {
    const Bytes data = testutil::patternBytes(100, 31);
    for (std::size_t keyLength : {0u, 20u, 63u, 64u, 65u, 68u, 200u}) {
        const Bytes key = testutil::patternBytes(keyLength, 32 + keyLength);
        Bytes mac(20), expected(20);
        unsigned int len = 0;
        hmac_two_parts<OpenSslSha1>(key.data(), key.size(), data.data(), 40, data.data() + 40, 60,
                                    mac.data());
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected.data(),
             &len);
        EXPECT_EQ(toHex(mac), toHex(expected)) << keyLength;
    }
}

}  // namespace
}  // namespace corvan::crypto
