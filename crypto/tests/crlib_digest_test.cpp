// Plain digests and HMAC through handles, against OpenSSL. Every case runs
// over the built-in digests and over OpenSSL-backed twins registered by the
// test, so a failure tells a transform fault from a module fault.
#include <cstring>

#include "crlib_test_util.h"

namespace corvan::crypto::test {
namespace {

struct DigestCase {
    const char* name;
    const char* evp;
    size_t size;
};

class Digests : public CrlibTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(Digests, PlainDigestInAnySplitMatchesOpenssl) {
    const auto& p = GetParam();
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
        Bytes msg = randomBytes(rng, n);
        for (size_t piece : {1u, 63u, 64u, 65u, 4096u}) {
            CryptoHandle* h = open(p.name);
            for (size_t off = 0; off < n; off += piece) {
                Output o = run(h, Bytes(msg.begin() + off, msg.begin() + std::min(n, off + piece)));
                ASSERT_EQ(o.result, CRLIB_OK);
                ASSERT_FALSE(o.written);
            }
            Output d = run(h, {});
            ASSERT_EQ(d.result, CRLIB_OK);
            ASSERT_EQ(d.data.size(), p.size);
            EXPECT_EQ(d.data, evpDigest(p.evp, msg)) << p.name << " n=" << n << " piece=" << piece;
            crlib_remove_handle(h);
        }
    }
}

TEST_P(Digests, DataCallSetsOutLengthToZero) {
    CryptoHandle* h = open(GetParam().name);
    Bytes msg = randomBytes(rng, 10);
    uint8_t* out = reinterpret_cast<uint8_t*>(0x1);  // must stay untouched
    int32_t len = 99;
    ASSERT_EQ(crlib_transform(h, msg.data(), 10, &out, &len), CRLIB_OK);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(out, reinterpret_cast<uint8_t*>(0x1));
}

TEST_P(Digests, HmacMatchesRfc2104ForKeysAroundTheBlockSize) {
    const auto& p = GetParam();
    CryptoHandle* h = open(p.name);
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_MAC), CRLIB_OK);
    for (size_t keyLen : {0u, 20u, 32u, 64u, 65u, 100u}) {
        Bytes key = randomBytes(rng, keyLen);
        ASSERT_EQ(setKey(h, key), CRLIB_OK);
        // Two messages in a row on the same handle.
        for (int msgNo = 0; msgNo < 2; ++msgNo) {
            Bytes msg = randomBytes(rng, 1 + rng() % 200);
            Output data = run(h, msg);
            ASSERT_EQ(data.result, CRLIB_OK);
            ASSERT_FALSE(data.written);
            Output mac = run(h, {});
            ASSERT_EQ(mac.result, CRLIB_OK);
            EXPECT_EQ(mac.data, evpHmac(p.evp, key, msg)) << p.name << " key " << keyLen;
        }
    }
}

TEST_P(Digests, HmacDataCallsDoNotJoin) {
    const auto& p = GetParam();
    CryptoHandle* h = open(p.name);
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_MAC), CRLIB_OK);
    Bytes key = randomBytes(rng, 20), a = randomBytes(rng, 10), b = randomBytes(rng, 10);
    ASSERT_EQ(setKey(h, key), CRLIB_OK);
    run(h, a);
    run(h, b);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_NE(run(h, {}).data, evpHmac(p.evp, key, joined));
}

TEST_P(Digests, HmacWithoutKeyIsNotPerformed) {
    CryptoHandle* h = open(GetParam().name);
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_MAC), CRLIB_OK);
    EXPECT_EQ(run(h, Bytes(8, 1)).result, CRLIB_NOT_PERFORMED);
}

TEST_P(Digests, PlainDigestThenHmacContinuesFromFinishedState) {
    // The closing call of a plain digest does not re-initialise the state,
    // so an HMAC that follows on the same handle differs from RFC 2104; a
    // second HMAC (after the HMAC's own re-initialisation) is standard.
    const auto& p = GetParam();
    CryptoHandle* h = open(p.name);
    run(h, Bytes(3, 'x'));
    run(h, {});
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_MAC), CRLIB_OK);
    Bytes key = randomBytes(rng, 16), msg = randomBytes(rng, 30);
    ASSERT_EQ(setKey(h, key), CRLIB_OK);
    run(h, msg);
    Bytes first = run(h, {}).data;
    run(h, msg);
    Bytes second = run(h, {}).data;
    EXPECT_EQ(second, evpHmac(p.evp, key, msg));
    if (std::strncmp(p.name, "ossl-", 5) != 0) {
        EXPECT_NE(first, second);
    }
}

// HMAC against a model built from OpenSSL's plain digest, over random runs
// of key changes, HMAC block lengths other than 64 and data calls that come
// twice before the closing call (the second one then continues from the
// state the first left). The built-in digests start fresh messages from
// cached pad states; the model and the OpenSSL-backed twins do every step.
TEST_P(Digests, HmacStepsMatchTheModelAcrossKeysAndBlockLengths) {
    const auto& p = GetParam();
    CryptoHandle* h = open(p.name);
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_MAC), CRLIB_OK);
    auto concat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    auto padOf = [](const Bytes& keyBlock, size_t bl, uint8_t x) {
        Bytes pad(keyBlock.begin(), keyBlock.begin() + long(bl));
        for (auto& b : pad) b ^= x;
        return pad;
    };
    Bytes keyBlock;
    size_t bl = 64;
    for (int step = 0; step < 300; ++step) {
        if (step % 10 == 0) {
            Bytes key = randomBytes(rng, rng() % 101);
            ASSERT_EQ(setKey(h, key), CRLIB_OK);
            keyBlock = key.size() <= 64 ? key : evpDigest(p.evp, key);
            keyBlock.resize(64, 0);
        }
        if (step % 7 == 0) {
            bl = 16 + rng() % 49;
            ASSERT_EQ(setInt(h, CTRL_BLOCK_LENGTH, static_cast<int32_t>(bl)), CRLIB_OK);
        }
        const Bytes ipad = padOf(keyBlock, bl, 0x36), opad = padOf(keyBlock, bl, 0x5C);
        const Bytes m1 = randomBytes(rng, 1 + rng() % 300);
        ASSERT_EQ(run(h, m1).result, CRLIB_OK);
        Bytes inner = evpDigest(p.evp, concat(ipad, m1));
        Bytes carried = concat(opad, inner);  // what the state has absorbed
        if (rng() % 4 == 0) {
            const Bytes m2 = randomBytes(rng, 1 + rng() % 100);
            ASSERT_EQ(run(h, m2).result, CRLIB_OK);
            inner = evpDigest(p.evp, concat(concat(carried, ipad), m2));
            carried = concat(opad, inner);
        }
        Output mac = run(h, {});
        ASSERT_EQ(mac.result, CRLIB_OK);
        ASSERT_EQ(mac.data, evpDigest(p.evp, carried)) << p.name << " step " << step << " bl " << bl;
    }
}

INSTANTIATE_TEST_SUITE_P(, Digests,
                         ::testing::Values(DigestCase{"ossl-sha1", "SHA1", 20}, DigestCase{"ossl-sha256", "SHA256", 32},
                                           DigestCase{"ossl-md5", "MD5", 16}, DigestCase{"sha1", "SHA1", 20},
                                           DigestCase{"sha256", "SHA256", 32}, DigestCase{"md5", "MD5", 16}),
                         [](const auto& param_info) {
                             std::string n = param_info.param.name;
                             for (auto& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

}  // namespace
}  // namespace corvan::crypto::test
