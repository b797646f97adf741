// Test helpers for the built-in algorithm modules: hex conversion, a driver
// that runs a module's callbacks on its own zeroed context, and OpenSSL as
// the reference implementation.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crlib.h"
#include "crypto/modules.h"

namespace corvan::crypto::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

inline Bytes ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Deterministic test data (fixed seed, so a failure can be reproduced).
class TestRandom {
public:
    explicit TestRandom(uint32_t seed) : engine_(seed) {}
    Bytes bytes(size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<uint8_t>(engine_());
        return out;
    }

private:
    std::mt19937 engine_;
};

// --- Block-cipher modules --------------------------------------------------------

struct BlockModule {
    const char* name;
    StateFn create;
    BlockSetKeyFn setKey;
    BlockCryptFn encrypt;
    BlockCryptFn decrypt;
    StateFn destroy;
    size_t blockSize;
};

inline const BlockModule kDes{
    "des", des_module_create, des_module_set_key, des_module_encrypt, des_module_decrypt, des_module_destroy,
    8};
inline const BlockModule kTdes{"3des",
                               tdes_module_create,
                               tdes_module_set_key,
                               tdes_module_encrypt,
                               tdes_module_decrypt,
                               tdes_module_destroy,
                               8};
inline const BlockModule kAes{
    "aes", aes_module_create, aes_module_set_key, aes_module_encrypt, aes_module_decrypt, aes_module_destroy,
    16};

// One module instance on a zeroed context, destroyed with the object.
class ModuleCipher {
public:
    explicit ModuleCipher(const BlockModule& module) : module_(module) {
        EXPECT_EQ(module_.create(&ctx_), CRLIB_OK);
        EXPECT_NE(ctx_.state, nullptr);
    }
    ~ModuleCipher() {
        EXPECT_EQ(module_.destroy(&ctx_), CRLIB_OK);
        EXPECT_EQ(ctx_.state, nullptr);
    }
    ModuleCipher(const ModuleCipher&) = delete;
    ModuleCipher& operator=(const ModuleCipher&) = delete;

    // The key is passed from a buffer of exactly its length, so that the
    // address sanitizer reports any read past it.
    void setKey(const Bytes& key) {
        const int32_t length = static_cast<int32_t>(key.size());
        EXPECT_EQ(module_.setKey(&ctx_, key.empty() ? nullptr : key.data(), length), CRLIB_OK);
    }
    Bytes encrypt(const Bytes& in) { return run(module_.encrypt, in); }
    Bytes decrypt(const Bytes& in) { return run(module_.decrypt, in); }
    // Block by block with `in` and `out` naming the same bytes.
    Bytes encryptInPlace(Bytes data) { return runInPlace(module_.encrypt, std::move(data)); }
    Bytes decryptInPlace(Bytes data) { return runInPlace(module_.decrypt, std::move(data)); }

    AlgorithmContext& context() { return ctx_; }

private:
    Bytes run(BlockCryptFn fn, const Bytes& in) {
        EXPECT_EQ(in.size() % module_.blockSize, 0u);
        Bytes out(in.size());
        for (size_t off = 0; off + module_.blockSize <= in.size(); off += module_.blockSize) {
            EXPECT_EQ(fn(&ctx_, in.data() + off, out.data() + off), CRLIB_OK);
        }
        return out;
    }
    Bytes runInPlace(BlockCryptFn fn, Bytes data) {
        for (size_t off = 0; off + module_.blockSize <= data.size(); off += module_.blockSize) {
            EXPECT_EQ(fn(&ctx_, data.data() + off, data.data() + off), CRLIB_OK);
        }
        return data;
    }

    const BlockModule& module_;
    AlgorithmContext ctx_{};
};

// ECB without padding through OpenSSL.
inline Bytes opensslEcb(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n1 = 0;
    int n2 = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "OpenSSL " << EVP_CIPHER_get0_name(cipher);
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return out;
}

// --- Digest modules ----------------------------------------------------------------

struct DigestModule {
    const char* name;
    StateFn create;
    StateFn init;
    DigestUpdateFn update;
    DigestFinalFn final;
    StateFn destroy;
    size_t digestSize;
    const EVP_MD* (*reference)();
};

inline const DigestModule kMd5{
    "md5",  md5_module_create, md5_module_init, md5_module_update, md5_module_final, md5_module_destroy, 16,
    EVP_md5};
inline const DigestModule kSha1{"sha1",
                                sha1_module_create,
                                sha1_module_init,
                                sha1_module_update,
                                sha1_module_final,
                                sha1_module_destroy,
                                20,
                                EVP_sha1};
inline const DigestModule kSha256{"sha256",
                                  sha256_module_create,
                                  sha256_module_init,
                                  sha256_module_update,
                                  sha256_module_final,
                                  sha256_module_destroy,
                                  32,
                                  EVP_sha256};

class ModuleDigest {
public:
    explicit ModuleDigest(const DigestModule& module) : module_(module) {
        EXPECT_EQ(module_.create(&ctx_), CRLIB_OK);
        EXPECT_NE(ctx_.ivBuffer, nullptr);
        EXPECT_EQ(module_.init(&ctx_), CRLIB_OK);
    }
    ~ModuleDigest() {
        EXPECT_EQ(module_.destroy(&ctx_), CRLIB_OK);
        EXPECT_EQ(ctx_.ivBuffer, nullptr);
    }
    ModuleDigest(const ModuleDigest&) = delete;
    ModuleDigest& operator=(const ModuleDigest&) = delete;

    int32_t init() { return module_.init(&ctx_); }
    // Copies the piece into a buffer of exactly its size (see setKey above).
    int32_t update(const uint8_t* data, size_t length) {
        const Bytes piece(data, data + length);
        return module_.update(&ctx_, piece.empty() ? nullptr : piece.data(), static_cast<int32_t>(length));
    }
    int32_t update(const Bytes& data) { return update(data.data(), data.size()); }
    Bytes final() {
        Bytes out(module_.digestSize);
        EXPECT_EQ(module_.final(&ctx_, out.data()), CRLIB_OK);
        return out;
    }

private:
    const DigestModule& module_;
    AlgorithmContext ctx_{};
};

inline Bytes opensslDigest(const DigestModule& module, const Bytes& message) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const bool ok =
        EVP_Digest(message.data(), message.size(), out.data(), &length, module.reference(), nullptr) == 1;
    EXPECT_TRUE(ok);
    out.resize(length);
    return out;
}

}  // namespace corvan::crypto::testing
