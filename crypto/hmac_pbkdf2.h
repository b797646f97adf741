// HMAC (RFC 2104) and PBKDF2 (RFC 2898) over any iterated hash given as a
// small policy type:
//
//   struct Hash {
//       static constexpr std::size_t kBlockSize = 64, kDigestSize = 20;
//       using State = ...;
//       static void start(State&);
//       static void add(State&, const std::uint8_t* data, std::size_t length);
//       static void finish(State&, std::uint8_t* digest);  // leaves the state wiped
//   };
//
// The User Security File key is PBKDF2 over the little-endian-word SHA-1 of
// crypto/sha1_le.h; the same code runs over standard SHA-1 in the tests.
// No keyed hash state survives from one HMAC to the next: each HMAC hashes
// both pad blocks again. Every buffer that held key material is wiped.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvan::crypto {

// HMAC of the concatenation data1 || data2 under key into mac
// (Hash::kDigestSize bytes). A key longer than the block is replaced by its
// hash; a key of exactly one block is used as it is.
template <class Hash>
void hmac_two_parts(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data1,
                    std::size_t length1, const std::uint8_t* data2, std::size_t length2, std::uint8_t* mac) {
    constexpr std::size_t B = Hash::kBlockSize;
    constexpr std::size_t L = Hash::kDigestSize;
    static_assert(L <= B);

    typename Hash::State state;
    std::uint8_t hashedKey[L];
    if (keyLength > B) {
        Hash::start(state);
        Hash::add(state, key, keyLength);
        Hash::finish(state, hashedKey);
        key = hashedKey;
        keyLength = L;
    }

    std::uint8_t pad[B];
    std::uint8_t inner[L];
    for (std::size_t j = 0; j < B; ++j) pad[j] = std::uint8_t((j < keyLength ? key[j] : 0) ^ 0x36);
    Hash::start(state);
    Hash::add(state, pad, B);
    if (length1 != 0) Hash::add(state, data1, length1);
    if (length2 != 0) Hash::add(state, data2, length2);
    Hash::finish(state, inner);

    for (std::size_t j = 0; j < B; ++j) pad[j] = std::uint8_t((j < keyLength ? key[j] : 0) ^ 0x5C);
    Hash::start(state);
    Hash::add(state, pad, B);
    Hash::add(state, inner, L);
    Hash::finish(state, mac);

    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(hashedKey, sizeof hashedKey);
}

// One PBKDF2 block: T = U1 xor U2 xor ... xor Uc with U1 = HMAC(P, S || INT(index))
// and Ui = HMAC(P, Ui-1). out receives Hash::kDigestSize bytes. Fewer than
// one iteration counts as one.
template <class Hash>
void pbkdf2_block_of(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                     std::size_t saltLength, long iterations, std::uint32_t index, std::uint8_t* out) {
    constexpr std::size_t L = Hash::kDigestSize;
    const std::uint8_t counter[4] = {std::uint8_t(index >> 24), std::uint8_t(index >> 16),
                                     std::uint8_t(index >> 8), std::uint8_t(index)};
    std::uint8_t u[L];
    std::uint8_t next[L];
    hmac_two_parts<Hash>(password, passwordLength, salt, saltLength, counter, sizeof counter, u);
    std::memcpy(out, u, L);
    for (long i = 1; i < iterations; ++i) {
        hmac_two_parts<Hash>(password, passwordLength, u, L, nullptr, 0, next);
        std::memcpy(u, next, L);
        for (std::size_t j = 0; j < L; ++j) out[j] ^= u[j];
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(next, sizeof next);
}

// outLength bytes of derived key: blocks 1, 2, ... in order, the last one cut short.
template <class Hash>
void pbkdf2_of(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
               std::size_t saltLength, long iterations, std::uint8_t* out, std::size_t outLength) {
    constexpr std::size_t L = Hash::kDigestSize;
    std::uint8_t block[L];
    std::uint32_t index = 1;
    for (std::size_t done = 0; done < outLength; done += L, ++index) {
        const std::size_t take = outLength - done < L ? outLength - done : L;
        pbkdf2_block_of<Hash>(password, passwordLength, salt, saltLength, iterations, index, block);
        std::memcpy(out + done, block, take);
    }
    OPENSSL_cleanse(block, sizeof block);
}

}  // namespace corvan::crypto
