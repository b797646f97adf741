// The hardware paths against their portable twins (the oracle), on random
// keys and messages of 0 to 4,096 bytes, and against OpenSSL where the
// function is a standard one. With CORVAN_CRYPTO_PORTABLE=1 the dispatched
// functions run the portable code and these tests pin that it still agrees
// with the independent implementation.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "crypto/aes_core.h"
#include "crypto/cpu_features.h"
#include "crypto/digests.h"
#include "crypto/sha1_le.h"
#include "crypto/sha_compress.h"
#include "crypto/rijndael.h"
#include "crypto/tests/bytes_util.h"
#include "crypto/vesk2.h"
#include "crypto/vesk2_core.h"
#include "crypto/vesk2fast.h"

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

// The compression functions on random chaining values and runs of 0 to 64
// blocks, both SHA-1 word orders and SHA-256, against the portable code.
TEST(FastPaths, ShaCompressionEqualsPortableCode) {
    std::mt19937 rng(0x5A1);
    for (int i = 0; i < kCases; ++i) {
        const size_t blocks = randomLength(rng) / 64;
        const Bytes data = randomBytes(rng, 64 * blocks);
        uint32_t h1[5], h1Model[5], h256[8], h256Model[8];
        for (auto& w : h1) w = static_cast<uint32_t>(rng());
        for (auto& w : h256) w = static_cast<uint32_t>(rng());
        const auto words = i % 2 == 0 ? detail::Sha1Words::BigEndian : detail::Sha1Words::LittleEndian;
        std::memcpy(h1Model, h1, sizeof h1);
        std::memcpy(h256Model, h256, sizeof h256);
        detail::sha1_compress(h1, data.data(), blocks, words);
        detail::sha1_compress_portable(h1Model, data.data(), blocks, words);
        ASSERT_EQ(0, std::memcmp(h1, h1Model, sizeof h1)) << "blocks " << blocks;
        detail::sha256_compress(h256, data.data(), blocks);
        detail::sha256_compress_portable(h256Model, data.data(), blocks);
        ASSERT_EQ(0, std::memcmp(h256, h256Model, sizeof h256)) << "blocks " << blocks;
    }
}

Bytes evpDigest(const EVP_MD* md, const Bytes& m) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Whole digests in two random pieces against OpenSSL; the little-endian-word
// SHA-1 against OpenSSL's SHA-1 of the message with every 4-byte group (and
// the last partial one) reversed.
TEST(FastPaths, DigestsAgreeWithOpenssl) {
    std::mt19937 rng(0xD16);
    for (int i = 0; i < 2000; ++i) {
        const Bytes m = randomBytes(rng, randomLength(rng));
        const size_t cut = m.empty() ? 0 : rng() % (m.size() + 1);
        Sha1State s1;
        sha1_init(s1);
        sha1_update(s1, m.data(), cut);
        sha1_update(s1, m.data() + cut, m.size() - cut);
        Bytes d1(20);
        sha1_final(s1, d1.data());
        ASSERT_EQ(d1, evpDigest(EVP_sha1(), m)) << m.size();
        Sha256State s2;
        sha256_init(s2);
        sha256_update(s2, m.data(), cut);
        sha256_update(s2, m.data() + cut, m.size() - cut);
        Bytes d2(32);
        sha256_final(s2, d2.data());
        ASSERT_EQ(d2, evpDigest(EVP_sha256(), m)) << m.size();

        Sha1LeState le;
        sha1_start(&le);
        sha1_add(m.data(), static_cast<int32_t>(cut), &le);
        sha1_add(m.data() + cut, static_cast<int32_t>(m.size() - cut), &le);
        Bytes d3(20);
        sha1_finish(d3.data(), &le);
        Bytes reversed = m;
        for (size_t g = 0; g < reversed.size(); g += 4)
            std::reverse(reversed.begin() + long(g), reversed.begin() + long(std::min(g + 4, reversed.size())));
        ASSERT_EQ(d3, evpDigest(EVP_sha1(), reversed)) << m.size();
    }
}

