// MD5 (RFC 1321), SHA-1 (FIPS 180-1, big-endian message words) and SHA-256
// (FIPS 180-2) on plain state records.
//
// Each digest has init, update and final. update may be called any number of
// times with any split of the message. final pads, writes the digest and
// leaves the state spent: only init makes it usable for another message
// (further updates continue from the spent state and do not start a new
// digest). The records hold message material; wipe them with OPENSSL_cleanse
// when they are no longer needed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::crypto {

inline constexpr size_t kDigestBlockSize = 64;
inline constexpr size_t kMd5DigestSize = 16;
inline constexpr size_t kSha1DigestSize = 20;
inline constexpr size_t kSha256DigestSize = 32;

struct Md5State {
    uint32_t count[2];   // message bytes so far, low word first
    uint32_t abcd[4];    // A, B, C, D
    uint8_t buffer[64];  // the incomplete block
};
static_assert(sizeof(Md5State) == 88);
static_assert(offsetof(Md5State, abcd) == 8 && offsetof(Md5State, buffer) == 24);

struct Sha1State {
    uint32_t count[2];   // message bytes so far, low word first
    uint32_t h[5];       // H0 to H4
    uint32_t block[16];  // the incomplete block, as the message bytes
};
static_assert(sizeof(Sha1State) == 92);
static_assert(offsetof(Sha1State, h) == 8 && offsetof(Sha1State, block) == 28);

struct Sha256State {
    uint32_t h[8];       // H0 to H7
    uint32_t countLow;   // message bytes so far, low word
    uint32_t countHigh;  // and high word
    uint32_t buffered;   // bytes in `block`
    uint8_t block[64];   // the incomplete block
};
static_assert(sizeof(Sha256State) == 108);
static_assert(offsetof(Sha256State, countLow) == 32 && offsetof(Sha256State, buffered) == 40 &&
              offsetof(Sha256State, block) == 44);

void md5_init(Md5State& state);
void md5_update(Md5State& state, const uint8_t* data, size_t length);
void md5_final(Md5State& state, uint8_t out[kMd5DigestSize]);

void sha1_init(Sha1State& state);
void sha1_update(Sha1State& state, const uint8_t* data, size_t length);
void sha1_final(Sha1State& state, uint8_t out[kSha1DigestSize]);

void sha256_init(Sha256State& state);
void sha256_update(Sha256State& state, const uint8_t* data, size_t length);
void sha256_final(Sha256State& state, uint8_t out[kSha256DigestSize]);

}  // namespace corvan::crypto
