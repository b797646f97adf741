// The hardware paths against their portable twins (the oracle), on random
// keys and messages of 0 to 4,096 bytes, and against OpenSSL where the
// function is a standard one. With CORVAN_CRYPTO_PORTABLE=1 the dispatched
// functions run the portable code and these tests pin that it still agrees
// with the independent implementation.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "crypto/aes_core.h"
#include "crypto/cpu_features.h"
#include "crypto/rijndael.h"
#include "crypto/tests/bytes_util.h"

namespace corvan::crypto {
namespace {

using testutil::Bytes;

constexpr int kCases = 10000;

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Lengths 0 to 4,096, with the short ones (a packet header, a block or
// two) drawn more often than a uniform draw would.
size_t randomLength(std::mt19937& rng) {
    return rng() % 2 == 0 ? rng() % 65 : rng() % 4097;
}

Bytes evpAes(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 16);
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(FastPaths, ReportsWhatRuns) {
    const CpuFeatures& f = cpuFeatures();
    if (cryptoPortableForced()) {
        EXPECT_FALSE(f.aesni || f.sha || f.avx2 || f.gfni || f.avx512);
        EXPECT_FALSE(aes_uses_hardware());
    }
    std::printf("paths: aes-ni %d, sha %d, avx2 %d, gfni %d, avx-512 %d%s\n", f.aesni, f.sha, f.avx2, f.gfni,
                f.avx512, cryptoPortableForced() ? " (portable forced)" : "");
}

// Every key length 0 to 40 (the generalised schedule: Nk 1 to 8, 10 to 14
// rounds), ECB and CBC both ways, in place, against the table code.
TEST(FastPaths, AesEqualsTableCode) {
    std::mt19937 rng(0xAE5);
    for (int i = 0; i < kCases; ++i) {
        const Bytes key = randomBytes(rng, rng() % 41);
        AesKeySchedule s;
        aes_set_key(s, key.data(), static_cast<int32_t>(key.size()));
        const size_t blocks = randomLength(rng) / 16;
        const Bytes plain = randomBytes(rng, 16 * blocks);
        const Bytes iv = randomBytes(rng, 16);

        Bytes ecb = plain;
        aes_encrypt_ecb(s, ecb.data(), ecb.data(), blocks);
        Bytes cbc = plain;
        Bytes chain = iv;
        aes_encrypt_cbc(s, chain.data(), cbc.data(), cbc.data(), blocks);

        Bytes modelEcb(plain.size()), modelCbc(plain.size());
        Bytes modelChain = iv;
        for (size_t b = 0; b < blocks; ++b) {
            aes_encrypt_block_portable(s, plain.data() + 16 * b, modelEcb.data() + 16 * b);
            uint8_t x[16];
            for (int j = 0; j < 16; ++j) x[j] = plain[16 * b + j] ^ modelChain[j];
            aes_encrypt_block_portable(s, x, modelCbc.data() + 16 * b);
            std::memcpy(modelChain.data(), modelCbc.data() + 16 * b, 16);
        }
        ASSERT_EQ(ecb, modelEcb) << "key length " << key.size() << " blocks " << blocks;
        ASSERT_EQ(cbc, modelCbc) << "key length " << key.size() << " blocks " << blocks;
        ASSERT_EQ(chain, modelChain);

        // Back again, through the decryption schedule.
        aes_decrypt_ecb(s, ecb.data(), ecb.data(), blocks);
        ASSERT_EQ(ecb, plain);
        Bytes back(plain.size());
        Bytes backChain = iv;
        aes_decrypt_cbc(s, backChain.data(), cbc.data(), back.data(), blocks);
        ASSERT_EQ(back, plain);
        ASSERT_EQ(backChain, modelChain);
        if (blocks > 0) {
            uint8_t one[16];
            aes_decrypt_block_portable(s, modelEcb.data(), one);
            ASSERT_EQ(0, std::memcmp(one, plain.data(), 16));
            aes_decrypt_block(s, modelEcb.data(), one);
            ASSERT_EQ(0, std::memcmp(one, plain.data(), 16));
        }
    }
}

// The standard key lengths against OpenSSL, and a schedule that was never
// set (no rounds) on both paths.
TEST(FastPaths, AesAgreesWithOpenssl) {
    std::mt19937 rng(0x55AE);
    const struct {
        size_t keyLength;
        const EVP_CIPHER* ecb;
        const EVP_CIPHER* cbc;
    } kinds[] = {{16, EVP_aes_128_ecb(), EVP_aes_128_cbc()},
                 {24, EVP_aes_192_ecb(), EVP_aes_192_cbc()},
                 {32, EVP_aes_256_ecb(), EVP_aes_256_cbc()}};
    for (const auto& k : kinds) {
        for (int i = 0; i < 200; ++i) {
            const Bytes key = randomBytes(rng, k.keyLength);
            AesKeySchedule s;
            aes_set_key(s, key.data(), static_cast<int32_t>(key.size()));
            const Bytes plain = randomBytes(rng, 16 * (rng() % 40));
            const Bytes iv = randomBytes(rng, 16);
            Bytes out = plain;
            aes_encrypt_ecb(s, out.data(), out.data(), plain.size() / 16);
            ASSERT_EQ(out, evpAes(k.ecb, key, {}, plain, true));
            out = plain;
            Bytes chain = iv;
            aes_encrypt_cbc(s, chain.data(), out.data(), out.data(), plain.size() / 16);
            ASSERT_EQ(out, evpAes(k.cbc, key, iv, plain, true));
            Bytes back = out;
            chain = iv;
            aes_decrypt_cbc(s, chain.data(), back.data(), back.data(), plain.size() / 16);
            ASSERT_EQ(back, plain);

            CRijndael r;
            r.setKey(key.data(), static_cast<int>(key.size()), 16);
            for (size_t off = 0; off < plain.size(); off += 16) {
                uint8_t block[16];
                r.encryptBlock(plain.data() + off, block);
                ASSERT_EQ(Bytes(block, block + 16), evpAes(k.ecb, key, {}, Bytes(plain.begin() + long(off),
                                                                             plain.begin() + long(off) + 16),
                                                           true));
                r.decryptBlock(block, block);
                ASSERT_EQ(0, std::memcmp(block, plain.data() + off, 16));
            }
        }
    }
    AesKeySchedule unset{};
    const Bytes block = randomBytes(rng, 16);
    uint8_t a[16], b[16];
    aes_encrypt_block(unset, block.data(), a);
    aes_encrypt_block_portable(unset, block.data(), b);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
    aes_decrypt_block(unset, block.data(), a);
    aes_decrypt_block_portable(unset, block.data(), b);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
}

}  // namespace
}  // namespace corvan::crypto
