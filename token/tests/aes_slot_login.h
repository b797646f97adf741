// A LoginType double whose key slots hold AES-128 keys and whose in-token
// block steps are AES-128 in ECB over whole 16-byte blocks, computed with
// OpenSSL, so that ciphers running through a token can be checked against an
// independent implementation. Every block call is counted; a slot without a
// key, or a length that is not a multiple of 16, fails with kSlotError. As a
// Tovi2 token it handles one 16-byte block whatever the length says.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "token/tests/stub_login_type.h"

namespace corvan::token::testing {

inline std::vector<std::uint8_t> opensslAesEcb(const std::uint8_t* key, const std::uint8_t* in, std::size_t len,
                                               bool encrypt) {
    std::vector<std::uint8_t> out(len + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + n, &m) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("OpenSSL AES failed");
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

class AesSlotLogin : public StubLoginType {
public:
    static constexpr int kSlotError = 0x6A88;
    static constexpr const char* kErrorText = "slot has no key";

    explicit AesSlotLogin(int kind) : StubLoginType(kind) {}

    void setSlotKey(int slot, const std::uint8_t* key) {
        std::array<std::uint8_t, 16> k{};
        std::memcpy(k.data(), key, 16);
        keys_[slot & 0xFF] = k;
    }
    int blockCalls = 0;
    std::vector<int> lengths;  // of every block call

    // No memory: every access fails.
    int ReadFreeMemory(TokenMemoryId, int, std::uint8_t*) override { return kSlotError; }
    int WriteFreeMemory(TokenMemoryId, int, const std::uint8_t*) override { return kSlotError; }
    int ReadMemory(TokenMemoryId, int, std::uint8_t*) override { return kSlotError; }
    int ReadMemoryWithKey(TokenMemoryId, int, const std::uint8_t*, std::uint8_t*) override { return kSlotError; }
    int WriteMemory(TokenMemoryId, int, const std::uint8_t*) override { return kSlotError; }
    int WriteMemoryWithKey(TokenMemoryId, int, const std::uint8_t*, const std::uint8_t*) override {
        return kSlotError;
    }
    int ReadMemoryNoKey(TokenMemoryId, int, std::uint8_t*) override { return kSlotError; }
    int WriteMemoryNoKey(TokenMemoryId, int, const std::uint8_t*) override { return kSlotError; }

    int CheckModulePresence() override { return 0; }
    int GetModuleSerial(std::uint8_t* out) override {
        std::memset(out, 0x5A, 6);
        return 0;
    }
    int VerifySavedPIN(const std::uint8_t*) override { return kSlotError; }
    int SavePIN(const std::uint8_t*, int, const std::uint8_t*) override { return kSlotError; }
    int ReadSalt(std::uint8_t*, int) override { return kSlotError; }
    int WriteSalt(const std::uint8_t*, int) override { return kSlotError; }
    void* GetDevice() override { return nullptr; }

    int EncryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override {
        return run(slot, in, out, len, true);
    }
    int DecryptBlock(int slot, const std::uint8_t* in, std::uint8_t* out, int len) override {
        return run(slot, in, out, len, false);
    }
    void GetErrorText(int code, char* out) override {
        // Like a token library: the characters only, no terminator.
        if (code == kSlotError) std::memcpy(out, kErrorText, std::strlen(kErrorText));
    }

private:
    int run(int slot, const std::uint8_t* in, std::uint8_t* out, int len, bool encrypt) {
        ++blockCalls;
        lengths.push_back(len);
        if (GetType() == kKindTovi2) len = 16;  // a Tovi2 token does one block whatever len says
        auto it = keys_.find(slot & 0xFF);
        if (it == keys_.end() || len <= 0 || len % 16 != 0) return kSlotError;
        auto r = opensslAesEcb(it->second.data(), in, static_cast<std::size_t>(len), encrypt);
        std::memcpy(out, r.data(), r.size());
        return 0;
    }
    std::map<int, std::array<std::uint8_t, 16>> keys_;
};

}  // namespace corvan::token::testing
