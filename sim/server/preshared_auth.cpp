#include "sim/server/preshared_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "crypto/vesk2_core.h"

namespace corvan::sim {

namespace {

std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void aesBlock(const std::uint8_t* key, const std::uint8_t* in, std::uint8_t* out, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES failed");
}

// Two-key triple AES (E K1, D K2, E K1) in CBC over whole blocks.
void tripleCbc(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
               std::size_t length, bool encrypt) {
    std::uint8_t chain[16], a[16], b[16];
    std::memcpy(chain, iv, 16);
    for (std::size_t off = 0; off < length; off += 16) {
        if (encrypt) {
            for (int i = 0; i < 16; ++i) a[i] = in[off + i] ^ chain[i];
            aesBlock(key, a, b, true);
            aesBlock(key + 16, b, a, false);
            aesBlock(key, a, out + off, true);
            std::memcpy(chain, out + off, 16);
        } else {
            std::uint8_t c[16];
            std::memcpy(c, in + off, 16);
            aesBlock(key, c, a, false);
            aesBlock(key + 16, a, b, true);
            aesBlock(key, b, a, false);
            for (int i = 0; i < 16; ++i) out[off + i] = a[i] ^ chain[i];
            std::memcpy(chain, c, 16);
        }
    }
}

bool hkdf(const std::uint8_t* salt, std::size_t saltLength, const std::uint8_t* ikm, std::size_t ikmLength,
          std::uint8_t* out, std::size_t outLength) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t len = outLength;
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(saltLength)) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm, static_cast<int>(ikmLength)) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, salt, static_cast<int>(saltLength)) == 1 &&
                    EVP_PKEY_derive(ctx, out, &len) == 1 && len == outLength;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The Vesk2 block core over whole blocks: ECB, or CBC with the IV given.
void vesk2Blocks(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t length, bool encrypt) {
    crypto::Vesk2Schedule* vs = nullptr;
    if (crypto::vesk2_alloc(&vs) != 0 || crypto::vesk2_set_key(vs, key, 32) != 0) {
        crypto::vesk2_free(vs);
        throw std::runtime_error("Vesk2 key set-up failed");
    }
    std::uint8_t chain[16] = {};
    if (iv) std::memcpy(chain, iv, 16);
    for (std::size_t off = 0; off < length; off += 16) {
        std::uint8_t block[16], result[16];
        std::memcpy(block, in + off, 16);
        if (encrypt && iv)
            for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
        const int rc = encrypt ? crypto::vesk2_encrypt_block(vs, block, result) : crypto::vesk2_decrypt_block(vs, block, result);
        if (rc != 0) {
            crypto::vesk2_free(vs);
            throw std::runtime_error("Vesk2 block failed");
        }
        if (iv) {
            if (encrypt) {
                std::memcpy(chain, result, 16);
            } else {
                for (int i = 0; i < 16; ++i) result[i] ^= chain[i];
                std::memcpy(chain, in + off, 16);
            }
        }
        std::memcpy(out + off, result, 16);
    }
    crypto::vesk2_free(vs);
}

}  // namespace

PresharedServerAuth::PresharedServerAuth(const std::array<std::uint8_t, 32>& key, Cipher cipher)
    : key_(key), cipher_(cipher) {}

void PresharedServerAuth::seal(const std::uint8_t* key, bool chained, const std::uint8_t* in, std::uint8_t* out,
                               std::size_t length, bool encrypt) {
    if (cipher_ == Cipher::TripleAes) {
        tripleCbc(key, nc_.data(), in, out, length, encrypt);
    } else {
        vesk2Blocks(key, chained ? nc_.data() : nullptr, in, out, length, encrypt);
    }
}

PresharedServerAuth::~PresharedServerAuth() {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(kc_.data(), kc_.size());
    OPENSSL_cleanse(ks_.data(), ks_.size());
    OPENSSL_cleanse(keys_.data(), keys_.size());
}

bool PresharedServerAuth::readRequest(const std::uint8_t* payload, std::size_t length, std::string& error) {
    if (!payload || length < 86) {
        error = "request too short";
        return false;
    }
    if ((payload[0] | payload[1] << 8) != 423) {
        error = "not a pre-shared request";
        return false;
    }
    userId_ = getU32(payload + 2);
    std::memcpy(nc_.data(), payload + 6, 16);
    std::uint8_t plain[64];
    seal(key_.data(), false, payload + 22, plain, 64, false);
    bool ok = getU32(plain) == userId_ && std::memcmp(plain + 36, nc_.data(), 16) == 0;
    if (ok) {
        std::memcpy(kc_.data(), plain + 4, 32);
        machineId_ = getU32(plain + 52);
    } else {
        error = "sealed block does not match the request";
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

std::vector<std::uint8_t> PresharedServerAuth::buildAuthMessage(std::uint32_t x) {
    x_ = x;
    std::uint8_t plain[80];
    if (RAND_bytes(plain, sizeof plain) != 1 || RAND_bytes(ns_.data(), 16) != 1 || RAND_bytes(ks_.data(), 32) != 1)
        throw std::runtime_error("RAND_bytes failed");
    std::memcpy(plain + 4, ns_.data(), 16);
    std::memcpy(plain + 20, ks_.data(), 32);
    putU32(plain + 52, spoilUserIdEcho ? userId_ ^ 0x80000000u : userId_);
    std::memcpy(plain + 56, nc_.data(), 16);
    if (spoilNonceEcho) plain[71] ^= 1;
    std::vector<std::uint8_t> out(84);
    putU32(out.data(), x);
    seal(key_.data(), false, plain, out.data() + 4, 80, true);
    OPENSSL_cleanse(plain, sizeof plain);
    return out;
}

bool PresharedServerAuth::checkResponse(const std::uint8_t* payload, std::size_t length,
                                        const std::uint8_t* otpField, std::string& error) {
    const std::size_t want = otpField ? 44 : 36;
    if (!payload || length != want) {
        error = "response has the wrong length";
        return false;
    }
    // The password's digest travels beside the sealed block; a wrong
    // password is told apart from a wrong key by it (the keys, derived with
    // the password, would not open the block either).
    if (otpField) {
        std::uint8_t digest[32];
        unsigned n = 0;
        if (EVP_Digest(otpField, 16, digest, &n, EVP_sha256(), nullptr) != 1 ||
            std::memcmp(digest, payload + 36, 8) != 0) {
            error = kOtpMismatch;
            return false;
        }
    }
    std::uint8_t salt[32], ikm[80];
    std::memcpy(salt, nc_.data(), 16);
    std::memcpy(salt + 16, ns_.data(), 16);
    std::memcpy(ikm, kc_.data(), 32);
    std::memcpy(ikm + 32, ks_.data(), 32);
    if (otpField) std::memcpy(ikm + 64, otpField, 16);
    const bool derived = hkdf(salt, 32, ikm, otpField ? 80 : 64, keys_.data(), keys_.size());
    OPENSSL_cleanse(ikm, sizeof ikm);
    if (!derived) {
        error = "key derivation failed";
        return false;
    }
    std::uint8_t block[32];
    seal(keys_.data(), true, payload + 4, block, 32, false);
    static const std::uint8_t zeros[8] = {};
    if (getU32(payload) != userId_ || getU32(block) != userId_ || std::memcmp(block + 4, ns_.data(), 16) != 0 ||
        getU32(block + 20) != x_ || std::memcmp(block + 24, zeros, 8) != 0) {
        error = "response block does not match";
        return false;
    }
    return true;
}

}  // namespace corvan::sim