// vesk2fast's GFNI path against its table path, ECB and CBC both ways, in
// place, on random keys (every tenth key with equal halves, RK0 = 0).
TEST(FastPaths, Vesk2FastEqualsTablePath) {
    std::mt19937 rng(0x7E5C);
    CVesk2Fast f;
    for (int i = 0; i < kCases; ++i) {
        Bytes key = randomBytes(rng, 32);
        if (i % 10 == 0) std::copy(key.begin(), key.begin() + 16, key.begin() + 16);
        ASSERT_TRUE(f.setKey(key.data(), 32));
        const size_t blocks = randomLength(rng) / 16;
        const Bytes plain = randomBytes(rng, 16 * blocks);
        const Bytes iv = randomBytes(rng, 16);

        Bytes ecb = plain;
        f.encryptEcb(ecb.data(), ecb.data(), blocks);
        Bytes cbc = plain;
        Bytes chain = iv;
        f.encryptCbc(chain.data(), cbc.data(), cbc.data(), blocks);
        Bytes modelEcb(plain.size()), modelCbc(plain.size());
        Bytes modelChain = iv;
        for (size_t b = 0; b < blocks; ++b) {
            f.encryptPortable(plain.data() + 16 * b, modelEcb.data() + 16 * b);
            uint8_t x[16];
            for (int j = 0; j < 16; ++j) x[j] = plain[16 * b + j] ^ modelChain[j];
            f.encryptPortable(x, modelCbc.data() + 16 * b);
            std::memcpy(modelChain.data(), modelCbc.data() + 16 * b, 16);
        }
        ASSERT_EQ(ecb, modelEcb) << "case " << i << " blocks " << blocks;
        ASSERT_EQ(cbc, modelCbc) << "case " << i;
        ASSERT_EQ(chain, modelChain);

        f.decryptEcb(ecb.data(), ecb.data(), blocks);
        ASSERT_EQ(ecb, plain) << "case " << i;
        Bytes back = cbc;
        Bytes backChain = iv;
        f.decryptCbc(backChain.data(), back.data(), back.data(), blocks);
        ASSERT_EQ(back, plain) << "case " << i;
        ASSERT_EQ(backChain, modelChain);
        if (blocks > 0) {
            uint8_t one[16];
            f.decryptPortable(modelEcb.data(), one);
            ASSERT_EQ(0, std::memcmp(one, plain.data(), 16));
            f.decrypt(modelEcb.data(), one);
            ASSERT_EQ(0, std::memcmp(one, plain.data(), 16));
            f.encrypt(plain.data(), one);
            ASSERT_EQ(0, std::memcmp(one, modelEcb.data(), 16));
        }
    }
}

// Each GFNI form of CBC encryption on its own (the dispatcher above runs
// only the best one this machine has), against the table path block by
// block, in place and out of place, with the chaining value carried across
// two calls.
TEST(FastPaths, Vesk2FastCbcEncryptionFormsEqualTablePath) {
    const CpuFeatures& cpu = cpuFeatures();
    if (!cpu.gfni) GTEST_SKIP() << "no GFNI";
    using Form = void (*)(const vesk2fast::GfniKeys&, uint8_t*, const uint8_t*, uint8_t*, size_t);
    struct {
        const char* name;
        Form run;
        bool available;
    } const forms[] = {
        {"avx2", vesk2fast::gfniEncryptCbc, true},
        {"avx-512", vesk2fast::gfniEncryptCbc512, cpu.avx512},
    };
    std::mt19937 rng(0xCB5E);
    CVesk2Fast f;
    vesk2fast::GfniKeys keys;
    for (int i = 0; i < kCases / 4; ++i) {
        Bytes key = randomBytes(rng, 32);
        if (i % 10 == 0) std::copy(key.begin(), key.begin() + 16, key.begin() + 16);
        ASSERT_TRUE(f.setKey(key.data(), 32));
        vesk2fast::gfniPrepare(f.encryptionKeys(), keys);
        const size_t blocks = randomLength(rng) / 16;
        const Bytes plain = randomBytes(rng, 16 * blocks);
        const Bytes iv = randomBytes(rng, 16);
        Bytes expect(plain.size());
        Bytes chain = iv;
        for (size_t b = 0; b < blocks; ++b) {
            uint8_t x[16];
            for (int j = 0; j < 16; ++j) x[j] = plain[16 * b + j] ^ chain[j];
            f.encryptPortable(x, expect.data() + 16 * b);
            std::memcpy(chain.data(), expect.data() + 16 * b, 16);
        }
        for (const auto& form : forms) {
            if (!form.available) continue;
            Bytes out(plain.size());
            Bytes formChain = iv;
            const size_t split = blocks / 2;
            form.run(keys, formChain.data(), plain.data(), out.data(), split);
            form.run(keys, formChain.data(), plain.data() + 16 * split, out.data() + 16 * split, blocks - split);
            ASSERT_EQ(out, expect) << form.name << " case " << i << " blocks " << blocks;
            ASSERT_EQ(formChain, chain) << form.name;
            Bytes inPlace = plain;
            formChain = iv;
            form.run(keys, formChain.data(), inPlace.data(), inPlace.data(), blocks);
            ASSERT_EQ(inPlace, expect) << form.name << " in place, case " << i;
        }
    }
}

// The dispatched vesk2fast against the byte-oriented CVeskAlg, an
// implementation that shares no code with it.
TEST(FastPaths, Vesk2FastAgreesWithTheByteForm) {
    std::mt19937 rng(0xB17E);
    CVesk2Fast f;
    for (int i = 0; i < 500; ++i) {
        const Bytes key = randomBytes(rng, 32);
        const Bytes plain = randomBytes(rng, 16 * (1 + rng() % 8));
        ASSERT_TRUE(f.setKey(key.data(), 32));
        Bytes fast(plain.size());
        f.encryptEcb(plain.data(), fast.data(), plain.size() / 16);
        CVeskAlg slow;
        slow.setKey(key.data(), nullptr);
        Bytes expect(plain.size());
        slow.encrypt(plain.data(), expect.data(), static_cast<int>(plain.size()), 0);
        ASSERT_EQ(fast, expect) << "case " << i;
    }
}

}  // namespace
}  // namespace corvan::crypto
