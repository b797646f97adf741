// The SHA-1 that derives the User Security File key, with HMAC and PBKDF2
// over it. It is FIPS 180-1 SHA-1 except that each 64-byte block is read
// into its sixteen message words LITTLE-endian. Every existing User Security
// File key depends on this exact function: it is not a fault to mend, and it
// never stands in for the registered "sha1" digest (standard SHA-1), nor the
// other way round.
//
// For any message the digest equals standard SHA-1 of the same message with
// the bytes of every 4-byte group reversed; a final group of 1 to 3 bytes is
// reversed as well. (The stored key derivation only ever hashes messages
// whose length is a multiple of 4.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::crypto {

inline constexpr int kSha1LeDigestSize = 20;

struct Sha1LeState {
    std::uint32_t byteCount[2];  // bytes added since sha1_start, low word first
    std::uint32_t h[5];          // chaining values H0..H4
    std::uint8_t block[64];      // the block being filled, input bytes as they came
};

void sha1_start(Sha1LeState* state);
// Appends length bytes (nothing when length <= 0).
void sha1_add(const std::uint8_t* data, std::int32_t length, Sha1LeState* state);
// Pads, writes the 20-byte digest and wipes the state; start again before reuse.
void sha1_finish(std::uint8_t* out, Sha1LeState* state);

// HMAC over this hash. Writes min(outLength, 20) bytes; nothing when
// outLength <= 0. Negative key or data lengths count as 0.
void hmac_sha1(const std::uint8_t* key, std::int32_t keyLength, const std::uint8_t* data,
               std::int32_t dataLength, std::uint8_t* out, std::int32_t outLength);

// The PBKDF2 block of index blockIndex (20 bytes to out). Iterations below 1
// count as 1. The salt may have any length.
void pbkdf2_block(const std::uint8_t* password, std::int32_t passwordLength, const std::uint8_t* salt,
                  std::int32_t saltLength, std::int32_t iterations, std::uint8_t* out,
                  std::int32_t blockIndex);

// PBKDF2 with hmac_sha1: writes outLength bytes (nothing when outLength <= 0).
void pbkdf2_hmac_sha1(const std::uint8_t* password, std::int32_t passwordLength, const std::uint8_t* salt,
                      std::int32_t saltLength, std::int32_t iterations, std::uint8_t* out,
                      std::int32_t outLength);

// The hash as a policy type for crypto/hmac_pbkdf2.h.
struct Sha1LeHash {
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kDigestSize = 20;
    using State = Sha1LeState;
    static void start(State& state) { sha1_start(&state); }
    static void add(State& state, const std::uint8_t* data, std::size_t length);
    static void finish(State& state, std::uint8_t* digest) { sha1_finish(digest, &state); }
};

}  // namespace corvan::crypto
