// Vesk: a 128-bit block cipher with a 128-bit key on four 32-bit words:
// input whitening, four forward mixing rounds, ten keyed substitution
// ("core") rounds each with its own byte table, four backward mixing
// rounds, output whitening. Unrelated to Vesk2. The "vesk" algorithm's
// callbacks are in crypto/modules.h.
#pragma once

#include <array>
#include <cstdint>

namespace corvan::crypto::vesk {

using Words = std::array<uint32_t, 4>;

inline constexpr int kKeySize = 16;
inline constexpr int kRoundKeyWords = 80;

// High 32 bits XOR low 32 bits of the 64-bit product.
inline uint32_t mulfold(uint32_t a, uint32_t b) {
    const uint64_t p = uint64_t{a} * b;
    return static_cast<uint32_t>(p >> 32) ^ static_cast<uint32_t>(p);
}

// The rounds, exposed for tests. table selects T0..T9.
Words coreRound(const Words& a, const uint32_t* v, int table);
Words coreRoundInverse(const Words& z, const uint32_t* v, int table);
Words mixForward(const Words& x, const uint32_t* w);
Words mixBackward(const Words& x, const uint32_t* w);

// The eighty round-key words from a 16-byte key.
void expandKey(const uint8_t* key, uint32_t roundKeys[kRoundKeyWords]);
void encryptBlock(const uint32_t roundKeys[kRoundKeyWords], const uint8_t* in, uint8_t* out);
void decryptBlock(const uint32_t roundKeys[kRoundKeyWords], const uint8_t* in, uint8_t* out);

}  // namespace corvan::crypto::vesk
