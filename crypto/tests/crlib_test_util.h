// Helpers for tests that drive the algorithm library through handles, and
// OpenSSL-backed test algorithms that let the transforms be checked against
// an independent cipher and digest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/crlib.h"

namespace corvan::crypto::test {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(std::mt19937& rng, size_t n);
Bytes hex(const std::string& text);
std::string toHex(const Bytes& b);

struct Output {
    int32_t result = -1;
    Bytes data;
    bool written = false;  // whether the out pointer was set
};

// Runs one crlib_transform call and takes ownership of its buffer.
Output run(CryptoHandle* h, const Bytes& in);

int32_t setInt(CryptoHandle* h, int32_t kind, int32_t value);
int32_t getInt(CryptoHandle* h, int32_t kind, int32_t& value);
int32_t setKey(CryptoHandle* h, const Bytes& key);
int32_t setIv(CryptoHandle* h, const Bytes& iv);
Bytes getIv(CryptoHandle* h);

// Registers "ossl-aes" (block cipher over OpenSSL AES, 16-byte blocks, key
// length from the set-key call) and "ossl-sha1"/"ossl-sha256"/"ossl-md5"
// (digests over OpenSSL EVP). Call after crlib_init.
void registerOpensslAlgorithms();

// One-block AES encryption with OpenSSL, for models in the tests.
Bytes aesBlock(const Bytes& key, const Bytes& block);

// OpenSSL EVP cipher over the whole input (no padding).
Bytes evpCipher(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt);
Bytes evpDigest(const char* md, const Bytes& in);
Bytes evpHmac(const char* md, const Bytes& key, const Bytes& in);

// Fixture: an initialised library, finalised afterwards.
class CrlibTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    CryptoHandle* open(const char* name);
    std::mt19937 rng{12345};
};

}  // namespace corvan::crypto::test
