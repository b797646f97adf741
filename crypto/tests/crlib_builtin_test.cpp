// Known answers of the built-in ciphers through handles, and cross-checks
// against OpenSSL with the library's own key rules.
#include "crlib_test_util.h"

namespace corvan::crypto::test {
namespace {

class Builtin : public CrlibTest {
protected:
    Bytes ecb(const char* name, const Bytes& key, const Bytes& in, int32_t op = OP_ENCRYPT) {
        CryptoHandle* h = open(name);
        EXPECT_EQ(setKey(h, key), CRLIB_OK);
        EXPECT_EQ(setInt(h, CTRL_OPERATION, op), CRLIB_OK);
        Output o = run(h, in);
        EXPECT_EQ(o.result, CRLIB_OK);
        crlib_remove_handle(h);
        return o.data;
    }
};

TEST_F(Builtin, PublishedVectors) {
    struct Vector {
        const char* what;
        const char* name;
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"FIPS-197 C.1", "aes", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS-197 C.2 via aes", "aes", "000102030405060708090a0b0c0d0e0f1011121314151617",
         "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"FIPS-197 C.3", "aes256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"FIPS-197 C.3 via aes", "aes", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"DES", "des", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"DES parity bits ignored", "des", "123456789abcdef0", "0123456789abcdef",
         nullptr},  // compared below
        {"TDEA SP 800-67", "3des", "0123456789abcdef23456789abcdef01456789abcdef0123",
         "5468652071756663", "a826fd8ce53b855f"},
    };
    for (const auto& v : vectors) {
        if (!v.cipher) continue;
        EXPECT_EQ(toHex(ecb(v.name, hex(v.key), hex(v.plain))), v.cipher) << v.what;
        EXPECT_EQ(toHex(ecb(v.name, hex(v.key), hex(v.cipher), OP_DECRYPT)), v.plain) << v.what;
    }
    // Flipping the low (parity) bit of every key byte changes nothing.
    Bytes k = hex("133457799bbcdff1"), flipped = k;
    for (auto& b : flipped) b ^= 1;
    EXPECT_EQ(ecb("des", flipped, hex("0123456789abcdef")), ecb("des", k, hex("0123456789abcdef")));
}

TEST_F(Builtin, KeyLengthRules) {
    Bytes block = randomBytes(rng, 16);
    Bytes k24 = randomBytes(rng, 24), k16(k24.begin(), k24.begin() + 16), k8(k24.begin(), k24.begin() + 8);
    // 3des: 16 bytes are K1K2K1; 8 bytes are des; des uses the first 8 of 16.
    Bytes k1k2k1 = k16;
    k1k2k1.insert(k1k2k1.end(), k8.begin(), k8.end());
    EXPECT_EQ(ecb("3des", k16, block), ecb("3des", k1k2k1, block));
    EXPECT_EQ(ecb("3des", k8, block), ecb("des", k8, block));
    EXPECT_EQ(ecb("des", k16, block), ecb("des", k8, block));
    // A key of 21 bytes steps by 7: keys at 0, 7 and 14; the last one runs one
    // byte past the key, which reads as zero.
    Bytes k21 = randomBytes(rng, 21), stepped, extended = k21;
    extended.push_back(0);
    for (size_t start : {0u, 7u, 14u})
        stepped.insert(stepped.end(), extended.begin() + start, extended.begin() + start + 8);
    EXPECT_EQ(ecb("3des", k21, block), evpCipher("DES-EDE3-ECB", stepped, {}, block, true));
    // aes: 18 bytes use the first 16; a 32-byte key equals aes256; 20 bytes (Nk = 5) round-trip.
    Bytes k32 = randomBytes(rng, 32);
    EXPECT_EQ(ecb("aes", Bytes(k32.begin(), k32.begin() + 18), block),
              ecb("aes", Bytes(k32.begin(), k32.begin() + 16), block));
    EXPECT_EQ(ecb("aes", k32, block), ecb("aes256", k32, block));
    Bytes k20(k32.begin(), k32.begin() + 20);
    Bytes c20 = ecb("aes", k20, block);
    EXPECT_NE(c20, ecb("aes", Bytes(k32.begin(), k32.begin() + 16), block));
    EXPECT_EQ(ecb("aes", k20, c20, OP_DECRYPT), block);
}

TEST_F(Builtin, RandomBlocksAgreeWithOpenssl) {
    struct Case {
        const char* name;
        const char* evp;
        size_t keyLen, blockLen;
    } cases[] = {{"des", "DES-EDE3-ECB", 8, 8},  // single DES as EDE with one key three times
                 {"3des", "DES-EDE3-ECB", 24, 8},
                 {"aes", "AES-128-ECB", 16, 16},
                 {"aes", "AES-192-ECB", 24, 16},
                 {"aes256", "AES-256-ECB", 32, 16}};
    for (const auto& c : cases) {
        for (int t = 0; t < 50; ++t) {
            Bytes k = randomBytes(rng, c.keyLen), in = randomBytes(rng, c.blockLen * (1 + rng() % 4));
            Bytes ct = ecb(c.name, k, in);
            Bytes evpKey = k;
            if (c.keyLen == 8) evpKey = hex(toHex(k) + toHex(k) + toHex(k));
            ASSERT_EQ(ct, evpCipher(c.evp, evpKey, {}, in, true)) << c.name << " " << c.evp;
            ASSERT_EQ(ecb(c.name, k, ct, OP_DECRYPT), in) << c.name;
        }
    }
}

TEST_F(Builtin, ShortAndEmptyKeysDoNotReadPastThem) {
    // Keys shorter than what a module reads are zero-extended inside the
    // module (the sanitizer build catches an over-read).
    for (const char* name : {"des", "3des", "aes", "aes256"}) {
        for (size_t len : {0u, 1u, 3u, 7u, 9u, 15u, 17u, 23u}) {
            Bytes k = randomBytes(rng, len);
            Bytes out = ecb(name, k, Bytes(16, 0x33));
            EXPECT_EQ(out.size(), 16u) << name << " " << len;
        }
    }
    EXPECT_EQ(ecb("des", hex("01"), Bytes(8, 0)), ecb("des", hex("0100000000000000"), Bytes(8, 0)));
}

}  // namespace
}  // namespace corvan::crypto::test
